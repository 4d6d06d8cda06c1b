// Start-up of the transfer manager. A run rebuilds the whole map from the table; rows whose
// file can no longer be served are deleted at the end, those whose destination cannot be found
// for now come back as failed tasks that retry, and the file of a destination gone for good is
// kept in the data folder. The junk clean runs after the first run only: it must never race
// with files that front ends create later.
#include "transfers/upload_startup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "api/download_task_info.h"
#include "api/localfs/apilocalfile.h"
#include "core/fs_util.h"
#include "core/globalvars.h"
#include "core/tunables.h"
#include "entry/entry_listing.h"
#include "entry/local_tmp_file.h"
#include "transfers/remote_upload_failure.h"
#include "transfers/transfer_dispatcher.h"
#include "transfers/transfer_hooks.h"
#include "transfers/upload_queue.h"
#include "transfers/upload_workers.h"

namespace qv {

std::filesystem::path default_temp_file_dir() { return data_dir() / "temp"; }

// The spool and the junk clean both get their folder here, so a changed setting moves both, and
// files left in the former folder are no longer listed for cleaning.
std::filesystem::path temp_file_dir(const SystemSettings& settings) {
  return settings.temp_file_location ? *settings.temp_file_location : default_temp_file_dir();
}

namespace {

// Copies the tasks of the legacy file into the table, and is passed over once the table holds
// rows, so old tasks never mix with newer ones. The first connection goes back at the end of its
// block, before the file is read.
void migrate_legacy_file(TransferManager& m) {
  if (!m.legacy_db_path) return;
  const auto& path = *m.legacy_db_path;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  {
    auto conn = m.db->get();
    if (!conn) return;
    if (auto n = count_task_rows(conn->get()); n && *n > 0) return;
  }
  provider_log(LogLevel::Info, "Migrating transfer tasks from legacy quorvalent.db to transfers.sqlite");
  std::ifstream in(path, std::ios::binary);
  TaskBytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto map = in.bad() ? Result<LegacyTaskMap>(fail(ErrorKind::Io, "read failed")) : read_legacy_task_file(bytes);
  if (!map) {
    provider_log(LogLevel::Warn, "Failed to read legacy quorvalent.db, skipping migration");
    return;
  }
  std::int64_t counter = 0;
  {
    auto conn = m.db->get();
    if (!conn) return;
    // An unreadable value is logged and skipped without taking an order number, so one damaged
    // task does not stop the others. Three readable tasks get the orders 0, 1 and 2, and
    // next_order becomes 3.
    for (const auto& [key, value] : *map) {
      auto task = read_legacy_upload_task(value);
      if (!task) {
        provider_log(LogLevel::Warn, fmt::format("Failed to deserialize legacy task {}: {}", key, task.error().message()));
        continue;
      }
      if (auto r = insert_or_replace_task_row(conn->get(), key, counter, task->first, task->second); !r) {
        provider_log(LogLevel::Warn, fmt::format("Failed to insert migrated task {}: {}", key, r.error().diagnostic()));
      }
      ++counter;
    }
  }
  m.next_order.set(counter);
  provider_log(LogLevel::Info, fmt::format("Migrated {} transfer tasks from legacy DB", counter));
  // quorvalent.db becomes quorvalent.db.migrated. The existence test at the top then fails on
  // later runs; otherwise the old tasks would come back as soon as the table was empty again.
  auto renamed = path;
  renamed.replace_extension("db.migrated");
  std::filesystem::rename(path, renamed, ec);
  if (ec) provider_log(LogLevel::Warn, fmt::format("Failed to rename legacy quorvalent.db: {}", ec.message()));
}

// Gives disk space back while no task is stored. It runs after the migration, so freshly migrated
// rows keep the table from counting as empty.
void shrink_empty_table(TransferManager& m) {
  auto conn = m.db->get();
  if (!conn) return;
  auto n = count_task_rows(conn->get());
  if (!n || *n != 0) return;
  (void)conn->get().exec("PRAGMA wal_checkpoint(TRUNCATE);");
  auto st = conn->get().prepare("PRAGMA page_count");
  if (!st) return;
  auto step = st->step();
  if (!step || *step != sqlite::Step::Row) return;
  const std::int64_t pages = st->column_int64(0);
  // Assigning an empty statement finalizes the page_count query. SQLite refuses VACUUM while
  // another statement on the connection is still active.
  st = Result<sqlite::Statement>(sqlite::Statement());
  // Ten pages or fewer are not worth a rewrite; from eleven on, the file is vacuumed in DELETE
  // journal mode and then set back to WAL.
  if (pages < 11) return;
  provider_log(LogLevel::Info, fmt::format("transfers: vacuuming on startup (empty table, {} pages)", pages));
  (void)conn->get().exec("PRAGMA journal_mode = DELETE;");
  (void)conn->get().exec("VACUUM;");
  (void)conn->get().exec("PRAGMA journal_mode = WAL;");
}

// Builds the task in memory from its row without writing to the table. The row's order is kept, so
// the task still matches its stored row. remembered differs from status only for failed restores,
// which show an error but keep the status they would have started with.
UploadTaskHandle restored_task(TransferManagerHandle m, const TaskRow& row, TransferStatus status, EntryHandle entry,
                               std::optional<TransferStatus> remembered = std::nullopt) {
  const FileTime now = m->now();
  const FileTime queued = m->now();
  auto task = std::make_shared<UploadTask>(own_process_caller("upload"), status, remembered.value_or(status), 0,
                                           row.type, row.record, std::move(entry), now, queued);
  task->owner.set(m);
  task->row_order.set(row.order);
  return task;
}

// The status a restored upload starts from once it has its entry.
TransferStatus upload_start_status(const UploadTaskRecord& record, std::string_view name) {
  // Tested before the extension: a task that already has its upload_string goes straight to the
  // queue, even if its name would be ignored.
  if (record.upload_string) return TransferState::Inqueue;
  if (is_upload_ignored_extension(name)) return TransferState::Ignored;
  return TransferState::WaitingforPreprocessing;
}

// Without an installed hook nothing counts as gone, so a missing hook leads to a retry and never
// to a dropped row.
bool account_folder_gone(const std::string& path) {
  auto gone = transfer_service_hooks().account_folder_gone;
  return gone && gone(path);
}

// 0, or the errno of a path that is no regular file.
int regular_file_error(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  // Anything that exists but is no regular file, such as a pipe or a device, is reported as EISDIR
  // too. stat follows symbolic links, so a link to a regular file gives 0.
  return S_ISREG(st.st_mode) ? 0 : EISDIR;
}

// Flushes the directory itself: fsync on a file alone does not make its new name survive a power
// loss.
Result<void> sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_io(errno, folder.string());
  const int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail_io(err, folder.string());
  return {};
}

// A copy of from beside to, flushed, then linked to to: false when to exists.
Result<bool> copy_to_new_name(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The temporary file sits in the target's own folder because link works only within one file
  // system.
  std::string tmpl = (to.parent_path() / ".kept.XXXXXX").string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail_io(errno, to.string());
  ::close(fd);
  // Each exit after mkstemp goes through here, so the temporary name never stays behind. After a
  // successful link the content lives on under the name to.
  auto done = [&](Result<bool> r) {
    ::unlink(tmpl.c_str());
    return r;
  };
  std::error_code ec;
  // overwrite_existing is needed because mkstemp has already created the file, empty, to claim its
  // name.
  std::filesystem::copy_file(from, tmpl, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return done(fail_io(ec.value(), from.string()));
  const int copy = ::open(tmpl.c_str(), O_RDONLY | O_CLOEXEC);
  if (copy < 0) return done(fail_io(errno, tmpl));
  const int rc = ::fsync(copy);
  const int err = errno;
  ::close(copy);
  if (rc != 0) return done(fail_io(err, tmpl));
  // link fails with EEXIST instead of replacing a file, so the complete, flushed copy appears
  // under its final name in one step or not at all.
  if (::link(tmpl.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return done(false);
    return done(fail_io(errno, to.string()));
  }
  return done(true);
}

// Moves from to the name to unless a file has it (false).
Result<bool> move_to_new_name(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The kernel checks and renames in one step, so a file created by someone else in between cannot
  // be overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the no-replace rename: a second link, then the first goes.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return true;
    }
    // The error of link replaces that of the rename, so a taken name or another file system is
    // recognised below on this path as well.
    err = errno;
  }
  if (err == EEXIST) return false;
  // EXDEV means that the two paths lie on different file systems, where only a copy helps. The
  // source is unlinked after the copy has its name; on false or an error it stays where it was.
  if (err != EXDEV) return fail_io(err, to.string());
  auto copied = copy_to_new_name(from, to);
  if (copied && *copied) ::unlink(from.c_str());
  return copied;
}

// Below folder under name or the first free name(n).ext; place gives false for a taken name.
Result<std::filesystem::path> place_under_free_name(const std::filesystem::path& folder, const std::string& name,
                                                    const std::function<Result<bool>(const std::filesystem::path&)>& place) {
  // The listing only helps to pick a likely free name, and may be incomplete if reading the folder
  // fails. What protects existing files is place, which must refuse a taken name.
  std::set<std::string> taken;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    taken.insert(it->path().filename().string());
  }
  std::string candidate = taken.contains(name) ? unique_sibling_name(taken, name) : name;
  // A refused candidate joins taken, so the next round tries a different name. An error from place
  // ends the search at once, since another name would not cure it; the limit keeps the loop
  // finite.
  for (int attempt = 0; attempt < 10'000; ++attempt) {
    const std::filesystem::path to = folder / candidate;
    auto placed = place(to);
    if (!placed) return fail(placed.error());
    if (*placed) {
      if (auto synced = sync_folder(folder); !synced) return fail(synced.error());
      return to;
    }
    taken.insert(candidate);
    candidate = unique_sibling_name(taken, name);
  }
  return fail(ErrorKind::AlreadyExists, fmt::format("no free name for {} in {}", name, folder.string()));
}

}  // namespace

