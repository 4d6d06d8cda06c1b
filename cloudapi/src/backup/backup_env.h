// What the backup operations work on: the file-system layer, the transfer queue, the registry
// and its files, the walker limits and the clocks. The service builds one at start-up; tests
// build their own around a private file system and queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "backup/backup_files.h"
#include "backup/backup_registry.h"
#include "backup/walker_limits.h"
#include "fs/fs.h"
#include "transfers/upload_task.h"

namespace qv::backup {

inline constexpr const char* kLogTarget = "cloudapi::backup_manager";
inline constexpr std::uint64_t kBackupUploadDelaySecs = 5;
// How long a destination whose walk failed waits before the housekeeper walks it again.
inline constexpr std::chrono::seconds kFailedWalkRetry{60};

struct BackupEnv {
  VirtualFs* fs = nullptr;
  TransferManagerHandle transfers;
  std::shared_ptr<BackupRegistry> registry;
  std::shared_ptr<BackupFiles> files;
  WalkerLimits* walkers = nullptr;
  QueuePressure pressure;
  std::function<TimePoint()> now = [] { return std::chrono::system_clock::now(); };
  std::uint64_t upload_delay_secs = kBackupUploadDelaySecs;
  // The handle of this environment, for what outlives a call (watchers, walks).
  std::function<std::shared_ptr<BackupEnv>()> self;
};
using BackupEnvHandle = std::shared_ptr<BackupEnv>;

// The process's environment, none until start-up installs it.
void set_backup_env(BackupEnvHandle env);
BackupEnvHandle backup_env();

}  // namespace qv::backup
