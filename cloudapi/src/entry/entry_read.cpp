// Reads of entry content: the choice of source (decrypted view, local temporary file, memory,
// downloaders, download address, provider) and the open and close of a file's content.
#include "entry/entry_read.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "cache/downloader.h"
#include "cache/entry_reader.h"
#include "entry/local_tmp_file.h"
#include "core/log_level.h"

namespace qv {

namespace {

// Serves byte ranges of an entry's content by picking a source in a fixed order. A corrupted entry
// fails, a decrypted view goes to the installed decryption function, and a local temporary file is
// used if it is complete or if no linked entry exists. Otherwise the linked entry, or the entry
// itself, is read from inline content, the downloader or its provider. entry_read and
// entry_read_now follow this order for open files, and entry_lazy_read follows it for one-off
// reads. Opening and closing a downloader-served file also opens and closes its reader, each time
// before the provider is called.
constexpr std::uint64_t kLazyReadTimeoutMs = 10000;

// Function-local statics are built on first use, so the function can be installed even while other
// files' globals are still being initialised. The mutex guards the cell below.
std::mutex& crypted_read_mutex() {
  static std::mutex m;
  return m;
}
CryptedReadFunction& crypted_read_cell() {
  static CryptedReadFunction f;
  return f;
}

// The bytes [offset, min(size, offset + length)) of in-memory content.
Bytes slice_inline(const Bytes& content, std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t size = content.size();
  if (offset >= size) return {};
  // Subtracting first keeps the sum from overflowing. With size 10, offset 8 and the largest
  // 64-bit length, room is 2 and end is 10, where offset + length would have wrapped round.
  const std::uint64_t room = size - offset;
  const std::uint64_t end = offset + std::min(length, room);
  return Bytes(content.begin() + static_cast<std::ptrdiff_t>(offset),
               content.begin() + static_cast<std::ptrdiff_t>(end));
}

// min(length, size - offset), 0 at or past the end.
std::uint64_t cut_length(const Entry& entry, std::uint64_t offset, std::uint64_t length) {
  // The limit is the size of the entry being read, not of the local file behind it. An entry of
  // 100 bytes read at offset 90 for 20 bytes gives 10.
  const std::uint64_t size = entry_size(entry);
  if (offset >= size) return 0;
  return std::min(length, size - offset);
}

// The decrypted-view case: the entry's target holds both a linked entry and a crypt link.
struct CryptedTarget {
  std::shared_ptr<const CryptLink> link;
  EntryHandle linked;
};
// Both parts must be present. A target with only one of them gives none, and the caller goes on to
// its ordinary local and linked cases.
std::optional<CryptedTarget> crypted_target(const Entry& entry) {
  auto target = entry_target_link(entry);
  if (!target) return std::nullopt;
  auto linked = entry_linked_entry(*target);
  auto link = target->cells().crypt_link.get();
  if (!linked || !link) return std::nullopt;
  return CryptedTarget{std::move(link), std::move(linked)};
}

}  // namespace

// ---- decrypted views -----------------------------------------------------------------------

void set_crypted_read_function(CryptedReadFunction f) {
  // Installing an empty function switches decryption off again: later reads of decrypted views
  // then fail with Unsupported.
  std::lock_guard lock(crypted_read_mutex());
  crypted_read_cell() = std::move(f);
}

ApiTask<Bytes> crypted_read_block(std::shared_ptr<const CryptLink> link, EntryHandle linked,
                                  std::uint64_t fh, std::uint64_t offset, std::uint64_t length) {
  CryptedReadFunction f;
  {
    // The function is copied under the lock and called after its release, because a coroutine may
    // resume on another thread and must not hold a mutex across co_await. A read already under way
    // keeps its copy when a new function is installed.
    std::lock_guard lock(crypted_read_mutex());
    f = crypted_read_cell();
  }
  if (!f) {
    co_return fail(ErrorKind::Unsupported,
                   "reading a decrypted view is not available: no decryption installed");
  }
  co_return co_await f(std::move(link), std::move(linked), fh, offset, length);
}

// ---- reads of open files -------------------------------------------------------------------

DataSourceType entry_api_read_mode(const Entry& entry) { return entry_api(entry)->data_source_type(); }

ApiTask<Bytes> entry_read(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                          std::uint64_t length, std::optional<std::uint64_t> attempts,
                          std::uint8_t priority) {
  if (entry_is_corrupted(*entry)) {
    co_return fail(ErrorKind::InvalidData, fmt::format("read {} error, file corrupted", entry_name(*entry)));
  }
  if (auto crypted = crypted_target(*entry)) {
    // Offset and length go on unclipped, so the range rules for decrypted content belong to the
    // installed function.
    co_return co_await crypted_read_block(crypted->link, crypted->linked, fh, offset, length);
  }
  auto local = entry_local_entry(*entry);
  if (auto linked = entry_linked_entry(*entry)) {
    // An incomplete local file is passed over while a linked entry exists, and the linked entry
    // serves the whole range.
    if (local && local->complete) {
      const auto n = cut_length(*entry, offset, length);
      co_return co_await local_tmp_read(local, fh, offset, n);
    }
    co_return co_await entry_cloud_read(linked, fh, offset, length, attempts, priority);
  }
  // With no linked entry to fall back on, the local file serves the read even when it is
  // incomplete.
  if (local) {
    const auto n = cut_length(*entry, offset, length);
    co_return co_await local_tmp_read(local, fh, offset, n);
  }
  co_return co_await entry_cloud_read(entry, fh, offset, length, attempts, priority);
}

ApiTask<Bytes> entry_cloud_read(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                                std::uint64_t length, std::optional<std::uint64_t> attempts,
                                std::uint8_t priority) {
  // Reading at or past the end succeeds with no bytes. For a linked entry, the size tested here is
  // the linked entry's own.
  if (offset >= entry_size(*entry)) co_return Bytes{};
  if (entry->inline_content) co_return slice_inline(*entry->inline_content, offset, length);
  auto api = entry_api(*entry);
  // The attempts limit reaches only the downloader; the provider's direct read gets the priority
  // but no attempt count.
  if (api->downloader_served()) {
    co_return co_await read_data(attempts, entry, offset, length, priority);
  }
  co_return co_await api->read_at_priority(entry, fh, offset, length, priority);
}

// ---- reads on the caller's thread -------------------------------------------------------------

namespace {

// A result carries either a finished answer, which may be a failure, or a task that the caller
// still has to await.
EntryReadNow answered(Result<SharedParts> r) { return EntryReadNow{std::move(r), {}}; }
EntryReadNow later(ApiTask<Bytes> task) { return EntryReadNow{std::nullopt, shared_read(std::move(task))}; }

// The provider's read; the task keeps the provider alive.
ApiTask<Bytes> provider_read(CloudStorageApiHandle api, EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                             std::uint64_t length, std::uint8_t priority) {
  co_return co_await api->read_at_priority(std::move(entry), fh, offset, length, priority);
}

// Registry and pending read are taken by value, so the coroutine itself keeps them alive until
// finish_read ends.
ApiTask<SharedParts> finish_downloader_read(std::shared_ptr<EntryReaderRegistry> registry, PendingRead pending) {
  co_return co_await registry->finish_read(std::move(pending));
}

// Makes the same choices as entry_cloud_read, but answers at once where nothing has to be waited
// for: past the end, inline content, or data the registry can hand over immediately. Changes to
// the order of cases there belong here too.
EntryReadNow entry_cloud_read_now(EntryHandle entry, std::uint64_t fh, std::uint64_t offset, std::uint64_t length,
                                  std::optional<std::uint64_t> attempts, std::uint8_t priority) {
  if (offset >= entry_size(*entry)) return answered(SharedParts{});
  if (entry->inline_content) {
    return answered(SharedParts(SharedBytes::of_own(std::make_shared<Bytes>(slice_inline(*entry->inline_content, offset, length)))));
  }
  auto api = entry_api(*entry);
  if (!api->downloader_served()) {
    return later(provider_read(std::move(api), std::move(entry), fh, offset, length, priority));
  }
  // The same-thread steps belong to the registry; other installed readers get the whole read.
  auto registry = entry_reader_registry();
  if (!registry || entry_readers() != registry) {
    return later(read_data(attempts, std::move(entry), offset, length, priority));
  }
  PendingRead pending;
  auto now = registry->read_data_now(pending, attempts, std::move(entry), offset, length, priority);
  // There are three outcomes: an error is a finished failure, a filled value is the finished data,
  // and an empty value means the rest of the work is in pending and is completed by the returned
  // task.
  if (!now) return answered(fail(now.error()));
  if (*now) return answered(std::move(**now));
  return EntryReadNow{std::nullopt, finish_downloader_read(std::move(registry), std::move(pending))};
}

}  // namespace

ApiTask<SharedParts> shared_read(ApiTask<Bytes> task) {
  auto bytes = co_await std::move(task);
  if (!bytes) co_return fail(bytes.error());
  // The bytes are moved, not copied, into one shared part.
  co_return SharedParts(SharedBytes::of_own(std::make_shared<Bytes>(std::move(*bytes))));
}

EntryReadNow entry_read_now(EntryHandle entry, std::uint64_t fh, std::uint64_t offset, std::uint64_t length,
                            std::optional<std::uint64_t> attempts, std::uint8_t priority) {
  // The cases entry_read serves from elsewhere (and its failures) stay with entry_read.
  if (entry_is_corrupted(*entry) || crypted_target(*entry)) {
    return later(entry_read(std::move(entry), fh, offset, length, attempts, priority));
  }
  auto local = entry_local_entry(*entry);
  auto linked = entry_linked_entry(*entry);
  // This is the same choice as in entry_read. A linked entry with no local file or an incomplete
  // one is read from the cloud; with a complete one, control falls through to the local case
  // below.
  if (linked && !(local && local->complete)) {
    return entry_cloud_read_now(std::move(linked), fh, offset, length, attempts, priority);
  }
  // Local files go back through entry_read, which clips the length to the entry's size and makes
  // the choice again when the task runs.
  if (local) return later(entry_read(std::move(entry), fh, offset, length, attempts, priority));
  return entry_cloud_read_now(std::move(entry), fh, offset, length, attempts, priority);
}

// ---- one-off reads ---------------------------------------------------------------------------

ApiTask<Bytes> entry_lazy_read(EntryHandle entry, std::uint64_t offset, std::uint64_t length) {
  if (entry_is_corrupted(*entry)) {
    const auto path = entry_full_path(*entry);
    provider_log(LogLevel::Error, fmt::format("lazy_read {} file corrupted", path));
    co_return fail(ErrorKind::InvalidData, fmt::format("file {} corrupted", path));
  }
  if (auto crypted = crypted_target(*entry)) {
    // A one-off read has no open file, so the handle passed is 0.
    co_return co_await crypted_read_block(crypted->link, crypted->linked, 0, offset, length);
  }
  auto local = entry_local_entry(*entry);
  if (auto linked = entry_linked_entry(*entry)) {
    if (local && local->complete) co_return co_await lazy_read_with_local_ranges(local, offset, length);
    co_return co_await entry_lazy_read_direct(linked, offset, length);
  }
  if (local) co_return co_await lazy_read_with_local_ranges(local, offset, length);
  co_return co_await entry_lazy_read_direct(entry, offset, length);
}

ApiTask<Bytes> entry_lazy_read_direct(EntryHandle entry, std::uint64_t offset, std::uint64_t length) {
  // Checked again because entry_lazy_read may pass a linked entry here, having tested only the
  // outer one.
  if (entry_is_corrupted(*entry)) {
    const auto path = entry_full_path(*entry);
    provider_log(LogLevel::Error, fmt::format("lazy_read {} file corrupted", path));
    co_return fail(ErrorKind::InvalidData, fmt::format("file {} corrupted", path));
  }
  if (offset >= entry_size(*entry)) co_return Bytes{};
  if (entry->inline_content) co_return slice_inline(*entry->inline_content, offset, length);
  auto api = entry_api(*entry);
  // Only content behind a download address is fetched below; other kinds of source use the
  // provider's own one-off read.
  if (api->data_source_type() != DataSourceType::HttpUrl) {
    co_return co_await api->lazy_read(entry, offset, length);
  }
  if (offset >= entry_size(*entry)) co_return Bytes{};
  // The request asks for no byte at or past the known length, so neither does the body.
  const std::uint64_t known = entry_known_length(*entry);
  if (length == 0 || offset >= known) co_return Bytes{};
  // With a known length of 1000, offset 900 and length 300, 100 bytes are expected. The check for
  // an early end below relies on this number.
  const std::uint64_t expected = std::min(length, known - offset);
  auto response = co_await read_from_url(kLazyReadTimeoutMs, entry, offset, length, true);
  if (!response) co_return fail(response.error());
  UrlRangeBody body(std::move(*response), offset, expected);
  Bytes out;
  // The reservation stops at 64 MiB, so a very long range does not claim all its memory up front;
  // the buffer grows beyond that as chunks arrive.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(body.expected(), 64ULL << 20)));
  while (true) {
    auto chunk = co_await body.next();
    if (!chunk) co_return fail(chunk.error());
    // An empty chunk value marks the end of the body, as distinct from the error handled above.
    if (!*chunk) break;
    out.insert(out.end(), (*chunk)->begin(), (*chunk)->end());
  }
  // Without this check a dropped connection would look like a valid short read. If 60 of 100
  // expected bytes arrived, they are discarded and the read fails as recoverable.
  if (body.delivered() < body.expected()) {
    co_return fail(AppError(DownloadError{
        DownloadError::Kind::Recoverable,
        fmt::format("read of {} ended early: {} of {} bytes from offset {}", entry_full_path(*entry),
                    body.delivered(), body.expected(), offset)}));
  }
  co_return out;
}

// ---- open and close --------------------------------------------------------------------------

ApiTask<void> entry_open_file(EntryHandle entry, std::uint64_t fh, std::uint32_t open_flags) {
  if (entry_is_corrupted(*entry)) {
    co_return fail(ErrorKind::InvalidData, fmt::format("open {} error: file corrupted", entry_name(*entry)));
  }
  // A local file laid over a source opens both under the same handle, the local one first; if that
  // fails, the source is not opened.
  if (auto local = entry_local_entry(*entry)) {
    auto r = co_await entry_open_file_direct(local->local, fh, open_flags);
    if (!r) co_return r;
    if (local->source) {
      auto source = overlaid_entry(*local);
      if (!source) co_return fail(source.error());
      co_return co_await entry_open_file_direct(*source, fh, open_flags);
    }
    co_return Result<void>{};
  }
  if (auto linked = entry_linked_entry(*entry)) {
    // The linked entry is opened under the caller's handle, the same pair that entry_read later
    // uses for its cloud reads.
    co_return co_await entry_open_file_direct(linked, fh, open_flags);
  }
  co_return co_await entry_open_file_direct(entry, fh, open_flags);
}

ApiTask<void> entry_open_file_direct(EntryHandle entry, std::uint64_t fh, std::uint32_t open_flags) {
  // The reader is opened before the provider's file, and its failure ends the open without calling
  // the provider. Anything that is not a file skips the reader.
  if (entry_is_file(*entry) && entry_api(*entry)->downloader_served()) {
    auto r = open_entry_reader(entry);
    if (!r) co_return fail(r.error());
  }
  co_return co_await entry_api(*entry)->open_file(entry, fh, open_flags);
}

// Counterpart of entry_open_file_direct: it acts on exactly the entry passed and does not look up
// a local or linked entry behind it.
ApiTask<void> entry_close(EntryHandle entry, std::uint64_t fh) {
  if (entry_is_file(*entry) && entry_api(*entry)->downloader_served()) {
    close_entry_reader(*entry);
  }
  co_return co_await entry_api(*entry)->close_file(entry, fh);
}

}  // namespace qv
