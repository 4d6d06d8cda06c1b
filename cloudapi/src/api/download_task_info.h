// The record of one running download (to a local file, an upload source or a hash), listed in
// ACTIVE_DOWNLOAD_TASKS while its guard is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/throttler.h"
#include "entry/entry.h"
#include "fs/fs.h"

namespace qv {

// The registry (task_events.h); this header stays apart from it, so users of the local-folder
// provider's tables can include both.
class ActiveDownloadTasks;
ActiveDownloadTasks& ACTIVE_DOWNLOAD_TASKS();

struct DownloadTaskInfo {
  // Set once, right after the record is filed in the registry.
  std::atomic<std::uint64_t> id{0};
  std::string path;  // the entry's full path
  std::vector<Requester> callers;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point started_at;
  std::atomic<std::uint64_t> downloaded{0};
  // Fed with byte counts, never waits.
  Throttler speed{0};
  std::atomic<std::uint32_t> workers{1};
  // Set for downloads that feed an upload, clear for hashing.
  bool upload = false;
};

// Removes its record from the registry when the last holder lets go.
class DownloadTaskGuard {
 public:
  DownloadTaskGuard(ActiveDownloadTasks& registry, std::uint64_t id) : registry_(registry), id_(id) {}
  ~DownloadTaskGuard();
  DownloadTaskGuard(const DownloadTaskGuard&) = delete;
  DownloadTaskGuard& operator=(const DownloadTaskGuard&) = delete;
  std::uint64_t id() const { return id_; }

 private:
  ActiveDownloadTasks& registry_;
  std::uint64_t id_;
};

// Files a new record for the entry (its full path and content size, now as start time, one
// worker) under the next id.
std::pair<std::shared_ptr<DownloadTaskInfo>, std::shared_ptr<DownloadTaskGuard>> new_download_task_info(
    ActiveDownloadTasks& registry, const Entry& entry, bool upload, std::vector<Requester> callers);

// The records of the registry by id (one shard at a time, so not one atomic snapshot).
std::vector<std::pair<std::uint64_t, std::shared_ptr<DownloadTaskInfo>>> download_task_records(
    const ActiveDownloadTasks& registry);

// The identity internal callers give: the name and this process's id.
Requester own_process_caller(std::string_view name);

}  // namespace qv
