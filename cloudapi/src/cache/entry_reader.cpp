// The reader registry, the reader's chunk intake and the read path. Locks of one reader are
// taken one at a time, except the buffer lock, under which the intake completes requests
// (events lock) and the trim reads the sessions.
#include "cache/entry_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cache/disk_cache_store.h"
#include "core/logging.h"
#include "core/task_events.h"
#include "core/tunables.h"
#include "entry/entry_read.h"

namespace qv {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quorvalent::downloader";
// Reads in a row that must continue a session before its reads count as a run: a reader
// jumping about a file it reads whole lands just behind an earlier read now and then, three
// times in a row rarely.
constexpr std::uint32_t kRunReads = 3;

std::string debug_optional_error(const std::optional<DownloadError>& e) {
  return e ? fmt::format("Some({})", e->diagnostic()) : std::string("None");
}
std::string debug_optional_text(const std::optional<std::string>& t) {
  return t ? fmt::format("Some(\"{}\")", *t) : std::string("None");
}

// The static sits inside the function, so it is built on the first call and not at program start.
// install_entry_reader_registry fills the cell and entry_reader_registry reads it.
Guarded<std::shared_ptr<EntryReaderRegistry>>& registry_cell() {
  static Guarded<std::shared_ptr<EntryReaderRegistry>> cell;
  return cell;
}

// Multiplies without wrapping: the product overflows exactly when b is larger than max / a, and
// the result is then pinned to the maximum. With a = 2^44 and b = 2^20, max / a is 2^20 - 1, so
// the maximum is returned. Testing a for zero first keeps the division valid.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Removes the read's request from the list however the read ends.
struct EventGuard {
  EntryReaderHandle reader;
  ReadDataEventHandle event;
  ~EventGuard() {
    // A guard is empty until finish_read has put its request in the list, so a read that fails
    // before that has nothing to remove.
    if (!reader || !event) return;
    std::unique_lock lock(reader->events_mutex);
    // Finds nothing if store_chunk or set_and_clear_all has already taken the request out, which
    // is harmless. On a timeout it does find the request, and without this the downloaders would
    // go on serving a read that nobody waits for.
    std::erase(reader->events, event);
  }
};

// Views of the buffered segments that continue [offset, offset + len) from offset, each
// stamped as a read of the buffer stamps it; appended to parts. Returns their byte count.
std::uint64_t buffered_views(FileBuffer& fb, std::uint64_t offset, std::uint64_t len, FileTime now,
                             std::vector<SharedBytes>& parts) {
  if (len == 0) return 0;
  // The caller must hold the buffer lock exclusively, as the walk changes the access stamps of the
  // segments it visits.
  auto found = find_buffer_segment(fb.segments, offset);
  if (!found) return 0;
  std::uint64_t done = 0;
  for (std::size_t i = *found; i < fb.segments.size() && done < len; ++i) {
    auto& s = fb.segments[i];
    const std::uint64_t pos = offset + done;
    // Stops at the first gap, so the views are always one unbroken run from offset. The caller
    // gets a short count and must fetch the rest elsewhere.
    if (s.start > pos || s.end < pos) break;
    // Segment ends are inclusive, hence the + 1. With segments 0-99 and 100-199, a read of 100
    // bytes at 50 takes min(100, 99 - 50 + 1) = 50 bytes from the first and min(50, 199 - 100 + 1)
    // = 50 from the second, two views in all.
    const std::uint64_t n = std::min(len - done, s.end - pos + 1);
    parts.emplace_back(s.data, static_cast<std::size_t>(pos - s.start), static_cast<std::size_t>(n));
    s.last_access = now;
    // The counter stops at its maximum, since wrapping to zero would make the most used segment
    // look unused.
    if (s.hits != std::numeric_limits<std::uint32_t>::max()) ++s.hits;
    s.access_seq = next_buffer_access_seq();
    done += n;
  }
  return done;
}

// Appends a chunk read from the disk cache to the read's parts. The reader's buffer does not
// keep it (the page cache holds those bytes already): released with the read's view, the
// buffer is reused warm by the next read instead of filling memory the pool then trims.
void add_disk_chunk(PendingRead& st, std::shared_ptr<Bytes> chunk) {
  // A null chunk is a cache miss. It leaves the count and the parts untouched, so the read goes on
  // from the same position.
  if (!chunk || chunk->empty()) return;
  // The size is counted before the move below empties the pointer.
  st.bytesread += chunk->size();
  st.parts.push_back(SharedBytes::of_own(std::move(chunk)));
}

// A read answered without the downloaders still counts toward the read speed: read-ahead
// ranges are sized by the ratio of reading to downloading, and a reader that counted only
// the reads that waited would see a fraction of the real demand and shrink its ranges to the
// minimum, one small request per read.
void count_answered_read(EntryReader& reader, std::uint64_t n) { reader.read_meter.measure(n); }

}  // namespace

// Builds a request that is not yet in any list; finish_read adds it to the reader's events under
// the events lock. The channel needs room for one message only, because a request leaves the list
// in the same locked step that sends its answer.
ReadDataEventHandle make_read_event(std::uint64_t start, std::uint64_t len, std::uint8_t priority) {
  auto event = std::make_shared<ReadDataEvent>();
  event->start = start;
  event->len = len;
  event->priority = priority;
  auto [tx, rx] = make_channel<SharedParts>(1);
  event->sender = std::move(tx);
  event->receiver = std::move(rx);
  event->wait_started.set(file_time_now());
  return event;
}

// The allowed wait grows with the size of the request, so that a large range on a slow line is not
// taken for a stall. Asking for 10 MiB at a minimum of 100 gives 10240 / 100 = 102 extra seconds,
// so a base of 30 becomes 132.
std::uint64_t read_wait_timeout_secs(std::uint64_t want_bytes, std::uint64_t timeout_secs, std::uint64_t min_kbps) {
  // Zero would divide by zero below. The warning is given once per process, as this runs for each
  // read that waits.
  if (min_kbps == 0) {
    static std::once_flag warned;
    std::call_once(warned, [] {
      QV_LOG_WARN(kTarget, "MIN_DOWNLOAD_SPEED_KBPS=0 is refused, using the default 100");
    });
    min_kbps = 100;
  }
  const std::uint64_t extra = (want_bytes / 1024) / min_kbps;
  // The sum is pinned to the maximum and not allowed to wrap into a very short timeout.
  // finish_read caps the result again before it sets a timer.
  return timeout_secs > std::numeric_limits<std::uint64_t>::max() - extra ? std::numeric_limits<std::uint64_t>::max()
                                                                          : timeout_secs + extra;
}

