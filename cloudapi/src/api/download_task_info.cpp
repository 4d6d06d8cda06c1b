/*
 * Files a record of each new download in a registry and ties its removal to a guard: the record
 * leaves the registry when the last copy of the guard goes, while holders of the record can still
 * read it.
 */
#include "api/download_task_info.h"

#include <unistd.h>

#include "core/task_events.h"

namespace qv {

std::pair<std::shared_ptr<DownloadTaskInfo>, std::shared_ptr<DownloadTaskGuard>> new_download_task_info(
    ActiveDownloadTasks& registry, const Entry& entry, bool upload, std::vector<Requester> callers) {
  auto record = std::make_shared<DownloadTaskInfo>();
  record->path = entry_full_path(entry);
  record->callers = std::move(callers);
  record->size = entry_size(entry);
  record->started_at = std::chrono::system_clock::now();
  record->upload = upload;
  // Listers can reach the record from here on, so the plain fields are filled above and the late
  // id is atomic.
  const std::uint64_t id = registry.register_task(record);
  record->id.store(id, std::memory_order_release);
  return {record, std::make_shared<DownloadTaskGuard>(registry, id)};
}

DownloadTaskGuard::~DownloadTaskGuard() { registry_.tasks().remove(id_); }

std::vector<std::pair<std::uint64_t, std::shared_ptr<DownloadTaskInfo>>> download_task_records(
    const ActiveDownloadTasks& registry) {
  return registry.tasks().snapshot();
}

Requester own_process_caller(std::string_view name) {
  return Requester{std::string(name), static_cast<std::uint32_t>(::getpid())};
}

}  // namespace qv