std::filesystem::path unuploaded_files_dir() { return data_dir() / "unuploaded"; }

// Rebuilds the task's path under the unuploaded folder and puts the file there. The components
// ".." are dropped, not resolved: Cloud/../docs/a.txt ends up as Cloud/docs/a.txt. A key that
// leaves no name is stored as "unnamed".
boost::asio::awaitable<Result<std::filesystem::path>> keep_unuploaded_file(const TaskRow& row) {
  // The task's path below the folder; ".." never climbs out of it.
  const std::string key = path_to_slash_string(row.key);
  std::vector<std::string> parts;
  for (auto part : path_components(key)) {
    if (part == "..") continue;
    std::string text(part);
    // A NUL byte would cut the path short at the system calls, so it becomes an underscore.
    std::replace(text.begin(), text.end(), '\0', '_');
    parts.push_back(std::move(text));
  }
  std::string name = parts.empty() ? std::string() : parts.back();
  if (!parts.empty()) parts.pop_back();
  if (name.empty()) name = "unnamed";
  std::filesystem::path folder = unuploaded_files_dir();
  for (const auto& part : parts) folder /= part;
  const TransferSource source = row.record.entry_source;
  // The job holds its own copies of folder, name and source because it runs on a blocking thread;
  // the views and references made inside it point into those copies.
  auto work = [folder, name, source]() -> Result<std::filesystem::path> {
    if (auto made = create_dirs(folder, 0700); !made) return fail(made.error());
    // Content held in the row is written to a new file, while a source path is moved. The modes
    // 0700 and 0600 leave folder and file to their owner alone.
    if (const TaskBytes* content = source_content(source)) {
      const std::string_view bytes(reinterpret_cast<const char*>(content->data()), content->size());
      return place_under_free_name(folder, name, [bytes](const std::filesystem::path& to) {
        return create_file_exclusive(to, bytes, 0600);
      });
    }
    const std::filesystem::path from = source_text(source);
    return place_under_free_name(folder, name, [&from](const std::filesystem::path& to) {
      return move_to_new_name(from, to);
    });
  };
  co_return co_await spawn_blocking(work);
}

