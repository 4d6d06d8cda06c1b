// Replacing an existing item without ever losing it: the existing item is renamed aside
// ("<name>.tmp~<n>"), the new item is put in its place, and only then is the old one deleted;
// when the new item cannot be put in place, the old one gets its name back.
#include <fmt/format.h>

#include "core/logging.h"
#include "fs/fs_ops.h"

namespace qv {

namespace {

constexpr const char* kLogTarget = "cloudapi::fs";

// Deletes the item moved aside; a failure leaves a stray copy, never a lost one.
boost::asio::awaitable<void> drop_aside(std::optional<Requester> requester, VirtualFs& fs,
                                        const std::string& aside, bool notify_changes) {
  auto entry = co_await find_by_path(fs, aside, false, false);
  if (entry) {
    if (auto r = co_await delete_entry(requester, fs, *entry, false, notify_changes, false); r) co_return;
  }
  QV_LOG_WARN(kLogTarget, "replaced item kept at {}: it could not be deleted", aside);
}

// The original error, or (when the old name could not be restored) both.
AppError restore_failed(const AppError& error, const std::string& aside, const std::string& path,
                        const AppError& restore) {
  QV_LOG_ERROR(kLogTarget, "{} could not be renamed back to {}: {}", aside, path, restore.message());
  return AppError(error.kind(), fmt::format("{}; the replaced item stays at {} ({})", error.text(), aside,
                                            restore.message()));
}

}  // namespace

ApiTask<std::string> free_temporary_path(VirtualFs& fs, std::string_view folder, std::string_view name) {
  for (std::uint64_t n = 1;; ++n) {
    auto candidate = join_path(folder, fmt::format("{}.tmp~{}", name, n));
    if (!co_await find_by_path(fs, candidate, false, false)) co_return candidate;
  }
}

ApiTask<void> copy_over_existing(std::optional<Requester> requester, VirtualFs& fs, EntryHandle existing,
                                 EntryHandle source, EntryHandle dest_folder) {
  const auto path = entry_full_path(*existing);
  const auto folder = entry_full_path(*dest_folder);
  auto name = path_name(path);
  if (!name) co_return fail(ErrorKind::NotFound, "dest name not found");
  auto aside = co_await free_temporary_path(fs, folder, *name);
  if (!aside) co_return fail(aside.error());
  if (auto r = co_await rename_path(requester, fs, path, *aside, false); !r) co_return fail(r.error());
  std::vector<EntryHandle> sources{source};
  auto copied = co_await entry_api(*dest_folder)->copy_files(std::move(sources), dest_folder);
  if (copied) {
    co_await drop_aside(requester, fs, *aside, false);
    co_return Result<void>{};
  }
  if (auto back = co_await rename_path(requester, fs, *aside, path, false); !back)
    co_return fail(restore_failed(copied.error(), *aside, path, back.error()));
  co_return fail(copied.error());
}

ApiTask<void> move_over_existing(std::optional<Requester> requester, VirtualFs& fs, std::string_view existing_path,
                                 std::string_view source_path, std::string_view target_path, bool notify_changes) {
  const std::string path(existing_path);
  auto parent = path_parent(path);
  if (!parent) co_return fail(ErrorKind::NotFound, "dest parent not found");
  auto name = path_name(path);
  if (!name) co_return fail(ErrorKind::NotFound, "dest name not found");
  auto aside = co_await free_temporary_path(fs, *parent, *name);
  if (!aside) co_return fail(aside.error());
  if (auto r = co_await rename_path(requester, fs, path, *aside, notify_changes); !r) co_return fail(r.error());
  auto moved = co_await rename_path(requester, fs, source_path, target_path, notify_changes);
  if (moved) {
    co_await drop_aside(requester, fs, *aside, notify_changes);
    co_return Result<void>{};
  }
  if (auto back = co_await rename_path(requester, fs, *aside, path, notify_changes); !back)
    co_return fail(restore_failed(moved.error(), *aside, path, back.error()));
  co_return fail(moved.error());
}

}  // namespace qv