// ---- downloader record ---------------------------------------------------------------------

std::string_view downloader_state_name(DownloaderState s) {
  switch (s) {
    case DownloaderState::Idle: return "Idle";
    case DownloaderState::RequestingData: return "RequestingData";
    case DownloaderState::Readahead: return "Readahead";
    case DownloaderState::Error: return "Error";
    case DownloaderState::FatalError: return "FatalError";
  }
  return "Idle";
}

Downloader::Downloader(std::shared_ptr<EntryReader> r, std::uint8_t id, std::uint64_t file_length,
                       std::uint64_t min_len, std::uint64_t max_len)
    : reader(std::move(r)), thread_id(id), speed_meter(-1.0), min_read_len(min_len), max_read_len(max_len),
      base_read_len(max_len), requests(reader->request_signal.subscribe()) {
  // Start and position both begin at the file length, one past the last byte, so a downloader that
  // has been given no range yet claims no byte of the file.
  range_start.store(file_length);
  position.store(file_length);
  session_ids.set(std::make_shared<const std::vector<std::uint64_t>>());
}

// The fields are loaded one by one without a lock, so start and end may come from two different
// ranges. The length is therefore computed only when end is not below start. The end is inclusive:
// 0 to 1048575 prints as 1024KB.
std::string Downloader::describe() const {
  const std::uint64_t s = range_start.load();
  const std::uint64_t e = range_end.load();
  return fmt::format("sp:{} ep:{} cp:{} readlen: {}KB stat:{} insdlsp:{:.2f}MB/s", s, e, position.load(),
                     e >= s ? (e - s + 1) / 1024 : 0, downloader_state_name(get_state()),
                     speed_meter.bytes_per_second() / 1048576.0);
}

// ---- reader --------------------------------------------------------------------------------

EntryReader::EntryReader(EntryHandle e, std::uint64_t uses, std::shared_ptr<BufferPool> pool)
    : entry(std::move(e)),
      path(entry_full_path(*entry)),
      file_length(entry_known_length(*entry)),
      identity(cache_identity_of(*entry, false)),
      config(entry_api(*entry)->downloader_config()),
      max_downloaders(static_cast<std::uint8_t>(
          std::min<std::uint64_t>(file_length / DOWNLOADER_CHUNK_BYTES + 1, config.max_download_threads))),
      use_count(uses),
      file_buffer(file_length, config.max_buffer_pool_size_mb, std::move(pool)),
      download_meter(-1.0),
      read_meter(-1.0) {
  last_access.set(file_time_now());
}

// Decides once per reader whether and under which identity its bytes go to the disk cache.
// store_chunk, read_from_disk_cache and finish_read all use this one answer, so chunks are written
// and looked up under the same names. A later change of the cache rules has no effect on a reader
// that has already decided.
CacheIdentity EntryReader::disk_cache_decision() {
  std::call_once(decision_once_, [this] {
    if (auto cache = file_buffer_disk_cache()) {
      decision_ = cache->rules_allow(*entry);
    } else {
      decision_ = cache_identity_of(*entry, false);
    }
    // The entry shares its cells with the listing: once it names another file, this reader's
    // bytes belong to no cache file.
    if (decision_.file_id != identity.file_id || !same_cache_identity(decision_, identity)) decision_.allowed = false;
  });
  return decision_;
}

// A reader is bound to one version of one file. If the length, the file id or the identity
// differs, its buffer holds bytes of something else, and get_or_create must replace it even though
// the path is the same.
bool EntryReader::serves(const CacheIdentity& now, std::uint64_t known_length) const {
  return known_length == file_length && now.file_id == identity.file_id && same_cache_identity(now, identity);
}

std::uint64_t EntryReader::get_use_count() {
  std::lock_guard lock(use_mutex);
  return use_count;
}
std::size_t EntryReader::downloader_count() {
  std::shared_lock lock(downloaders_mutex);
  return downloaders.size();
}
std::size_t EntryReader::active_downloader_count() {
  std::shared_lock lock(downloaders_mutex);
  std::size_t n = 0;
  // A downloader told to abort may still be in the map, so it is left out here while
  // downloader_count includes it.
  for (const auto& [id, d] : downloaders) n += d->abort.load() ? 0 : 1;
  return n;
}
// An empty map also counts as all quit. finish_read relies on this: after quit_entry_reader has
// emptied the map, a waiting read fails at its next check and does not sit through its remaining
// attempts.
bool EntryReader::all_downloaders_quit() {
  std::shared_lock lock(downloaders_mutex);
  for (const auto& [id, d] : downloaders) {
    if (!d->abort.load()) return false;
  }
  return true;
}
std::size_t EntryReader::pending_event_count() {
  std::shared_lock lock(events_mutex);
  return events.size();
}
// Copies the handles so the caller can walk the requests without holding the events lock. A
// request in the copy may be completed and off the list by the time it is looked at.
std::vector<ReadDataEventHandle> EntryReader::events_snapshot() {
  std::shared_lock lock(events_mutex);
  return events;
}
void EntryReader::touch() { last_access.set(file_time_now()); }

// An unknown id is ignored, because trim_buffer may have dropped the session while its read was
// still waiting.
void EntryReader::set_session_waiting(std::uint64_t session_id, bool waiting) {
  std::lock_guard lock(sessions_mutex);
  for (auto& s : sessions) {
    if (s.sessionid == session_id) s.waiting = waiting;
  }
}

// Takes the locks one after another, so the three sections may show slightly different moments.
// The text is for diagnosis and should not be used to decide anything.
std::string EntryReader::describe() {
  std::string out;
  for (const auto& e : events_snapshot()) {
    const auto to = e->assigned_to();
    out += fmt::format("start:{} size:{} sessionid:{} downloaderid:{}\n", e->start, e->len, e->session_id,
                       to ? fmt::format("Some({})", *to) : std::string("None"));
  }
  {
    std::shared_lock lock(downloaders_mutex);
    for (const auto& [id, d] : downloaders) out += fmt::format("downloader {}: {}\n", id, d->describe());
  }
  std::lock_guard lock(sessions_mutex);
  for (const auto& s : sessions) {
    out += fmt::format("sessionid:{}, startpos:{}, endpos:{}, lastreadtime {}\n", s.sessionid, s.startpos, s.endpos,
                       s.lastreadtime.intervals);
  }
  return out;
}

