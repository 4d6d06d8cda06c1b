// Downloader tasks: the cycle of assignment, fetch and intake; the range assignment that keeps
// a file's downloaders off each other's bytes; the priority pass; the hint-pressure scale-up
// and the idle reaper.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cache/disk_cache_store.h"
#include "cache/entry_reader.h"
#include "core/logging.h"
#include "core/task_events.h"
#include "core/tunables.h"
#include "entry/entry_read.h"
#include "net/http_client.h"

namespace qv {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "quorvalent::downloader";
constexpr std::uint64_t kGroupDistance = 262144;
constexpr int kAttempts = 3;
constexpr unsigned kShortStreamsTolerated = 4;
// A year: the longest time-out a timer is set to.
constexpr std::uint64_t kLongestTimeoutMs = 365ULL * 86400 * 1000;

std::atomic<std::uint64_t> g_reassign_count{0};
std::atomic<std::uint64_t> g_scale_up_count{0};
std::atomic<std::uint64_t> g_expired_hints{0};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The pause between cycles: 1 ms, or less when a read registers a request meanwhile (true
// then), so that a read waits for no poll.
asio::awaitable<bool> rest(Downloader& d) {
  using namespace asio::experimental::awaitable_operators;
  auto either = co_await (d.requests.changed() || pause(1ms));
  if (either.index() == 0 && std::get<0>(either)) co_return true;
  if (either.index() == 0) co_await pause(1ms);
  co_return false;
}

bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

std::optional<std::uint64_t> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The complete length of "bytes first-last/complete" or "bytes */complete"; `file_length` for
// an asterisk; none when the value has another form.
std::optional<std::uint64_t> content_range_total(std::string_view v, std::uint64_t file_length) {
  if (!visible_ascii(v)) return std::nullopt;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  v = trim(v);
  if (v.size() < 6 || v.substr(0, 5) != "bytes" || v[5] != ' ') return std::nullopt;
  v = trim(v.substr(6));
  const auto slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto range = v.substr(0, slash);
  const auto total = v.substr(slash + 1);
  if (range != "*") {
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto a = parse_digits(range.substr(0, dash));
    const auto b = parse_digits(range.substr(dash + 1));
    if (!a || !b || *b < *a) return std::nullopt;
  }
  if (total == "*") return file_length;
  return parse_digits(total);
}

// Chunks end at multiples of this in the file (and hold at least the buffer capacity), so
// that a read of aligned blocks finds its bytes in one chunk.
constexpr std::uint64_t kChunkSpan = 1048576;
// How many chunks past the one being filled a stream may go on into before its task takes
// them.
constexpr std::size_t kChunksAhead = 4;

// Where read_stream's chunks end for a range of at least one chunk capacity.
std::uint64_t chunk_span() { return std::max<std::uint64_t>(downloader_chunk_size_kb() * 1024, kChunkSpan); }

// Ranges end where chunk spans end, so that the next range starts on one too: a read of an
// aligned block then finds its bytes in one chunk, not split over the last chunk of a range
// and the first of the next (which costs the read a copy). A request's end moves back when
// the range still reaches the requested bytes (must_reach); a read-ahead's end moves on.
std::uint64_t span_end_before(std::uint64_t start, std::uint64_t end, std::uint64_t must_reach) {
  if (end == std::numeric_limits<std::uint64_t>::max()) return end;
  const std::uint64_t span = chunk_span();
  const std::uint64_t cut = (end + 1) / span * span;
  return cut > start && cut - 1 >= must_reach ? cut - 1 : end;
}
std::uint64_t span_end_after(std::uint64_t end) {
  const std::uint64_t span = chunk_span();
  const std::uint64_t last = end / span * span + (span - 1);
  return last < end ? end : last;
}

// How far read-ahead may reach past the reader's last read: what the buffer keeps of unread
// bytes when its trim drops read ones (down to three quarters of its capacity), less the
// chunk the reader is in.
std::uint64_t read_ahead_window(std::uint64_t capacity) {
  const std::uint64_t span = chunk_span();
  const std::uint64_t kept = capacity / 4 * 3;
  return kept > 3 * span ? kept - 2 * span : span;
}

// A read-ahead range is cut to end within the window past the reader's last read, or waits
// while less than half of it fits: the buffer holds what lies between the reader and the
// ranges in flight, and a range beyond that pushes out unread bytes, the ones the reader
// needs next, which are then fetched again. None: no read-ahead yet.
std::optional<std::uint64_t> read_ahead_end(std::uint64_t start, std::uint64_t end, std::uint64_t reader_at,
                                            std::uint64_t capacity, std::uint64_t read_len) {
  const std::uint64_t window = read_ahead_window(capacity);
  if (capacity == 0 || reader_at > std::numeric_limits<std::uint64_t>::max() - window) return end;
  const std::uint64_t limit = reader_at + window - 1;
  if (end <= limit) return end;
  const std::uint64_t span = chunk_span();
  const std::uint64_t cut = (limit + 1) / span * span;
  if (cut <= start || cut - start < std::max<std::uint64_t>(read_len / 2, 1)) return std::nullopt;
  return cut - 1;
}

void record_fatal(EntryReader& reader, Downloader& d, std::string text) {
  reader.last_error.set(DownloadError{DownloadError::Kind::FatalError, std::move(text)});
  reader.has_error.store(true);
  d.set_state(DownloaderState::FatalError);
}

void leave_reader(Downloader& d) {
  auto& reader = *d.reader;
  QV_LOG_DEBUG(kTarget, "downloader exiting main loop, removing from EntryReader");
  std::size_t left = 0;
  DownloaderHandle removed;
  {
    std::unique_lock lock(reader.downloaders_mutex);
    if (auto it = reader.downloaders.find(d.thread_id); it != reader.downloaders.end() && it->second.get() == &d) {
      removed = std::move(it->second);
      reader.downloaders.erase(it);
    }
    left = reader.downloaders.size();
  }
  if (removed) {
    QV_LOG_DEBUG(kTarget, "Removing downloader {} from EntryReader", d.thread_id);
    removed->abort.store(true);
  }
  QV_LOG_DEBUG(kTarget, "EntryReader now has {} active downloaders", left);
}

// One fetched stream, read piece by piece into the chunk being filled. For HTTP: the ranged
// body, received straight into the chunk; for the other kinds the provider's read of the range.
class RangeSource {
 public:
  virtual ~RangeSource() = default;
  // Bytes into chunk[at, at + room): the count (0 at the end) or the error. At least min_fill
  // of them, unless the stream ends or stalls first. `spares` are the chunks the next calls
  // will fill from their start, in order: the stream may go on into them meanwhile.
  virtual ApiTask<std::size_t> next_into(std::shared_ptr<Bytes> chunk, std::size_t at, std::size_t room,
                                         std::size_t min_fill, std::vector<std::shared_ptr<Bytes>> spares) = 0;
};

class UrlSource final : public RangeSource {
 public:
  explicit UrlSource(UrlRangeBody body) : body_(std::move(body)) {}
  ApiTask<std::size_t> next_into(std::shared_ptr<Bytes> chunk, std::size_t at, std::size_t room,
                                 std::size_t min_fill, std::vector<std::shared_ptr<Bytes>> spares) override {
    std::uint8_t* data = chunk->data() + at;
    std::vector<SpareSink> next;
    next.reserve(spares.size());
    for (std::shared_ptr<Bytes>& spare : spares) {
      std::uint8_t* spare_data = spare->data();
      const std::size_t spare_room = spare->size();
      next.push_back(SpareSink{std::move(spare), spare_data, spare_room});
    }
    return body_.next_into(std::move(chunk), data, room, min_fill, std::move(next));
  }

 private:
  UrlRangeBody body_;
};

Guarded<std::shared_ptr<const AsyncClock>>& clock_cell() {
  static Guarded<std::shared_ptr<const AsyncClock>> cell(system_async_clock());
  return cell;
}

// Bytes counted in an account's buffer pool while they are held outside its buffers.
class PoolCharge {
 public:
  PoolCharge(std::shared_ptr<BufferPool> pool, std::uint64_t n) : pool_(std::move(pool)), n_(n) {
    if (!pool_) return;
    pool_->add(n_);
    // Room for them is made in the other buffers, as for a chunk the buffers take in.
    if (pool_->over_limit()) pool_->rebalance(nullptr);
  }
  PoolCharge(PoolCharge&& o) noexcept : pool_(std::move(o.pool_)), n_(o.n_) {}
  PoolCharge(const PoolCharge&) = delete;
  PoolCharge& operator=(const PoolCharge&) = delete;
  ~PoolCharge() {
    if (pool_) pool_->remove(n_);
  }

 private:
  std::shared_ptr<BufferPool> pool_;
  std::uint64_t n_;
};

struct ProviderPiece {
  Result<Bytes> bytes;
  PoolCharge charge;
};

asio::awaitable<ProviderPiece> read_provider_piece(EntryHandle entry, std::uint64_t offset, std::uint64_t len,
                                                   PoolCharge charge) {
  auto api = entry_api(*entry);
  auto bytes = co_await api->read(std::move(entry), 0, offset, len);
  co_return ProviderPiece{std::move(bytes), std::move(charge)};
}

// The provider's own read of the range, a piece of at most one chunk span at a time, each
// counted in the account's buffer pool while it is held, the whole range within the
// attempt's time-out. A piece runs as its own task: a provider read that ignores
// cancellation is abandoned at the time-out, and its bytes stay counted until it ends.
class ProviderReadSource final : public RangeSource {
 public:
  ProviderReadSource(EntryHandle entry, std::uint64_t offset, std::uint64_t len, std::shared_ptr<BufferPool> pool,
                     std::uint64_t timeout_ms)
      : entry_(std::move(entry)), offset_(offset), len_(len), pool_(std::move(pool)), clock_(clock_cell().get()),
        timeout_ms_(timeout_ms),
        deadline_(clock_->now() + std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, kLongestTimeoutMs))) {}
  ProviderReadSource(const ProviderReadSource&) = delete;
  ProviderReadSource& operator=(const ProviderReadSource&) = delete;
  ~ProviderReadSource() override { piece_.abort(); }

