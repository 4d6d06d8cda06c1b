// Start-up of the transfer manager. A run rebuilds the whole map from the table; rows whose
// file can no longer be served are deleted at the end. The junk clean runs after the first run
// only: it must never race with files that front ends create later.
#include "transfers/upload_startup.h"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>

#include "api/download_task_info.h"
#include "api/localfs/apilocalfile.h"
#include "core/globalvars.h"
#include "core/tunables.h"
#include "entry/entry_listing.h"
#include "entry/local_tmp_file.h"
#include "transfers/transfer_dispatcher.h"
#include "transfers/transfer_hooks.h"
#include "transfers/upload_queue.h"
#include "transfers/upload_workers.h"

namespace qv {

std::filesystem::path default_temp_file_dir() { return data_dir() / "temp"; }

std::filesystem::path temp_file_dir(const SystemSettings& settings) {
  return settings.temp_file_location ? *settings.temp_file_location : default_temp_file_dir();
}

namespace {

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
  auto renamed = path;
  renamed.replace_extension("db.migrated");
  std::filesystem::rename(path, renamed, ec);
  if (ec) provider_log(LogLevel::Warn, fmt::format("Failed to rename legacy quorvalent.db: {}", ec.message()));
}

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
  st = Result<sqlite::Statement>(sqlite::Statement());
  if (pages < 11) return;
  provider_log(LogLevel::Info, fmt::format("transfers: vacuuming on startup (empty table, {} pages)", pages));
  (void)conn->get().exec("PRAGMA journal_mode = DELETE;");
  (void)conn->get().exec("VACUUM;");
  (void)conn->get().exec("PRAGMA journal_mode = WAL;");
}

UploadTaskHandle restored_task(TransferManagerHandle m, const TaskRow& row, TransferStatus status, EntryHandle entry) {
  const FileTime now = m->now();
  const FileTime queued = m->now();
  auto task = std::make_shared<UploadTask>(own_process_caller("upload"), status, status, 0, row.type, row.record,
                                           std::move(entry), now, queued);
  task->owner.set(m);
  task->row_order.set(row.order);
  return task;
}

}  // namespace

ApiTask<EntryHandle> load_unuploaded_file(const TaskRow& row) {
  const UploadTaskRecord& r = row.record;
  auto folder = co_await transfer_find_by_path(r.dest_path);
  if (!folder) co_return fail(folder.error());
  std::shared_ptr<Entry> entry = entry_new(new_entry(std::nullopt, r.filename, FileType::RegularFile, 0),
                                           *entry_source_api(**folder));
  switch (source_kind(r.entry_source)) {
    case SourceKind::SourcePath: {
      std::vector<ByteRange> ranges;
      for (const auto& [a, b] : r.local_data_range.value_or(DataRanges{})) ranges.push_back({a, b});
      auto bound = co_await entry_bind_local_file(entry, source_text(r.entry_source), std::move(ranges));
      if (!bound) co_return fail(bound.error());
      break;
    }
    case SourceKind::SourceContent:
      entry->inline_content = std::make_shared<const Bytes>((*source_content(r.entry_source)));
      attr_set_size(entry->cells().attrib, (*source_content(r.entry_source)).size());
      break;
    case SourceKind::RemotePath: {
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
  if (r.shadow_file_id) {
    set_locked_optional_text(entry->cells().replaced_id, *r.shadow_file_id);
    attr_set_size(entry->cells().attrib, r.size);
  }
  if (r.upload_string) set_locked_optional_text(entry->cells().shadow_id, *r.upload_string);
  entry_set_parent(*entry, *folder);
  const std::string name = entry_name(*entry);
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
    EntryHandle shown = entry_target_link(*shared) ? entry_target_link(*shared) : shared;
    const std::string path = path_to_slash_string(join_windows_path(r.dest_path, entry_name(*shown)));
    if (auto show = transfer_fs_hooks().show_restored_entry) {
      show(r.dest_path, path, shown);
    } else if (VirtualFs* vfs = process_vfs()) {
      vfs->local_entries->insert(path, shown);
    }
  }
  co_return shared;
}

boost::asio::awaitable<Result<void>> init_transfers(TransferManagerHandle m) {
  migrate_legacy_file(*m);
  shrink_empty_table(*m);
  std::vector<TaskRow> rows;
  {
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
  const std::optional<std::uint64_t> cap =
      high_water && *high_water > 0 ? std::optional<std::uint64_t>(std::max<std::uint64_t>(*high_water, 1000)) : std::nullopt;
  std::uint64_t kept = 0, pruned = 0;

  for (const TaskRow& row : rows) {
    highest = std::max(highest, row.order);
    UploadTaskHandle task;
    switch (row.type) {
      case TransferTaskType::Upload: {
        auto entry = co_await load_unuploaded_file(row);
        if (!entry) {
          provider_log(LogLevel::Warn, fmt::format("{} load from source {} failed with error {}, will be deleted from db",
                                                   row.key, debug_text(row.record.entry_source), entry.error().diagnostic()));
          delete_list.push_back({row.key, row.order});
          continue;
        }
        TransferStatus s = TransferState::WaitingforPreprocessing;
        if (row.record.upload_string) {
          s = TransferState::Inqueue;
        } else if (is_upload_ignored_extension(entry_name_via_link(**entry, row.record.filename))) {
          s = TransferState::Ignored;
        }
        task = restored_task(m, row, s, *entry);
        if (source_kind(row.record.entry_source) == SourceKind::SourcePath) in_use.push_back(source_text(row.record.entry_source));
        break;
      }
      case TransferTaskType::RemoteUpload:
        task = restored_task(m, row, TransferState::WaitingforPreprocessing, nullptr);
        break;
      case TransferTaskType::Copy: {
        if (row.record.origin && operator_kind(*row.record.origin) == OperatorKind::Backup) {
          if (!cap || kept < *cap) {
            ++kept;
          } else {
            ++pruned;
            delete_list.push_back({row.key, row.order});
            continue;
          }
        }
        task = restored_task(m, row,
                             row.record.upload_string ? TransferStatus(TransferState::Inqueue)
                                                      : TransferStatus(TransferState::WaitingforPreprocessing),
                             nullptr);
        break;
      }
    }
    fresh.insert(upload_task_target_path(*task), task);
  }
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

boost::asio::awaitable<Result<void>> start_transfer_manager() {
  auto m = MAIN_DB();
  if (!m) co_return fail(m.error());
  install_transfer_queue(*m);
  install_localfs_upload_hooks(*m);
  auto started = co_await init_transfers(*m);
  if (!started) co_return started;
  spawn(TRANSFER_RUNTIME(), run_transfer_dispatcher(*m)).detach();
  co_return Result<void>{};
}

void stop_transfer_manager() {
  if (!main_db_created()) return;
  if (auto m = MAIN_DB()) (*m)->stopped.set(true);
}

boost::asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> clean_junk_files(TransferManagerHandle m,
                                                                                std::vector<std::string> in_use) {
  const auto folder = temp_file_dir(system_settings_clone());
  std::vector<std::string> listed;
  {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) listed.push_back(it->path().string());
  }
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
