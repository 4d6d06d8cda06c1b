// A fixture for tests of written entries: a MemoryProvider account (no in-place writes) with a
// folder "/docs", and temporary files of the real local-folder provider in a private folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api.h"
#include "api/localfs/apilocalfile.h"
#include "core/globalvars.h"
#include "entry/local_tmp_file.h"
#include "config/settings.h"
#include "support/memory_provider.h"
#include "support/test_support.h"
#include "transfers/transfers.h"

namespace qv::test {

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// n bytes counting up from first (wrapping inside the letters).
inline Bytes pattern(std::size_t n, char first) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>('a' + (first - 'a' + i) % 26);
  return out;
}

inline void put_file(const std::filesystem::path& p, const Bytes& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The provider's log lines while it lives; workers of several threads may log at once. Read
// `lines` only once the work that logs has ended.
struct ProviderLogLines {
  std::vector<std::pair<LogLevel, std::string>> lines;
  mutable std::mutex mutex;
  ProviderLogLines() {
    set_provider_log_sink([this](LogLevel l, std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(l, line);
    });
  }
  ~ProviderLogLines() { set_provider_log_sink({}); }
  std::size_t count(LogLevel level, std::string_view prefix) const {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.first == level && l.second.starts_with(prefix);
    }));
  }
};

class EntryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_data_dir = data_dir_string();
    saved_settings = system_settings_clone();
    set_data_dir((dir.path() / "data").string());
    std::filesystem::create_directories(tmp_dir());
    auto s = system_settings_clone();
    s.temp_file_location = tmp_dir();
    replace_system_settings(s);

    mem = std::make_shared<MemoryProvider>("Mem", "u1", DataSourceType::Ftp);
    providers.add(mem);
    auto root = entry_new(new_entry("root", "/", FileType::Directory, 0), *mem);
    root->is_root = true;
    const auto docs_id = mem->add("root", "docs", true);
    auto docs = mem->entry_of(docs_id);
    entry_set_parent(*docs, root);
    folder = docs;
  }
  void TearDown() override {
    set_windows_name_mapping(false);
    LOCAL_FS_ROOT_API()->openfile_table().retain([](const auto&, const auto&) { return false; });
    set_transfer_hooks({});
    set_forget_file_properties_hook({});
    replace_system_settings(saved_settings);
    set_data_dir(saved_data_dir);
  }

  std::filesystem::path tmp_dir() const { return dir.path() / "tmp"; }

  // While it lives, every folder that could take a temporary file is a regular file; it puts
  // the fixture's folders and TMPDIR back when it goes.
  class BlockedTempFolders {
   public:
    explicit BlockedTempFolders(EntryFixture& f) : f_(f) {
      const auto blocker = f.dir.path() / "blocker";
      put_file(blocker, Bytes{'x'});
      if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
      auto s = system_settings_clone();
      s.temp_file_location = blocker;
      replace_system_settings(s);
      set_data_dir(blocker.string());
      ::setenv("TMPDIR", blocker.c_str(), 1);
    }
    ~BlockedTempFolders() {
      if (saved_tmpdir_) {
        ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
      auto s = system_settings_clone();
      s.temp_file_location = f_.tmp_dir();
      replace_system_settings(s);
      set_data_dir((f_.dir.path() / "data").string());
    }
    BlockedTempFolders(const BlockedTempFolders&) = delete;
    BlockedTempFolders& operator=(const BlockedTempFolders&) = delete;

   private:
    EntryFixture& f_;
    std::optional<std::string> saved_tmpdir_;
  };
  std::size_t temp_files() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp_dir())) n += e.is_regular_file();
    return n;
  }
  // A file of the account inside /docs.
  EntryHandle cloud_file(const std::string& name, Bytes content) {
    const auto id = mem->add(entry_id(*folder), name, false, std::move(content));
    auto file = mem->entry_of(id);
    entry_set_parent(*file, folder);
    return file;
  }

  TempDir dir;
  std::string saved_data_dir;
  SystemSettings saved_settings;
  RegisteredProviders providers;
  std::shared_ptr<MemoryProvider> mem;
  EntryHandle folder;
  ProviderLogLines logs;
};

}  // namespace qv::test
