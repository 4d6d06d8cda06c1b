// The backup manager: loading the two files at start, the housekeeper that starts the walks
// that are due once a second, and the administration the gRPC handlers call.
//
// The registry lock is taken only for in-memory work: every operation that waits (a source
// lookup, a save) does so before taking it or after releasing it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backup/backup_env.h"

namespace date {
class time_zone;
}

namespace qv::backup {

// Puts one backup into the registry: Failed with the lookup's text when its source cannot be
// found. Fails with "<source> backup already exists".
boost::asio::awaitable<Result<void>> add_backup(BackupEnv& env, Backup backup);

// The start-up load: the configuration with the status file's finish times, each backup added
// in file order (a failed one is logged and the rest go on).
boost::asio::awaitable<void> load_backups(BackupEnv& env);

// One housekeeper pass at now: starts one walk per enabled backup with due destinations, on
// executor, all under one hold of the registry lock.
void housekeeper_pass(const BackupEnvHandle& env, const boost::asio::any_io_executor& executor,
                      const date::time_zone* zone, TimePoint now, bool first_pass);
// Loads, then runs a pass and pause() forever.
boost::asio::awaitable<void> backup_housekeeper(BackupEnvHandle env, const date::time_zone* zone,
                                                std::function<boost::asio::awaitable<void>()> pause);

// ---- administration (each fails with NotFound "<source> backup not found" without an entry)

// no_scan: the new destinations count as walked now, so only their interval or a schedule
// makes them due.
boost::asio::awaitable<Result<void>> admin_add(BackupEnvHandle env, Backup backup, bool no_scan);
boost::asio::awaitable<Result<void>> admin_remove(BackupEnvHandle env, std::string source);
boost::asio::awaitable<Result<void>> admin_update(BackupEnvHandle env, Backup requested);
boost::asio::awaitable<Result<void>> admin_add_destinations(BackupEnvHandle env, std::string source,
                                                            std::vector<Destination> destinations);
boost::asio::awaitable<Result<void>> admin_remove_destinations(BackupEnvHandle env, std::string source,
                                                               std::vector<std::string> paths);
boost::asio::awaitable<Result<void>> admin_set_enabled(BackupEnvHandle env, std::string source, bool enabled);
boost::asio::awaitable<Result<void>> admin_set_watch_enabled(BackupEnvHandle env, std::string source, bool enabled);
// Aborts the entry's walks and drops their records, forgets every finish time and retry
// pause, so the housekeeper walks every enabled destination at its next pass.
Result<void> admin_restart_walk(BackupEnv& env, const std::string& source);

// The stop routine: every walk of every entry aborted; nothing removed, nothing written.
void dispose_backups(BackupEnv& env);

// The process's manager: the environment over the process's file system and transfer queue,
// the outcome hook, and the housekeeper on BACKUP_RUNTIME, all once per process whatever the
// number of calls.
void start_backup_manager();

}  // namespace qv::backup
