// The task table is read under its lock only to copy handles or to sum; pausing, resuming and
// cancelling run on the copied handles outside it. Keys and paths are matched against the
// caller's root by whole components, so a caller at /a never reaches a task of /ab.
#include "grpc/transfer_list_handlers.h"

#include <set>

#include <fmt/format.h>

#include "core/task_events.h"
#include "grpc/file_record.h"
#include "grpc/snapshot_helpers.h"
#include "net/http_client.h"
#include "quorvalent.pb.h"
#include "transfers/upload_queue.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
using boost::asio::awaitable;

// Answers the requests that list, count, pause, resume and cancel uploads and that list and count
// downloads. Upload handlers fetch the transfer manager, pick handles from its task table, then
// build a reply or pass the handles to the control calls. Download handlers merge two sources, the
// running download jobs and the open readers, and a path held by a job hides the readers on that
// path. The coroutines at the top only gather live state; the functions after the unnamed
// namespace take that state as arguments and do the selecting and formatting. Registration at the
// end ties them to their request names.
void fill_upload_info(pb::UploadFileInfo& out, const UploadTaskInfo& info, std::string_view root) {
  out.set_key(info.target_path);
  out.set_dest_path(path_below_prefix(info.target_path, root));
  out.set_size(info.total_size);
  out.set_transferred_size(info.transferred_bytes);
  out.set_status_text(info.status);
  out.set_error_message(info.message);
  out.set_status(info.status_code);
  out.set_operator_type(info.operator_type);
}

// Asked for again on each request, so a failure to get the manager becomes that request's error
// reply and a later request can still succeed.
Result<TransferManagerHandle> manager() { return MAIN_DB(); }

awaitable<Reply<pb::GetUploadFileListResult>> get_upload_file_list(HandlerContext& ctx,
                                                                   const pb::GetUploadFileListRequest& req) {
  auto m = manager();
  if (!m) co_return reply_error(m.error());
  co_return upload_file_list(**m, req, ctx.caller.root_dir,
                             current_download_speed(GLOBAL_RATE_LIMITER().upload_throttler));
}

awaitable<Reply<pb::GetDownloadFileCountResult>> get_upload_file_count(HandlerContext&, const pb::Empty&) {
  auto m = manager();
  if (!m) co_return reply_error(m.error());
  pb::GetDownloadFileCountResult out;
  out.set_count(static_cast<std::uint32_t>(upload_task_count(**m)));
  co_return out;
}

enum class Control { Pause, Resume, Cancel };

// Takes the vector by value because cancelling consumes it; pausing and resuming only walk it. An
// empty vector is fine for the two loops, which then do nothing.
void apply(Control what, std::vector<UploadTaskHandle> tasks) {
  switch (what) {
    case Control::Pause:
      for (const auto& t : tasks) pause_upload_task(t);
      break;
    case Control::Resume:
      for (const auto& t : tasks) resume_upload_task(t);
      break;
    case Control::Cancel:
      // The reply does not wait: cancelling aborts workers and may take a while.
      cancel_upload_tasks(std::move(tasks));
      break;
  }
}

// The reply is the same empty message whether all, some or none of the keys matched, so a caller
// learns the outcome only by listing again.
awaitable<Reply<pb::Empty>> control_by_keys(Control what, HandlerContext& ctx, const pb::MultpleUploadFileKeyRequest& req) {
  auto m = manager();
  if (!m) co_return reply_error(m.error());
  apply(what, upload_tasks_by_keys(**m, req.keys(), ctx.caller.root_dir));
  co_return pb::Empty{};
}

awaitable<Reply<pb::Empty>> control_all_in_root(Control what, HandlerContext& ctx) {
  auto m = manager();
  if (!m) co_return reply_error(m.error());
  apply(what, upload_tasks_in_root(**m, ctx.caller.root_dir));
  co_return pb::Empty{};
}

