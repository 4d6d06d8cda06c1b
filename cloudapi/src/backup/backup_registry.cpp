/*
 * Keeps the backup entries in a map behind one reader-writer lock. Reads copy under a shared hold,
 * so a result may be out of date once returned and changing it does not alter the registry.
 * Changes to an existing entry run as callbacks under the exclusive hold, and the message, state,
 * upload and counter methods go through update, doing nothing for an unknown source.
 */
#include "backup/backup_registry.h"

#include <mutex>

namespace qv::backup {

BackupRegistry::BackupRegistry(Clock clock) : clock_(std::move(clock)) {}

Result<void> BackupRegistry::insert(Backup backup, BackupRunState state) {
  std::unique_lock lock(lock_);
  // Checked under the same hold as the insertion, so two callers cannot both add one source.
  if (entries_.contains(backup.source)) {
    return fail(ErrorKind::AddrInUse, backup.source + " backup already exists");
  }
  // Copied before backup is moved into the entry.
  std::string key = backup.source;
  BackupEntry entry;
  entry.backup = std::move(backup);
  entry.state = std::move(state);
  entries_.emplace(std::move(key), std::move(entry));
  return {};
}

Result<BackupEntry> BackupRegistry::remove(std::string_view source) {
  std::unique_lock lock(lock_);
  auto it = entries_.find(source);
  if (it == entries_.end()) return fail(ErrorKind::NotFound, std::string(source) + " backup not found");
  BackupEntry out = std::move(it->second);
  entries_.erase(it);
  return out;
}

std::optional<BackupEntry> BackupRegistry::get(std::string_view source) const {
  std::shared_lock lock(lock_);
  auto it = entries_.find(source);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Each backup and its state are copied under one hold, so they belong together.
std::vector<std::pair<Backup, BackupRunState>> BackupRegistry::snapshot() const {
  std::shared_lock lock(lock_);
  std::vector<std::pair<Backup, BackupRunState>> out;
  out.reserve(entries_.size());
  for (const auto& [key, e] : entries_) out.emplace_back(e.backup, e.state);
  return out;
}

std::vector<Backup> BackupRegistry::backups() const {
  std::shared_lock lock(lock_);
  std::vector<Backup> out;
  out.reserve(entries_.size());
  for (const auto& [key, e] : entries_) out.push_back(e.backup);
  return out;
}

std::vector<BackupRunningStatus> BackupRegistry::running_status() const {
  return running_status_of(backups());
}

// change must not call back into the registry, as the lock is not recursive, and must leave
// backup.source alone, because the map key does not follow it.
bool BackupRegistry::update(std::string_view source,
                            const std::function<void(BackupEntry&)>& change) {
  std::unique_lock lock(lock_);
  auto it = entries_.find(source);
  if (it == entries_.end()) return false;
  change(it->second);
  return true;
}

void BackupRegistry::update_all(const std::function<void(const std::string&, BackupEntry&)>& change) {
  std::unique_lock lock(lock_);
  for (auto& [key, e] : entries_) change(key, e);
}

std::vector<BackupEntry> BackupRegistry::entries() const {
  std::shared_lock lock(lock_);
  std::vector<BackupEntry> out;
  out.reserve(entries_.size());
  for (const auto& [key, e] : entries_) out.push_back(e);
  return out;
}

void BackupRegistry::add_message(std::string_view source, std::string text) {
  // Read before the lock is taken, so the clock never runs under it.
  const TimePoint now = clock_();
  update(source, [&](BackupEntry& e) {
    // Drops the oldest message to make room.
    if (e.messages.size() >= kMaxMessages) e.messages.pop_front();
    e.messages.push_back({now, std::move(text)});
  });
}

void BackupRegistry::set_waiting(std::string_view source, std::string text) {
  update(source, [&](BackupEntry& e) { e.state = {RunStateKind::Waiting, std::move(text)}; });
}

void BackupRegistry::destination_status_set(std::string_view source, std::string_view file,
                                            const std::vector<std::string>& targets) {
  // Without this, the lookup below would create an empty record for the file.
  if (targets.empty()) return;
  update(source, [&](BackupEntry& e) {
    auto& pending = e.pending_uploads[std::string(file)];
    pending.insert(pending.end(), targets.begin(), targets.end());
  });
}

// True means the path is to be left out. Only Excluded is counted; other verdicts besides Include
// return true uncounted.
bool BackupRegistry::filename_rules_match(const Backup& backup, std::string_view path,
                                          bool is_dir, std::uint64_t size) {
  const RuleVerdict v = filename_rules_verdict(backup, path, is_dir, size);
  if (v == RuleVerdict::Include) return false;
  if (v == RuleVerdict::Excluded) {
    update(backup.source,
           [&](BackupEntry& e) { ++e.counters[is_dir ? kFoldersLeftOut : kFilesLeftOut]; });
  }
  return true;
}

}  // namespace qv::backup
