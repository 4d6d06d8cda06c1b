// Content changes of entries (writes, length changes, flushes), file creation, closing handles
// and deletion.
#include <limits>

#include <fmt/format.h>

#include "cache/downloader.h"
#include "entry/entry_read.h"
#include "entry/local_tmp_file.h"
#include "entry/local_tmp_file_internal.h"
#include "core/text.h"
#include "transfers/transfers.h"

namespace qv {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Where a write or a length change goes: the attached temporary file (created first when the
// provider cannot write in place), or none for the provider in place.
ApiTask<std::shared_ptr<LocalTmpFile>> change_target(EntryHandle entry, std::uint64_t fh,
                                                     const char* what) {
  if (auto record = entry_local_entry(*entry)) co_return record;
  auto api = entry_api(*entry);
  if (api->support_direct_write()) co_return std::shared_ptr<LocalTmpFile>();

  entry_remember_replaced_id(*entry);
  entry_assign_upload_target(*entry);
  auto created = co_await detail::create_local_file(entry, fh, kOpenWriteCreate, false);
  const auto path = entry_full_path(*entry);
  if (!created) {
    provider_log(LogLevel::Error, fmt::format("create local file of {} from {} error {}", path, what,
                                              created.error().diagnostic()));
    co_return fail(created.error());
  }
  if (*created) provider_log(LogLevel::Debug, fmt::format("create local file of {} from {} success", path, what));
  auto record = entry_local_entry(*entry);
  if (!record) co_return fail(ErrorKind::NotFound, fmt::format("entry {} was deleted", path));
  co_return record;
}

// Trailing white space (Unicode White_Space) removed.
std::string trim_end_whitespace(std::string_view name) {
  if (!is_valid_utf8(name)) {
    auto end = name.find_last_not_of(" \t\n\v\f\r");
    return std::string(end == std::string_view::npos ? std::string_view() : name.substr(0, end + 1));
  }
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t c = next_code_point(name, pos);
    if (!is_unicode_whitespace(c)) end = pos;
  }
  return std::string(name.substr(0, end));
}

// The extension of a file name as a path extension: after the last dot, none without a dot or
// for a name whose only dot leads it.
std::optional<std::string_view> name_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

// ---- writes ----

ApiTask<std::uint64_t> entry_write(EntryHandle entry, std::uint64_t fh, Bytes data, std::uint64_t offset) {
  if (offset == kMax) offset = entry_size(*entry);
  auto target = co_await change_target(entry, fh, "write");
  if (!target) co_return fail(target.error());

  Result<std::uint64_t> written;
  if (*target) {
    written = co_await local_tmp_file_io(*target, fh, std::move(data), offset);
  } else {
    written = co_await entry_api(*entry)->write(entry, fh, offset, std::move(data));
  }
  if (!written) co_return fail(written.error());
  const auto n = *written;
  const auto end = offset > kMax - n ? kMax : offset + n;
  // One lock for the comparison and the update: concurrent writes never lose a size.
  entry->cells().attrib.write([&](EntryAttr& a) {
    if (a.size < end) a.size = end;
  });
  co_return n;
}

ApiTask<void> entry_truncate_write(EntryHandle entry, std::uint64_t fh, std::uint64_t length,
                                   std::uint32_t flags) {
  auto target = co_await change_target(entry, fh, "truncate");
  if (!target) co_return fail(target.error());
  Result<void> cut;
  if (*target) {
    cut = co_await local_tmp_truncate(*target, fh, length, flags);
  } else {
    cut = co_await entry_api(*entry)->truncate(entry, fh, length, flags);
  }
  if (!cut) co_return fail(cut.error());
  attr_set_size(entry->cells().attrib, length);
  co_return Result<void>{};
}

ApiTask<bool> entry_flush(EntryHandle entry, std::uint64_t fh) {
  if (entry->cells().write_state.get() == 0) co_return false;
  Result<void> flushed;
  if (auto record = entry_local_entry(*entry)) {
    flushed = co_await local_tmp_flush(record, fh);
  } else {
    flushed = co_await entry_api(*entry)->flush(entry, fh);
  }
  if (!flushed) co_return fail(flushed.error());
  entry->cells().write_state.set(0);
  co_return true;
}

ApiTask<void> mark_entry_written(EntryHandle entry) {
  const bool first = entry->cells().write_state.write([](std::uint8_t& state) {
    if (state != 0) return false;
    state = 1;
    return true;
  });
  if (first) {
    co_await remove_upload_tasks_of_entry(entry_key(*entry));
    entry_file_properties_sync(entry);
  }
  attr_touch_time(entry->cells().attrib);
  clear_entry_locked_map(entry->cells().hashes);
  co_return Result<void>{};
}

ApiTask<std::uint64_t> fs_write(VirtualFs& fs, std::uint64_t fh, std::uint64_t offset, Bytes data) {
  auto found = find_entry_by_fh(fs, fh);
  if (!found) co_return fail(found.error());
  auto entry = found->entry;
  // Marked first: an upload queued for the old content is withdrawn before the bytes it would
  // read change.
  auto marked = co_await mark_entry_written(entry);
  if (!marked) co_return fail(marked.error());
  co_return co_await entry_write(entry, fh, std::move(data), offset);
}

ApiTask<void> set_file_size(VirtualFs& fs, std::uint64_t fh, std::uint64_t length, std::uint32_t flags) {
  auto found = find_entry_by_fh(fs, fh);
  if (!found) co_return fail(found.error());
  auto entry = found->entry;
  if (entry_size(*entry) == length) co_return Result<void>{};
  auto marked = co_await mark_entry_written(entry);
  if (!marked) co_return fail(marked.error());
  co_return co_await entry_truncate_write(entry, fh, length, flags);
}

void entry_remember_replaced_id(const Entry& entry) {
  const auto id = entry_id(entry);
  entry.cells().replaced_id.write([&](std::optional<std::string>& cell) {
    if (!cell) cell = id;
  });
}

void entry_assign_upload_target(const Entry& entry) {
  if (entry.cells().upload_target.get()) return;
  const auto name = entry_name(entry);
  std::string file_name = new_uuid_text();
  if (auto ext = name_extension(name)) {
    file_name += '.';
    file_name += *ext;
  }
  const auto full = entry_full_path(entry);
  const auto parent = path_parent(full).value_or("/");
  const std::string target = parent.ends_with('/') ? parent + file_name : parent + "/" + file_name;
  entry.cells().upload_target.write([&](std::optional<std::string>& cell) {
    if (!cell) cell = target;
  });
}

// ---- creation, closing, deletion ----

ApiTask<EntryHandle> entry_create_file(EntryHandle parent, std::string name, std::uint64_t fh,
                                       std::uint32_t open_flags, bool create_local_now,
                                       bool mark_written) {
  // Trailing white space goes only under the Windows mapping: on Linux "a " and "a" are two names.
  auto trimmed = windows_name_mapping() ? trim_end_whitespace(name) : std::move(name);
  auto created = co_await entry_api(*parent)->create_file(parent, std::move(trimmed), fh, open_flags,
                                                          create_local_now);
  if (!created) co_return fail(created.error());
  if (mark_written) (*created)->cells().write_state.set(1);
  co_return *created;
}

ApiTask<void> entry_close_handle(EntryHandle entry, std::uint64_t fh) {
  if (auto record = entry_local_entry(*entry)) (void)co_await local_tmp_close(record, fh);
  if (auto linked = entry_linked_entry(*entry)) (void)co_await entry_close(linked, fh);
  co_return co_await entry_close(entry, fh);
}

ApiTask<void> entry_close_all_handles(VirtualFs& fs, EntryHandle entry) {
  const auto handles = fs.fh_table->take_handles_by_path(entry_full_path(*entry));
  // Every handle is closed at its provider; the first failure is reported after all.
  std::optional<AppError> first_error;
  for (const auto fh : handles) {
    auto closed = co_await entry_close_handle(entry, fh);
    if (!closed && !first_error) first_error = closed.error();
  }
  if (first_error) co_return fail(std::move(*first_error));
  co_return Result<void>{};
}

ApiTask<void> entry_delete(VirtualFs& fs, EntryHandle entry, bool permanently) {
  // Handles open on the file stay open: as on a local disk, the deleted file keeps working
  // through them until the last one is closed, which takes its temporary file with it.
  const auto open = fs.fh_table->file_entries_of_path(entry_full_path(*entry));
  auto permit = co_await entry->cells().op_lock.lock();

  if (auto record = entry_local_entry(*entry); record && fs.fh_table->holds(*entry)) {
    // Only the cloud copy goes now; the open handles read and write the temporary file.
    if (record->source) {
      auto source = overlaid_entry(*record);
      if (!source) co_return fail(source.error());
      auto gone = co_await entry_api(**source)->delete_file(*source, permanently);
      if (!gone) co_return fail(gone.error());
    }
  } else if (record) {
    auto outcome = co_await detail::close_for_delete(record, {}, true, permanently);
    if (outcome.local_deleted) {
      entry->cells().local_entry.write([&](auto& cell) {
        if (cell == record) cell.reset();
      });
    }
    // A file left at its provider is not deleted: the caller hears of it.
    if (!outcome.result) co_return fail(outcome.result.error());
  } else if (!entry_linked_entry(*entry) && !entry_upload_target(*entry)) {
    remove_entry_reader(*entry);
    auto deleted = co_await entry_api(*entry)->delete_file(entry, permanently);
    if (!deleted) co_return fail(deleted.error());
  }
  entry_mark_deleted(*entry);
  // Other objects of the same file that handles hold.
  for (const auto& other : open) other->cells().deleted.set(true);
  co_return Result<void>{};
}

void entry_mark_deleted(const Entry& entry) {
  detail::forget_file_properties(entry);
  entry.cells().deleted.set(true);
}

}  // namespace qv
