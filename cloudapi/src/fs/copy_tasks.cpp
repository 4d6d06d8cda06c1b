/*
 * Keeps one process-wide copy-task service in a mutex-guarded slot and forwards requests to
 * whichever one is installed.
 */
#include "fs/copy_tasks.h"

#include <mutex>

namespace qv {

namespace {
struct Cell {
  std::mutex mutex;
  std::shared_ptr<CopyTasks> tasks;
};
Cell& cell() {
  static Cell c;
  return c;
}
}  // namespace

void set_copy_tasks(std::shared_ptr<CopyTasks> tasks) {
  std::lock_guard lock(cell().mutex);
  cell().tasks = std::move(tasks);
}

ApiTask<std::string> add_copy_task(CopyTaskRequest request) {
  std::shared_ptr<CopyTasks> tasks;
  {
    std::lock_guard lock(cell().mutex);
    // Copied out so that the lock is released before co_await and the service outlives its own
    // call, even if it is replaced meanwhile.
    tasks = cell().tasks;
  }
  if (!tasks) co_return fail(ErrorKind::Unsupported, "copy tasks are not available in this build");
  co_return co_await tasks->add_copy_task(std::move(request));
}

}  // namespace qv