// Plain coroutines behind non-coroutine lambdas: GCC 12 destroys a coroutine lambda's
// captures twice.
UnaryWork<pb::MultpleUploadFileKeyRequest, pb::Empty> by_keys(Control what) {
  // The choice is captured by value because by_keys has returned long before a request arrives. It
  // is then passed as a by-value parameter, which the coroutine copies into its own frame, so the
  // running coroutine needs nothing from the lambda.
  return [what](HandlerContext& ctx, const pb::MultpleUploadFileKeyRequest& req) { return control_by_keys(what, ctx, req); };
}

UnaryWork<pb::Empty, pb::Empty> all_in_root(Control what) {
  return [what](HandlerContext& ctx, const pb::Empty&) { return control_all_in_root(what, ctx); };
}

// Copies shared handles, not records: a job that ends while a handler is suspended in co_await
// stays alive until the reply is built, and its atomic counters still show current values.
std::vector<std::shared_ptr<DownloadTaskInfo>> job_snapshot() {
  std::vector<std::shared_ptr<DownloadTaskInfo>> out;
  for (auto& [id, job] : download_task_records(ACTIVE_DOWNLOAD_TASKS())) out.push_back(std::move(job));
  return out;
}

// Paths go through slash_form so that both sides of the later lookups have one spelling; a lookup
// with a raw path could miss. Several jobs on one path collapse into one entry.
std::set<std::string> job_paths(const std::vector<std::shared_ptr<DownloadTaskInfo>>& jobs) {
  std::set<std::string> out;
  for (const auto& job : jobs) out.insert(slash_form(job->path));
  return out;
}

awaitable<Reply<pb::GetDownloadFileListResult>> get_download_file_list(HandlerContext& ctx, const pb::Empty&) {
  // Jobs and readers come and go meanwhile: the list is no single moment's picture.
  const auto jobs = job_snapshot();
  const std::vector<DownloadFileListItem> readers = co_await collect_download_file_list();
  // The clock is read after the co_await, so the elapsed times include the wait for the reader
  // list.
  co_return download_file_list_reply(readers, jobs, ctx.caller.root_dir,
                                     current_download_speed(GLOBAL_RATE_LIMITER().download_throttler),
                                     std::chrono::system_clock::now());
}

awaitable<Reply<pb::GetDownloadFileCountResult>> get_download_file_count(HandlerContext&, const pb::Empty&) {
  const auto jobs = job_snapshot();
  const std::vector<DownloadFileListItem> readers = co_await collect_download_file_list();
  pb::GetDownloadFileCountResult out;
  out.set_count(download_file_count(readers, jobs));
  co_return out;
}

}  // namespace

pb::GetUploadFileListResult upload_file_list(const TransferManager& m, const pb::GetUploadFileListRequest& req,
                                             std::string_view root, double bytes_per_second) {
  pb::GetUploadFileListResult out;
  std::vector<UploadTaskHandle> page;
  std::uint64_t matched = 0;
  // get_all ignores the filters and the paging fields. The count comes from a separate call after
  // the handles were copied, so it can differ from the page if tasks come or go in between.
  if (req.get_all()) {
    for (auto& [key, task] : m.tasks.read([](const TaskMap& map) { return map.items(); })) page.push_back(task);
    matched = upload_task_count(m);
  } else {
    // An unset filter stays nullopt, which keeps "no filter" apart from a filter on the value 0.
    const std::optional<std::int32_t> status =
        req.has_status_filter() ? std::optional<std::int32_t>(req.status_filter()) : std::nullopt;
    const std::optional<std::int32_t> op =
        req.has_operator_type_filter() ? std::optional<std::int32_t>(req.operator_type_filter()) : std::nullopt;
    // Counts are 32-bit on the wire and the product of two of them needs 64 bits.
    const std::uint64_t per_page = req.items_per_page();
    // Pages count from zero: with 20 items per page, page 2 starts at 40 and takes matches 40 to
    // 59.
    const std::uint64_t start = per_page * req.page_number();
    m.tasks.read([&](const TaskMap& map) {
      for (const auto& [key, task] : map.items()) {
        if (!upload_task_matches(req.filter(), status, op, key, *task)) continue;
        // The first test must come first: the values are unsigned, so matched - start would wrap
        // for matches before the page. Counting goes on past the page, because matched is also the
        // filtered count; zero items per page gives an empty page but still a full count.
        if (matched >= start && matched - start < per_page) page.push_back(task);
        ++matched;
      }
    });
  }
  for (const auto& task : page) {
    UploadTaskInfo info = upload_task_to_info(*task);
    if (!path_is_prefix_or_root(info.target_path, root)) continue;
    fill_upload_info(*out.add_upload_files(), info, root);
  }
  // These sums run over the whole table, not over the page or the filter.
  std::uint64_t total_bytes = 0, transferred = 0;
  m.tasks.read([&](const TaskMap& map) {
    for (const auto& [key, task] : map.items()) {
      total_bytes += upload_task_total_size(*task);
      // A task still in preprocessing adds its size but no progress. With one such task of 100
      // bytes and a running one of 200 bytes with 50 sent, the totals are 300 and 50.
      if (!upload_task_status(*task).is(TransferState::Preprocessing)) transferred += upload_task_transferred_bytes(*task);
    }
  });
  out.set_total_count(static_cast<std::uint32_t>(upload_task_count(m)));
  out.set_global_upload_speed(bytes_per_second);
  out.set_total_bytes(total_bytes);
  out.set_transferred_bytes(transferred);
  out.set_filtered_count(static_cast<std::uint32_t>(matched));
  return out;
}

