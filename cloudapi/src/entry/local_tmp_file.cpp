/*
 * Keeps changed content of a cloud file in a local temporary file and presents the two as one. A
 * record pairs the temporary file with an optional source, the cloud file it overlays, and a list
 * of the byte ranges that are valid locally; reads take listed ranges from the temporary file and
 * the gaps from the source. Without a source the temporary file is the whole content and calls
 * pass straight to it. The list stays sorted, with inclusive ends and no touching ranges, and for
 * overlays its end equals the file's length. io_lock guards that pairing while an entry's op_lock
 * guards attaching and replacing records.
 */
#include "entry/local_tmp_file.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "api/localfs/apilocalfile.h"
#include "entry/entry_read.h"
#include "entry/local_tmp_file_internal.h"

namespace qv {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// End of the last range plus one; 0 for an empty list.
std::uint64_t ranges_end(const std::vector<ByteRange>& ranges) {
  // Ends are inclusive, so {0, 9} gives 10. Looking at the last range alone is enough because the
  // list is sorted and its ranges do not overlap.
  return ranges.empty() ? 0 : ranges.back().end + 1;
}

// Adds start..end while keeping the list sorted, disjoint and without touching neighbours. Adding
// {10, 14} to {0, 9}, {20, 29} extends the first range and gives {0, 14}, {20, 29}. An inverted
// range is ignored.
void merge_range(std::vector<ByteRange>& list, std::uint64_t start, std::uint64_t end) {
  if (end < start) return;
  auto it = std::find_if(list.begin(), list.end(), [&](const ByteRange& r) { return r.start >= start; });
  auto i = static_cast<std::size_t>(it - list.begin());
  std::size_t w = 0;
  if (i == 0) {
    list.insert(list.begin(), ByteRange{start, end});
    w = 0;
  } else {
    ByteRange& prev = list[i - 1];
    // start - 1 cannot wrap: prev starts below start, so start is at least 1. A range ending
    // exactly at start - 1 touches the new one and is extended instead.
    if (prev.end < start - 1) {
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(i), ByteRange{start, end});
      w = i;
    } else {
      if (prev.end < end) prev.end = end;
      w = i - 1;
    }
  }
  // Absorbs followers of the changed range at w. Adding {5, 21} to {0, 4}, {10, 14}, {20, 29}
  // first gives {0, 21}, then drops {10, 14} as covered and joins {20, 29}, leaving {0, 29}.
  while (w + 1 < list.size()) {
    ByteRange& next = list[w + 1];
    if (next.end <= list[w].end) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(w + 1));
      continue;
    }
    // Touching: the merged end + 1 reaches the next start (no overflow: next.end > merged end).
    if (list[w].end + 1 >= next.start) {
      list[w].end = next.end;
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(w + 1));
    }
    // The first follower that reaches past the merged end settles it: later ranges neither
    // overlapped nor touched that follower before, so they cannot touch the result.
    break;
  }
}

void cut_ranges(std::vector<ByteRange>& list, std::uint64_t length) {
  // With length 0 this removes every range, so the length - 1 below is never computed from 0.
  std::erase_if(list, [&](const ByteRange& r) { return r.start >= length; });
  // After the removal only the last range can cross the cut: {20, 29} cut at 25 becomes {20, 24}.
  if (!list.empty() && list.back().end + 1 >= length) list.back().end = length - 1;
}

// A temporary file whose length differs from the end of its list (a list that was lost or
// stored apart from the file) counts as written in full. Changes made here keep the two equal,
// so this only ever applies to such files. Call with io_lock held.
void reconcile_with_file(LocalTmpFile& record) {
  // A 100-byte file whose list ends at 60 gets the single range {0, 99}; an empty file gets an
  // empty list.
  const auto length = entry_size(*record.local);
  const auto end = record.written_ranges.read([](const auto& list) { return ranges_end(list); });
  if (length == end) return;
  record.written_ranges.write([&](auto& list) {
    list.clear();
    if (length > 0) list.push_back(ByteRange{0, length - 1});
  });
}

Guarded<ForgetFilePropertiesHook>& forget_hook_cell() {
  static Guarded<ForgetFilePropertiesHook> cell;
  return cell;
}

