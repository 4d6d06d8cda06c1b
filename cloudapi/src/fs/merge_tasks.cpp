/*
 * Merges one folder tree into another by copy or move, as a background task that can be watched
 * and cancelled. Starting a merge puts a task into the registry under a key made of both paths,
 * announces it and spawns a worker. The worker walks pairs of same-named folders and settles each
 * name clash by the conflict policy. The walk and its task share only that key: through it the
 * walk reads the cancel flag and reports progress. When the walk ends, the worker records the
 * outcome and announces the task again.
 */
#include "fs/merge_tasks.h"

#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/logging.h"
#include "core/runtime.h"
#include "fs/fs_ops.h"

namespace qv {

namespace {

constexpr const char* kLogTarget = "cloudapi::fs::merge";

// The Interrupted kind is the signal here: the worker turns it into the Cancelled status, while
// other kinds count as failures.
AppError cancelled_error() { return AppError(ErrorKind::Interrupted, "merge cancelled"); }

ApiTask<void> delete_path(std::optional<Requester> requester, VirtualFs& fs, const std::string& path,
                          bool notify_changes) {
  auto entry = co_await find_by_path(fs, path, false, false);
  if (!entry) co_return fail(entry.error());
  co_return co_await delete_entry(std::move(requester), fs, *entry, false, notify_changes, false);
}

// Deletes the folder only when a fresh listing shows nothing in it: items a merge skipped stay.
boost::asio::awaitable<void> delete_if_empty(std::optional<Requester> requester, VirtualFs& fs,
                                             const std::string& path, bool notify_changes) {
  // Forces a refresh, since a cached listing could date from before the items were moved out. If
  // the listing fails, the folder is kept.
  auto listing = co_await read_dir(std::nullopt, fs, path, true, true, false);
  if (!listing || !listing->empty()) co_return;
  // A failed deletion is only logged: the contents have already been merged, so the merge still
  // counts as done.
  if (auto r = co_await delete_path(std::move(requester), fs, path, notify_changes); !r)
    QV_LOG_WARN(kLogTarget, "merged folder {} could not be deleted: {}", path, r.error().message());
}

// Copies one item into the folder at the provider.
ApiTask<void> copy_into(const EntryHandle& item, const EntryHandle& folder) {
  std::vector<EntryHandle> one{item};
  co_return co_await entry_api(*folder)->copy_files(std::move(one), folder);
}

// Copies the item into the folder under another name: the item takes the name in its own
// folder for the copy and gets its own name back whatever the copy's outcome.
ApiTask<void> copy_renamed(std::optional<Requester> requester, VirtualFs& fs, const EntryHandle& item,
                           const std::string& new_name, const EntryHandle& folder) {
  // The path is taken before the renames and serves for both of them. With item /s/a.txt and
  // new_name b.txt, the steps are: /s/a.txt becomes /s/b.txt, the copy is made, /s/b.txt becomes
  // /s/a.txt again.
  const auto path = entry_full_path(*item);
  const auto parent = path_parent(path);
  const auto name = path_name(path);
  if (!parent || !name) co_return fail(ErrorKind::NotFound, fmt::format("parent not found for path{}", path));
  const auto renamed = join_path(*parent, new_name);
  if (auto r = co_await rename_path(requester, fs, path, renamed, false); !r) co_return fail(r.error());
  // The result is held back, not checked yet: returning on a failed copy here would leave the item
  // under its temporary name.
  auto copied = co_await copy_into(item, folder);
  // If the old name can't be restored, this error replaces the copy's result, because the source
  // itself is now changed.
  if (auto back = co_await rename_path(requester, fs, renamed, path, false); !back)
    co_return fail(ErrorKind::GeneralFailure, fmt::format("merge: {} keeps the name {}: {}", path, renamed,
                                                          back.error().message()));
  co_return copied;
}

// fs and registry are held by reference across the whole merge and must outlive it; the other
// arguments are owned by the coroutine.
boost::asio::awaitable<void> run_merge_worker(VirtualFs& fs, MergeTasks& registry, std::string key,
                                              std::string source_path, std::string dest_path, ConflictPolicy policy,
                                              bool notify_changes, bool is_copy, Requester requester) {
  auto result = co_await merge_directory_paths(fs, requester, source_path, dest_path, notify_changes, is_copy, policy);
  // Looked up again after the merge. If the registry no longer has the task, the outcome is
  // dropped.
  auto task = registry.get(key).value_or(nullptr);
  if (!task) co_return;
  task->finished_at.set(std::chrono::system_clock::now());
  if (result) {
    // A cancel request that arrives after the walk's last check finds the merge complete, yet the
    // task is still reported as Cancelled.
    task->status.set(task->cancelled ? MergeTaskStatus::Cancelled : MergeTaskStatus::Completed);
  } else if (result.error().kind() == ErrorKind::Interrupted) {
    task->status.set(MergeTaskStatus::Cancelled);
    task->error_message.set(std::nullopt);
  } else {
    task->status.set(MergeTaskStatus::Failed);
    const auto& error = result.error();
    task->error_message.set(error.text().empty() ? error.message() : error.text());
  }
  publish_merge_task(*task);
}

boost::asio::awaitable<void> start_merge(VirtualFs& fs, MergeTasks& registry, std::string source_path,
                                         std::string dest_path, ConflictPolicy policy, bool notify_changes,
                                         bool is_copy, Requester requester) {
  // The key and the task take copies of the paths, so both must be made before the paths are moved
  // into the worker below.
  auto key = merge_task_key(source_path, dest_path);
  auto task = std::make_shared<MergeTask>(source_path, dest_path, policy, is_copy);
  // Must come before the spawn: the worker and the walk find the task through the registry, and
  // without it they would report nothing and miss a cancel request. The function returns without
  // waiting for the merge.
  registry.insert(key, task);
  publish_merge_task(*task);
  auto ex = co_await boost::asio::this_coro::executor;
  spawn(ex, run_merge_worker(fs, registry, std::move(key), std::move(source_path), std::move(dest_path), policy,
                             notify_changes, is_copy, std::move(requester)));
}

}  // namespace

MergeTask::MergeTask(std::string source, std::string dest, ConflictPolicy policy, bool copy)
    : source_path(std::move(source)),
      dest_path(std::move(dest)),
      created_at(std::chrono::system_clock::now()),
      conflict_policy(static_cast<std::int32_t>(policy)),
      is_copy(copy ? 1 : 0) {}

// Each field is read on its own, so a snapshot taken while the worker runs can pair a newer count
// with an older status.
MergeTaskInfo merge_task_info(const MergeTask& task) {
  MergeTaskInfo info;
  info.source_path = task.source_path;
  info.dest_path = task.dest_path;
  info.status = static_cast<std::int32_t>(task.status.get());
  info.processed_files = task.processed_files.load();
  info.processed_folders = task.processed_folders.load();
  info.created_at = task.created_at;
  info.finished_at = task.finished_at.get();
  info.error_message = task.error_message.get();
  info.conflict_policy = task.conflict_policy;
  info.is_copy = task.is_copy;
  return info;
}

// Merging /a into /b gives "/a->/b". Copy or move is not part of the key, so both kinds of merge
// of the same two paths share one.
std::string merge_task_key(std::string_view source_path, std::string_view dest_path) {
  return fmt::format("{}->{}", source_path, dest_path);
}

boost::asio::awaitable<void> start_copy_merge_task(VirtualFs& fs, MergeTasks& registry, std::string source_path,
                                                   std::string dest_path, ConflictPolicy policy, Requester requester) {
  co_await start_merge(fs, registry, std::move(source_path), std::move(dest_path), policy, true, true,
                       std::move(requester));
}

boost::asio::awaitable<void> start_move_merge_task(VirtualFs& fs, MergeTasks& registry, std::string source_path,
                                                   std::string dest_path, ConflictPolicy policy, bool notify_changes,
                                                   Requester requester) {
  co_await start_merge(fs, registry, std::move(source_path), std::move(dest_path), policy, notify_changes, false,
                       std::move(requester));
}

// An unknown key counts as not cancelled, so a merge called directly, without a registered task,
// runs to its end.
bool merge_task_is_cancelled(const MergeTasks& registry, const std::string& key) {
  auto task = registry.get(key).value_or(nullptr);
  return task && task->cancelled;
}

void merge_task_progress(const MergeTasks& registry, const std::string& key, bool file_done, bool folder_done) {
  auto task = registry.get(key).value_or(nullptr);
  if (!task) return;
  if (file_done) ++task->processed_files;
  if (folder_done) ++task->processed_folders;
  publish_merge_task(*task);
}

// Announces a single item with its old and new path. The counts are left alone, so
// merge_task_progress has to run first for the event to include this item.
void merge_task_item(const MergeTasks& registry, const std::string& key, const std::string& item_source,
                     const std::string& item_dest) {
  auto task = registry.get(key).value_or(nullptr);
  if (!task) return;
  TASK_EVENT_BROADCAST().send_merge(MergeTaskEvent{{merge_task_info(*task)}, item_source, item_dest});
}

// Empty item fields mark an event about the task as a whole.
void publish_merge_task(const MergeTask& task) {
  TASK_EVENT_BROADCAST().send_merge(MergeTaskEvent{{merge_task_info(task)}, std::nullopt, std::nullopt});
}

// Only raises a flag. The walk notices it before its next folder pair or item, so a copy or move
// under way is finished first, and the status changes when the worker ends.
void cancel_merge_task(MergeTasks& registry, std::string_view source_path, std::string_view dest_path) {
  auto task = registry.get(merge_task_key(source_path, dest_path)).value_or(nullptr);
  if (!task) return;
  task->cancelled = true;
  publish_merge_task(*task);
}

std::vector<MergeTaskInfo> list_merge_tasks(const MergeTasks& registry) {
  std::vector<MergeTaskInfo> out;
  for (const auto& [_, t] : registry.snapshot()) out.push_back(merge_task_info(*t));
  return out;
}

// Both folders must exist. A failed or cancelled merge is not rolled back: items already carried
// over stay in the destination, and the source folder is not deleted.
ApiTask<void> merge_directory_paths(VirtualFs& fs, std::optional<Requester> requester, std::string source_path,
                                    std::string dest_path, bool notify_changes, bool is_copy, ConflictPolicy policy) {
  auto source = co_await find_by_path(fs, source_path, false, false);
  if (!source) co_return fail(source.error());
  auto dest = co_await find_by_path(fs, dest_path, false, false);
  if (!dest) co_return fail(dest.error());
  auto merged = co_await merge_directories_recursive(fs, requester, *source, *dest, notify_changes, is_copy, policy);
  if (!merged) {
    if (merged.error().kind() == ErrorKind::Interrupted) co_return fail(cancelled_error());
    co_return fail(merged.error());
  }
  // The walk deletes the merged sub-folders but not its own starting folder, so a move finishes
  // with that one here.
  if (!is_copy) co_await delete_if_empty(requester, fs, entry_full_path(**source), notify_changes);
  co_return Result<void>{};
}

// Uses an explicit stack of folder pairs instead of calling itself, so deep trees don't nest
// coroutines. The first failing item ends the walk, and the emptied source folders are then left
// in place.
ApiTask<void> merge_directories_recursive(VirtualFs& fs, std::optional<Requester> requester, EntryHandle source,
                                          EntryHandle dest, bool notify_changes, bool is_copy, ConflictPolicy policy) {
  if (!entry_is_dir(*source) || !entry_is_dir(*dest))
    co_return fail(ErrorKind::InvalidData, "merge_directories_recursive expects directories");
  const auto& registry = MERGE_TASKS();
  // Built from the entries' full paths, and looked up in the process-wide registry. Cancelling and
  // progress work only if the task was registered there under exactly these paths.
  const auto key = merge_task_key(entry_full_path(*source), entry_full_path(*dest));
  std::vector<std::pair<EntryHandle, EntryHandle>> work{{source, dest}};
  std::vector<std::string> emptied;
  while (!work.empty()) {
    // Copies the handles out before pop_back destroys the pair; a reference would dangle.
    auto [s, d] = work.back();
    work.pop_back();
    if (merge_task_is_cancelled(registry, key)) co_return fail(cancelled_error());
    const auto s_path = entry_full_path(*s);
    const auto d_path = entry_full_path(*d);
    auto s_children = co_await read_dir(std::nullopt, fs, s_path, false, true, false);
    if (!s_children) co_return fail(s_children.error());
    if (s_children->empty()) continue;
    auto d_children = co_await read_dir(std::nullopt, fs, d_path, false, true, false);
    if (!d_children) co_return fail(d_children.error());
    std::map<std::string, EntryHandle> in_dest;
    std::set<std::string> taken;
    for (const auto& c : *d_children) {
      in_dest[entry_name(*c)] = c;
      taken.insert(entry_name(*c));
    }
    // Source names count as taken too: a generated name must not meet a sibling that is still to
    // be moved, and copy_renamed uses that name for a while inside the source folder.
    for (const auto& c : *s_children) taken.insert(entry_name(*c));
    for (const auto& c : *s_children) {
      if (merge_task_is_cancelled(registry, key)) co_return fail(cancelled_error());
      const auto name = entry_name(*c);
      const auto c_path = entry_full_path(*c);
      auto found = in_dest.find(name);
      std::string target;
      // Nothing of that name in the destination: the item goes over in one step, a folder with its
      // whole subtree.
      if (found == in_dest.end()) {
        target = join_path(d_path, name);
        Result<void> r;
        if (is_copy)
          r = co_await copy_into(c, d);
        else
          r = co_await rename_path(requester, fs, c_path, target, notify_changes);
        if (!r) co_return fail(r.error());
      } else if (entry_is_dir(*c) && entry_is_dir(*found->second)) {
        // Two folders of one name are merged whatever the policy says; the policy only decides
        // clashes in which at least one side is a file.
        work.emplace_back(c, found->second);
        // A folder is entered before its sub-folders, as those are found only when its pair is
        // taken from the stack: /s/a comes before /s/a/b, and the reversed loop below deletes
        // /s/a/b first.
        if (!is_copy) emptied.push_back(c_path);
        continue;
      } else if (policy == ConflictPolicy::Skip) {
        // The item stays in the source, so on a move its folder is not empty and survives the
        // clean-up.
        continue;
      } else if (policy == ConflictPolicy::Rename) {
        const auto new_name = unique_sibling_name(taken, name);
        // Reserves the name, so that a later clash in this folder can't be given the same one.
        taken.insert(new_name);
        target = join_path(d_path, new_name);
        Result<void> r;
        if (is_copy)
          r = co_await copy_renamed(requester, fs, c, new_name, d);
        else
          r = co_await rename_path(requester, fs, c_path, target, notify_changes);
        if (!r) co_return fail(r.error());
      } else {
        // The remaining policy replaces the destination's item, also when one side is a folder and
        // the other a file.
        target = join_path(d_path, name);
        Result<void> r;
        if (is_copy)
          r = co_await copy_over_existing(requester, fs, found->second, c, d);
        else
          r = co_await move_over_existing(requester, fs, entry_full_path(*found->second), c_path, target,
                                          notify_changes);
        if (!r) co_return fail(r.error());
      }
      const bool is_dir = entry_is_dir(*c);
      // Reached only by items that were carried over, not by skipped ones or merged folder pairs.
      // A folder of 100 files moved in one step adds 1 to the folders and nothing to the files.
      merge_task_progress(registry, key, !is_dir, is_dir);
      if (!is_dir) merge_task_item(registry, key, c_path, target);
    }
  }
  // Deepest first, so that a folder emptied of its emptied sub-folders can go too.
  for (auto it = emptied.rbegin(); it != emptied.rend(); ++it)
    co_await delete_if_empty(requester, fs, *it, notify_changes);
  co_return Result<void>{};
}

}  // namespace qv
