// What a backup does when the transfer queue reports one of its uploads ended: the counters
// move, the target leaves the file's pending list, and once the file's last upload has
// finished the completion rule may remove the source file and the folders it leaves empty.
// Only finished uploads clear a target: a skipped or cancelled one never lets the rule act.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "backup/backup_env.h"

namespace qv::backup {

enum class UploadOutcome : std::uint8_t { Uploaded = 0, Skipped = 1, Cancelled = 2 };

boost::asio::awaitable<void> record_backup_upload_outcome(BackupEnv& env, std::string source,
                                                          std::string file, std::string target,
                                                          std::uint64_t size, UploadOutcome outcome);

// Installs record_backup_upload_outcome as the transfer queue's hook for ended backup uploads;
// each report runs as its own task on executor, handed to started when one is given (else
// detached).
void install_backup_outcome_hook(BackupEnvHandle env, boost::asio::any_io_executor executor,
                                 std::function<void(TaskHandle<void>)> started = {});

}  // namespace qv::backup
