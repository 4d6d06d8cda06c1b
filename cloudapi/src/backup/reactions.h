// How backups follow changes of the service's own file system: each change notice reaches the
// enabled, watching backups whose source holds it; a new folder is walked, a new file copied,
// a removed one handled by the delete rule, a rename carried out in every destination.
//
// Notice paths are taken in a canonical form and one with a ".." component is dropped: it
// could name a place outside the backup it seems to be below.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backup/backup_env.h"
#include "store/dir_cache.h"
#include "tasks/local_watcher.h"

namespace qv::backup {

// Renames the item from -> to (source paths) in every enabled destination, its history folder
// with it; a destination that lacks the item gets it backed up afresh.
boost::asio::awaitable<Result<void>> rename_in_destinations(BackupEnvHandle env, Backup backup, std::string from,
                                                            std::string to, bool is_dir, std::uint64_t size);

boost::asio::awaitable<void> handle_verolin_notify(BackupEnvHandle env, Backup backup, FsChangeEvent notice);
// Routes one notice to every backup concerned, one after the other, in source order; walks it
// starts run on executor.
boost::asio::awaitable<void> notify_backups(BackupEnvHandle env, FsChangeEvent notice);

// ---- the local watcher of a source folder

// Starts the watcher of a source on a local-folder account (Unsupported for any other).
boost::asio::awaitable<Result<std::shared_ptr<FileSystemWatcher>>> new_file_system_watcher(BackupEnvHandle env,
                                                                                             std::string source,
                                                                                             EntryHandle entry);
// The watcher's consumer: the batch handled with a copy of the backup when it is enabled.
boost::asio::awaitable<void> notify_callback(BackupEnvHandle env, std::string source, std::vector<LocalFileNotify> batch);
boost::asio::awaitable<void> handle_localfs_notify(BackupEnvHandle env, std::vector<LocalFileNotify> batch,
                                                   Backup backup);
// A creation and a later removal cancel out, a created file renamed is created under its new
// name, and a change of a created file is no second change.
std::vector<LocalFileNotify> merge_local_notices(const std::vector<LocalFileNotify>& batch);

// The notice with its paths in canonical form; none when a path climbs with "..".
std::optional<FsChangeEvent> normalised_notice(const FsChangeEvent& notice);

}  // namespace qv::backup
