// The provider conformance suite: every provider runs the same cases through the file-system
// layer, with uploads through the transfer queue, and every case checks what the provider
// really holds. A provider takes part with a fixture (ConformanceAccount) and one
// INSTANTIATE_TEST_SUITE_P line in a file of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "api/base_fs_api.h"
#include "cache/entry_reader.h"
#include "config/settings.h"
#include "core/runtime.h"
#include "entry/entry.h"
#include "fs/fs.h"
#include "fuse/mount_fs.h"
#include "support/memory_provider.h"
#include "support/prerequisite.h"
#include "support/test_support.h"
#include "transfers/upload_task.h"

namespace qv::test {

// One item of an account as the provider holds it.
struct AccountItem {
  bool is_dir = false;
  Bytes content;
  bool operator==(const AccountItem&) const = default;
};
// Every item below the account's top folder by its path there ("docs/a.txt").
using AccountTree = std::map<std::string, AccountItem>;

// What a provider cannot do; cases that need it leave those steps out for it.
struct ProviderLimits {
  // The longest name (in bytes) the provider keeps.
  std::size_t max_name_bytes = 255;
  // A folder exists without content (an object store without folder markers: false).
  bool keeps_empty_folders = true;
  // A write time given to a file behind the service's back is what the provider reports.
  bool reports_set_write_times = true;
};

// A fresh account of one provider, and its real content seen and changed behind the
// service's back. Paths are relative to the account's top folder ("docs/a.txt").
class ConformanceAccount {
 public:
  virtual ~ConformanceAccount() = default;
  // The provider object as the file-system layer needs it (the suite registers it for the
  // lookups and mounts it as the account folder "/Account").
  virtual CloudStorageApiHandle provider() = 0;
  virtual AccountTree tree() = 0;
  // Creates or replaces a file (its folders exist), with the write time when one is given.
  virtual void put_file(const std::string& path, const Bytes& content, std::optional<FileTime> write_time) = 0;
  virtual void put_folder(const std::string& path) = 0;
  // Deletes a file or a folder with its content.
  virtual void remove_item(const std::string& path) = 0;
  // The folder the cases work in, made from the account's top folder (itself, unless the
  // account shows its content through another provider).
  virtual ApiTask<EntryHandle> view_of_top(EntryHandle top) { co_return top; }
};

struct ProviderFixture {
  std::string name;
  // Null when the account's peer cannot run (after QV_MISSING_PREREQUISITE).
  std::function<std::unique_ptr<ConformanceAccount>(const std::filesystem::path& scratch)> make;
  ProviderLimits limits;
  // What this machine lacks for the fixture's peer (a missing program, no root), none when
  // nothing: the case then ends as a missing prerequisite before make is called.
  std::function<std::optional<std::string>()> missing_prerequisite = {};
};
inline std::string fixture_name(const ::testing::TestParamInfo<ProviderFixture>& info) { return info.param.name; }
inline void PrintTo(const ProviderFixture& fixture, std::ostream* os) { *os << fixture.name; }

// An account whose real content is a folder of this machine (every item counts, so a file a
// provider leaves beside its content shows).
class FolderAccount : public ConformanceAccount {
 public:
  FolderAccount(std::filesystem::path top, CloudStorageApiHandle provider)
      : top_(std::move(top)), provider_(std::move(provider)) {}
  CloudStorageApiHandle provider() override { return provider_; }
  AccountTree tree() override;
  void put_file(const std::string& path, const Bytes& content, std::optional<FileTime> write_time) override;
  void put_folder(const std::string& path) override { std::filesystem::create_directories(top_ / path); }
  void remove_item(const std::string& path) override { std::filesystem::remove_all(top_ / path); }

 private:
  std::filesystem::path top_;
  CloudStorageApiHandle provider_;
};

// The service's pieces around one account: the virtual root with the account's folder at
// "/Account", the directory cache on a clock the test moves, the readers, and the transfer
// queue on its own database, driven pass by pass as its dispatcher drives it.
class ProviderConformance : public ::testing::TestWithParam<ProviderFixture> {
 protected:
  static constexpr std::string_view kTop = "/Account";
  static constexpr std::uint64_t kChunk = 1 << 20;
  static constexpr std::uint64_t kListingTtlSecs = 60;

  void SetUp() override;
  void TearDown() override;

  const ProviderLimits& limits() const { return GetParam().limits; }
  std::string path_of(std::string_view relative) const;

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return block_on(*runtime_, std::move(task));
  }

  // Layer operations as the mount makes them, each after the look-ups the kernel makes first.
  Result<std::uint64_t> create(std::string_view relative);
  Result<std::uint64_t> open(std::string_view relative, bool for_write);
  // Writes in pieces of at most `piece` bytes.
  Result<void> write(std::uint64_t fh, std::uint64_t offset, const Bytes& data, std::uint64_t piece = 128 * 1024);
  Result<void> set_size(std::uint64_t fh, std::uint64_t size);
  Result<Bytes> read(std::uint64_t fh, std::uint64_t offset, std::uint64_t length);
  Result<Bytes> read_all(std::uint64_t fh, std::uint64_t size);
  Result<void> close(std::uint64_t fh);
  Result<std::vector<std::string>> names(std::string_view relative);
  // Looks the path up level by level, each listing checked for its age.
  Result<EntryHandle> find(std::string_view relative);
  Result<void> mkdir(std::string_view relative);
  // The mount's rename (refuses an existing target) and its rename over an existing target.
  Result<void> rename(std::string_view from, std::string_view to);
  Result<void> replace(std::string_view from, std::string_view to);
  Result<void> remove(std::string_view relative);
  // Several paths in one call, as the gRPC and WebDAV deletes make it.
  Result<void> remove_all(const std::vector<std::string>& relatives);
  // A whole new file through the layer, uploaded.
  void store_file(std::string_view relative, const Bytes& content);

  // Runs dispatcher passes until the queue is empty, each pass waiting for the workers it
  // started; a task that fails fails the case.
  void finish_uploads();
  // The directory cache's clock moves past the listing lifetime, so the next look lists
  // again, as the service does once a listing has aged.
  void age_listings();

  std::unique_ptr<ConformanceAccount> account;

 private:
  void opened(std::uint64_t fh);

  TempDir dir_;
  std::string saved_data_dir_;
  SystemSettings saved_settings_;
  std::unique_ptr<RegisteredProviders> providers_;
  VirtualFs fs_;
  VirtualFs* saved_vfs_ = nullptr;
  std::shared_ptr<MountFs> mount_;
  std::shared_ptr<EntryReaderRegistry> readers_;
  std::shared_ptr<EntryReaderRegistry> saved_readers_;
  EntryHooks saved_entry_hooks_;
  std::shared_ptr<sqlite::Pool> pool_;
  TransferManagerHandle manager_;
  std::unique_ptr<Runtime> runtime_;
  std::atomic<std::int64_t> clock_secs_{1'800'000'000};
  std::uint64_t last_fh_ = 0;
  // Entries of every handle opened, whose temporary-file records teardown lets go.
  std::vector<EntryHandle> touched_;
};

}  // namespace qv::test