// Lists the ranges that reads are still waiting for. The trims take this list so they can tell
// bytes about to be used from bytes that can go. Requests already marked done are left out.
std::vector<PendingRange> EntryReader::pending_ranges() {
  std::vector<PendingRange> out;
  std::shared_lock lock(events_mutex);
  out.reserve(events.size());
  for (const auto& e : events) {
    if (!e->done.load()) out.push_back(PendingRange{e->start, e->len});
  }
  return out;
}

// Takes in one downloaded chunk: insert it, answer the requests it completes, trim, then offer it
// to the disk cache. Waiting reads are answered first, so neither trimming nor the cache delays
// them. An empty chunk changes nothing.
void EntryReader::store_chunk(std::shared_ptr<const Bytes> chunk, std::uint64_t offset,
                              std::shared_ptr<const std::vector<std::uint64_t>> owners, bool to_disk,
                              const asio::any_io_executor& ex) {
  if (!chunk || chunk->empty()) return;
  const std::uint64_t n = chunk->size();
  const FileTime now = file_time_now();
  {
    // Insertion and the search for completed requests share one hold of the buffer lock.
    // finish_read checks the buffer and registers its request under the same lock, so a chunk
    // either is seen by that check or finds the request in the list. Splitting this block would
    // let a read wait for bytes that are already here.
    std::unique_lock buf(buffer_mutex);
    file_buffer_insert(file_buffer, chunk, offset, owners, now);
    buffered_.store(file_buffer.used());
    // Requests the chunk touches and the buffer now holds whole are completed at once.
    std::unique_lock ev(events_mutex);
    for (auto it = events.begin(); it != events.end();) {
      auto& e = **it;
      // Both ranges are half open. A chunk at 1000 of 500 bytes touches a request at 1400 of 200,
      // since 1400 < 1500 and 1000 < 1600, but not one that starts at 1500.
      const bool touches = e.start < offset + n && offset < e.start + e.len;
      // Touching is not enough: the request 1400-1599 stays in the list until the buffer also
      // holds 1500-1599. The cheap overlap test comes first, so the buffer is searched only for
      // requests this chunk can have changed.
      if (!touches || e.done.load() || !file_buffer_find_range(file_buffer, e.start, e.len)) {
        ++it;
        continue;
      }
      std::vector<SharedBytes> parts;
      const std::uint64_t len = e.start >= file_buffer.file_size ? 0 : std::min(e.len, file_buffer.file_size - e.start);
      buffered_views(file_buffer, e.start, len, now, parts);
      (void)e.sender.try_send(SharedParts(std::move(parts)));
      // Sent and erased under one hold of the events lock, so no other chunk can answer the same
      // request again.
      it = events.erase(it);
    }
  }
  // Runs after the block above has released the buffer lock, which trim_buffer takes itself.
  trim_buffer();
  // The pool is shared by the readers of one account, so this reader may be within its own
  // threshold while all of them together are over the limit.
  if (auto pool = file_buffer.pool(); pool && pool->over_limit()) pool->rebalance(nullptr);
  if (to_disk) {
    if (auto store = disk_cache_store()) store->offer_chunk(disk_cache_decision(), std::move(chunk), offset, ex);
  }
}

void EntryReader::trim_buffer() {
  // Collected before the buffer lock is taken, so the events lock is already free again when the
  // trim starts.
  const auto pending = pending_ranges();
  std::unique_lock buf(buffer_mutex);
  // The usual way out: below the threshold nothing is scanned, which keeps the call after each
  // stored chunk cheap.
  if (file_buffer.used() <= file_buffer.trim_threshold) return;
  std::lock_guard lock(sessions_mutex);
  std::vector<BufferClient> clients;
  clients.reserve(sessions.size());
  for (const auto& s : sessions) clients.push_back(BufferClient{s.sessionid, s.lastreadtime, s.waiting ? std::uint8_t{1} : std::uint8_t{0}});
  file_buffer_trim(file_buffer, clients, pending, file_time_now());
  // The trim may remove clients from the list it is given. A shorter list means it dropped some
  // readers of the file, and their sessions are removed here to match; a later read from that
  // place then starts a new session.
  if (clients.size() != sessions.size()) {
    std::erase_if(sessions, [&](const ReadSession& s) {
      return std::none_of(clients.begin(), clients.end(), [&](const BufferClient& c) { return c.key == s.sessionid; });
    });
  }
  buffered_.store(file_buffer.used());
}

// Trims to a size set from outside and not to this reader's own threshold. The sessions are
// neither read nor pruned here, unlike in trim_buffer, but the ranges of waiting requests are
// still passed along.
void EntryReader::trim_to_share(std::uint64_t share) {
  const auto pending = pending_ranges();
  std::unique_lock buf(buffer_mutex);
  file_buffer_trim_to(file_buffer, share, pending, file_time_now());
  buffered_.store(file_buffer.used());
}

void EntryReader::trim_read_to(std::uint64_t target) {
  const auto pending = pending_ranges();
  std::unique_lock buf(buffer_mutex);
  file_buffer_trim_read_to(file_buffer, target, pending);
  buffered_.store(file_buffer.used());
}

// Reads an atomic copy of the used size without the buffer lock. The intake and the trims refresh
// it while they hold that lock, so a caller gets a recent figure and never waits for a chunk being
// stored.
std::uint64_t EntryReader::buffered_bytes() const { return buffered_.load(); }

DownloaderHandle EntryReader::add_downloader(const asio::any_io_executor& ex) {
  // Also protects the division below, where the thread count is the divisor.
  if (config.max_download_threads == 0) return nullptr;
  // One range may be no longer than a downloader's share of the buffer, so that all of them
  // working at once still fit. A 64 MB buffer and 4 threads give 16 MB each, or less if
  // max_read_length_mb is lower.
  const std::uint64_t max_len =
      std::min(saturating_mul(config.max_buffer_pool_size_mb, 1048576) / config.max_download_threads,
               saturating_mul(max_read_length_mb(), 1048576));
  const std::uint64_t min_len = saturating_mul(config.min_read_length_kb, 1024);
  std::unique_lock lock(downloaders_mutex);
  if (quit.load() || downloaders.size() >= config.max_download_threads) return nullptr;
  const std::uint8_t id = next_thread_id.fetch_add(1);
  auto d = std::make_shared<Downloader>(shared_from_this(), id, file_length, min_len, max_len);
  // The task handle is stored before the map lock is released. quit_entry_reader aborts through
  // this handle under the same lock, so it cannot meet a downloader in the map that has no task
  // yet.
  d->task = spawn(ex, downloader_main_loop(d));
  downloaders[id] = d;
  return d;
}