// Decides what becomes of a row without touching anything. Drop means there is nothing to save,
// Keep that a file exists but its destination is gone, Retry that the failure may pass. Content
// stored in the row has no file to check and goes straight to the last test.
boost::asio::awaitable<RestoreVerdict> judge_restore_failure(const TaskRow& row) {
  const TransferSource& source = row.record.entry_source;
  const SourceKind kind = source_kind(source);
  if (kind == SourceKind::RemoteGrpc) co_return RestoreVerdict::Drop;
  // Either end being gone is enough to drop the task; if both may still come back, it is retried.
  if (kind == SourceKind::RemotePath) {
    // The source lives in a cloud: nothing of it is kept here.
    const bool gone = account_folder_gone(source_text(source)) || account_folder_gone(row.record.dest_path);
    co_return gone ? RestoreVerdict::Drop : RestoreVerdict::Retry;
  }
  if (kind == SourceKind::SourcePath) {
    // A named job: GCC 12 destroys a lambda temporary of a co_await expression twice.
    auto check = [path = source_text(source)] { return regular_file_error(path); };
    const int err = co_await spawn_blocking(check);
    // Only errors that prove the file is missing or no regular file drop the row. Others, such as
    // EACCES or EIO, may pass, so the destination decides. This test comes first because a missing
    // file leaves nothing to keep.
    if (err == ENOENT || err == ENOTDIR || err == EISDIR) co_return RestoreVerdict::Drop;
  }
  co_return account_folder_gone(row.record.dest_path) ? RestoreVerdict::Keep : RestoreVerdict::Retry;
}

