// Pieces shared by fixtures that run the file-system layer over test providers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "api/api.h"
#include "entry/entry.h"
#include "store/dir_cache.h"

namespace qv::test {

// A directory cache's options for a test: its database in db_dir, the test's clock and folder
// lifetime, no persistence, no maintenance threads, and retry waits that only yield.
inline DirCacheOptions test_dir_cache_options(std::filesystem::path db_dir,
                                              std::function<std::chrono::system_clock::time_point()> now,
                                              std::function<std::uint64_t(const std::string&)> lifetime_secs) {
  DirCacheOptions o;
  o.db_dir = std::move(db_dir);
  o.persistence = [] { return false; };
  o.now = std::move(now);
  o.sleep = [](std::chrono::milliseconds) { std::this_thread::yield(); };
  o.lifetime_secs = std::move(lifetime_secs);
  o.start_maintenance = false;
  return o;
}

// The virtual root folder "/" of a test file system, as an entry of api.
inline std::shared_ptr<Entry> make_test_root(const CloudStorageApi& api) {
  auto top = entry_new(new_entry("root", "/", FileType::Directory, 0), api);
  top->is_root = true;
  return top;
}

}  // namespace qv::test