// Wakes each waiting read with an empty answer. finish_read takes an empty message as a final
// failure and does not retry, so this is for readers that will deliver no more data.
void set_and_clear_all(EntryReader& reader) {
  std::size_t count = 0;
  {
    std::unique_lock lock(reader.events_mutex);
    count = reader.events.size();
    for (auto it = reader.events.rbegin(); it != reader.events.rend(); ++it) (void)(*it)->sender.try_send(SharedParts{});
    reader.events.clear();
  }
  // The count was taken under the lock, so the message can be written after it is released and
  // logging does not hold up other users of the list.
  if (count > 0) {
    QV_LOG_INFO(kTarget, "ReadDataEventList::set_and_clear_all woke {} pending event(s) with empty data", count);
  }
}

// Stops a reader for good: set the flag, wake the waiting reads, abort the downloaders, empty the
// buffer. It does not touch the registry; the callers here take the reader out of the map first,
// so no new read finds it. Handles that reads still hold stay valid and show the quit flag.
void quit_entry_reader(EntryReader& reader) {
  const std::size_t pending = reader.pending_event_count();
  const std::size_t count = reader.downloader_count();
  bool drop_when_idle = false;
  std::uint64_t uses = 0;
  {
    std::lock_guard lock(reader.use_mutex);
    drop_when_idle = reader.drop_when_idle;
    uses = reader.use_count;
  }
  QV_LOG_INFO(kTarget,
              "EntryReader quit {} reason={} use_count={} pending_events={} downloader_count={} last_error={} "
              "has_error={} drop_when_idle={}",
              reader.path, debug_optional_text(reader.quit_reason.get()), uses, pending, count,
              debug_optional_error(reader.last_error.get()), reader.has_error.load(), drop_when_idle);
  // Before the wake: a read that registers its request or starts downloaders after it sees the
  // flag under the lock that the wake and the stop take.
  reader.quit.store(true);
  set_and_clear_all(reader);
  std::map<std::uint8_t, DownloaderHandle> gone;
  {
    std::unique_lock lock(reader.downloaders_mutex);
    for (auto& [id, d] : reader.downloaders) {
      d->abort.store(true);
      d->task.abort();
    }
    // A downloader holds its reader and the reader's map holds the downloader. Emptying the map
    // breaks that cycle, without which neither would be freed. The swap moves the handles out, so
    // their release happens after the lock is given up.
    gone.swap(reader.downloaders);
  }
  gone.clear();
  std::unique_lock buf(reader.buffer_mutex);
  reader.file_buffer.clear();
}

// ---- registry ------------------------------------------------------------------------------

EntryReaderRegistry::EntryReaderRegistry() = default;

// Readers with the same api name and user share one pool. The map holds only weak pointers, so a
// pool goes away with its last reader and the next call makes a new one. The limit counts only
// when a pool is made: a pool still alive keeps the one it has.
std::shared_ptr<BufferPool> EntryReaderRegistry::pool_for(const Entry& entry, std::uint64_t limit_bytes) {
  std::lock_guard lock(pools_mutex_);
  auto& slot = pools_[{entry.api_name, entry.api_user}];
  auto pool = slot.lock();
  if (!pool) {
    pool = std::make_shared<BufferPool>(limit_bytes);
    slot = pool;
  }
  return pool;
}

// size takes the registry lock, so this must be called without it. The callers here first leave
// their locked block.
void EntryReaderRegistry::publish_count() { TASK_EVENT_BROADCAST().send(EntryReaderCount{size()}); }

std::size_t EntryReaderRegistry::size() {
  std::lock_guard lock(mutex_);
  return readers_.size();
}