// Carries out the verdict and returns the one that finally holds. Only Keep does any work here,
// and the caller deletes the row for both Drop and Keep.
boost::asio::awaitable<RestoreVerdict> settle_failed_restore(const TaskRow& row, const AppError& error) {
  const std::string head = fmt::format("{} load from source {} failed with error {}", row.key,
                                       debug_text(row.record.entry_source), error.diagnostic());
  const RestoreVerdict verdict = co_await judge_restore_failure(row);
  if (verdict == RestoreVerdict::Drop) {
    provider_log(LogLevel::Warn, head + ", will be deleted from db");
    co_return verdict;
  }
  if (verdict == RestoreVerdict::Retry) {
    provider_log(LogLevel::Warn, head + ", will be retried");
    co_return verdict;
  }
  auto kept = co_await keep_unuploaded_file(row);
  if (!kept) {
    provider_log(LogLevel::Error, fmt::format("{}, its destination is gone for good and its file could not be kept "
                                              "({}), will be retried",
                                              head, kept.error().diagnostic()));
    // The row is the last reference to a file that could not be kept. Returning Retry leaves it in
    // the table, so the next start-up tries again.
    co_return RestoreVerdict::Retry;
  }
  provider_log(LogLevel::Warn, fmt::format("{}, its destination is gone for good: the file is kept at {} and the "
                                           "task is deleted from db",
                                           head, kept->string()));
  co_return RestoreVerdict::Keep;
}

namespace {

// An Upload row whose entry could not be rebuilt: a failed task that retries, or none when its
// row goes (settled as Drop or Keep).
boost::asio::awaitable<UploadTaskHandle> restore_failed_upload(TransferManagerHandle m, const TaskRow& row,
                                                               const AppError& error) {
  if (co_await settle_failed_restore(row, error) != RestoreVerdict::Retry) co_return nullptr;
  // The task has no entry yet. It shows the error, while the remembered status says where it goes
  // on; the name comes from the record, as there is no entry to ask.
  auto task = restored_task(m, row, TransferStatus::error(error.message()), nullptr,
                            upload_start_status(row.record, row.record.filename));
  task->error_count.set(1);
  co_return task;
}

}  // namespace

