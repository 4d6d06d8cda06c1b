// The local temporary file of a written entry, its record and the entry operations that
// change content: writes, length changes, flushes, creation, closing and deletion.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/api.h"
#include "core/channels.h"
#include "entry/entry.h"
#include "core/error.h"
#include "fs/fs.h"
#include "core/sync.h"

namespace qv {

// An inclusive byte range.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// open_flags bits (read access is always given).
inline constexpr std::uint32_t kOpenWriteMask = 0x3;
inline constexpr std::uint32_t kOpenAppend = 0x8;
inline constexpr std::uint32_t kOpenCreate = 0x100;
inline constexpr std::uint32_t kOpenTruncate = 0x200;
// What writes and size changes create their temporary file with: read-write and create.
inline constexpr std::uint32_t kOpenWriteCreate = 258;

struct LocalTmpFile {
  // The temporary file's own entry (of the process-wide local-folder provider).
  EntryHandle local;
  // Ranges of the content that exist in the temporary file; sorted, never overlapping or
  // touching. Kept only when source is present.
  Guarded<std::vector<ByteRange>> written_ranges;
  // The cloud entry whose bytes were not written locally; none for a file created new. It
  // shares the cells of the entry that holds this record, so it holds them weakly (see
  // overlaid_entry).
  WeakEntryRef source;
  // A complete local copy.
  bool complete = false;
  // Serialises the changes of the temporary file with the upkeep of written_ranges, so that
  // no reader compares the file's length with a list that a change has not updated yet.
  AsyncMutex io_lock;
};

// A complete local copy of size bytes: one range over the whole file (none when empty).
std::shared_ptr<LocalTmpFile> local_tmp_file_complete(EntryHandle local, std::uint64_t size);
// Re-attachment at look-up: the stored ranges, and a clone of the cloud entry as source made
// after setting its known length to its size.
std::shared_ptr<LocalTmpFile> local_tmp_file_reattach(EntryHandle local, std::vector<ByteRange> ranges,
                                                      const Entry& cloud);
// The source of a record that has one. The cells it shares hold the record, so they outlive it
// whenever anybody holds the entry; NotFound once nobody does.
Result<EntryHandle> overlaid_entry(const LocalTmpFile& record);
std::vector<ByteRange> written_ranges_copy(const LocalTmpFile& record);
// Merges (offset, offset + n - 1) into the ranges (n >= 1).
void merge_written_range(LocalTmpFile& record, std::uint64_t offset, std::uint64_t n);
// Drops ranges starting at or past length and cuts the last one to length - 1.
void truncate_written_ranges(LocalTmpFile& record, std::uint64_t length);

struct RangeSplit {
  std::vector<ByteRange> written;
  std::vector<ByteRange> gaps;
  bool operator==(const RangeSplit&) const = default;
};
// The parts of [first, last] covered by written ranges and the gaps, each sorted.
RangeSplit local_written_ranges_in(const LocalTmpFile& record, std::uint64_t first, std::uint64_t last);

// Writes through the temporary file and records the range (with a source).
ApiTask<std::uint64_t> local_tmp_file_io(std::shared_ptr<LocalTmpFile> record, std::uint64_t fh,
                                         Bytes data, std::uint64_t offset);
// Overlay reads: written ranges from the temporary file, the rest from the source.
ApiTask<Bytes> local_tmp_read(std::shared_ptr<LocalTmpFile> record, std::uint64_t fh,
                              std::uint64_t offset, std::uint64_t length);
ApiTask<Bytes> lazy_read_with_local_ranges(std::shared_ptr<LocalTmpFile> record,
                                           std::uint64_t offset, std::uint64_t length);
ApiTask<void> local_tmp_close(std::shared_ptr<LocalTmpFile> record, std::uint64_t fh);
// Closes the handles on the temporary file, deletes it and, when asked, the source.
ApiTask<void> local_tmp_close_for_delete(std::shared_ptr<LocalTmpFile> record,
                                         std::vector<std::uint64_t> handles, bool also_source,
                                         bool permanently);
ApiTask<void> local_tmp_truncate(std::shared_ptr<LocalTmpFile> record, std::uint64_t fh,
                                 std::uint64_t length, std::uint32_t flags);
ApiTask<void> local_tmp_flush(std::shared_ptr<LocalTmpFile> record, std::uint64_t fh);
// Renames the source at its provider (nothing without a source).
ApiTask<void> local_tmp_rename(std::shared_ptr<LocalTmpFile> record, std::string new_name);

// Attaches a new temporary file (nothing when the entry has one). Holds the entry's op_lock
// while it creates, so concurrent first changes make one file and a deleted entry gets none
// (NotFound); never call it while holding that lock.
ApiTask<void> entry_create_local_file(EntryHandle entry, std::uint64_t fh, std::uint32_t open_flags,
                                      bool no_source);
// Attaches an existing local file with its written ranges (nothing when the entry has one).
// With the id of the cloud file the content replaces, the entry stands for that file again and
// the bytes outside the ranges are read from it, as before a restart; without one the local
// file is the whole content.
ApiTask<void> entry_bind_local_file(EntryHandle entry, std::string local_path,
                                    std::vector<ByteRange> ranges,
                                    std::optional<std::string> replaced_id = std::nullopt);

// Makes local, a complete local file of the entry's new content, its whole content: the open
// handles (with the flags they are opened with here) move to it from the temporary file it
// replaces, which is deleted. The cloud file stays as it is until the upload that follows the
// close replaces it.
ApiTask<void> entry_replace_local_content(EntryHandle entry, EntryHandle local,
                                          std::vector<std::pair<std::uint64_t, std::uint32_t>> handles);

// ---- writes -----------------------------------------------------------------------------

// offset UINT64_MAX: at the current end. Changes the content only: a write made for a front
// end goes through fs_write, which also marks the entry written.
ApiTask<std::uint64_t> entry_write(EntryHandle entry, std::uint64_t fh, Bytes data, std::uint64_t offset);
ApiTask<void> entry_truncate_write(EntryHandle entry, std::uint64_t fh, std::uint64_t length,
                                   std::uint32_t flags);
// True when the entry had been written since the last successful flush.
ApiTask<bool> entry_flush(EntryHandle entry, std::uint64_t fh);
ApiTask<void> mark_entry_written(EntryHandle entry);
// The file-system layer's write through an open handle, for every front end: the entry is
// marked written before the bytes go in, so the close that follows queues its upload.
ApiTask<std::uint64_t> fs_write(VirtualFs& fs, std::uint64_t fh, std::uint64_t offset, Bytes data);
ApiTask<void> set_file_size(VirtualFs& fs, std::uint64_t fh, std::uint64_t length, std::uint32_t flags);
void entry_remember_replaced_id(const Entry& entry);
void entry_assign_upload_target(const Entry& entry);

// ---- creation, closing, deletion ----------------------------------------------------------

ApiTask<EntryHandle> entry_create_file(EntryHandle parent, std::string name, std::uint64_t fh,
                                       std::uint32_t open_flags, bool create_local_now,
                                       bool mark_written);
ApiTask<void> entry_close_handle(EntryHandle entry, std::uint64_t fh);
ApiTask<void> entry_close_all_handles(VirtualFs& fs, EntryHandle entry);
ApiTask<void> entry_delete(VirtualFs& fs, EntryHandle entry, bool permanently);
// The bookkeeping of an entry that its provider deleted in a batch: stored properties
// forgotten, marked deleted.
void entry_mark_deleted(const Entry& entry);

// The file-property store's forgetting of a deleted entry (full path, key); installed by the
// service, nothing happens without it.
using ForgetFilePropertiesHook = std::function<void(const std::string& full_path, const EntryKey& key)>;
void set_forget_file_properties_hook(ForgetFilePropertiesHook hook);

}  // namespace qv