// Handles come back in the order of the request, and a key given twice yields its handle twice.
// Keys outside the root are skipped silently, just like unknown ones.
std::vector<UploadTaskHandle> upload_tasks_by_keys(const TransferManager& m,
                                                   const google::protobuf::RepeatedPtrField<std::string>& keys,
                                                   std::string_view root) {
  std::vector<UploadTaskHandle> out;
  m.tasks.read([&](const TaskMap& map) {
    for (const std::string& key : keys) {
      if (!path_is_prefix_or_root(key, root)) continue;
      // find gives an empty handle for an unknown key; the test keeps it out of the result, whose
      // users expect real tasks.
      if (UploadTaskHandle t = map.find(key)) out.push_back(std::move(t));
    }
  });
  return out;
}

// Selects by the table key, with no look at the task's state, so finished or already paused tasks
// are handed on too if the table still holds them.
std::vector<UploadTaskHandle> upload_tasks_in_root(const TransferManager& m, std::string_view root) {
  std::vector<UploadTaskHandle> out;
  m.tasks.read([&](const TaskMap& map) {
    for (const auto& [key, task] : map.items())
      if (path_is_prefix_or_root(key, root)) out.push_back(task);
  });
  return out;
}

// Gives "812(player)" for a named process and plain "812" when the name is empty.
std::string process_text(std::uint32_t pid, std::string_view name) {
  if (name.empty()) return std::to_string(pid);
  return fmt::format("{}({})", pid, name);
}

// The wall clock can be set back while a job runs, so a start time after now counts as 0 seconds
// instead of a negative span. Seconds are cut, not rounded: 2.9 shows as 2. The speed is divided
// by 1024 * 1024, so 1572864 bytes per second prints as 1.50 MB/s.
std::string stream_job_line(const DownloadTaskInfo& job, std::chrono::system_clock::time_point now) {
  const auto secs = now > job.started_at
                        ? std::chrono::duration_cast<std::chrono::seconds>(now - job.started_at).count()
                        : 0;
  return fmt::format("stream({}): {}/{} bytes in {}s @ {:.2f} MB/s", job.upload ? "upload-source" : "hash",
                     job.downloaded.load(), job.size, secs, current_download_speed(job.speed) / 1048576.0);
}