using SliceReader = std::function<ApiTask<Bytes>(EntryHandle entry, std::uint64_t offset, std::uint64_t length)>;

// The overlay read shared by the open-file and the lazy paths.
ApiTask<Bytes> overlay_read(std::shared_ptr<LocalTmpFile> record, std::uint64_t offset,
                            std::uint64_t length, SliceReader read_slice) {
  // Holding the handle in this frame keeps the source entry alive until all slices are read.
  auto source = overlaid_entry(*record);
  if (!source) co_return fail(source.error());
  // Bytes past the content do not exist; the buffer never grows beyond them.
  const auto size = entry_size(**source);
  // Testing the offset first keeps size - offset from wrapping. With 100 bytes of content, a read
  // of 50 at 90 is cut to 10.
  if (offset >= size || length == 0) co_return Bytes{};
  length = std::min(length, size - offset);

  RangeSplit split;
  {
    // Only the snapshot of the list needs the lock. The slice reads run after it is released, so a
    // slow cloud read does not hold up writers.
    auto permit = co_await record->io_lock.lock();
    reconcile_with_file(*record);
    split = local_written_ranges_in(*record, offset, offset + length - 1);
  }

  // Full size from the start, so each slice can be put at its distance from offset in whatever
  // order the slices are read.
  Bytes buffer(length, 0);
  std::uint64_t counted = 0;
  auto copy_slices = [&](const std::vector<ByteRange>& slices,
                         const EntryHandle& from) -> boost::asio::awaitable<Result<void>> {
    for (const auto& slice : slices) {
      const auto place = slice.start - offset;
      const auto want = std::min(slice.end - slice.start + 1, length - place);
      auto got = co_await read_slice(from, slice.start, want);
      if (!got) co_return fail(got.error());
      // Limits the copy to the room left, should the reader return more than was asked, and to the
      // bytes that came when it returns fewer.
      const auto n = std::min<std::uint64_t>(length - place, got->size());
      std::copy_n(got->begin(), n, buffer.begin() + static_cast<std::ptrdiff_t>(place));
      counted += n;
    }
    co_return Result<void>{};
  };
  // For a read of 20 bytes at 10 with {15, 19} written, the source supplies {10, 14} and {20, 29},
  // and the temporary file the 5 bytes between them.
  auto gaps = co_await copy_slices(split.gaps, *source);
  if (!gaps) co_return fail(gaps.error());
  auto written = co_await copy_slices(split.written, record->local);
  if (!written) co_return fail(written.error());
  buffer.resize(counted);
  co_return buffer;
}

}  // namespace

namespace detail {

// Deletes the temporary file and, when also_source is set, the cloud file under it. The flag in
// the outcome says whether the temporary file is gone, so entry_delete can detach the record even
// when the cloud deletion failed.
boost::asio::awaitable<CloseForDeleteOutcome> close_for_delete(std::shared_ptr<LocalTmpFile> record,
                                                               std::vector<std::uint64_t> handles,
                                                               bool also_source, bool permanently) {
  {
    // Waits for an overlay write or truncation in progress, then empties the list. The lock is
    // released before the handles are closed.
    auto permit = co_await record->io_lock.lock();
    record->written_ranges.write([](auto& list) { list.clear(); });
  }
  for (const auto fh : handles) {
    // A handle that fails to close is only logged; the deletion goes on.
    auto closed = co_await entry_close_handle(record->local, fh);
    if (!closed) provider_log(LogLevel::Warn, "close file failed when delete");
  }
  // The temporary file is deleted with the permanent flag whatever permanently says; that
  // parameter applies to the cloud file alone. A failure here returns before the cloud file is
  // touched.
  auto deleted = co_await entry_api(*record->local)->delete_file(record->local, true);
  if (!deleted) co_return CloseForDeleteOutcome{fail(deleted.error()), false};
  if (also_source && record->source) {
    auto source = overlaid_entry(*record);
    if (!source) co_return CloseForDeleteOutcome{fail(source.error()), true};
    auto gone = co_await entry_api(**source)->delete_file(*source, permanently);
    if (!gone) co_return CloseForDeleteOutcome{fail(gone.error()), true};
  }
  co_return CloseForDeleteOutcome{Result<void>{}, true};
}

}  // namespace detail