// Returns a shared handle, so the reader outlives the lock even if another thread removes it at
// once. The caller must still check quit and serves before using it.
EntryReaderHandle EntryReaderRegistry::find(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = readers_.find(path);
  return it == readers_.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, EntryReaderHandle>> EntryReaderRegistry::snapshot() {
  std::lock_guard lock(mutex_);
  return {readers_.begin(), readers_.end()};
}

// Returns the reader for the entry's path, reusing one that still runs and serves this version of
// the file. An open counts as a use, a prefetch only refreshes the access time. The lookup is done
// twice: a quick one here, and a deciding one under the registry lock after a new reader has been
// built.
Result<EntryReaderHandle> EntryReaderRegistry::get_or_create(const EntryHandle& entry, bool for_prefetch) {
  const auto path = entry_full_path(*entry);
  const CacheIdentity wanted = cache_identity_of(*entry, false);
  const std::uint64_t known = entry_known_length(*entry);
  auto usable = [&](const EntryReader& r) { return !r.quit.load() && r.serves(wanted, known); };
  auto count_use = [&](EntryReader& r) {
    if (for_prefetch) {
      r.touch();
    } else {
      std::lock_guard lock(r.use_mutex);
      ++r.use_count;
      // A real open takes the reader over from a prefetch, so it must no longer be dropped just
      // because it is idle.
      r.drop_when_idle = false;
    }
  };
  if (auto found = find(path); found && usable(*found)) {
    count_use(*found);
    return found;
  }
  if (!entry_is_file(*entry)) {
    return fail(ErrorKind::NotRegulaFile,
                fmt::format("{} {} failed, a folder of same name exists", for_prefetch ? "create_for_hint" : "create", path));
  }
  auto copy = entry_clone(*entry);
  const auto config = entry_api(*copy)->downloader_config();
  auto pool = pool_for(*copy, config.max_buffer_pool_size_mb << 20);
  // Built before the registry lock is taken, so the work does not block other files. If another
  // caller got there first, this reader is simply released: it has started no downloaders and has
  // not joined the pool.
  auto reader = std::make_shared<EntryReader>(copy, for_prefetch ? 0 : 1, pool);
  EntryReaderHandle replaced;
  {
    // A reader another caller created meanwhile for the same file is used, not replaced: a
    // replaced reader would keep its downloaders running with nobody to stop them. One for
    // another version of the file (or one that has quit) is replaced and quit below; the
    // opens it counted close against the path, so the new reader counts them.
    std::lock_guard lock(mutex_);
    // Checked under the lock shut_down uses to set the flag and take the map. A reader is thus
    // either in the map in time to be quit or refused here.
    if (shut_down_) return fail(ErrorKind::GeneralFailure, fmt::format("read file {} error, the readers are shut down", path));
    auto [it, fresh] = readers_.try_emplace(path, reader);
    if (!fresh) {
      if (usable(*it->second)) {
        count_use(*it->second);
        return it->second;
      }
      {
        std::lock_guard use(it->second->use_mutex);
        // Carries the opens over: an open that replaces a reader with 2 uses ends at 1 + 2 = 3, a
        // prefetch at 0 + 2 = 2. Without this, the closes still to come from the old opens would
        // use up the count of the new one.
        reader->use_count += it->second->use_count;
      }
      replaced = std::exchange(it->second, reader);
    }
  }
  // Done after the registry lock is released, as quitting takes several of the reader's own locks
  // and wakes its reads.
  if (replaced) {
    if (!replaced->quit.load()) {
      QV_LOG_INFO(kTarget, "EntryReader {} replaced: the file changed (was {}, now {})", path,
                  cache_identity_text(replaced->identity), cache_identity_text(wanted));
      // Set before the quit, so the log line and the errors of the woken reads name the reason. A
      // reader that had already quit keeps the reason it has.
      replaced->quit_reason.set(std::string("file_changed"));
    }
    quit_entry_reader(*replaced);
  }
  pool->join(reader);
  publish_count();
  return reader;
}

Result<EntryReaderHandle> EntryReaderRegistry::get_or_create_entry_reader(const EntryHandle& entry) {
  return get_or_create(entry, false);
}
Result<EntryReaderHandle> EntryReaderRegistry::get_or_create_prefetch_reader(const EntryHandle& entry) {
  return get_or_create(entry, true);
}

Result<void> EntryReaderRegistry::open_entry_reader(EntryHandle entry) {
  auto r = get_or_create_entry_reader(entry);
  if (!r) return fail(r.error());
  return {};
}

// Only lowers the count. The reader stays in the map with its buffer and downloaders, so opening
// the same file again soon finds it warm. The test for zero keeps a surplus close from wrapping
// the count to its maximum.
void EntryReaderRegistry::close_entry_reader(const Entry& entry) {
  if (auto reader = find(entry_full_path(entry))) {
    std::lock_guard lock(reader->use_mutex);
    if (reader->use_count > 0) --reader->use_count;
  }
}

// Quits all readers and returns how many there were. The map is swapped out under the lock and the
// readers are quit without it, so lookups in the meantime find an empty registry and do not wait.
std::size_t EntryReaderRegistry::shut_down() {
  close();
  std::unordered_map<std::string, EntryReaderHandle> all;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    all.swap(readers_);
  }
  for (auto& [path, reader] : all) {
    reader->quit_reason.set(std::string("shutdown"));
    quit_entry_reader(*reader);
  }
  if (!all.empty()) publish_count();
  return all.size();
}

void EntryReaderRegistry::remove_entry_reader(const Entry& entry) {
  EntryReaderHandle removed;
  {
    std::lock_guard lock(mutex_);
    auto it = readers_.find(entry_full_path(entry));
    if (it == readers_.end()) return;
    // The handle is moved out before the erase, so the reader lives on until it has been quit
    // outside the lock.
    removed = std::move(it->second);
    readers_.erase(it);
  }
  quit_entry_reader(*removed);
  publish_count();
}

// ---- the read path -------------------------------------------------------------------------

ApiTask<Bytes> EntryReaderRegistry::read_data(std::optional<std::uint64_t> attempts, EntryHandle entry,
                                              std::uint64_t offset, std::uint64_t len, std::uint8_t priority) {
  auto shared = co_await read_data_shared(attempts, std::move(entry), offset, len, priority);
  if (!shared) co_return fail(shared.error());
  co_return std::move(*shared).take_bytes();
}

ApiTask<SharedBytes> EntryReaderRegistry::read_data_shared(std::optional<std::uint64_t> attempts,
                                                           EntryHandle entry, std::uint64_t offset, std::uint64_t len,
                                                           std::uint8_t priority) {
  // The fast part runs first and may already hold the whole answer. It runs with may_block false
  // because this coroutine shares its thread with others; a disk read that would block is left to
  // finish_read.
  PendingRead pending;
  auto now = begin_read(pending, attempts, std::move(entry), offset, len, priority, false);
  if (!now) co_return fail(now.error());
  if (*now) co_return std::move(**now).joined();
  auto rest = co_await finish_read(std::move(pending));
  if (!rest) co_return fail(rest.error());
  co_return std::move(*rest).joined();
}

// The entry for a caller on a thread of its own, where blocking on the disk is allowed. An empty
// optional is not an error: pending then holds what was read so far and must be moved into
// finish_read, which continues from there.
Result<std::optional<SharedParts>> EntryReaderRegistry::read_data_now(PendingRead& pending,
                                                                      std::optional<std::uint64_t> attempts,
                                                                      EntryHandle entry, std::uint64_t offset,
                                                                      std::uint64_t len, std::uint8_t priority) {
  return begin_read(pending, attempts, std::move(entry), offset, len, priority, true);
}

