// The copy-task methods (list; pause, resume, cancel and restart one task by its paths; remove,
// pause and resume by key or all), the merge-task list and cancel, GetAllTasksCount and the
// never-built PushTaskChange. A caller held in a root folder reaches only the tasks whose
// source and destination both lie inside it: paths are joined with the root, keys and the
// all-task methods are filtered by it, and merges are listed relative to it and cancelled by
// those relative paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "grpc/handler_frame.h"
#include "grpc/push_stream.h"
#include "grpc/service.h"
#include "tasks/copy_task_manager.h"

namespace quorvalent {
class CopyTaskInfo;
class GetAllTasksCountResult;
class GetMergeTasksResult;
}

namespace qv::grpc {

void add_copy_task_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {});

// The keys that name a task inside the root, in request order.
std::vector<std::string> copy_task_keys_in_root(const CopyTaskManager& m,
                                                const google::protobuf::RepeatedPtrField<std::string>& keys,
                                                std::string_view root);
// Every task key inside the root, in task order.
std::vector<std::string> all_copy_task_keys_in_root(const CopyTaskManager& m, std::string_view root);

// A task as GetCopyTasks lists it for a caller held in root; none unless both its paths lie
// inside it. Start time is the task's creation.
std::optional<quorvalent::CopyTaskInfo> copy_task_info_in_root(const CopyTaskState& state, std::string_view root);

// The reply of GetMergeTasks: a caller at the virtual root gets every record with full paths, a
// rooted one only those with both folders inside its root, paths relative to it.
quorvalent::GetMergeTasksResult merge_tasks_for_caller(std::vector<MergeTaskInfo> tasks, const TokenData& caller);

// The reply of GetAllTasksCount from the same sources the push stream reads; no upload list.
quorvalent::GetAllTasksCountResult all_tasks_count(const PushSources& sources);

}  // namespace qv::grpc