// ---- records ----

std::shared_ptr<LocalTmpFile> local_tmp_file_complete(EntryHandle local, std::uint64_t size) {
  auto record = std::make_shared<LocalTmpFile>();
  record->local = std::move(local);
  // An empty file keeps an empty list, since size - 1 would wrap. No source is set, so reads of
  // this record never go to a cloud file.
  if (size > 0) record->written_ranges.set({ByteRange{0, size - 1}});
  record->complete = true;
  return record;
}

std::shared_ptr<LocalTmpFile> local_tmp_file_reattach(EntryHandle local, std::vector<ByteRange> ranges,
                                                      const Entry& cloud) {
  auto record = std::make_shared<LocalTmpFile>();
  record->local = std::move(local);
  record->written_ranges.set(std::move(ranges));
  entry_set_known_length(cloud.cells().known_length, entry_size(cloud));
  record->source = entry_clone(cloud);
  return record;
}

Result<EntryHandle> overlaid_entry(const LocalTmpFile& record) {
  // Callers test record.source first: no source at all is a normal state, while a source whose
  // entry can no longer be locked is an error.
  if (auto source = record.source.lock()) return source;
  return fail(ErrorKind::NotFound, fmt::format("the cloud file that {} overlays is gone",
                                               record.local ? entry_id(*record.local) : std::string()));
}

std::vector<ByteRange> written_ranges_copy(const LocalTmpFile& record) {
  return record.written_ranges.get();
}

void merge_written_range(LocalTmpFile& record, std::uint64_t offset, std::uint64_t n) {
  // The zero test comes first because n - 1 would wrap. The second test drops a range whose last
  // byte, offset + n - 1, would pass the top of the number range.
  if (n == 0 || offset > kMax - (n - 1)) return;
  record.written_ranges.write([&](auto& list) { merge_range(list, offset, offset + n - 1); });
}

void truncate_written_ranges(LocalTmpFile& record, std::uint64_t length) {
  // Shortens only the list; changing the file's length is left to the caller.
  record.written_ranges.write([&](auto& list) { cut_ranges(list, length); });
}

// Splits first..last into written parts and gaps that together cover it exactly. For 10..29 with
// {0, 14} and {20, 24} listed, written is {10, 14}, {20, 24} and the gaps are {15, 19}, {25, 29}.
RangeSplit local_written_ranges_in(const LocalTmpFile& record, std::uint64_t first, std::uint64_t last) {
  RangeSplit out;
  if (last < first) return out;
  record.written_ranges.read([&](const auto& list) {
    for (const auto& r : list) {
      if (r.end < first) continue;
      // Stopping here relies on the sorted order: no later range can start earlier.
      if (r.start > last) break;
      out.written.push_back(ByteRange{std::max(r.start, first), std::min(r.end, last)});
    }
  });
  std::uint64_t cursor = first;
  bool done = false;  // the cursor passed the last byte (also at the top of the number range)
  for (const auto& w : out.written) {
    if (cursor < w.start) out.gaps.push_back(ByteRange{cursor, w.start - 1});
    // w.end + 1 would wrap to 0 here, and the check after the loop would then report bytes already
    // covered as a gap.
    if (w.end == kMax) {
      done = true;
      break;
    }
    cursor = w.end + 1;
  }
  if (!done && cursor <= last) out.gaps.push_back(ByteRange{cursor, last});
  return out;
}

// ---- content ----

