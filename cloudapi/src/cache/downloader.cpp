/*
 * Forwards reads, opens, closes and removals to the EntryReaders object held in one process-wide
 * cell. Each call first takes its own shared_ptr from the cell, so a replacement installed
 * meanwhile affects only later calls. The free plain read goes through the shared read and unwraps
 * its result.
 */
#include "cache/downloader.h"

#include "core/sync.h"

namespace qv {

namespace {
// A function-local static is built on first use, so other files' static initializers may already
// call in here.
Guarded<std::shared_ptr<EntryReaders>>& readers_cell() {
  static Guarded<std::shared_ptr<EntryReaders>> cell;
  return cell;
}
}  // namespace

void set_entry_readers(std::shared_ptr<EntryReaders> readers) { readers_cell().set(std::move(readers)); }
std::shared_ptr<EntryReaders> entry_readers() { return readers_cell().get(); }

ApiTask<Bytes> read_data(std::optional<std::uint64_t> attempts, EntryHandle entry,
                         std::uint64_t offset, std::uint64_t length, std::uint8_t priority) {
  auto shared = co_await read_data_shared(attempts, std::move(entry), offset, length, priority);
  if (!shared) co_return fail(shared.error());
  co_return std::move(*shared).take_bytes();
}

// This default calls read_data, so an override of read_data must not call it back, or the two
// recurse without end.
ApiTask<SharedBytes> EntryReaders::read_data_shared(std::optional<std::uint64_t> attempts, EntryHandle entry,
                                                   std::uint64_t offset, std::uint64_t length,
                                                   std::uint8_t priority) {
  auto bytes = co_await read_data(attempts, std::move(entry), offset, length, priority);
  if (!bytes) co_return fail(bytes.error());
  co_return SharedBytes::of_own(std::make_shared<Bytes>(std::move(*bytes)));
}

ApiTask<SharedBytes> read_data_shared(std::optional<std::uint64_t> attempts, EntryHandle entry,
                                      std::uint64_t offset, std::uint64_t length, std::uint8_t priority) {
  auto readers = entry_readers();
  if (!readers) {
    co_return fail(ErrorKind::Unsupported, "reading through the downloader is not available in this build");
  }
  // The local pointer stays in the coroutine frame, keeping the readers alive until the awaited
  // read ends.
  co_return co_await readers->read_data_shared(attempts, std::move(entry), offset, length, priority);
}

Result<void> open_entry_reader(EntryHandle entry) {
  auto readers = entry_readers();
  // Success here doesn't prove that a reader exists.
  if (!readers) return {};
  return readers->open_entry_reader(std::move(entry));
}

void close_entry_reader(const Entry& entry) {
  if (auto readers = entry_readers()) readers->close_entry_reader(entry);
}

void remove_entry_reader(const Entry& entry) {
  if (auto readers = entry_readers()) readers->remove_entry_reader(entry);
}

}  // namespace qv
