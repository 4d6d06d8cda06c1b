// Small routines behind the runtime and task queries: one runtime object (an upload task, an
// open handle, a copy task) turned into its reply record after the caller's filters and root,
// and the HTTP Basic authorization value two provider clients send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/task_events.h"
#include "fs/fs.h"
#include "transfers/upload_task.h"

namespace quorvalent {
class CopyTaskInfo;
class OpenFileHandleInfo;
}

namespace qv::grpc {

// Whether the task's key holds `filter` (byte-exact; empty holds everywhere) and its status
// and operator type match the optional filters. Reads only what the filters need.
bool upload_task_matches(std::string_view filter, std::optional<std::int32_t> status_filter,
                         std::optional<std::int32_t> operator_type_filter, std::string_view task_key,
                         const UploadTask& task);
// The task's client record when upload_task_matches.
std::optional<UploadTaskInfo> upload_task_info_by_key(std::string_view filter, std::optional<std::int32_t> status_filter,
                                                      std::optional<std::int32_t> operator_type_filter,
                                                      std::string_view task_key, const UploadTask& task);

// One open handle as GetOpenFileHandles lists it.
struct OpenHandleSnapshot {
  std::uint64_t handle = 0;
  std::string path;
  Requester requester;
  bool is_dir = false;
  FileTime opened;
};
quorvalent::OpenFileHandleInfo open_handle_item(const OpenHandleSnapshot& snapshot);

// The source and destination of a copy task as the caller sees them; none unless both lie
// inside the caller's root (both separators, repeated separators and "." components ignored).
struct CopyTaskPaths {
  std::string source;
  std::string dest;
  bool operator==(const CopyTaskPaths&) const = default;
};
std::optional<CopyTaskPaths> copy_task_paths_in_root(std::string_view root, std::string_view source,
                                                     std::string_view dest);
std::optional<quorvalent::CopyTaskInfo> copy_task_item_in_root(std::string_view root, std::string_view source,
                                                               std::string_view dest, CopyTaskStatus status);

// "Basic " and the Base64 of "user:password".
std::string basic_auth_header(std::string_view user, std::string_view password);

}  // namespace qv::grpc
