/*
 * Filters runtime objects, turns them into reply messages, and builds one HTTP authorization
 * value. An upload task is tested against the caller's filters before its record is made. A copy
 * task's two paths are normalised, tested against the caller's root and rewritten relative to it.
 * The functions keep no state, so they can be called in any order.
 */
#include "grpc/snapshot_helpers.h"

#include <fmt/format.h>

#include "crypt/base64.h"
#include "grpc/file_record.h"
#include "quorvalent.pb.h"

namespace qv::grpc {

bool upload_task_matches(std::string_view filter, std::optional<std::int32_t> status_filter,
                         std::optional<std::int32_t> operator_type_filter, std::string_view task_key,
                         const UploadTask& task) {
  if (task_key.find(filter) == std::string_view::npos) return false;
  if (operator_type_filter &&
      *operator_type_filter != operator_type_code(task.stored.read([](const UploadTask::Stored& s) { return s.record.origin; })))
    return false;
  if (status_filter && *status_filter != static_cast<std::int32_t>(task.status.read([](const TransferStatus& s) { return s.state; })))
    return false;
  return true;
}

std::optional<UploadTaskInfo> upload_task_info_by_key(std::string_view filter, std::optional<std::int32_t> status_filter,
                                                      std::optional<std::int32_t> operator_type_filter,
                                                      std::string_view task_key, const UploadTask& task) {
  // The match reads the task before the record is built, and nothing here holds the task still in
  // between, so its status may move on after matching.
  if (!upload_task_matches(filter, status_filter, operator_type_filter, task_key, task)) return std::nullopt;
  return upload_task_to_info(task);
}

quorvalent::OpenFileHandleInfo open_handle_item(const OpenHandleSnapshot& snapshot) {
  quorvalent::OpenFileHandleInfo out;
  // An unknown process id is shown as 0, so a requester with neither name nor id gives the text
  // "(0)".
  const std::uint32_t pid = snapshot.requester.process_id.value_or(0);
  out.set_handle(snapshot.handle);
  out.set_process_id(pid);
  out.set_process(fmt::format("{}({})", snapshot.requester.process_name.value_or(""), pid));
  out.set_path(snapshot.path);
  out.set_is_dir(snapshot.is_dir);
  *out.mutable_open_time() = filetime_to_timestamp(snapshot.opened);
  if (snapshot.requester.process_name) out.set_process_name(*snapshot.requester.process_name);
  return out;
}

namespace {

// The '/' after the root keeps the match on whole components: "/a/b" is inside "/a", but "/ab" is
// not. The root must not end in '/'.
bool inside(std::string_view path, std::string_view root) {
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

}  // namespace

std::optional<CopyTaskPaths> copy_task_paths_in_root(std::string_view root_in, std::string_view source,
                                                     std::string_view dest) {
  CopyTaskPaths paths{slash_form(source), slash_form(dest)};
  const std::string root = slash_form(root_in.empty() ? "/" : root_in);
  // The whole tree needs its own case: inside() would look for a '/' right after the root, and
  // "/a" has 'a' there.
  if (root == "/") return paths;
  if (!inside(paths.source, root) || !inside(paths.dest, root)) return std::nullopt;
  return CopyTaskPaths{path_relative_to_root(paths.source, root), path_relative_to_root(paths.dest, root)};
}

std::optional<quorvalent::CopyTaskInfo> copy_task_item_in_root(std::string_view root, std::string_view source,
                                                               std::string_view dest, CopyTaskStatus status) {
  auto paths = copy_task_paths_in_root(root, source, dest);
  if (!paths) return std::nullopt;
  quorvalent::CopyTaskInfo out;
  out.set_source_path(paths->source);
  out.set_dest_path(paths->dest);
  out.set_status(static_cast<std::int32_t>(status));
  return out;
}

std::string basic_auth_header(std::string_view user, std::string_view password) {
  // User "a" with password "b" is joined as "a:b" and gives "Basic YTpi".
  std::string credentials(user);
  credentials += ':';
  credentials += password;
  return "Basic " + base64_encode(std::string_view(credentials));
}

}  // namespace qv::grpc
