// Running copy tasks: the worker that walks a task's source and queues one upload per file,
// the completion once the last upload has left the transfer queue, the supervisor loop and the
// start-up resumption.
//
// A task only claims what arrived: a Move deletes a source file only when its destination holds
// a file of the same size written after the task began and after the source's last change (so
// neither a skipped file nor one added or changed later goes), and a folder only when that left
// it empty. An Overwrite sets the existing destination aside under "<name>.tmp~<n>" while the new
// copy uploads, deletes it once the copy arrived and puts it back when the upload was skipped or
// cancelled; after a restart an aside is kept, never deleted.
#pragma once

#include <chrono>
#include <map>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/api.h"
#include "core/clock.h"
#include "fs/copy_tasks.h"
#include "tasks/copy_task_manager.h"
#include "transfers/transfer_hooks.h"

namespace qv {

// One item of the virtual file system as the worker sees it.
struct CopyTaskItemInfo {
  std::string path;
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  TaskTime write_time;
  // The path on this machine, for a provider that reads it directly (a local folder).
  std::optional<std::string> local_path;
  bool operator==(const CopyTaskItemInfo&) const = default;
};

struct CopyUploadRequest {
  std::string task_key;
  std::string source_path;
  std::string dest_folder;
  std::uint64_t size = 0;
  std::uint64_t delay_secs = 0;
  std::optional<std::string> new_name;
  bool ignore_exists = false;
  bool paused = false;
};

// The file-system layer and the transfer queue as a task reaches them.
class CopyTaskIo {
 public:
  virtual ~CopyTaskIo() = default;
  virtual ApiTask<CopyTaskItemInfo> find(std::string path) = 0;
  virtual ApiTask<std::vector<CopyTaskItemInfo>> list(std::string path) = 0;
  virtual ApiTask<void> mkdir(std::string path) = 0;
  virtual ApiTask<void> remove(std::string path) = 0;
  virtual ApiTask<void> rename(std::string from, std::string to) = 0;
  // Registers the upload; the transfer queue carries it out later.
  virtual ApiTask<std::string> queue_upload(CopyUploadRequest request) = 0;
  // Registers many uploads at once; the keys (or failures) in the order of the requests.
  virtual boost::asio::awaitable<std::vector<Result<std::string>>> queue_uploads(
      std::vector<CopyUploadRequest> requests);
  // The uploads registered for the task, whatever their status.
  virtual std::uint64_t count_uploads(const std::string& task_key) = 0;
  // An upload registered for the destination is being prepared, transferred or waits in line.
  virtual bool upload_in_flight(const std::string& dest_path) = 0;
};

// Through the process's file system (caller "CopyFolder") and transfer queue.
std::shared_ptr<CopyTaskIo> process_copy_task_io();

struct CopyTaskRunnerOptions {
  // The waits of the worker: for its turn, and while paused.
  std::chrono::milliseconds turn_poll{100};
  std::chrono::milliseconds pause_poll{1000};
  std::chrono::milliseconds supervisor_period{200};
  // Replaces the delay of every new task when set (QUORVALENT_COPY_TASK_DELAY_SEC).
  std::optional<std::uint64_t> delay_override;
  std::shared_ptr<const AsyncClock> clock;
};

class CopyTaskRunner : public CopyTasks, public std::enable_shared_from_this<CopyTaskRunner> {
 public:
  CopyTaskRunner(CopyTaskManager& manager, std::shared_ptr<CopyTaskIo> io, CopyTaskRunnerOptions options = {});

  // One task per item; the key of the last one. Fails only for a request without items.
  ApiTask<std::string> add_copy_task(CopyTaskRequest request) override;
  // Creates the task and starts its worker on ex; the key.
  boost::asio::awaitable<std::string> add_task(CopyTaskMode mode, SourceItem item, std::string dst_path,
                                               bool ignore_exists, std::optional<ConflictPolicy> policy,
                                               std::optional<std::string> root_name_override,
                                               std::uint64_t delay_secs, boost::asio::any_io_executor ex);