  ApiTask<std::size_t> next_into(std::shared_ptr<Bytes> chunk, std::size_t at, std::size_t room, std::size_t,
                                 std::vector<std::shared_ptr<Bytes>>) override {
    if (done_ >= len_) co_return std::size_t{0};
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({room, len_ - done_, chunk_span()}));
    const auto now = clock_->now();
    if (now >= deadline_) co_return fail(timed_out());
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now);
    const auto ex = co_await asio::this_coro::executor;
    piece_ = spawn(ex, read_provider_piece(entry_, offset_ + done_, want, PoolCharge(pool_, want)));
    using namespace asio::experimental::awaitable_operators;
    auto either = co_await (piece_.join() || clock_->sleep(left));
    if (either.index() == 1) {
      piece_.abort();
      piece_ = TaskHandle<ProviderPiece>();
      co_return fail(timed_out());
    }
    auto joined = std::move(std::get<0>(either));
    if (!joined) co_return fail(ErrorKind::GeneralFailure, fmt::format("provider read failed: {}", joined.error().message()));
    auto& bytes = joined->bytes;
    if (!bytes) co_return fail(bytes.error());
    const std::size_t n = std::min(bytes->size(), want);
    // A provider that holds less than asked (the file shrank behind our back) answers empty.
    if (n > 0) std::memcpy(chunk->data() + at, bytes->data(), n);
    done_ += n;
    co_return n;
  }

 private:
  AppError timed_out() const {
    return AppError(ErrorKind::TimedOut, fmt::format("provider read of {} bytes {}-{} timed out after {} ms",
                                                     entry_full_path(*entry_), offset_, offset_ + len_ - 1,
                                                     timeout_ms_));
  }

  EntryHandle entry_;
  std::uint64_t offset_;
  std::uint64_t len_;
  std::shared_ptr<BufferPool> pool_;
  std::shared_ptr<const AsyncClock> clock_;
  std::uint64_t timeout_ms_;
  std::chrono::system_clock::time_point deadline_;
  std::uint64_t done_ = 0;
  TaskHandle<ProviderPiece> piece_;
};