ApiTask<std::uint64_t> local_tmp_file_io(std::shared_ptr<LocalTmpFile> record, std::uint64_t fh,
                                         Bytes data, std::uint64_t offset) {
  // Taken before data is moved into the write below.
  const auto n = static_cast<std::uint64_t>(data.size());
  if (!record->source) co_return co_await entry_write(record->local, fh, std::move(data), offset);

  auto source = overlaid_entry(*record);
  if (!source) co_return fail(source.error());
  // Held across both the write and the list update. Between them the file's length and the list's
  // end may differ, and a reconcile at that moment would mark the whole file as written.
  auto permit = co_await record->io_lock.lock();
  reconcile_with_file(*record);
  // Marks where the old content ends. With 100 bytes before and 10 written at 150, the ranges
  // {150, 159} and {100, 149} join to {100, 159}, so the zeros in between are read locally.
  const auto size_before = entry_size(**source);
  if (n == 0) {
    // An empty write past the end still moves the end: the new bytes are zeros held locally,
    // and the temporary file grows to hold them.
    if (offset > size_before) {
      // With 100 bytes of content and an empty write at 150, the file grows to 150 bytes and {100,
      // 149} is listed.
      auto local_api = entry_api(*record->local);
      auto grown = co_await local_api->truncate(record->local, fh, offset, 0);
      if (!grown) co_return fail(grown.error());
      merge_written_range(*record, size_before, offset - size_before);
    }
    co_return std::uint64_t{0};
  }
  // A failed write returns before the list is touched, so no range is listed for it.
  auto written = co_await entry_write(record->local, fh, std::move(data), offset);
  if (!written) co_return fail(written.error());
  merge_written_range(*record, offset, n);
  // The bytes between the old end and the offset are zeros of the temporary file, never bytes
  // of the cloud copy.
  if (offset > size_before) merge_written_range(*record, size_before, offset - size_before);
  co_return *written;
}

ApiTask<Bytes> local_tmp_read(std::shared_ptr<LocalTmpFile> record, std::uint64_t fh,
                              std::uint64_t offset, std::uint64_t length) {
  if (!record->source) co_return co_await entry_cloud_read(record->local, fh, offset, length, std::nullopt, 1);
  // The same handle number serves both the source and the temporary file, which is why
  // local_tmp_close closes it at both.
  SliceReader reader = [fh](EntryHandle entry, std::uint64_t at, std::uint64_t len) {
    return entry_cloud_read(std::move(entry), fh, at, len, std::nullopt, 1);
  };
  co_return co_await overlay_read(std::move(record), offset, length, std::move(reader));
}

ApiTask<Bytes> lazy_read_with_local_ranges(std::shared_ptr<LocalTmpFile> record,
                                           std::uint64_t offset, std::uint64_t length) {
  if (!record->source) co_return co_await entry_lazy_read_direct(record->local, offset, length);
  // Like the reader in local_tmp_read, but no handle is involved: both sides are read through the
  // direct lazy path.
  SliceReader reader = [](EntryHandle entry, std::uint64_t at, std::uint64_t len) {
    return entry_lazy_read_direct(std::move(entry), at, len);
  };
  co_return co_await overlay_read(std::move(record), offset, length, std::move(reader));
}

ApiTask<void> local_tmp_truncate(std::shared_ptr<LocalTmpFile> record, std::uint64_t fh,
                                 std::uint64_t length, std::uint32_t flags) {
  auto local_api = entry_api(*record->local);
  // Without a source the file's length is the content's length, so there are no ranges to adjust.
  if (!record->source) co_return co_await local_api->truncate(record->local, fh, length, flags);

  auto source = overlaid_entry(*record);
  if (!source) co_return fail(source.error());
  auto permit = co_await record->io_lock.lock();
  reconcile_with_file(*record);
  const auto size_before = entry_size(**source);
  // The changes are made on a copy that is stored only after the file was cut, so a failed
  // truncate leaves the list matching the file.
  auto ranges = record->written_ranges.get();
  // With 100 bytes of content and {10, 19} written, a cut to 60 leaves the list alone and the file
  // at 20 bytes, not 60; growing to 120 instead adds {100, 119} and makes the file 120 bytes long.
  cut_ranges(ranges, length);
  // A longer file ends in zeros held by the temporary file.
  if (length > size_before) merge_range(ranges, size_before, length - 1);
  // The temporary file holds exactly the listed bytes: its length stays the list's end.
  auto cut = co_await local_api->truncate(record->local, fh, ranges_end(ranges), flags);
  if (!cut) co_return fail(cut.error());
  record->written_ranges.set(std::move(ranges));
  // Only ever lowered here: after a cut to 40, growing the file again does not raise the source's
  // known length, so the cut-off cloud bytes are not counted as content again.
  if (length < entry_known_length(**source))
    entry_set_known_length((*source)->cells().known_length, length);
  co_return Result<void>{};
}