// Readers come first, then one row per job. The root test applies to both, and the paths sent out
// are relative to that root.
pb::GetDownloadFileListResult download_file_list_reply(const std::vector<DownloadFileListItem>& readers,
                                                       const std::vector<std::shared_ptr<DownloadTaskInfo>>& jobs,
                                                       std::string_view root, double bytes_per_second,
                                                       std::chrono::system_clock::time_point now) {
  pb::GetDownloadFileListResult out;
  const std::set<std::string> busy = job_paths(jobs);
  for (const DownloadFileListItem& item : readers) {
    // busy is built from all jobs, before any root test, and a reader on a busy path is left out
    // because the job's own row stands for that path.
    if (!path_is_prefix_or_root(item.path, root) || busy.contains(slash_form(item.path))) continue;
    EntryReader& reader = *item.reader;
    pb::DownloadFileInfo& rec = *out.add_download_files();
    rec.set_file_path(path_below_prefix(item.path, root));
    rec.set_total_size(reader.file_length);
    rec.set_downloaded_size(reader.buffered_bytes());
    rec.set_stream_count(static_cast<std::uint32_t>(reader.active_downloader_count()));
    for (const FileHolder& h : item.holders) rec.add_details(process_text(h.pid, h.name));
    rec.set_status_text(reader.describe());
    // The error field stays unset when the reader has no last error.
    if (std::optional<DownloadError> e = reader.last_error.get()) rec.set_error_message(e->diagnostic());
    rec.set_speed(current_download_speed(reader.download_meter));
  }
  for (const auto& job : jobs) {
    if (!path_is_prefix_or_root(job->path, root)) continue;
    pb::DownloadFileInfo& rec = *out.add_download_files();
    rec.set_file_path(path_below_prefix(job->path, root));
    rec.set_total_size(job->size);
    // The job's progress is carried by the status text, which prints the downloaded bytes next to
    // the size.
    rec.set_downloaded_size(0);
    rec.set_stream_count(job->workers.load());
    // A requester without a known process shows as "0": the missing id becomes 0 and the missing
    // name leaves off the brackets.
    for (const Requester& r : job->callers) rec.add_details(process_text(r.process_id.value_or(0), r.process_name.value_or("")));
    rec.set_status_text(stream_job_line(*job, now));
    rec.set_speed(current_download_speed(job->speed));
  }
  out.set_global_download_speed(bytes_per_second);
  return out;
}

// Counts distinct job paths plus the readers on other paths. Two jobs on /a with readers on /a and
// /b give 2: one for /a, one for the reader on /b.
std::uint32_t download_file_count(const std::vector<DownloadFileListItem>& readers,
                                  const std::vector<std::shared_ptr<DownloadTaskInfo>>& jobs) {
  const std::set<std::string> busy = job_paths(jobs);
  std::size_t n = busy.size();
  for (const DownloadFileListItem& item : readers)
    if (!busy.contains(slash_form(item.path))) ++n;
  return static_cast<std::uint32_t>(n);
}

// The six control requests share two factories and differ only in the Control value, so a new kind
// of control needs an enum value, a case in apply and its registrations here.
void add_transfer_list_handlers(QuorvalentFileSrv& service, const HandlerEnv& env) {
  register_unary<pb::GetUploadFileListRequest, pb::GetUploadFileListResult>(service, env, "GetUploadFileList",
                                                                            get_upload_file_list);
  register_unary<pb::Empty, pb::GetDownloadFileCountResult>(service, env, "GetUploadFileCount", get_upload_file_count);
  register_unary<pb::MultpleUploadFileKeyRequest, pb::Empty>(service, env, "PauseUploadFiles", by_keys(Control::Pause));
  register_unary<pb::MultpleUploadFileKeyRequest, pb::Empty>(service, env, "ResumeUploadFiles", by_keys(Control::Resume));
  register_unary<pb::MultpleUploadFileKeyRequest, pb::Empty>(service, env, "CancelUploadFiles", by_keys(Control::Cancel));
  register_unary<pb::Empty, pb::Empty>(service, env, "PauseAllUploadFiles", all_in_root(Control::Pause));
  register_unary<pb::Empty, pb::Empty>(service, env, "ResumeAllUploadFiles", all_in_root(Control::Resume));
  register_unary<pb::Empty, pb::Empty>(service, env, "CancelAllUploadFiles", all_in_root(Control::Cancel));
  register_unary<pb::Empty, pb::GetDownloadFileListResult>(service, env, "GetDownloadFileList", get_download_file_list);
  register_unary<pb::Empty, pb::GetDownloadFileCountResult>(service, env, "GetDownloadFileCount",
                                                            get_download_file_count);
}

}  // namespace qv::grpc