enum class StreamEnd { Complete, Short, Reassigned, Aborted, Fatal };

}  // namespace

namespace {
Guarded<CloudDeletionHook>& deletion_hook_cell() {
  static Guarded<CloudDeletionHook> cell;
  return cell;
}
}  // namespace

void set_cloud_deletion_hook(CloudDeletionHook hook) { deletion_hook_cell().set(std::move(hook)); }
CloudDeletionHook cloud_deletion_hook() { return deletion_hook_cell().get(); }

void set_downloader_clock(std::shared_ptr<const AsyncClock> clock) {
  clock_cell().set(clock ? std::move(clock) : system_async_clock());
}

std::uint64_t prefetch_reassign_count() { return g_reassign_count.load(); }
std::uint64_t scale_up_count() { return g_scale_up_count.load(); }
std::uint64_t expired_hint_count() { return g_expired_hints.load(); }

// ---- read length and assignment ------------------------------------------------------------

namespace {

void publish_range(Downloader& d, std::uint64_t start, std::uint64_t len, DownloaderState kind) {
  d.range_start.store(start);
  d.range_end.store(start + len == 0 ? 0 : start + len - 1);
  d.position.store(start);
  d.set_state(kind);
}

}  // namespace

std::uint64_t read_length(const Downloader& d) {
  const double ratio = d.reader->speed_ratio.get();
  const double v = std::ceil(static_cast<double>(d.base_read_len) * ratio);
  std::uint64_t n = 0;
  if (std::isnan(v) || v <= 0) {
    n = 0;
  } else if (v >= 1.8446744073709552e19) {
    n = std::numeric_limits<std::uint64_t>::max();
  } else {
    n = static_cast<std::uint64_t>(v);
  }
  n = std::max(n, d.min_read_len);
  return std::min(n, d.max_read_len);
}

