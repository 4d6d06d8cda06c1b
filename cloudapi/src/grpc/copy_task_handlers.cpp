/*
 * Answers the copy-task and merge-task calls by turning each request into work on the shared task
 * manager, runner and merge table. Batch calls first reduce their keys to the tasks the caller's
 * root allows, then pass those keys to the pause or remove functions and reply with a count. Calls
 * for one task build its key from the two paths joined with the root, so a path cannot name a task
 * outside it. Listing runs the same root test on each task's state. The upload queue is fetched
 * anew for a call that needs it, and add_copy_task_handlers binds the handlers to their method
 * names.
 */
#include "grpc/copy_task_handlers.h"

#include <boost/asio/this_coro.hpp>

#include "core/task_events.h"
#include "grpc/caller.h"
#include "fs/merge_tasks.h"
#include "grpc/snapshot_helpers.h"
#include "quorvalent.pb.h"
#include "tasks/copy_task_control.h"
#include "tasks/copy_task_runner.h"

namespace qv::grpc {

namespace pb = quorvalent;
using boost::asio::awaitable;

namespace {

// Uses the same path mapping as copy_task_info_in_root, so the tasks a caller can act on by key
// are the ones it sees listed. Change the rule in one place and both must still agree.
bool task_in_root(const CopyTask& t, std::string_view root) {
  return copy_task_paths_in_root(root, t.src_item().source_path, t.dst_path()).has_value();
}

// A failure to get the main database becomes a null handle, not an error, so the handlers below go
// on with the copy task itself and pass the null along.
TransferManagerHandle upload_queue() {
  Result<TransferManagerHandle> m = MAIN_DB();
  return m ? *m : nullptr;
}

// Success is set whatever the count, so a batch that matched no task replies with success and 0.
// The count is narrowed to 32 bits for the message.
pb::RemoveAllCopyTasksResult batch_result(std::uint64_t count) {
  pb::RemoveAllCopyTasksResult out;
  out.set_success(true);
  out.set_affected_count(static_cast<std::uint32_t>(count));
  return out;
}

// Makes no root test of its own: the keys must already have come through one of the two key
// filters. The local handle keeps the queue alive while its raw pointer is in use.
std::uint64_t set_paused_in_root(const std::vector<std::string>& keys, bool pause) {
  TransferManagerHandle uploads = upload_queue();
  return set_copy_tasks_paused(COPY_TASK_MANAGER(), keys, pause, uploads.get());
}

// The count in the reply comes from the removal, which is given just the keys that passed the root
// filter.
awaitable<Reply<pb::RemoveAllCopyTasksResult>> remove_by_keys(HandlerContext& ctx, const pb::CopyTaskBatchRequest& req) {
  CopyTaskManager& m = COPY_TASK_MANAGER();
  co_return batch_result(
      remove_copy_tasks_by_keys(m, copy_task_keys_in_root(m, req.task_keys(), ctx.caller.root_dir), upload_queue()));
}

// The keys are collected before the first removal, so the loop does not walk the manager's list
// while changing it.
awaitable<Reply<pb::RemoveAllCopyTasksResult>> remove_all(HandlerContext& ctx, const pb::Empty&) {
  CopyTaskManager& m = COPY_TASK_MANAGER();
  const std::vector<std::string> keys = all_copy_task_keys_in_root(m, ctx.caller.root_dir);
  const TransferManagerHandle uploads = upload_queue();
  for (const std::string& key : keys) remove_copy_task(m, key, uploads);
  // The count is announced whatever went.
  m.publish_count();
  // This is the number of tasks found at the start; the result of each single removal is not
  // looked at.
  co_return batch_result(keys.size());
}

awaitable<Reply<pb::Empty>> remove_completed(HandlerContext& ctx, const pb::Empty&) {
  CopyTaskManager& m = COPY_TASK_MANAGER();
  // An empty root and "/" both mean the whole tree, so the manager-wide removal can be used and no
  // task has to be tested against a root.
  if (ctx.caller.root_dir.empty() || ctx.caller.root_dir == "/") {
    remove_completed_copy_tasks(m);
    co_return pb::Empty{};
  }
  // Named: a temporary's lifetime in a coroutine's range-for is not extended by GCC 12.
  const std::vector<std::string> keys = all_copy_task_keys_in_root(m, ctx.caller.root_dir);
  // Each key is looked up again because the task may have gone since the list was made. Tasks in
  // any status other than Completed are left alone, and just the record is removed, with no upload
  // queue involved.
  for (const std::string& key : keys) {
    CopyTaskHandle t = m.get(key);
    if (t && t->status() == CopyTaskStatus::Completed) remove_copy_task_record(m, key);
  }
  co_return pb::Empty{};
}

awaitable<Reply<pb::RemoveAllCopyTasksResult>> resume_by_keys(HandlerContext& ctx, const pb::CopyTaskBatchRequest& req) {
  co_return batch_result(
      set_paused_in_root(copy_task_keys_in_root(COPY_TASK_MANAGER(), req.task_keys(), ctx.caller.root_dir), false));
}

// The request's flag gives the direction: with pause false this does the same as
// ResumeAllCopyTasks.
awaitable<Reply<pb::RemoveAllCopyTasksResult>> pause_all(HandlerContext& ctx, const pb::PauseAllCopyTasksRequest& req) {
  co_return batch_result(set_paused_in_root(all_copy_task_keys_in_root(COPY_TASK_MANAGER(), ctx.caller.root_dir),
                                            req.pause()));
}

awaitable<Reply<pb::RemoveAllCopyTasksResult>> resume_all(HandlerContext& ctx, const pb::Empty&) {
  co_return batch_result(
      set_paused_in_root(all_copy_task_keys_in_root(COPY_TASK_MANAGER(), ctx.caller.root_dir), false));
}

// Splits the time since the epoch into whole seconds and the remaining nanoseconds: 2,500,000,000
// ns gives seconds 2 and nanos 500,000,000.
google::protobuf::Timestamp task_timestamp(TaskTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  google::protobuf::Timestamp out;
  out.set_seconds(ns / 1'000'000'000);
  out.set_nanos(static_cast<std::int32_t>(ns % 1'000'000'000));
  return out;
}

// Tasks outside the caller's root are left out without an error, so a rooted caller may get an
// empty list while tasks exist.
awaitable<Reply<pb::GetCopyTasksResult>> get_copy_tasks(HandlerContext& ctx, const pb::Empty&) {
  pb::GetCopyTasksResult out;
  const std::vector<CopyTaskHandle> listed = COPY_TASK_MANAGER().list();
  for (const CopyTaskHandle& t : listed) {
    if (auto item = copy_task_info_in_root(t->state(), ctx.caller.root_dir)) *out.add_copy_tasks() = std::move(*item);
  }
  co_return out;
}

// The key of the task the caller names by its two paths inside the caller's root.
std::string key_in_root(const HandlerContext& ctx, std::string_view source, std::string_view dest) {
  // Both paths are joined with the root before the label is made, since the manager is searched by
  // the label of the full paths.
  return copy_task_label(ctx.path_in_root(source), ctx.path_in_root(dest));
}

awaitable<Reply<pb::Empty>> pause_one(HandlerContext& ctx, const pb::PauseCopyTaskRequest& req) {
  CopyTaskHandle t = COPY_TASK_MANAGER().get(key_in_root(ctx, req.source_path(), req.dest_path()));
  // A task named by its paths must exist, unlike in the batch calls, where an unknown key is
  // skipped.
  if (!t) co_return reply_error(AppError(ErrorKind::NotFound, "Task not found"));
  TransferManagerHandle uploads = upload_queue();
  set_copy_task_paused(*t, req.pause(), uploads.get());
  co_return pb::Empty{};
}

// With pause false this does the same as ResumeCopyTasks for the same keys.
awaitable<Reply<pb::RemoveAllCopyTasksResult>> pause_by_keys(HandlerContext& ctx, const pb::PauseCopyTasksRequest& req) {
  co_return batch_result(set_paused_in_root(
      copy_task_keys_in_root(COPY_TASK_MANAGER(), req.task_keys(), ctx.caller.root_dir), req.pause()));
}

awaitable<Reply<pb::Empty>> cancel_one(HandlerContext& ctx, const pb::CopyTaskRequest& req) {
  CopyTaskManager& m = COPY_TASK_MANAGER();
  CopyTaskHandle t = m.get(key_in_root(ctx, req.source_path(), req.dest_path()));
  if (!t) co_return reply_error(AppError(ErrorKind::NotFound, "Task not found"));
  // The status is set first, so it already reads Cancelled while the uploads are cancelled and the
  // worker is stopped. The reply waits for stop_worker, and nothing here takes the task out of the
  // manager.
  t->set_status(CopyTaskStatus::Cancelled, m.now());
  cancel_copy_task_uploads(*t, upload_queue());
  co_await t->stop_worker(std::chrono::milliseconds(100));
  co_return pb::Empty{};
}

awaitable<Reply<pb::Empty>> restart_one(HandlerContext& ctx, const pb::CopyTaskRequest& req) {
  // The runner is handed the executor this handler runs on, along with the two full paths; its
  // error goes back to the caller unchanged.
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  auto restarted = co_await COPY_TASK_RUNNER()->restart(ctx.path_in_root(req.source_path()),
                                                        ctx.path_in_root(req.dest_path()), ex);
  if (!restarted) co_return reply_error(restarted.error());
  co_return pb::Empty{};
}

awaitable<Reply<pb::GetMergeTasksResult>> get_merge_tasks(HandlerContext& ctx, const pb::Empty&) {
  co_return merge_tasks_for_caller(list_merge_tasks(MERGE_TASKS()), ctx.caller);
}

// A rooted caller names a merge by the paths it was listed with, relative to its root, so the
// key is built from the joined paths and cannot reach a merge outside the root.
awaitable<Reply<pb::Empty>> cancel_merge(HandlerContext& ctx, const pb::CancelMergeTaskRequest& req) {
  // A caller without a root gives full paths, so they are used as they stand. No result is read
  // from the cancel, so the reply is the same whether or not a merge matched.
  if (token_is_rooted(ctx.caller))
    cancel_merge_task(MERGE_TASKS(), ctx.path_in_root(req.source_path()), ctx.path_in_root(req.dest_path()));
  else
    cancel_merge_task(MERGE_TASKS(), req.source_path(), req.dest_path());
  co_return pb::Empty{};
}

// Declared as a stream in the schema; it has never sent an item.
awaitable<Reply<StreamReply>> push_task_change(HandlerContext&, const pb::Empty&) {
  co_return reply_error(StatusCode::Unimplemented, "not implemented");
}

awaitable<Reply<pb::GetAllTasksCountResult>> get_all_tasks_count(HandlerContext&, const pb::Empty&) {
  co_return all_tasks_count(service_push_sources({}));
}

}  // namespace

std::optional<pb::CopyTaskInfo> copy_task_info_in_root(const CopyTaskState& s, std::string_view root) {
  // The mapping comes first because it decides whether the task may be shown at all; the paths
  // sent are the ones it gives, not those stored in the state.
  auto paths = copy_task_paths_in_root(root, s.src_item.source_path, s.dst_path);
  if (!paths) return std::nullopt;
  pb::CopyTaskInfo out;
  out.set_task_mode(static_cast<std::int32_t>(s.task_mode));
  out.set_source_path(paths->source);
  out.set_dest_path(paths->dest);
  out.set_status(static_cast<std::int32_t>(s.status));
  const CopyTaskCounters& c = s.counters;
  out.set_total_folders(c.total_folders);
  out.set_total_files(c.total_files);
  out.set_failed_folders(c.failed_folders);
  out.set_failed_files(c.failed_files);
  out.set_uploaded_files(c.uploaded_files);
  out.set_cancelled_files(c.cancelled_files);
  out.set_total_bytes(c.total_bytes);
  out.set_uploaded_bytes(c.uploaded_bytes);
  out.set_paused(s.pause);
  for (const CopyTaskError& e : s.errors) {
    pb::CopyTaskLogEntry* log = out.add_logs();
    *log->mutable_time() = task_timestamp(e.at);
    log->set_message(e.message);
  }
  out.set_skipped_files(c.skipped_files);
  *out.mutable_start_time() = task_timestamp(s.created_at);
  // The end time stays unset in the message until the task has one, so a reader must test for its
  // presence.
  if (s.end_time) *out.mutable_end_time() = task_timestamp(*s.end_time);
  return out;
}

pb::GetAllTasksCountResult all_tasks_count(const PushSources& s) {
  // A source that was not supplied counts as 0, so a partly filled PushSources can be passed.
  // Counts are narrowed to 32 bits.
  const auto count = [](const std::function<std::uint64_t()>& f) { return f ? static_cast<std::uint32_t>(f()) : 0u; };
  pb::GetAllTasksCountResult out;
  out.set_download_count(count(s.open_readers));
  out.set_upload_count(count(s.upload_tasks));
  // The version field is present even without a source, then holding an empty string.
  out.mutable_version()->set_value(s.version ? s.version() : std::string());
  out.set_has_update(s.has_update && s.has_update());
  out.set_copy_task_count(count(s.unfinished_copy_tasks));
  return out;
}

pb::GetMergeTasksResult merge_tasks_for_caller(std::vector<MergeTaskInfo> tasks, const TokenData& caller) {
  // The push stream's own filter, so that a list and the events that follow it agree.
  std::optional<pb::PushMessageResult> item =
      push_item_for_caller(push_message_of(MergeTaskEvent{std::move(tasks), std::nullopt, std::nullopt}), caller);
  pb::GetMergeTasksResult out;
  // When the filter leaves no message for this caller, the reply is an empty list, not an error.
  // Otherwise the list is taken out of the temporary push message.
  if (item) out.mutable_merge_tasks()->Swap(item->mutable_merge_tasks()->mutable_merge_tasks());
  return out;
}

// Unknown keys and keys outside the root are dropped alike, so the caller cannot tell them apart.
// Repeated keys are kept: "a", "x", "a" with no task "x" gives "a", "a".
std::vector<std::string> copy_task_keys_in_root(const CopyTaskManager& m,
                                                const google::protobuf::RepeatedPtrField<std::string>& keys,
                                                std::string_view root) {
  std::vector<std::string> out;
  for (const std::string& key : keys) {
    CopyTaskHandle t = m.get(key);
    if (t && task_in_root(*t, root)) out.push_back(key);
  }
  return out;
}

std::vector<std::string> all_copy_task_keys_in_root(const CopyTaskManager& m, std::string_view root) {
  std::vector<std::string> out;
  // The list can be a temporary in this loop because this is a plain function; the coroutines
  // above have to name theirs.
  for (const CopyTaskHandle& t : m.list()) {
    if (task_in_root(*t, root)) out.push_back(t->key());
  }
  return out;
}

// The handlers are local to this file, so a new one is reached only once it has a line here. Its
// request and reply types must match the handler's signature, and PushTaskChange needs the stream
// form even though it just replies with an error.
void add_copy_task_handlers(QuorvalentFileSrv& service, const HandlerEnv& env) {
  register_unary<pb::CopyTaskBatchRequest, pb::RemoveAllCopyTasksResult>(service, env, "RemoveCopyTasks",
                                                                         remove_by_keys);
  register_unary<pb::Empty, pb::RemoveAllCopyTasksResult>(service, env, "RemoveAllCopyTasks", remove_all);
  register_unary<pb::Empty, pb::Empty>(service, env, "RemoveCompletedCopyTasks", remove_completed);
  register_unary<pb::CopyTaskBatchRequest, pb::RemoveAllCopyTasksResult>(service, env, "ResumeCopyTasks",
                                                                         resume_by_keys);
  register_unary<pb::PauseAllCopyTasksRequest, pb::RemoveAllCopyTasksResult>(service, env, "PauseAllCopyTasks",
                                                                             pause_all);
  register_unary<pb::Empty, pb::RemoveAllCopyTasksResult>(service, env, "ResumeAllCopyTasks", resume_all);
  register_unary<pb::Empty, pb::GetCopyTasksResult>(service, env, "GetCopyTasks", get_copy_tasks);
  register_unary<pb::PauseCopyTaskRequest, pb::Empty>(service, env, "PauseCopyTask", pause_one);
  register_unary<pb::PauseCopyTasksRequest, pb::RemoveAllCopyTasksResult>(service, env, "PauseCopyTasks",
                                                                          pause_by_keys);
  register_unary<pb::CopyTaskRequest, pb::Empty>(service, env, "CancelCopyTask", cancel_one);
  register_unary<pb::CopyTaskRequest, pb::Empty>(service, env, "RestartCopyTask", restart_one);
  register_unary<pb::Empty, pb::GetMergeTasksResult>(service, env, "GetMergeTasks", get_merge_tasks);
  register_unary<pb::CancelMergeTaskRequest, pb::Empty>(service, env, "CancelMergeTask", cancel_merge);
  register_server_stream<pb::Empty>(service, env, "PushTaskChange", push_task_change);
  register_unary<pb::Empty, pb::GetAllTasksCountResult>(service, env, "GetAllTasksCount", get_all_tasks_count);
}

}  // namespace qv::grpc
