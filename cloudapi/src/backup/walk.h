// Walks: a backup's source tree, folder by folder and breadth first, brought into its
// destination roots, each file through the one-file backup, and what the source no longer
// holds removed by the delete rule.
//
// Removal needs proof (sync_delete.h): each source folder is listed afresh when sync delete is
// on, and only a listing this walk read to its end removes anything. A walk that could not
// write any destination root or list every folder ends Failed: its destinations keep their
// last finish time and are walked again after kFailedWalkRetry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backup/backup_env.h"

namespace qv::backup {

// How a walk went, beyond its result: the folders it could not list.
struct WalkReport {
  std::uint64_t unlisted_folders = 0;
};

// Starts one walk task on executor and returns its record at once (callable under the
// registry lock).
WalkInfo start_walk_task(BackupEnvHandle env, const boost::asio::any_io_executor& executor,
                         const Backup& backup, std::string root, std::vector<std::string> destinations);
// A walk of a folder below the source into every enabled destination; the caller drops the
// record (the walk is not one of the entry's walks).
std::vector<WalkInfo> walk_through_all(BackupEnvHandle env, const boost::asio::any_io_executor& executor,
                                       const Backup& backup, std::string folder);

boost::asio::awaitable<void> run_walk_task(BackupEnvHandle env, std::string root,
                                           std::vector<std::string> destinations, Backup backup,
                                           std::string walk_id);
boost::asio::awaitable<Result<WalkReport>> walk_through(BackupEnv& env, std::string root,
                                                        std::vector<std::string> destinations,
                                                        const Backup& backup, const std::string& walk_id);

// The back-pressure before each file: returns at once below the high-water mark, else waits,
// polling once a second, until the queue has drained to the low-water mark.
boost::asio::awaitable<void> wait_for_backup_queue(BackupEnv& env, const Backup& backup);

}  // namespace qv::backup