// The part of a read that never suspends: find the reader, place the read in a session, take what
// the buffer and the disk cache have. It ends in an error, in the complete parts, or in an empty
// optional with the progress left in st.
Result<std::optional<SharedParts>> EntryReaderRegistry::begin_read(PendingRead& st,
                                                                   std::optional<std::uint64_t> attempts_opt,
                                                                   EntryHandle entry, std::uint64_t offset,
                                                                   std::uint64_t len, std::uint8_t priority,
                                                                   bool may_block) {
  st.path = entry_full_path(*entry);
  st.entry = std::move(entry);
  st.offset = offset;
  st.len = len;
  st.priority = priority;
  st.wait_attempts = attempts_opt.value_or(3);
  const std::string& path = st.path;
  EntryReaderHandle reader = find(path);
  if (!reader || reader->quit.load() || !reader->serves(cache_identity_of(*st.entry, false), entry_known_length(*st.entry))) {
    auto created = get_or_create_entry_reader(st.entry);
    if (!created) return fail(created.error());
    reader = std::move(*created);
  }
  st.reader = reader;
  // A fatal error refuses the read before the buffer is looked at, so even bytes already held are
  // not returned.
  if (reader->has_error.load()) {
    const auto last = reader->last_error.get();
    return fail(ErrorKind::GeneralFailure,
                last ? fmt::format("read file {} error, file has fatal error: {}", path, last->diagnostic())
                     : fmt::format("read file {} error, file has fatal error", path));
  }
  // Must come before the session code, where offset + len - 1 would wrap for an empty read at
  // offset 0.
  if (len == 0) return std::optional<SharedParts>(SharedParts{});

  // The read's session.
  {
    const FileTime now = file_time_now();
    const std::uint64_t gap = session_gap_bytes();
    std::lock_guard lock(reader->sessions_mutex);
    // A session takes a read that starts anywhere from its start up to a gap past its end, and the
    // first match wins. With a gap of 1 MiB, a session over the first 4 MiB takes reads up to 5
    // MiB; one further on opens a new session. The sum is pinned to the maximum near the top of
    // the range.
    auto it = std::find_if(reader->sessions.begin(), reader->sessions.end(), [&](const ReadSession& s) {
      const std::uint64_t reach = s.endpos > std::numeric_limits<std::uint64_t>::max() - gap
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : s.endpos + gap;
      return s.startpos <= offset && reach >= offset;
    });
    if (it != reader->sessions.end()) {
      // Reads of one run may arrive a little out of order (a kernel's parallel read-ahead).
      const std::uint64_t from = it->next_pos > gap ? it->next_pos - gap : 0;
      // Accepts offsets within one gap on either side of the expected position. With a gap of 1
      // MiB and next_pos at 10 MiB, from is 9 MiB, and offsets from 9 to 11 MiB continue the run.
      const bool continues = offset >= from && offset - from <= 2 * gap;
      // A session starts with a streak of 0 and the count stops at 3, so the fourth read in a row
      // is the first one marked by the streak. One jump sets it back to 0.
      it->streak = continues ? it->streak + (it->streak < kRunReads ? 1 : 0) : 0;
      // While the run lasts, the expected position only moves forward, so a late read from further
      // back does not pull it with it. After a jump it starts again from the end of this read.
      it->next_pos = continues ? std::max(it->next_pos, offset + len) : offset + len;
      st.in_run = it->streak >= kRunReads || offset == 0;
      it->startpos = std::min(it->startpos, offset);
      it->endpos = std::max(it->endpos, offset + len - 1);
      it->lastreadtime = now;
      st.session_id = it->sessionid;
    } else {
      // A read from the start of the file is taken for the start of a run, as a file read
      // whole is read from there.
      st.in_run = offset == 0;
      st.session_id = ++reader->next_session_id;
      reader->sessions.push_back(ReadSession{st.session_id, offset, offset + len - 1, now, true, offset + len, 0});
    }
  }
  reader->touch();

  // The bytes read so far, in order: views of buffered chunks, a chunk read from the disk
  // cache, a delivered range. Handed on as they are: the mount replies with them all at once.
  {
    std::unique_lock buf(reader->buffer_mutex);
    auto& fb = reader->file_buffer;
    // Only a forward step inside the window counts as sequential. Reading the same offset again,
    // or going back, resets the counter.
    if (offset > fb.last_read_offset && offset - fb.last_read_offset < SEQUENTIAL_READ_WINDOW) {
      if (fb.sequential_reads != std::numeric_limits<std::uint32_t>::max()) ++fb.sequential_reads;
    } else {
      fb.sequential_reads = 0;
    }
    fb.last_read_offset = offset;
    st.bytesread = buffered_views(fb, offset, len, file_time_now(), st.parts);
  }
  if (read_from_disk_cache(st, may_block)) {
    count_answered_read(*reader, st.bytesread);
    return std::optional<SharedParts>(SharedParts(std::move(st.parts)));
  }
  return std::optional<SharedParts>();
}

// Tries to complete the read from the disk cache and tells whether it is now complete. False means
// either that bytes are missing or, with disk_pending set, that they may be there but reading them
// would block this thread.
bool EntryReaderRegistry::read_from_disk_cache(PendingRead& st, bool may_block) {
  auto& reader = st.reader;
  const std::uint64_t pos = st.offset + st.bytesread;
  // The request is cut at the end of the file. With a length of 1000, a read of 200 bytes at 900
  // wants 100, and the test at the end then accepts it, as 900 + 100 reaches the length.
  const std::uint64_t want =
      pos >= reader->file_length ? 0 : std::min(reader->file_length - pos, st.len - st.bytesread);
  st.disk_pending = false;
  if (st.bytesread < st.len && want > 0) {
    const CacheIdentity decision = reader->disk_cache_decision();
    auto store = disk_cache_store();
    if (decision.allowed && store) {
      bool would_block = false;
      auto chunk = store->read_shared_now(cache_identity_text(decision), decision.size, pos, want, may_block,
                                          would_block);
      // A cached file may be stored under either of two names. The second is tried only after a
      // real miss of the first, not when the first would have blocked, as the bytes may well be
      // there.
      if (!chunk && !would_block && decision.hash) {
        chunk = store->read_shared_now(cache_id_name(decision), decision.size, pos, want, may_block, would_block);
      }
      if (would_block) {
        // finish_read repeats the lookup from the same position, because nothing has been added to
        // st since.
        st.disk_pending = true;
        return false;
      }
      add_disk_chunk(st, std::move(chunk));
    }
  }
  // A range reaching past the end of the file is complete at the end.
  return st.bytesread >= st.len || st.offset + st.bytesread >= reader->file_length;
}