Result<Assignment> assign_downloader(Downloader& d) {
  auto& reader = *d.reader;
  std::lock_guard assign(reader.assign_mutex);
  const auto idle = [&d] {
    publish_range(d, 0, 0, DownloaderState::Idle);
    return Assignment{};
  };
  std::shared_lock map_lock(reader.downloaders_mutex);
  if (!reader.downloaders.count(d.thread_id) || reader.downloaders.at(d.thread_id).get() != &d) {
    return fail(ErrorKind::NotFound, fmt::format("assign_downloader error, thread {} not found", d.thread_id));
  }
  std::vector<Downloader*> active;
  for (const auto& [id, other] : reader.downloaders) {
    if (other.get() != &d && other->is_active()) active.push_back(other.get());
  }
  std::stable_sort(active.begin(), active.end(),
                   [](const Downloader* a, const Downloader* b) { return a->range_start.load() < b->range_start.load(); });

  const auto all = reader.events_snapshot();
  bool has_hint = false;
  std::vector<ReadDataEventHandle> kept;
  for (const auto& e : all) {
    if (e->hint_id) has_hint = true;
    if (e->done.load()) continue;
    if (!e->hint_id) {
      kept.push_back(e);
      continue;
    }
    bool held = false;
    {
      std::shared_lock buf(reader.buffer_mutex);
      held = file_buffer_find_range(reader.file_buffer, e->start, e->len);
    }
    if (!held) {
      if (auto store = disk_cache_store()) held = store->covers(reader.disk_cache_decision(), e->start, e->len);
    }
    if (held) {
      e->done.store(true);
      continue;
    }
    kept.push_back(e);
  }
  std::uint8_t top = 3;
  for (const auto& e : kept) top = top == 3 ? e->priority : std::max(top, e->priority);
  bool busy = false;
  for (const auto* other : active) {
    if (other->get_state() != DownloaderState::RequestingData) continue;
    for (const auto& e : all) {
      if (e->done.load() || e->priority == 0) continue;
      const auto to = e->assigned_to();
      if (to && *to == other->thread_id) busy = true;
    }
  }
  bool preempted = false;
  if (busy && top == 0) {
    preempted = true;
    kept.clear();
  } else if (top != 3) {
    std::erase_if(kept, [&](const auto& e) { return e->priority != top; });
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a->start < b->start; });

  std::vector<ReadDataEventHandle> group;
  std::uint64_t group_last = 0;
  for (const auto& e : kept) {
    const auto to = e->assigned_to();
    if (to && *to != d.thread_id) continue;
    const std::uint64_t last = e->start + (e->len == 0 ? 0 : e->len - 1);
    if (group.empty()) {
      group.push_back(e);
      group_last = last;
    } else if (e->start <= group_last + kGroupDistance) {
      group.push_back(e);
      group_last = std::max(group_last, last);
    }
  }

  std::uint64_t start = 0;
  std::uint64_t end = 0;
  DownloaderState kind = DownloaderState::Idle;
  bool have_range = false;
  bool run = true;
  if (!group.empty()) {
    start = group.front()->start;
    Downloader* covering = nullptr;
    for (auto* other : active) {
      if (other->range_start.load() <= start && start <= other->range_end.load()) {
        covering = other;
        break;
      }
    }
    if (covering) {
      covering->set_state(DownloaderState::RequestingData);
      for (const auto& e : group) e->assign(covering->thread_id);
    } else {
      std::set<std::uint64_t> ids;
      for (const auto& e : group) {
        e->assign(d.thread_id);
        ids.insert(e->session_id);
      }
      d.session_ids.set(std::make_shared<const std::vector<std::uint64_t>>(ids.begin(), ids.end()));
      // Read-ahead only for a run: a reader that jumps about would wait behind bytes it never
      // reads.
      run = std::any_of(group.begin(), group.end(), [](const auto& e) { return e->in_run; });
      const std::uint64_t rl = run ? read_length(d) : d.min_read_len;
      end = span_end_before(start, std::max(group_last, rl == 0 ? start : start + rl - 1), group_last);
      kind = DownloaderState::RequestingData;
      have_range = true;
    }
  }
  if (!have_range && !has_hint) {
    std::shared_lock buf(reader.buffer_mutex);
    const auto& pool = reader.file_buffer.pool();
    const bool full = reader.file_buffer.used() > reader.file_buffer.capacity || (pool && pool->over_limit());
    const auto& last = reader.last_assignment;
    if (!full && (last.cls == 3 || last.run)) {
      if (last.cls == 3) {
        start = 0;
      } else {
        start = last.end + 1;
        if (auto it = reader.downloaders.find(last.thread_id); it != reader.downloaders.end() && it->second.get() != &d) {
          d.session_ids.set(it->second->session_ids.get());
        }
      }
      const std::uint64_t rl = read_length(d);
      end = span_end_after(rl == 0 ? start : start + rl - 1);
      for (std::size_t i = 0; i < active.size(); ++i) {
        if (active[i]->range_start.load() <= start && start <= active[i]->range_end.load()) {
          start = active[i]->range_end.load() + 1;
          end = span_end_after(rl == 0 ? start : start + rl - 1);
          if (i + 1 < active.size() && end >= active[i + 1]->range_start.load()) {
            end = active[i + 1]->range_start.load() - 1;
          }
          break;
        }
      }
      if (reader.file_length > 0) end = std::min(end, reader.file_length - 1);
      if (auto within = read_ahead_end(start, end, reader.file_buffer.last_read_offset, reader.file_buffer.capacity, rl)) {
        end = *within;
        kind = DownloaderState::Readahead;
        have_range = true;
      }
    }
  }
  if (!have_range || reader.file_length == 0) return idle();
  end = std::min(end, reader.file_length - 1);
  if (start >= reader.file_length || end < start) return idle();
  const std::uint64_t len = end - start + 1;
  if (top == 3 || preempted || kind == DownloaderState::Readahead) {
    reader.last_assignment = LastAssignment{end, d.thread_id, 1, true};
  } else if (top == 1 || top == 2) {
    reader.last_assignment = LastAssignment{end, d.thread_id, top, run};
  }
  // Published under the assignment lock: the next downloader's assignment must see this
  // range, or it hands out the same bytes again.
  publish_range(d, start, len, kind);
  return Assignment{start, len, kind};
}

