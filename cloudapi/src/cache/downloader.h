// What the entry model asks of the shared downloaders (the per-file readers that serve reads
// of open files from download streams, buffers and the disk cache). The downloader installs
// its implementation; until then no reader exists.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "api/api.h"
#include "cache/shared_bytes.h"
#include "entry/entry.h"
#include "core/error.h"

namespace qv {

class EntryReaders {
 public:
  virtual ~EntryReaders() = default;
  // The bytes of the range through the entry's reader; attempts absent means 3.
  virtual ApiTask<Bytes> read_data(std::optional<std::uint64_t> attempts, EntryHandle entry,
                                   std::uint64_t offset, std::uint64_t length,
                                   std::uint8_t priority) = 0;
  // As read_data, the bytes as a view that may share the reader's buffered chunks, so a read
  // served whole from one chunk copies nothing. By default read_data's bytes.
  virtual ApiTask<SharedBytes> read_data_shared(std::optional<std::uint64_t> attempts, EntryHandle entry,
                                                std::uint64_t offset, std::uint64_t length, std::uint8_t priority);
  // Registers one more open of the entry's reader (built on first open). A folder fails with
  // NotRegulaFile "create {} failed, a folder of same name exists".
  virtual Result<void> open_entry_reader(EntryHandle entry) = 0;
  // One open fewer of the reader registered under the entry's full path.
  virtual void close_entry_reader(const Entry& entry) = 0;
  // Removes the reader registered under the entry's current full path and wakes its waiters.
  virtual void remove_entry_reader(const Entry& entry) = 0;
};

void set_entry_readers(std::shared_ptr<EntryReaders> readers);
std::shared_ptr<EntryReaders> entry_readers();

// Without installed readers: read_data fails with Unsupported, opening registers nothing,
// closing and removing find nothing to do.
ApiTask<Bytes> read_data(std::optional<std::uint64_t> attempts, EntryHandle entry,
                         std::uint64_t offset, std::uint64_t length, std::uint8_t priority);
ApiTask<SharedBytes> read_data_shared(std::optional<std::uint64_t> attempts, EntryHandle entry,
                                      std::uint64_t offset, std::uint64_t length, std::uint8_t priority);
Result<void> open_entry_reader(EntryHandle entry);
void close_entry_reader(const Entry& entry);
void remove_entry_reader(const Entry& entry);

}  // namespace qv
