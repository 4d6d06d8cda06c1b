/*
 * Spares a copy task a second download. prepare_copy_spool attaches a CopySpool to the task if the
 * settings, task type, source and free space allow it; upload_from_copy_spool later takes it off
 * and, if the file fits, stores it in the entry's local_entry cell. The two share only the task's
 * spool, so preparation has to come first. Refusal at either step is no error: the upload then
 * reads the source.
 */
#include "transfers/upload_spool.h"

#include <sys/statvfs.h>

#include <limits>
#include <system_error>

#include "api/localfs/apilocalfile.h"
#include "config/settings.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "entry/local_tmp_file.h"
#include "fs/copy_spool.h"
#include "transfers/upload_startup.h"

namespace qv {

namespace {

constexpr const char* kLogTarget = "cloudapi::transfers::copy_spool";

bool spoolable_source(DataSourceType type) {
  const auto n = static_cast<int>(type);
  return n >= 1 && n <= 5;
}

}  // namespace

std::optional<std::uint64_t> volume_free_bytes(const std::filesystem::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 bytes give 4,096,000.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

boost::asio::awaitable<void> prepare_copy_spool(UploadTask& task, const EntryHandle& entry) {
  const auto settings = system_settings_clone();
  if (!settings.use_temp_file_for_cross_cloud_copy) co_return;
  if (task.stored.read([](const UploadTask::Stored& s) { return s.type; }) != TransferTaskType::Copy) co_return;
  if (!entry || entry_target_link(*entry) || entry->cells().crypt_link.get() || entry_local_entry(*entry)) co_return;
  const auto source = entry_linked_entry(*entry);
  if (!source || !spoolable_source(entry_api(*source)->data_source_type())) co_return;
  const auto size = entry_size(*source);
  if (size == 0) co_return;
  const auto folder = temp_file_dir(settings);
  // Creates the folder first, since statvfs needs an existing path; if that fails, the missing
  // free size ends in a skip.
  auto probe = [folder] {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return volume_free_bytes(folder);
  };
  const auto free = co_await spawn_blocking(std::move(probe));
  // The sum stops at the maximum instead of wrapping to a small number that would pass the test
  // below. A 1 GiB file needs 1.5 GiB, and exactly 1.5 GiB free is still refused.
  const auto needed = size > std::numeric_limits<std::uint64_t>::max() - kCopySpoolSpareBytes
                          ? std::numeric_limits<std::uint64_t>::max()
                          : size + kCopySpoolSpareBytes;
  if (!free || needed >= *free) {
    QV_LOG_INFO(kLogTarget, "copy spool skipped for {}: insufficient space in {} for {} bytes", entry_full_path(*entry),
                folder.string(), size);
    co_return;
  }
  set_upload_task_spool(task, std::make_shared<CopySpool>(folder, size));
}

boost::asio::awaitable<bool> upload_from_copy_spool(UploadTask& task, const EntryHandle& entry) {
  auto spool = take_upload_task_spool(task);
  if (!spool) co_return false;
  auto path = co_await take_spooled_file(spool);
  if (!path) co_return false;
  auto remove = [p = *path] {
    std::error_code ec;
    std::filesystem::remove(p, ec);
  };
  auto loaded = co_await local_fs_root_api_handle()->load_tmp_local_file(path->string());
  if (!loaded) {
    QV_LOG_WARN(kLogTarget, "copy spool: load {} failed: {}, falling back to re-download", path->string(),
                loaded.error().message());
    co_await spawn_blocking(std::move(remove));
    co_return false;
  }
  const auto size = entry_size(*entry);
  // A spooled file of another size must not stand in for the entry's content, so it is removed
  // like one that cannot be loaded.
  if (entry_size(**loaded) != size) {
    QV_LOG_WARN(kLogTarget, "copy spool: {} size {} != entry size {}, falling back to re-download", path->string(),
                entry_size(**loaded), size);
    co_await spawn_blocking(std::move(remove));
    co_return false;
  }
  auto record = local_tmp_file_complete(*loaded, size);
  entry->cells().local_entry.set(std::move(record));
  QV_LOG_INFO(kLogTarget, "copy task {} uploading from local spool {}", entry_full_path(*entry), path->string());
  co_return true;
}

}  // namespace qv