ApiTask<void> local_tmp_flush(std::shared_ptr<LocalTmpFile> record, std::uint64_t fh) {
  // Flushes the temporary file alone; nothing is sent to the source.
  co_return co_await entry_api(*record->local)->flush(record->local, fh);
}

ApiTask<void> local_tmp_rename(std::shared_ptr<LocalTmpFile> record, std::string new_name) {
  // With no cloud file underneath there is nothing to rename, and the caller's change of the
  // entry's name is enough.
  if (!record->source) co_return Result<void>{};
  auto source = overlaid_entry(*record);
  if (!source) co_return fail(source.error());
  co_return co_await entry_api(**source)->rename_file(*source, std::move(new_name));
}

// ---- closing and deleting ----

ApiTask<void> local_tmp_close(std::shared_ptr<LocalTmpFile> record, std::uint64_t fh) {
  auto closed = co_await entry_close(record->local, fh);
  if (!closed) co_return fail(closed.error());
  if (!record->source) co_return Result<void>{};
  auto source = overlaid_entry(*record);
  if (!source) co_return fail(source.error());
  co_return co_await entry_close(*source, fh);
}

ApiTask<void> local_tmp_close_for_delete(std::shared_ptr<LocalTmpFile> record,
                                         std::vector<std::uint64_t> handles, bool also_source,
                                         bool permanently) {
  // Drops the flag that tells whether the temporary file was deleted; a caller that must detach
  // the record needs the detail function.
  auto outcome = co_await detail::close_for_delete(std::move(record), std::move(handles), also_source,
                                                   permanently);
  co_return outcome.result;
}

// ---- attaching ----

ApiTask<bool> detail::create_local_file(EntryHandle entry, std::uint64_t fh, std::uint32_t open_flags,
                                        bool no_source) {
  // False means that a temporary file is already attached, which is no error. This first look
  // spares the wait for the lock.
  if (entry_local_entry(*entry)) co_return false;
  auto permit = co_await entry->cells().op_lock.lock();
  // Looked up again because another caller may have attached one while this call waited for the
  // lock.
  if (entry_local_entry(*entry)) co_return false;
  // entry_delete sets this mark while holding the same lock, so a file deleted during the wait
  // gets no new temporary file.
  if (entry->cells().deleted.get()) {
    AppError error(ErrorKind::NotFound, fmt::format("entry {} was deleted", entry_full_path(*entry)));
    provider_log(LogLevel::Error, fmt::format("entry {} create local file failed {}",
                                              entry_full_path(*entry), error.diagnostic()));
    co_return fail(std::move(error));
  }
  auto local_api = local_fs_root_api_handle();
  auto local = co_await local_api->create_tmp_local_file(fh, open_flags);
  if (!local) {
    provider_log(LogLevel::Error, fmt::format("entry {} create local file failed {}",
                                              entry_full_path(*entry), local.error().diagnostic()));
    co_return fail(local.error());
  }
  auto record = std::make_shared<LocalTmpFile>();
  record->local = *local;
  // With no_source the temporary file stands for the entire content, and bytes never written are
  // not fetched from the cloud file.
  if (!no_source) {
    entry_set_known_length(entry->cells().known_length, entry_size(*entry));
    record->source = entry_clone(*entry);
  }
  // Tests and stores in one step under the cell's own lock, because entry_bind_local_file stores a
  // record without taking op_lock.
  const bool stored = entry->cells().local_entry.write([&](auto& cell) {
    if (cell) return false;
    cell = record;
    return true;
  });
  if (!stored) {
    // Bound by a look-up meanwhile: the new file is not needed.
    (void)co_await local_api->close_file(*local, fh);
    (void)co_await local_api->delete_file(*local, true);
    // The other record stays in use, so callers such as change_target look the entry's record up
    // again instead of expecting their own.
    co_return false;
  }
  co_return true;
}

ApiTask<void> entry_create_local_file(EntryHandle entry, std::uint64_t fh, std::uint32_t open_flags,
                                      bool no_source) {
  auto created = co_await detail::create_local_file(std::move(entry), fh, open_flags, no_source);
  if (!created) co_return fail(created.error());
  co_return Result<void>{};
}