void reassign_for_priority(EntryReader& reader) {
  std::map<std::uint8_t, std::uint8_t> highest;
  for (const auto& e : reader.events_snapshot()) {
    if (e->done.load()) continue;
    if (auto to = e->assigned_to()) {
      auto [it, fresh] = highest.emplace(*to, e->priority);
      if (!fresh) it->second = std::max(it->second, e->priority);
    }
  }
  std::uint64_t count = 0;
  {
    std::shared_lock lock(reader.downloaders_mutex);
    for (const auto& [id, d] : reader.downloaders) {
      if (d->get_state() != DownloaderState::RequestingData) continue;
      auto it = highest.find(id);
      if (it != highest.end() && it->second == 0) {
        d->reassign.store(true);
        ++count;
      }
    }
  }
  if (count != 0) g_reassign_count.fetch_add(count);
}

asio::awaitable<void> scale_up_downloaders(EntryReaderHandle reader) {
  {
    std::lock_guard lock(reader->downloaders_started_mutex);
    if (!reader->downloaders_started) co_return;
  }
  const std::uint64_t max = reader->config.max_download_threads;
  const std::uint64_t current = reader->downloader_count();
  std::uint64_t pressure = 0;
  for (const auto& e : reader->events_snapshot()) {
    if (!e->done.load() && e->priority != 0 && !e->is_assigned()) ++pressure;
  }
  if (current >= max || pressure < 2) co_return;
  const std::uint64_t desired = std::min(max, current + pressure);
  QV_LOG_DEBUG(kTarget, "hint-pressure scale-up: current={} desired={} max={} pressure={}", current, desired, max,
               pressure);
  const auto ex = co_await asio::this_coro::executor;
  std::uint64_t added = 0;
  for (std::uint64_t i = 0; i < desired - current; ++i) {
    if (!reader->add_downloader(ex)) break;
    ++added;
  }
  if (added > 0) g_scale_up_count.fetch_add(added);
}

// ---- the downloader cycle ------------------------------------------------------------------

bool yield_to_waiting_read(Downloader& d, std::uint64_t pos) {
  auto& reader = *d.reader;
  std::lock_guard assign(reader.assign_mutex);
  std::shared_lock map_lock(reader.downloaders_mutex);
  std::vector<const Downloader*> active;
  for (const auto& [id, other] : reader.downloaders) {
    if (other.get() == &d) continue;
    // One that is between ranges takes the read at its next cycle.
    if (other->get_state() == DownloaderState::Idle) return false;
    if (other->is_active()) active.push_back(other.get());
  }
  const std::uint64_t end = d.range_end.load();
  ReadDataEventHandle orphan;
  for (const auto& e : reader.events_snapshot()) {
    if (e->done.load()) continue;
    const auto to = e->assigned_to();
    if (to == d.thread_id || (e->start <= end && e->start + e->len > pos)) return false;
    if (orphan || to || e->hint_id || e->priority == 0) continue;
    const bool reached = std::any_of(active.begin(), active.end(), [&](const Downloader* o) {
      return o->range_start.load() <= e->start && e->start <= o->range_end.load();
    });
    if (!reached) orphan = e;
  }
  if (!orphan) return false;
  orphan->assign(d.thread_id);
  return true;
}

