// The copy-task service as the file-system layer reaches it: moves and copies between
// accounts run as copy tasks. Until the copy-task service installs itself, asking for one
// fails with a clear text; nothing here reports a copy that did not happen.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "core/enums.h"

namespace qv {

struct CopyTaskItem {
  std::string path;
  std::uint64_t size = 0;
  bool is_dir = false;
  bool operator==(const CopyTaskItem&) const = default;
};

struct CopyTaskRequest {
  CopyTaskMode mode = CopyTaskMode::Copy;
  std::vector<CopyTaskItem> items;
  std::string dest_folder;
  bool ignore_exists = false;
  std::optional<ConflictPolicy> conflict_policy;
  std::optional<std::string> root_name_override;
  std::uint64_t delay_secs = 0;
};

class CopyTasks {
 public:
  virtual ~CopyTasks() = default;
  // Creates the task; its id once it exists.
  virtual ApiTask<std::string> add_copy_task(CopyTaskRequest request) = 0;
};

void set_copy_tasks(std::shared_ptr<CopyTasks> tasks);
// Unsupported "copy tasks are not available in this build" while none is installed.
ApiTask<std::string> add_copy_task(CopyTaskRequest request);

}  // namespace qv