// Rebuilds the entry an Upload row stood for: looks up the destination folder, creates the entry
// through that folder's API, attaches the source, restores the saved fields and makes the entry
// visible. An error before the end leaves nothing shown to front ends.
ApiTask<EntryHandle> load_unuploaded_file(const TaskRow& row) {
  const UploadTaskRecord& r = row.record;
  auto folder = co_await transfer_find_by_path(r.dest_path);
  if (!folder) co_return fail(folder.error());
  // The size 0 is a placeholder; inline content and a shadow_file_id set it further down.
  std::shared_ptr<Entry> entry = entry_new(new_entry(std::nullopt, r.filename, FileType::RegularFile, 0),
                                           *entry_source_api(**folder));
  switch (source_kind(r.entry_source)) {
    case SourceKind::SourcePath: {
      std::vector<ByteRange> ranges;
      // A row without ranges binds the file with an empty list.
      for (const auto& [a, b] : r.local_data_range.value_or(DataRanges{})) ranges.push_back({a, b});
      auto bound = co_await entry_bind_local_file(entry, source_text(r.entry_source), std::move(ranges),
                                                  r.shadow_file_id);
      if (!bound) co_return fail(bound.error());
      break;
    }
    case SourceKind::SourceContent:
      entry->inline_content = std::make_shared<const Bytes>((*source_content(r.entry_source)));
      attr_set_size(entry->cells().attrib, (*source_content(r.entry_source)).size());
      break;
    case SourceKind::RemotePath: {
      // An entry that already has a linked source keeps it and saves the lookup.
      if (!entry_linked_entry(*entry)) {
        auto source = co_await transfer_find_by_path(source_text(r.entry_source));
        if (!source) co_return fail(source.error());
        entry->cells().linked_entry.set(*source);
      }
      break;
    }
    case SourceKind::RemoteGrpc:
      co_return fail(ErrorKind::InvalidData, "load_unuploaded_file does not support RemoteGrpc");
  }
  if (r.upload_filename) set_locked_optional_text(entry->cells().upload_target, *r.upload_filename);
  // Comes after the switch on purpose: for an entry with a shadow_file_id, the recorded size must
  // win over the one set from the source.
  if (r.shadow_file_id) {
    set_locked_optional_text(entry->cells().replaced_id, *r.shadow_file_id);
    attr_set_size(entry->cells().attrib, r.size);
  }
  if (r.upload_string) set_locked_optional_text(entry->cells().shadow_id, *r.upload_string);
  // The parent is set before entry_full_path is asked for below, because the password is looked up
  // by the full path.
  entry_set_parent(*entry, *folder);
  const std::string name = entry_name(*entry);
  // Only the part after the last dot counts: report.pdf.qvcrypto matches, report.qvcrypto.pdf does
  // not. A missing or wrong password is only logged, and the entry is restored without its
  // decrypted view.
  if (const auto dot = name.rfind('.'); dot != std::string::npos && name.substr(dot + 1) == "qvcrypto") {
    // The decrypted view is rebuilt beside the entry; the task keeps the entry itself.
    const std::string full_path = entry_full_path(*entry);
    if (auto password = file_properties_password(full_path)) {
      auto view = co_await encrypt_entry_name(entry, *password);
      if (view) {
        entry_set_parent(**view, *folder);
      } else {
        provider_log(LogLevel::Warn, fmt::format("load_unuploaded_file: password error for {}", full_path));
      }
    } else {
      provider_log(LogLevel::Warn, fmt::format("load_unuploaded_file: password not found for {}", full_path));
    }
  }
  EntryHandle shared = entry;
  if (!r.filename.ends_with("vrlnfile")) {
    // Front ends get the decrypted view under its own name if there is one, but the function
    // returns the entry itself, which the task has to upload.
    EntryHandle shown = entry_target_link(*shared) ? entry_target_link(*shared) : shared;
    const std::string path = path_to_slash_string(join_windows_path(r.dest_path, entry_name(*shown)));
    // An installed hook takes the place of the direct insert. With neither a hook nor a file
    // system, the entry is restored without being shown.
    if (auto show = transfer_fs_hooks().show_restored_entry) {
      show(r.dest_path, path, shown);
    } else if (VirtualFs* vfs = process_vfs()) {
      vfs->local_entries->insert(path, shown);
    }
  }
  co_return shared;
}