namespace {

// Reads one stream into the reader; updates position, speed and counters. The stream is
// received straight into the chunk that the reader then keeps.
asio::awaitable<StreamEnd> read_stream(Downloader& d, RangeSource& source, std::uint64_t start, std::uint64_t len,
                                       DownloaderState kind, const std::shared_ptr<const std::vector<std::uint64_t>>& sessions,
                                       unsigned& short_streams) {
  auto& reader = *d.reader;
  const auto ex = co_await asio::this_coro::executor;
  const std::size_t capacity = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(downloader_chunk_size_kb() * 1024, 1), len));
  const std::uint64_t span = std::max<std::uint64_t>(capacity, kChunkSpan);
  std::uint64_t offset = start;
  std::uint64_t remaining = len;
  std::uint64_t received = 0;
  std::shared_ptr<Bytes> chunk;
  std::size_t filled = 0;
  const auto started = std::chrono::steady_clock::now();
  auto flush = [&] {
    if (filled == 0) return;
    std::shared_ptr<Bytes> full;
    if (filled * 2 < chunk->size()) {
      // A chunk cut short by a slow stream: its bytes in a buffer of their size, so the buffer's
      // accounting holds; the large one is filled again.
      full = recycled_bytes(filled);
      std::memcpy(full->data(), chunk->data(), filled);
    } else {
      chunk->resize(filled);
      full = std::move(chunk);
    }
    reader.store_chunk(std::move(full), offset, sessions, true, ex);
    offset += filled;
    filled = 0;
  };
  auto measure = [&] {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    const double speed = elapsed == 0 ? static_cast<double>(received) * 1000.0
                                      : static_cast<double>(received) / (static_cast<double>(elapsed) / 1000.0);
    if (speed > 0) d.last_speed.set(speed);
  };
  bool errored = false;
  // Up to the next span boundary after the capacity, within the range.
  auto room_at = [&](std::uint64_t at, std::uint64_t left) {
    std::uint64_t room = span - at % span;
    if (room < capacity) room += span;
    return static_cast<std::size_t>(std::min(room, left));
  };
  // The chunks after the one being filled, which the stream may go on into, by their offset
  // in the file: with several, a stream goes on receiving while this task is slow to come
  // back (a busy runtime), instead of buffering, then pausing.
  std::deque<std::pair<std::uint64_t, std::shared_ptr<Bytes>>> ahead;
  for (;;) {
    if (filled == 0 || !chunk) {
      const std::size_t room = room_at(offset, remaining);
      if (!ahead.empty() && ahead.front().first == offset && ahead.front().second->size() == room) {
        chunk = std::move(ahead.front().second);
        ahead.pop_front();
      } else if (!chunk || chunk->size() < room) {
        chunk = recycled_bytes(room);
      } else {
        chunk->resize(room);
      }
    }
    std::uint64_t next_at = offset + chunk->size();
    std::uint64_t left_after = remaining - (chunk->size() - filled);
    std::size_t kept = 0;
    for (; kept < kChunksAhead && left_after > 0; ++kept) {
      const std::size_t room = room_at(next_at, left_after);
      if (kept == ahead.size() || ahead[kept].first != next_at || ahead[kept].second->size() != room) {
        ahead.resize(kept);
        ahead.emplace_back(next_at, recycled_bytes(room));
      }
      next_at += room;
      left_after -= room;
    }
    ahead.resize(kept);
    std::vector<std::shared_ptr<Bytes>> spares;
    spares.reserve(ahead.size());
    for (const auto& [at, bytes] : ahead) spares.push_back(bytes);
    const std::size_t want_min = filled >= capacity ? 1 : capacity - filled;
    auto item = co_await source.next_into(chunk, filled, chunk->size() - filled, want_min, std::move(spares));
    if (d.abort.load()) {
      QV_LOG_DEBUG(kTarget, "downloader abort by user request");
      co_return StreamEnd::Aborted;
    }
    if (d.reassign.load()) {
      d.set_state(DownloaderState::Idle);
      d.reassign.store(false);
      flush();
      measure();
      co_return StreamEnd::Reassigned;
    }
    if (!item) {
      QV_LOG_WARN(kTarget, "read {} from stream error", reader.path);
      if (entry_api(*reader.entry)->refresh_download_url_on_error()) entry_invalidate_download_url(*reader.entry);
      reader.last_error.set(DownloadError{DownloadError::Kind::Recoverable, "read from stream error"});
      errored = true;
      co_await pause(200ms);
      break;
    }
    if (*item == 0) break;
    const std::uint64_t n = *item;
    co_await d.speed_meter.consume(n);
    co_await reader.download_meter.consume(n);
    co_await throttle_download(n);
    // A piece never reaches past the range it answers (the room is cut to it).
    received += n;
    remaining -= std::min<std::uint64_t>(n, remaining);
    filled += static_cast<std::size_t>(n);
    d.position.store(offset + filled);
    if (filled >= capacity || filled == chunk->size() || remaining == 0) {
      flush();
      if (remaining != 0 && yield_to_waiting_read(d, offset)) {
        d.set_state(DownloaderState::Idle);
        measure();
        co_return StreamEnd::Reassigned;
      }
    }
    if (remaining == 0) break;
  }
  flush();
  (void)errored;
  if (remaining != 0) {
    ++short_streams;
    if (short_streams > kShortStreamsTolerated) {
      QV_LOG_ERROR(kTarget,
                   "downloader thread {} of {} cloud object appears truncated: stream ended short {} times in a row "
                   "(declared length={}, last got up to offset {})",
                   d.thread_id, reader.path, short_streams, reader.file_length, offset);
      record_fatal(reader, d,
                   fmt::format("cloud object truncated: stream ended before requested range (declared length={}, "
                               "available up to offset {})",
                               reader.file_length, offset));
      co_return StreamEnd::Fatal;
    }
  } else {
    short_streams = 0;
  }
  measure();
  if (kind == DownloaderState::Readahead) {
    const double rs = reader.read_meter.bytes_per_second();
    const double ds = reader.download_meter.bytes_per_second();
    if (ds > 0) reader.speed_ratio.set(rs / ds);
  }
  co_return remaining == 0 ? StreamEnd::Complete : StreamEnd::Short;
}

}  // namespace