ApiTask<void> entry_bind_local_file(EntryHandle entry, std::string local_path,
                                    std::vector<ByteRange> ranges, std::optional<std::string> replaced_id) {
  if (entry_local_entry(*entry)) co_return Result<void>{};
  auto local = co_await local_fs_root_api_handle()->load_tmp_local_file(std::move(local_path));
  if (!local) co_return fail(local.error());
  auto record = std::make_shared<LocalTmpFile>();
  record->local = *local;
  record->written_ranges.set(std::move(ranges));
  // Without a replaced_id no source is set, and the loaded file counts as the whole content.
  if (replaced_id) {
    // A file written over a cloud file holds only the written ranges: the rest stays the cloud
    // file's, read through the source as it was before the file was stored apart.
    entry->cells().attrib.write([&](EntryAttr& a) { a.id = *replaced_id; });
    // Cloned after the id was put back, so the order of these two statements matters.
    record->source = entry_clone(*entry);
  }
  const bool stored = entry->cells().local_entry.write([&](auto& cell) {
    if (cell) return false;
    cell = record;
    return true;
  });
  // Skipped when another record was there first, since the size then belongs to that record's
  // content.
  if (stored) attr_set_size(entry->cells().attrib, entry_size(**local));
  co_return Result<void>{};
}

// Makes local the entry's complete content, moves the open handles over to it and deletes the
// temporary file it replaces.
ApiTask<void> entry_replace_local_content(EntryHandle entry, EntryHandle local,
                                          std::vector<std::pair<std::uint64_t, std::uint32_t>> handles) {
  auto permit = co_await entry->cells().op_lock.lock();
  if (entry->cells().deleted.get())
    co_return fail(ErrorKind::NotFound, fmt::format("entry {} was deleted", entry_full_path(*entry)));
  auto old = entry_local_entry(*entry);
  // The first local content of a cloud file: its upload replaces that file, as a write's would.
  if (!old) {
    // Both calls keep a value that is already set, so repeating them for the same entry changes
    // nothing.
    entry_remember_replaced_id(*entry);
    entry_assign_upload_target(*entry);
  }
  const std::uint64_t size = entry_size(*local);
  // Each handle leaves the old file and is opened on the new one under the same number. A failure
  // on one handle does not stop the others.
  for (const auto& [fh, flags] : handles) {
    if (old) (void)co_await local_tmp_close(old, fh);
    // A handle the new file does not hold open reads and writes it by path.
    if (auto opened = co_await entry_open_file_direct(local, fh, flags); !opened)
      provider_log(LogLevel::Warn, fmt::format("open of {} for fh {} failed: {}", entry_id(*local), fh,
                                               opened.error().diagnostic()));
  }
  // Switched only after the handles were opened on the new file, so a read that finds the new
  // record also finds its handle there.
  entry->cells().local_entry.set(local_tmp_file_complete(local, size));
  attr_set_size(entry->cells().attrib, size);
  if (!old) co_return Result<void>{};
  {
    // Lets an overlay write or truncation already running on the old record finish before its list
    // is emptied and its file deleted.
    auto io = co_await old->io_lock.lock();
    old->written_ranges.write([](auto& list) { list.clear(); });
  }
  // The new content is in place by now, so a failed deletion is logged and the call still
  // succeeds.
  if (auto gone = co_await entry_api(*old->local)->delete_file(old->local, true); !gone)
    provider_log(LogLevel::Warn, fmt::format("delete of the replaced temporary file {} failed: {}",
                                             entry_id(*old->local), gone.error().diagnostic()));
  co_return Result<void>{};
}

void set_forget_file_properties_hook(ForgetFilePropertiesHook hook) {
  // Replaces the hook set before; an empty one turns the call in forget_file_properties off.
  forget_hook_cell().set(std::move(hook));
}

namespace detail {
void forget_file_properties(const Entry& entry) {
  // Runs on a copy, so a hook replaced meanwhile stays valid until this call returns.
  // entry_mark_deleted comes through here for each entry it marks.
  auto hook = forget_hook_cell().get();
  if (hook) hook(entry_full_path(entry), entry_key(entry));
}
}  // namespace detail

}  // namespace qv