// The part of a read that may suspend: a disk read that would have blocked, then a request to the
// downloaders for the remaining bytes, with a limited number of timed waits. The parts found
// earlier stay in front and the delivered range is appended, so the result is in file order.
ApiTask<SharedParts> EntryReaderRegistry::finish_read(PendingRead st) {
  // These names refer into st, which was taken by value and so lives in the coroutine's frame
  // across each suspension.
  const std::string& path = st.path;
  const EntryHandle& entry = st.entry;
  const EntryReaderHandle& reader = st.reader;
  const std::uint64_t offset = st.offset;
  const std::uint64_t len = st.len;
  const std::uint8_t priority = st.priority;
  const std::uint64_t wait_attempts = st.wait_attempts;
  const std::uint64_t session_id = st.session_id;
  std::vector<SharedBytes>& parts = st.parts;
  std::uint64_t& bytesread = st.bytesread;
  const auto ex = co_await asio::this_coro::executor;
  if (st.disk_pending) {
    // The page cache did not hold the bytes: read them on the blocking pool.
    auto store = disk_cache_store();
    const CacheIdentity decision = reader->disk_cache_decision();
    const std::uint64_t pos = offset + bytesread;
    // Cannot wrap: disk_pending is set only when the wanted length was above zero, so pos lies
    // before the end of the file.
    const std::uint64_t want = std::min(reader->file_length - pos, len - bytesread);
    std::shared_ptr<Bytes> chunk;
    // The store may have been removed since begin_read saw it. The chunk then stays null and the
    // bytes come from the downloaders.
    if (store) {
      chunk = co_await store->read_shared(cache_identity_text(decision), decision.size, pos, want);
      if (!chunk && decision.hash) chunk = co_await store->read_shared(cache_id_name(decision), decision.size, pos, want);
    }
    add_disk_chunk(st, std::move(chunk));
  }
  // A disk chunk may be shorter than asked for. Only a full read ends here; otherwise the rest is
  // requested below, starting after the bytes already held.
  if (bytesread >= len) {
    count_answered_read(*reader, bytesread);
    co_return SharedParts(std::move(parts));
  }
  std::uint64_t pos = offset + bytesread;
  auto want_at = [&](std::uint64_t p) {
    return p >= reader->file_length ? 0 : std::min(reader->file_length - p, len - bytesread);
  };

  bool got_data = false;
  EventGuard guard;
  std::uint64_t want = 0;
  // Declared before the error builders, which capture by reference. Their messages therefore show
  // the timeout and the byte count at the moment of failure.
  std::uint64_t timeout = 0;
  auto fail_quit = [&]() {
    const auto last = reader->last_error.get();
    const auto reason = debug_optional_text(reader->quit_reason.get());
    return last ? AppError(ErrorKind::InvalidData,
                           fmt::format("read data failed - all downloaders quit; path={} offset={} len={} bytesread={} "
                                       "quit_reason={} last_error={}",
                                       path, offset, len, bytesread, reason, debug_optional_error(last)))
                : AppError(ErrorKind::InvalidData,
                           fmt::format("read data failed - all downloaders quit; path={} offset={} len={} bytesread={} "
                                       "quit_reason={}",
                                       path, offset, len, bytesread, reason));
  };
  auto fail_fatal = [&]() {
    const auto last = reader->last_error.get();
    return last ? AppError(ErrorKind::InvalidData,
                           fmt::format("read data failed due to fatal error; path={} offset={} len={} bytesread={} "
                                       "last_error={}",
                                       path, offset, len, bytesread, debug_optional_error(last)))
                : AppError(ErrorKind::InvalidData,
                           fmt::format("read data failed due to fatal error; path={} offset={} len={} bytesread={}",
                                       path, offset, len, bytesread));
  };
  auto fail_timeout = [&]() {
    const auto last = reader->last_error.get();
    return last ? AppError(ErrorKind::InvalidData,
                           fmt::format("read data timeout; path={} offset={} len={} bytesread={} timeout={}s error={}",
                                       path, offset, len, bytesread, timeout, debug_optional_error(last)))
                : AppError(ErrorKind::InvalidData,
                           fmt::format("read data timeout; path={} offset={} len={} bytesread={} timeout={}s", path,
                                       offset, len, bytesread, timeout));
  };

  // The downloaders, started by the first read that needs them.
  {
    // Held while all the downloaders are started, so a second read arriving at the same time waits
    // and then finds them running, and does not go on to see a count of zero.
    std::lock_guard lock(reader->downloaders_started_mutex);
    if (!reader->downloaders_started) {
      for (std::uint8_t i = 0; i < reader->max_downloaders; ++i) (void)reader->add_downloader(ex);
      reader->downloaders_started = true;
    }
  }
  // A reader quit since the read found it (removed, replaced, shut down) takes no downloaders.
  if (reader->quit.load()) co_return fail(fail_quit());
  if (reader->downloader_count() == 0) {
    co_return fail(ErrorKind::InvalidData, fmt::format("read file {} error, file corrupted", path));
  }

  co_await reader->read_meter.consume(bytesread);
  // Measures the time spent getting the missing bytes, for the speed step at the end.
  const auto phase_start = std::chrono::steady_clock::now();
  if (pos < reader->file_length) {
    reader->trim_buffer();
    want = want_at(pos);
    auto event = make_read_event(pos, want, priority);
    event->session_id = session_id;
    event->in_run = st.in_run;
    bool quit = false;
    {
      // The buffer may have been filled since the copy; the intake only completes requests
      // that are in the list, so check again under the buffer lock before waiting.
      std::unique_lock buf(reader->buffer_mutex);
      auto& fb = reader->file_buffer;
      if (file_buffer_find_range(fb, pos, want)) {
        const std::uint64_t present = pos >= fb.file_size ? 0 : std::min(want, fb.file_size - pos);
        bytesread += buffered_views(fb, pos, present, file_time_now(), parts);
        got_data = true;
      } else {
        std::unique_lock lock(reader->events_mutex);
        quit = reader->quit.load();
        if (!quit) {
          reader->events.push_back(event);
          // Keeps the list in file order. The sort is stable, so requests for the same start stay
          // in order of arrival.
          std::stable_sort(reader->events.begin(), reader->events.end(),
                           [](const auto& a, const auto& b) { return a->start < b->start; });
        }
      }
    }
    if (quit) co_return fail(fail_quit());
    if (!got_data) {
      // Announced only after the request is in the list and both locks are free, so a downloader
      // woken by it can find the request at once.
      reader->announce_request();
      guard.reader = reader;
      guard.event = event;
      reader->set_session_waiting(session_id, true);
      // The levels add up: priority 1 moves the present downloaders, 2 and above also asks for
      // more of them. That second step runs detached, so this read starts waiting without it.
      if (priority >= 1) reassign_for_priority(*reader);
      if (priority >= 2) spawn(ex, scale_up_downloaders(reader)).detach();
      timeout = read_wait_timeout_secs(want, read_file_timeout_secs(), min_download_speed_kbps());

      using namespace asio::experimental::awaitable_operators;
      // The request stays in the list from one attempt to the next, so a range that completes just
      // after a timeout is still delivered. The longest wait is attempts times timeout: with the
      // default 3 and a timeout of 40 seconds, two minutes.
      for (std::uint64_t attempt = 0; attempt < wait_attempts && !got_data; ++attempt) {
        if (reader->all_downloaders_quit()) co_return fail(fail_quit());
        if (reader->has_error.load()) co_return fail(fail_fatal());
        event->wait_started.set(file_time_now());
        // The cap of one year keeps a timeout pinned to the maximum from overflowing the clock's
        // duration type, which would make the timer fire at once.
        asio::steady_timer timer(ex, std::chrono::seconds(std::min<std::uint64_t>(timeout, 86400ULL * 365)));
        // The first of the two to finish cancels the other. Index 0 is the channel, index 1 the
        // timer.
        auto either = co_await (event->receiver.receive() || timer.async_wait(asio::use_awaitable));
        AppError attempt_error(ErrorKind::GeneralFailure, "error receiving from channel");
        if (either.index() == 0) {
          auto msg = std::move(std::get<0>(either));
          if (msg && !msg->empty()) {
            reader->set_session_waiting(session_id, false);
            bytesread += msg->size();
            for (auto& p : msg->parts) parts.push_back(std::move(p));
            got_data = true;
            break;
          }
          // A message without bytes is the wake from set_and_clear_all. The reader is going away,
          // so another attempt could not succeed. If the receive itself failed there is no
          // message, and the code below treats it like a timeout.
          if (msg) {
            const auto last = reader->last_error.get();
            const std::string common = fmt::format(
                "path={} offset={} len={} bytesread={} use_count={} has_error={} quit_reason={} pending_events={} "
                "active_downloaders={}",
                path, offset, len, bytesread, reader->get_use_count(), reader->has_error.load(),
                debug_optional_text(reader->quit_reason.get()), reader->pending_event_count(),
                reader->active_downloader_count());
            co_return fail(ErrorKind::InvalidData,
                           last ? fmt::format("read data returned 0 bytes; {} last_error={}", common,
                                              debug_optional_error(last))
                                : fmt::format("read data returned 0 bytes, no error info; {}", common));
          }
        } else {
          attempt_error = AppError(ErrorKind::TimedOut, fmt::format("readdataevet {}-{} wait timeout", pos, pos + want - 1));
        }
        QV_LOG_WARN(kTarget, "read {} offset {} len {} bytesread {} retry {} timeout {}s error {} last_download_error {}",
                    path, offset, len, bytesread, attempt, timeout, attempt_error.diagnostic(),
                    debug_optional_error(reader->last_error.get()));
        // The first timeout only moves the downloaders. The second also discards the download
        // address, so the attempts after it work with a new one.
        if (attempt == 1) entry_invalidate_download_url(*entry);
        {
          std::shared_lock lock(reader->downloaders_mutex);
          for (auto& [id, d] : reader->downloaders) d->reassign.store(true);
        }
        // Keeps an error that a downloader has recorded, as it says more than the timeout of a
        // read.
        if (!reader->last_error.get()) {
          reader->last_error.set(DownloadError{DownloadError::Kind::Recoverable, attempt_error.message()});
        }
      }
      if (!got_data) {
        if (reader->all_downloaders_quit()) co_return fail(fail_quit());
        if (reader->has_error.load() && reader->last_error.get()) co_return fail(fail_fatal());
        QV_LOG_ERROR(kTarget, "read {} offset {} len {} bytesread {} timedout {}s twice error {} active_downloaders {}",
                     path, offset, len, bytesread, timeout, debug_optional_error(reader->last_error.get()),
                     reader->active_downloader_count());
        co_return fail(fail_timeout());
      }
    }
  }

  // Success.
  if (got_data) reader->last_error.set(std::nullopt);
  // Assignment only empties the handles and does not run the removal for the old values. A request
  // answered with data has already been taken off the list by store_chunk.
  guard = EventGuard{};
  {
    const std::uint64_t served_end = offset + bytesread;
    // Looks ahead by eight reads of this size, cut at the end of the file: after a 128 KiB read,
    // the next 1 MiB. If the buffer does not hold all of it, more data has to come in, and the
    // trim below makes room for it.
    const std::uint64_t ahead =
        served_end >= reader->file_length ? 0 : std::min(saturating_mul(8, len), reader->file_length - served_end);
    bool held = true;
    if (ahead > 0) {
      // The shared lock ends with this block. trim_buffer takes the same mutex exclusively, so
      // calling it in here would deadlock.
      std::shared_lock buf(reader->buffer_mutex);
      held = file_buffer_find_range(reader->file_buffer, served_end, ahead);
    }
    if (!held) reader->trim_buffer();
  }
  // Needed even if this read never waited for a downloader, because a new session is created with
  // the waiting mark set.
  reader->set_session_waiting(session_id, false);
  {
    // Charges the read meter with twice its current speed times the time this read took. At 1 MiB
    // per second and 3 seconds that is 6 MiB.
    const double speed = reader->read_meter.bytes_per_second();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - phase_start).count();
    const double v = std::floor(2.0 * speed * secs);
    // Written as !(v > 0) so that a value that is not a number also gives 0. Near 2^64 the
    // conversion from double would be undefined, so values from 1.8e19 on become the maximum.
    const std::uint64_t n = !(v > 0) ? 0 : v >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(v);
    co_await reader->read_meter.consume(n);
  }
  co_return SharedParts(std::move(parts));
}

// ---- installation --------------------------------------------------------------------------

std::shared_ptr<EntryReaderRegistry> entry_reader_registry() { return registry_cell().get(); }

void install_entry_reader_registry(std::shared_ptr<EntryReaderRegistry> registry) {
  // Must come before the next line, which moves the pointer away and leaves it null.
  set_entry_readers(registry);
  registry_cell().set(std::move(registry));
}

void start_entry_reader_reaper(const std::shared_ptr<EntryReaderRegistry>& registry, const asio::any_io_executor& ex) {
  // The task is detached and no handle to it is kept, so nothing here can stop it later. Calling
  // this twice would run two of them on the same registry.
  spawn(ex, registry->reap_entry_readers()).detach();
}

}  // namespace qv
