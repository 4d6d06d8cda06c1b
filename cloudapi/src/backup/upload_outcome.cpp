/*
 * Books the result of each backup upload and carries out what a finished one allows. The installed
 * hook starts a task per outcome, which updates the backup's counters and pending records inside
 * one registry update. That update only notes what is to be done; the deletions run after it,
 * since they have to be awaited. First the old copy kept aside goes, then, once no destination is
 * still waiting for the file, the completion rule removes it from the source.
 */
#include "backup/upload_outcome.h"

#include "core/logging.h"
#include "core/text.h"
#include "entry/entry.h"
#include "fs/fs_ops.h"
#include "transfers/transfer_hooks.h"

namespace qv::backup {

namespace {

Requester caller() { return own_process_caller("Backup"); }

// The parent folder of path; none for the root.
std::optional<std::string> parent_of(std::string_view path) {
  const auto parts = path_components(path);
  if (parts.empty()) return std::nullopt;
  std::string out;
  // Leaves off the last component: "/a/b/c" gives "/a/b" and "/a" gives "/". The root giving none
  // is what ends the climbs below.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    out += '/';
    out += parts[i];
  }
  return out.empty() ? std::string("/") : out;
}

// Deletes the file whatever rule it is given, so the caller must sort out None beforehand.
boost::asio::awaitable<Result<void>> apply_completion_rule(BackupEnv& env, const std::string& source,
                                                           const std::string& file, FileCompletionRule rule) {
  auto entry = co_await find_by_path(*env.fs, file, false, true);
  if (!entry) co_return fail(entry.error());
  if (auto gone = co_await delete_entry(caller(), *env.fs, *entry, false, false, false); !gone) {
    co_return fail(gone.error());
  }
  if (rule != FileCompletionRule::DeleteSourceAndRemoveEmptyFolder) co_return Result<void>{};
  // Climbs from the file's folder but stops short of the source folder itself: with source "/s"
  // and file "/s/a/b/f.txt", "/s/a/b" and then "/s/a" may go, never "/s". A folder that still has
  // children ends the climb, as its parents cannot be empty either.
  for (auto folder = parent_of(file); folder && !same_path(*folder, source) && relative_to(*folder, source);
       folder = parent_of(*folder)) {
    auto children = co_await read_dir(std::nullopt, *env.fs, *folder, false, true, true);
    if (!children) co_return fail(children.error());
    if (!children->empty()) break;
    auto dir = co_await find_by_path(*env.fs, *folder, false, true);
    if (!dir) co_return fail(dir.error());
    if (auto gone = co_await delete_entry(caller(), *env.fs, *dir, false, true, false); !gone) {
      co_return fail(gone.error());
    }
  }
  co_return Result<void>{};
}

// The old copy an overwrite kept aside goes once its replacement has arrived, with the history
// folders it leaves empty.
boost::asio::awaitable<void> drop_replaced_copy(BackupEnv& env, const std::string& kept) {
  std::optional<std::string> path = kept;
  // Level 0 is the kept copy, levels 1 and 2 its parent and grandparent, which go only when a
  // listing shows them empty. Any failure ends the cleanup without reaching the caller, so the
  // completion rule still gets its turn.
  for (int level = 0; level < 3 && path; ++level, path = parent_of(*path)) {
    if (level > 0) {
      auto children = co_await read_dir(caller(), *env.fs, *path, true, true, false);
      if (!children || !children->empty()) co_return;
    }
    auto entry = co_await find_by_path(*env.fs, *path, false, true);
    if (!entry) co_return;
    if (auto gone = co_await delete_entry(caller(), *env.fs, *entry, false, true, true); !gone) {
      QV_LOG_ERROR(kLogTarget, "delete {} failed: {}", debug_quote(*path), gone.error().diagnostic());
      co_return;
    }
  }
}

}  // namespace

boost::asio::awaitable<void> record_backup_upload_outcome(BackupEnv& env, std::string source,
                                                          std::string file, std::string target,
                                                          std::uint64_t size, UploadOutcome outcome) {
  std::optional<FileCompletionRule> rule;
  std::optional<std::string> replaced;
  const bool known = env.registry->update(source, [&](BackupEntry& e) {
    switch (outcome) {
      case UploadOutcome::Uploaded:
        ++e.counters[kUploadsFinished];
        e.counters[kBytesUploaded] += size;
        break;
      case UploadOutcome::Skipped: ++e.counters[kUploadsSkipped]; break;
      case UploadOutcome::Cancelled: ++e.counters[kUploadsCancelled]; break;
    }
    // A skipped or cancelled upload leaves the pending record and the kept copy as they are, so
    // neither the source file nor the old version is deleted on its account.
    if (outcome != UploadOutcome::Uploaded) return;
    if (auto r = e.replaced_copies.find(target); r != e.replaced_copies.end()) {
      // Taken out of the record together with its entry, so a repeated outcome for this target
      // does not delete the copy twice.
      replaced = std::move(r->second);
      e.replaced_copies.erase(r);
    }
    // Pending records are looked up by the lossy UTF-8 form of the path, while the deletion later
    // uses the path as it came.
    auto it = e.pending_uploads.find(to_lossy_utf8(file));
    if (it == e.pending_uploads.end()) return;
    std::erase(it->second, target);
    // The rule is picked up only when the last destination is done: with A and B pending, A's
    // upload leaves B and returns, and B's empties the list, drops the record and sets the rule.
    if (!it->second.empty()) return;
    e.pending_uploads.erase(it);
    rule = e.backup.file_completion_rule;
  });
  if (known && replaced) co_await drop_replaced_copy(env, *replaced);
  if (!known || !rule || *rule == FileCompletionRule::None) co_return;
  if (auto done = co_await apply_completion_rule(env, source, file, *rule); !done) {
    std::string m = fmt::format("completion rule failed for {}: {}", file, done.error().message());
    QV_LOG_ERROR(kLogTarget, "{}", m);
    env.registry->add_message(source, std::move(m));
  }
}

void install_backup_outcome_hook(BackupEnvHandle env, boost::asio::any_io_executor executor,
                                 std::function<void(TaskHandle<void>)> started) {
  // Starts from the hooks already set, so replacing one member keeps the others.
  TransferServiceHooks hooks = transfer_service_hooks();
  hooks.remove_empty_parent_dirs = [env = std::move(env), executor, started = std::move(started)](
                                       std::string key, std::string first, std::string second, std::uint64_t size,
                                       std::uint8_t outcome) {
    // The order changes here: the hook's first is the source, its second the file, and its key the
    // destination target.
    auto task = spawn(executor, record_backup_upload_outcome(*env, std::move(first), std::move(second),
                                                             std::move(key), size, static_cast<UploadOutcome>(outcome)));
    // With a started callback the task is handed over to it; otherwise it is detached and runs on
    // with nobody waiting for it.
    if (started) {
      started(std::move(task));
    } else {
      task.detach();
    }
  };
  set_transfer_service_hooks(std::move(hooks));
}

}  // namespace qv::backup
