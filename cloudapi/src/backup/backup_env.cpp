/*
 * Keeps the process's current backup environment in one guarded slot, empty until set_backup_env
 * fills it for backup_env to read.
 */
#include "backup/backup_env.h"

#include "core/sync.h"

namespace qv::backup {

namespace {
Guarded<BackupEnvHandle>& env_slot() {
  static Guarded<BackupEnvHandle> slot;
  return slot;
}
}  // namespace

void set_backup_env(BackupEnvHandle env) { env_slot().set(std::move(env)); }
BackupEnvHandle backup_env() { return env_slot().get(); }

}  // namespace qv::backup