// Runs in a fixed order: migrate, shrink, load the rows, rebuild the tasks, publish the map,
// delete rejected rows, clean. Failing to load the rows ends it before the task map or any file in
// the temporary folder is touched.
boost::asio::awaitable<Result<void>> init_transfers(TransferManagerHandle m) {
  migrate_legacy_file(*m);
  shrink_empty_table(*m);
  std::vector<TaskRow> rows;
  {
    // The block returns the connection before the first co_await, so it is not held while cloud
    // folders are looked up.
    auto conn = m->db->get();
    if (!conn) co_return fail(ErrorKind::Other, "Failed to get connection for initialize");
    auto loaded = load_task_rows(conn->get());
    if (!loaded) co_return fail(loaded.error());
    rows = std::move(*loaded);
  }
  TaskMap fresh;
  std::vector<StoredRowId> delete_list;
  std::vector<std::string> in_use;
  std::int64_t highest = -1;
  const auto high_water = backup_queue_high_water_or(system_settings_clone().backup_queue_high_water);
  // The cap is never below 1000: a setting of 200 gives 1000, 5000 stays 5000. Zero or no value
  // means no cap.
  const std::optional<std::uint64_t> cap =
      high_water && *high_water > 0 ? std::optional<std::uint64_t>(std::max<std::uint64_t>(*high_water, 1000)) : std::nullopt;
  std::uint64_t kept = 0, pruned = 0;

  for (const TaskRow& row : rows) {
    // Counts rejected rows as well, so a new task cannot be given the order of a row that is still
    // waiting to be deleted.
    highest = std::max(highest, row.order);
    UploadTaskHandle task;
    switch (row.type) {
      case TransferTaskType::Upload: {
        auto entry = co_await load_unuploaded_file(row);
        if (entry) {
          task = restored_task(m, row, upload_start_status(row.record, entry_name_via_link(**entry, row.record.filename)),
                               *entry);
        } else {
          task = co_await restore_failed_upload(m, row, entry.error());
          if (!task) {
            // Key and order together name this very row, not merely whatever is stored under the
            // key.
            delete_list.push_back({row.key, row.order});
            continue;
          }
        }
        // Also reached by failed tasks that will retry, so the junk clean spares their files.
        // Dropped rows have left the loop by now, and their files may be removed.
        if (source_kind(row.record.entry_source) == SourceKind::SourcePath) in_use.push_back(source_text(row.record.entry_source));
        break;
      }
      case TransferTaskType::RemoteUpload:
        task = restored_task(m, row, TransferState::WaitingforPreprocessing, nullptr);
        break;
      case TransferTaskType::Copy: {
        // Only copies started by a backup count towards the cap; other copies are always restored.
        // With a cap of 1000 and 1200 such rows, the first 1000 loaded stay and 200 are deleted.
        if (row.record.origin && operator_kind(*row.record.origin) == OperatorKind::Backup) {
          if (!cap || kept < *cap) {
            ++kept;
          } else {
            ++pruned;
            delete_list.push_back({row.key, row.order});
            continue;
          }
        }
        // Copies come back without an entry. One with an upload_string skips preprocessing, as an
        // upload does.
        task = restored_task(m, row,
                             row.record.upload_string ? TransferStatus(TransferState::Inqueue)
                                                      : TransferStatus(TransferState::WaitingforPreprocessing),
                             nullptr);
        break;
      }
    }
    // The key is worked out anew from the restored task, not taken from row.key.
    fresh.insert(upload_task_target_path(*task), task);
  }
  // New tasks sort behind all restored ones: with the orders 3, 7 and 12 the next is 13, and with
  // an empty table it is 0.
  m->next_order.set(highest + 1);
  m->tasks.set(std::move(fresh));
  if (pruned > 0) {
    provider_log(LogLevel::Info,
                 fmt::format("transfers: pruned {} deferred backup task rows beyond the {} in-memory cap; the "
                             "interrupted backup scan will re-discover them",
                             pruned, cap.value_or(0)));
  }
  delete_rows_from_db(*m, delete_list);
  publish_upload_tasks_changed(*m, {});
  // Awaited, so it ends before the front ends can open files of the folder.
  if (!m->junk_cleaned.exchange(true)) (void)co_await clean_junk_files(m, std::move(in_use));
  co_return Result<void>{};
}