asio::awaitable<void> downloader_main_loop(DownloaderHandle handle) {
  Downloader& d = *handle;
  auto& reader = *d.reader;
  unsigned short_streams = 0;
  bool first_response = true;
  bool woken = false;
  for (;;) {
    if (d.abort.load()) {
      QV_LOG_DEBUG(kTarget, "downloader abort by user request");
      co_return;
    }
    // A pause that a new request ended is the cycle's pause.
    if (!std::exchange(woken, false)) co_await rest(d);
    if (d.get_state() == DownloaderState::Error) {
      co_await pause(200ms);
      d.set_state(DownloaderState::Idle);
      continue;
    }
    if (d.get_state() == DownloaderState::FatalError) {
      QV_LOG_ERROR(kTarget, "downloader is in fatal error, now exit");
      leave_reader(d);
      co_return;
    }
    d.set_state(DownloaderState::Idle);
    auto assigned = assign_downloader(d);
    if (!assigned) continue;
    const Assignment a = *assigned;
    const auto sessions = d.session_ids.get();
    if (a.kind == DownloaderState::Idle) {
      woken = co_await rest(d);
      continue;
    }
    d.last_active.set(file_time_now());
    bool leave = false;
    for (int attempt = 0; attempt < kAttempts && !leave; ++attempt) {
      if (d.abort.load()) {
        QV_LOG_DEBUG(kTarget, "downloader abort by user request");
        co_return;
      }
      if (d.reassign.load()) {
        d.set_state(DownloaderState::Idle);
        d.reassign.store(false);
        break;
      }
      const double speed = d.last_speed.get().value_or(65536.0);
      const double t = std::ceil(static_cast<double>(a.len) * 2000000.0 / speed);
      const std::uint64_t timeout_ms =
          std::max<std::uint64_t>(2000, t >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(t));
      const auto kind = entry_api(*reader.entry)->data_source_type();
      std::unique_ptr<RangeSource> source;
      AppError error(ErrorKind::GeneralFailure, "");
      bool have_error = false;
      if (kind == DataSourceType::HttpUrl) {
        auto r = co_await read_from_url(timeout_ms, reader.entry, a.start, a.len, false);
        if (!r) {
          error = r.error();
          have_error = true;
        } else {
          if (first_response) {
            first_response = false;
            if (r->content_range) {
              if (auto total = content_range_total(*r->content_range, reader.file_length);
                  total && *total != reader.file_length && !reader.entry->cells().known_length.get()) {
                QV_LOG_ERROR(kTarget, "downloader thread {} of {} file length not match, expected: {}, real: {}",
                             d.thread_id, reader.path, reader.file_length, *total);
                record_fatal(reader, d,
                             fmt::format("file length not match, expected: {}, real: {}", reader.file_length, *total));
                leave_reader(d);
                co_return;
              }
            }
          }
          source = std::make_unique<UrlSource>(UrlRangeBody(std::move(*r), a.start, a.len));
        }
      } else if (kind == DataSourceType::Ftp || kind == DataSourceType::Sftp || kind == DataSourceType::Smb ||
                 kind == DataSourceType::Nfs) {
        source = std::make_unique<ProviderReadSource>(reader.entry, a.start, a.len, reader.file_buffer.pool(), timeout_ms);
      } else {
        error = AppError(DownloadError{
            DownloadError::Kind::FatalError,
            fmt::format("downloader cannot stream transfer_type {} for {}; this entry must be read via api.read()",
                        data_source_type_name(kind), reader.path)});
        have_error = true;
      }
      if (!have_error) {
        const auto end = co_await read_stream(d, *source, a.start, a.len, a.kind, sessions, short_streams);
        if (end == StreamEnd::Aborted) co_return;
        if (end == StreamEnd::Fatal) {
          leave_reader(d);
          co_return;
        }
        if (end == StreamEnd::Complete || end == StreamEnd::Reassigned) break;
        continue;
      }
      // The attempt failed before a stream.
      const auto* download = std::get_if<DownloadError>(&error.payload());
      if (error.kind() == ErrorKind::FileDeletedOnCloud) {
        QV_LOG_ERROR(kTarget, "{} downloader thread of {} file no longer exists on cloud: {}", reader.path,
                     d.thread_id, error.message());
        record_fatal(reader, d, fmt::format("file deleted on cloud: {}", error.message()));
        if (auto parent = entry_parent(*reader.entry)) {
          if (auto hook = cloud_deletion_hook()) hook(entry_full_path(*parent), entry_name(*reader.entry));
        }
        leave = true;
      } else if (download && download->kind == DownloadError::Kind::FatalError) {
        QV_LOG_ERROR(kTarget, "downloader thread {} of {} read_from_stream fatal error: {}", d.thread_id, reader.path,
                     download->text);
        reader.last_error.set(*download);
        reader.has_error.store(true);
        d.set_state(DownloaderState::FatalError);
        leave = true;
      } else if (download) {
        QV_LOG_WARN(kTarget, "downloader thread {} of {} read_from_stream recoverable error: {}", d.thread_id,
                    reader.path, download->text);
        reader.last_error.set(*download);
        d.set_state(DownloaderState::Idle);
      } else {
        QV_LOG_WARN(kTarget, "{} downloader thread of {} read_from_stream other error: {}", reader.path, d.thread_id,
                    error.diagnostic());
        reader.last_error.set(DownloadError{DownloadError::Kind::Recoverable, error.diagnostic()});
        d.set_state(DownloaderState::Error);
      }
    }
    if (leave) {
      leave_reader(d);
      co_return;
    }
  }
}

