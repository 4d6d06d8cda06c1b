// Folder merges: the content of one folder is put into an existing folder of the same name
// item by item, as a background task that is listed, reports progress on the task-event
// channel and can be cancelled. A copy merge copies each item at the provider (both folders
// are in one account); a move merge moves each item and then deletes the source folders that
// ended up empty.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/api.h"
#include "core/enums.h"
#include "core/sharded_map.h"
#include "core/sync.h"
#include "core/task_events.h"
#include "fs/fs.h"

namespace qv {

enum class MergeTaskStatus : std::int32_t { Running = 1, Completed = 2, Failed = 3, Cancelled = 4 };

struct MergeTask {
  MergeTask(std::string source_path, std::string dest_path, ConflictPolicy policy, bool is_copy);

  const std::string source_path;
  const std::string dest_path;
  const std::chrono::system_clock::time_point created_at;
  const std::int32_t conflict_policy;
  const std::int32_t is_copy;
  Guarded<MergeTaskStatus> status{MergeTaskStatus::Running};
  std::atomic<std::uint64_t> processed_files{0};
  std::atomic<std::uint64_t> processed_folders{0};
  Guarded<std::optional<std::chrono::system_clock::time_point>> finished_at;
  Guarded<std::optional<std::string>> error_message;
  std::atomic<bool> cancelled{false};
};
using MergeTaskHandle = std::shared_ptr<MergeTask>;

MergeTaskInfo merge_task_info(const MergeTask& task);

// "<source>-><destination>".
std::string merge_task_key(std::string_view source_path, std::string_view dest_path);

// Merge tasks by key (MERGE_TASKS in core/task_events.h). Ended tasks stay listed; a new task
// with the same key replaces the old record.
using MergeTasks = ShardedMap<std::string, MergeTaskHandle>;

// Register the task, announce it and start its worker on the caller's executor; they return
// without waiting for the merge.
boost::asio::awaitable<void> start_copy_merge_task(VirtualFs& fs, MergeTasks& registry, std::string source_path,
                                                   std::string dest_path, ConflictPolicy policy,
                                                   Requester requester);
boost::asio::awaitable<void> start_move_merge_task(VirtualFs& fs, MergeTasks& registry, std::string source_path,
                                                   std::string dest_path, ConflictPolicy policy,
                                                   bool notify_changes, Requester requester);

// False when the key has no record.
bool merge_task_is_cancelled(const MergeTasks& registry, const std::string& key);
void merge_task_progress(const MergeTasks& registry, const std::string& key, bool file_done, bool folder_done);
void merge_task_item(const MergeTasks& registry, const std::string& key, const std::string& item_source,
                     const std::string& item_dest);
void publish_merge_task(const MergeTask& task);
// Marks the task cancelled and announces it; a key without record does nothing.
void cancel_merge_task(MergeTasks& registry, std::string_view source_path, std::string_view dest_path);
std::vector<MergeTaskInfo> list_merge_tasks(const MergeTasks& registry);

// Looks both folders up, merges, and (move merge) deletes the source folder when it is empty.
// A cancel ends it with Interrupted "merge cancelled".
ApiTask<void> merge_directory_paths(VirtualFs& fs, std::optional<Requester> requester, std::string source_path,
                                    std::string dest_path, bool notify_changes, bool is_copy, ConflictPolicy policy);
ApiTask<void> merge_directories_recursive(VirtualFs& fs, std::optional<Requester> requester, EntryHandle source,
                                          EntryHandle dest, bool notify_changes, bool is_copy, ConflictPolicy policy);

}  // namespace qv