// The queue and the hooks are installed first because restoring already calls into them. The
// dispatcher starts last, so it never sees a half-built map, and does not start at all if the
// restore fails.
boost::asio::awaitable<Result<void>> start_transfer_manager() {
  auto m = MAIN_DB();
  if (!m) co_return fail(m.error());
  install_transfer_queue(*m);
  install_localfs_upload_hooks(*m);
  install_remote_upload_failure(*m);
  auto started = co_await init_transfers(*m);
  if (!started) co_return started;
  spawn(TRANSFER_RUNTIME(), run_transfer_dispatcher(*m)).detach();
  co_return Result<void>{};
}

void stop_transfer_manager() {
  // Keeps a shutdown from creating the database just to stop it.
  if (!main_db_created()) return;
  if (auto m = MAIN_DB()) (*m)->stopped.set(true);
}

// Deletes what lies directly in the temporary folder and is used by nobody, and returns the
// numbers of deleted and failed files. Subfolders are not searched.
boost::asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> clean_junk_files(TransferManagerHandle m,
                                                                                std::vector<std::string> in_use) {
  const auto folder = temp_file_dir(system_settings_clone());
  // The names are collected before anything is deleted, so files created later are not candidates
  // and the directory does not change under the iterator.
  std::vector<std::string> listed;
  {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) listed.push_back(it->path().string());
  }
  // One sign of use is enough to spare a file: the start-up list, a queued task, an open file, an
  // entry's local copy or the hook. It is asked afresh for each file right before its deletion, so
  // a task queued during the clean still protects its source.
  auto used = [&](const std::string& path) {
    auto same = [&](const std::string& other) { return slash_paths_equal(path, other); };
    if (std::any_of(in_use.begin(), in_use.end(), same)) return true;
    // Tasks queued since the start-up run.
    const bool by_task = m->tasks.read([&](const TaskMap& map) {
      return std::any_of(map.items().begin(), map.items().end(), [&](const auto& item) {
        return item.second->stored.read([&](const UploadTask::Stored& s) {
          return source_kind(s.record.entry_source) == SourceKind::SourcePath && same(source_text(s.record.entry_source));
        });
      });
    });
    if (by_task) return true;
    // Unlike Windows, Linux deletes a file that is open: ask who holds it instead.
    for (const auto& [fh, file] : LOCAL_FS_ROOT_API()->openfile_table().snapshot()) {
      if (file && same(file->path())) return true;
    }
    if (VirtualFs* vfs = process_vfs()) {
      for (const auto& [path_key, entry] : vfs->local_entries->all()) {
        if (auto local = entry_local_entry(*entry); local && local->local && same(entry_id(*local->local))) return true;
      }
    }
    if (auto hook = transfer_fs_hooks().temp_file_in_use; hook && hook(path)) return true;
    return false;
  };
  std::uint64_t deleted = 0, failed = 0;
  for (const auto& path : listed) {
    if (used(path)) continue;
    // unlink does not remove directories, so a subfolder stays in place and is counted as failed.
    auto removal = [path]() { return ::unlink(path.c_str()) == 0; };
    if (co_await spawn_blocking(removal)) {
      ++deleted;
    } else {
      ++failed;
    }
  }
  provider_log(LogLevel::Info, fmt::format("clean_junk_files: {} junk files successfully deleted, {} junk files delete failed",
                                           deleted, failed));
  co_return std::make_pair(deleted, failed);
}

}  // namespace qv