// ---- the reaper ----------------------------------------------------------------------------

void EntryReaderRegistry::reap_once(FileTime now) {
  std::vector<std::pair<std::string, EntryReaderHandle>> gone;
  const auto settings = system_settings_clone();
  for (auto& [path, reader] : snapshot()) {
    std::size_t hint_count = 0;
    {
      std::set<std::uint64_t> expired;
      std::vector<ReadDataEventHandle> expired_events;
      {
        std::lock_guard lock(reader->hints_mutex);
        const auto mono = std::chrono::steady_clock::now();
        for (auto it = reader->hints.hints.begin(); it != reader->hints.hints.end();) {
          if (mono - it->second.created >= std::chrono::seconds(it->second.ttl_secs)) {
            expired.insert(it->first);
            expired_events.insert(expired_events.end(), it->second.events.begin(), it->second.events.end());
            it = reader->hints.hints.erase(it);
          } else {
            ++it;
          }
        }
        hint_count = reader->hints.hints.size();
      }
      if (!expired.empty()) {
        for (auto& e : expired_events) e->done.store(true);
        std::unique_lock lock(reader->events_mutex);
        std::erase_if(reader->events, [&](const auto& e) { return e->hint_id && expired.count(*e->hint_id); });
        g_expired_hints.fetch_add(expired.size());
      }
    }
    const FileTime last = reader->last_access.get();
    const std::uint64_t idle = now.intervals > last.intervals ? (now.intervals - last.intervals) / 10000000 : 0;
    std::size_t read_events = 0;
    std::size_t pending = 0;
    for (const auto& e : reader->events_snapshot()) {
      ++pending;
      if (!e->hint_id) ++read_events;
    }
    const std::uint64_t uses = reader->get_use_count();
    const bool has_error = reader->has_error.load();
    const std::uint64_t grace = hint_count > 0 ? entryreader_retain_secs() : 2;
    const bool reap = (read_events == 0 && uses == 0 && idle >= grace) || has_error ||
                      (settings.read_downloader_timeout_secs != 0 && idle > settings.read_downloader_timeout_secs &&
                       pending == 0);
    if (!reap) continue;
    const char* reason = has_error ? "has_error"
                         : uses > 0 ? "longtime_idle"
                         : hint_count > 0 ? "use_count_zero_hint_grace"
                                          : "use_count_zero_grace";
    reader->quit_reason.set(std::string(reason));
    if (has_error) {
      QV_LOG_ERROR(kTarget, "EntryReader reap {} reason=has_error", path);
    } else if (uses > 0) {
      QV_LOG_INFO(kTarget, "EntryReader reap {} reason=longtime_idle idletime={}s", path, idle);
    } else {
      QV_LOG_INFO(kTarget, "EntryReader reap {} reason={} use_count={} idletime={}s has_hints={} pending_events={}",
                  path, reason, uses, idle, hint_count > 0, pending);
    }
    quit_entry_reader(*reader);
    gone.emplace_back(path, reader);
  }
  if (gone.empty()) return;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [p, r] : gone) {
      if (auto it = readers_.find(p); it != readers_.end() && it->second == r) readers_.erase(it);
    }
  }
  publish_count();
}

asio::awaitable<void> EntryReaderRegistry::reap_entry_readers() {
  auto self = shared_from_this();
  for (;;) {
    if (is_closed()) co_return;
    co_await pause(500ms);
    reap_once(file_time_now());
  }
}

}  // namespace qv
