// The upload-queue and download-list methods: list, count, pause, resume and cancel upload
// tasks; list and count what is being read from the clouds. A caller held in a root folder sees
// and steers only the tasks and reads inside it, while the counts and totals cover all.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "api/download_task_info.h"
#include "cache/download_list.h"
#include "grpc/handler_frame.h"
#include "grpc/service.h"
#include "transfers/upload_task.h"

namespace quorvalent {
class GetUploadFileListRequest;
class GetUploadFileListResult;
class GetDownloadFileListResult;
}

namespace qv::grpc {

void add_transfer_list_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {});

// The reply of GetUploadFileList for a caller whose root is `root`: the page of the matching
// tasks (those inside the root, shown below it), with counts and byte totals over every task.
quorvalent::GetUploadFileListResult upload_file_list(const TransferManager& m,
                                                     const quorvalent::GetUploadFileListRequest& request,
                                                     std::string_view root, double bytes_per_second);

// The tasks the keys name, in request order, a key given twice twice; keys that name no task
// or a task outside the root are passed over.
std::vector<UploadTaskHandle> upload_tasks_by_keys(const TransferManager& m,
                                                   const google::protobuf::RepeatedPtrField<std::string>& keys,
                                                   std::string_view root);
// Every task inside the root, in queue order.
std::vector<UploadTaskHandle> upload_tasks_in_root(const TransferManager& m, std::string_view root);

// The reply of GetDownloadFileList from the readers and the stream jobs: readers first (those
// of a file that has a job are listed through the job), then the jobs; only paths inside the
// root, shown below it.
quorvalent::GetDownloadFileListResult download_file_list_reply(
    const std::vector<DownloadFileListItem>& readers,
    const std::vector<std::shared_ptr<DownloadTaskInfo>>& jobs, std::string_view root, double bytes_per_second,
    std::chrono::system_clock::time_point now);
// Readers of files without a job, plus the distinct paths of the jobs; whatever the root.
std::uint32_t download_file_count(const std::vector<DownloadFileListItem>& readers,
                                  const std::vector<std::shared_ptr<DownloadTaskInfo>>& jobs);

// "1234(name)", or "1234" when the name is not known.
std::string process_text(std::uint32_t pid, std::string_view name);
// "stream(hash): 10/20 bytes in 3s @ 0.50 MB/s".
std::string stream_job_line(const DownloadTaskInfo& job, std::chrono::system_clock::time_point now);

}  // namespace qv::grpc