  // The worker: waits for its turn, walks the stack, completes the task when nothing is left.
  boost::asio::awaitable<void> run_worker(CopyTaskHandle task);
  void start_worker(const CopyTaskHandle& task, const boost::asio::any_io_executor& ex);

  // Watch mode: a local source is watched while the task runs; a file rewritten while its
  // upload is in flight is queued again, which replaces that upload.
  boost::asio::awaitable<void> start_watch(CopyTaskHandle task);
  boost::asio::awaitable<void> readd_modified_source(std::string key, std::vector<std::filesystem::path> modified);

  // Counts the uploads that left the transfer queue and completes the tasks they finish.
  boost::asio::awaitable<void> handle_finished_uploads(std::vector<CopyUploadOutcome> outcomes);
  boost::asio::awaitable<void> complete(CopyTaskHandle task, bool by_worker);

  // Workers for the loaded Pending and Scanning tasks (the number started); a clean Scanned task
  // without uploads left is completed.
  std::uint64_t resume(const boost::asio::any_io_executor& ex);
  // NotFound "Task not found" when the paths name no task.
  boost::asio::awaitable<Result<void>> restart(std::string_view source_path, std::string_view dest_path,
                                               boost::asio::any_io_executor ex);
  // One supervisor pass with the removal of the cancelled tasks.
  void supervise();
  // supervise() every period until the process ends.
  boost::asio::awaitable<void> run_supervisor();

  CopyTaskManager& manager() { return manager_; }

 private:
  boost::asio::awaitable<void> handle_file(const CopyTaskHandle& task, const SourceItem& item);
  boost::asio::awaitable<void> handle_folder(const CopyTaskHandle& task, const SourceItem& item);
  boost::asio::awaitable<void> record_result(const CopyTaskHandle& task, bool is_dir,
                                             std::optional<std::string> error);
  boost::asio::awaitable<std::optional<std::string>> free_file_name(const std::string& folder,
                                                                    const std::string& name);
  boost::asio::awaitable<bool> exists(const std::string& path);
  CopyUploadRequest upload_request(const CopyTask& task, std::string source, std::string folder,
                                   std::uint64_t size, std::optional<std::string> new_name) const;
  boost::asio::awaitable<bool> remove_source(const CopyTaskHandle& task, const std::string& path);
  // A copy arrived when a file of the source's size was written there after the task began and
  // after the source's last change.
  boost::asio::awaitable<bool> arrived(const CopyTaskHandle& task, const CopyTaskItemInfo& file,
                                       const std::string& folder,
                                       const std::map<std::string, CopyTaskItemInfo>* names, TaskTime since);
  // Deletes what arrived below item; true when nothing of it is left.
  boost::asio::awaitable<bool> remove_arrived(const CopyTaskHandle& task, const CopyTaskItemInfo& item,
                                              const std::string& dest, TaskTime since);
  boost::asio::awaitable<Result<void>> save_file(const CopyTaskHandle& task);
  // Overwrite: sets the existing destination aside; false (and the failure recorded) when that
  // fails, and nothing may be queued.
  boost::asio::awaitable<bool> set_aside(const CopyTaskHandle& task, const std::string& dest);
  boost::asio::awaitable<void> settle_aside(const CopyUploadOutcome& outcome);

  CopyTaskManager& manager_;
  std::shared_ptr<CopyTaskIo> io_;
  CopyTaskRunnerOptions options_;
  std::mutex asides_mutex_;
  // Destination path -> where its earlier file waits for the new copy.
  std::map<std::string, std::string> asides_;
};

// The process's runner on COPY_TASK_MANAGER and the process's file system; made on first use.
std::shared_ptr<CopyTaskRunner> COPY_TASK_RUNNER();

// Loads the stored tasks, installs the copy-task service and the upload-outcome hook, starts
// the transfer queue, resumes the unfinished tasks and starts the supervisor, in that order.
boost::asio::awaitable<Result<void>> start_copy_tasks_and_transfers();

}  // namespace qv
