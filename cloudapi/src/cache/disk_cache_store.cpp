// The disk buffer cache store. Three locks that are never held together nor across file work:
// the configuration, the index and the writer table. A writer owns its cache file; content
// reaches the disk before the table that claims it, so a file cut off at any point claims
// only bytes that are there.
#include "cache/disk_cache_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "cache/shared_bytes.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/sync.h"

namespace qv {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quorvalent::file_buffer_disk_cache";
constexpr auto kWindow = std::chrono::milliseconds(100);
constexpr unsigned kIdleWindows = 50;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::uint64_t sum_ranges(const std::vector<CacheRange>& ranges) {
  std::uint64_t n = 0;
  for (const auto& r : ranges) n += r.end - r.start;
  return n;
}

std::uint64_t logical_length(int fd, std::uint64_t fallback) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fallback;
  return static_cast<std::uint64_t>(st.st_size);
}

std::string lower_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

void remove_if_empty(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec) && fs::is_empty(dir, ec)) fs::remove(dir, ec);
}

// Takes chunks into batch until it holds DISK_CACHE_BATCH or the queue has ended (then
// ended). A chunk goes straight into batch: one taken as the window that cancels this wait
// ends is written, not dropped with the lost side of the race.
asio::awaitable<void> fill_batch(Receiver<DiskCacheWrite>& rx, std::vector<DiskCacheWrite>& batch, bool& ended) {
  while (batch.size() < DISK_CACHE_BATCH) {
    auto msg = co_await rx.receive();
    if (!msg) {
      ended = true;
      co_return;
    }
    batch.push_back(std::move(*msg));
  }
}

Guarded<std::shared_ptr<DiskCacheStore>>& store_cell() {
  static Guarded<std::shared_ptr<DiskCacheStore>> cell;
  return cell;
}

}  // namespace

bool disk_cache_rules_match(const DiskCacheFolderSetting& rules, std::string_view name, std::uint64_t size) {
  if (!rules.enabled) return false;
  if (size < rules.min_file_size) return false;
  if (rules.max_file_size != 0 && size > rules.max_file_size) return false;
  const auto dot = name.rfind('.');
  const std::string ext = dot == std::string_view::npos ? std::string() : lower_ascii(std::string(name.substr(dot + 1)));
  const bool listed = std::find(rules.extensions.begin(), rules.extensions.end(), ext) != rules.extensions.end();
  switch (rules.extension_filter_mode) {
    case ExtensionFilterMode::Disabled: return true;
    case ExtensionFilterMode::Include: return listed;
    case ExtensionFilterMode::Exclude: return !listed;
  }
  return false;
}

DiskCacheStore::DiskCacheStore(std::string root, std::uint64_t max_bytes, DiskCacheRulesLookup rules,
                               std::shared_ptr<const AsyncClock> clock)
    : root_(std::move(root)), max_bytes_(max_bytes), rules_(std::move(rules)), clock_(std::move(clock)) {}

// ---- configuration and naming --------------------------------------------------------------

void DiskCacheStore::configure(std::string root, std::uint64_t max_bytes, DiskCacheEvictionStrategy strategy) {
  {
    std::unique_lock lock(config_mutex_);
    root_ = std::move(root);
    max_bytes_ = max_bytes;
  }
  std::lock_guard lock(index_mutex_);
  strategy_ = strategy;
}

void DiskCacheStore::set_eviction_strategy(DiskCacheEvictionStrategy strategy) {
  std::lock_guard lock(index_mutex_);
  strategy_ = strategy;
}

void DiskCacheStore::set_rules_lookup(DiskCacheRulesLookup rules) {
  std::lock_guard lock(rules_mutex_);
  rules_ = std::move(rules);
}

DiskCacheSettings DiskCacheStore::settings() const {
  std::shared_lock lock(config_mutex_);
  return {root_, max_bytes_};
}

std::string DiskCacheStore::path_of(std::string_view identity_or_key) const {
  const auto key = disk_cache_key(identity_or_key);
  std::shared_lock lock(config_mutex_);
  return disk_cache_path(root_, key);
}

CacheIdentity DiskCacheStore::rules_allow(const Entry& entry) const {
  DiskCacheRulesLookup rules;
  {
    std::lock_guard lock(rules_mutex_);
    rules = rules_;
  }
  CacheIdentity id = cache_identity_of(entry, false);
  if (!rules) return id;
  if (auto setting = rules(entry_full_path(entry))) {
    id.allowed = disk_cache_rules_match(*setting, entry_name(entry), id.size);
  }
  return id;
}

DiskCacheStats DiskCacheStore::stats() const {
  DiskCacheStats s;
  {
    std::shared_lock lock(config_mutex_);
    s.root = root_;
    s.max_bytes = max_bytes_;
  }
  std::lock_guard lock(index_mutex_);
  s.total_disk_bytes = total_disk_bytes_;
  s.entries = entries_.size();
  for (const auto& [k, e] : entries_) s.ranges += e.ranges.size();
  s.eviction_strategy = strategy_;
  s.scan_complete = scan_complete_;
  return s;
}

// ---- index ---------------------------------------------------------------------------------

std::optional<std::vector<CacheRange>> DiskCacheStore::index_ranges(const std::string& key) const {
  std::lock_guard lock(index_mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.ranges;
}

void DiskCacheStore::index_insert(const std::string& key, std::uint64_t file_size, std::vector<CacheRange> ranges,
                                  std::uint64_t disk_usage) {
  std::lock_guard lock(index_mutex_);
  ++next_seq_;
  if (auto it = entries_.find(key); it != entries_.end()) {
    lru_.erase(it->second.last_access_seq);
    total_disk_bytes_ -= std::min(total_disk_bytes_, it->second.disk_bytes);
  }
  DiskCacheEntry e;
  e.cached_bytes = sum_ranges(ranges);
  e.ranges = std::move(ranges);
  e.file_size = file_size;
  e.disk_bytes = disk_usage;
  e.last_access_seq = next_seq_;
  e.file_id = ++next_file_id_;
  entries_[key] = std::move(e);
  total_disk_bytes_ += disk_usage;
  lru_[next_seq_] = key;
}

void DiskCacheStore::set_ranges(const std::string& key, std::vector<CacheRange> ranges) {
  std::lock_guard lock(index_mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  it->second.cached_bytes = sum_ranges(ranges);
  it->second.ranges = std::move(ranges);
}

void DiskCacheStore::set_disk_bytes(const std::string& key, std::uint64_t disk_bytes) {
  std::lock_guard lock(index_mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  total_disk_bytes_ = total_disk_bytes_ - std::min(total_disk_bytes_, it->second.disk_bytes) + disk_bytes;
  it->second.disk_bytes = disk_bytes;
}

void DiskCacheStore::touch_locked(const std::string& key, DiskCacheEntry& entry) {
  lru_.erase(entry.last_access_seq);
  ++next_seq_;
  lru_[next_seq_] = key;
  entry.last_access_seq = next_seq_;
}

// ---- reads ---------------------------------------------------------------------------------

bool DiskCacheStore::covers(const CacheIdentity& identity, std::uint64_t start, std::uint64_t len) const {
  if (len == 0 || !identity.allowed) return false;
  const std::uint64_t end = start > UINT64_MAX - len ? UINT64_MAX : start + len;
  auto covered = [&](const std::string& name) {
    const auto key = disk_cache_key(name);
    std::lock_guard lock(index_mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.file_size != identity.size) return false;
    return start + find_cached_segment(it->second.ranges, start, end) >= end;
  };
  if (covered(cache_identity_text(identity))) return true;
  return identity.hash && covered(cache_id_name(identity));
}

asio::awaitable<std::optional<Bytes>> DiskCacheStore::read(std::string identity, std::uint64_t expected_size,
                                                           std::uint64_t offset, std::uint64_t len) {
  // At most the file's size: the bytes past it are never cached.
  Bytes out(static_cast<std::size_t>(offset >= expected_size ? 0 : std::min(len, expected_size - offset)));
  const auto n = co_await read_into(std::move(identity), expected_size, offset, out.size(), out.data());
  if (!n) co_return std::nullopt;
  out.resize(*n);
  co_return out;
}

asio::awaitable<std::optional<std::size_t>> DiskCacheStore::read_into(std::string identity,
                                                                      std::uint64_t expected_size,
                                                                      std::uint64_t offset, std::uint64_t len,
                                                                      std::uint8_t* out) {
  // Named before the co_await: GCC 12 destroys a lambda temporary's captures twice there.
  std::function<std::uint8_t*(std::size_t)> place = [out](std::size_t) { return out; };
  co_return co_await read_placed(std::move(identity), expected_size, offset, len, std::move(place));
}

asio::awaitable<std::shared_ptr<Bytes>> DiskCacheStore::read_shared(std::string identity, std::uint64_t expected_size,
                                                                    std::uint64_t offset, std::uint64_t len) {
  auto chunk = std::make_shared<std::shared_ptr<Bytes>>();
  std::function<std::uint8_t*(std::size_t)> place = [chunk](std::size_t count) {
    *chunk = recycled_bytes(count);
    return (*chunk)->data();
  };
  const auto n = co_await read_placed(std::move(identity), expected_size, offset, len, std::move(place));
  co_return n ? std::move(*chunk) : nullptr;
}

std::shared_ptr<Bytes> DiskCacheStore::read_shared_now(const std::string& identity, std::uint64_t expected_size,
                                                       std::uint64_t offset, std::uint64_t len, bool may_block,
                                                       bool& would_block) {
  std::shared_ptr<Bytes> chunk;
  const auto n = read_placed_now(
      identity, expected_size, offset, len,
      [&chunk](std::size_t count) {
        chunk = recycled_bytes(count);
        return chunk->data();
      },
      may_block);
  would_block = !n;
  return n && *n ? chunk : nullptr;
}

asio::awaitable<std::optional<std::size_t>> DiskCacheStore::read_placed(
    std::string identity, std::uint64_t expected_size, std::uint64_t offset, std::uint64_t len,
    std::function<std::uint8_t*(std::size_t)> place) {
  if (auto now = read_placed_now(identity, expected_size, offset, len, place, false)) co_return *now;
  auto self = shared_from_this();
  // The placed buffer stays valid: the awaiting frame is held by the job's completion until
  // it is resumed.
  auto job = [self, identity = std::move(identity), expected_size, offset, len,
              place = std::move(place)]() -> std::optional<std::size_t> {
    return self->read_placed_now(identity, expected_size, offset, len, place, true).value_or(std::nullopt);
  };
  co_return co_await spawn_blocking(std::move(job));
}

std::optional<std::optional<std::size_t>> DiskCacheStore::read_placed_now(
    const std::string& identity, std::uint64_t expected_size, std::uint64_t offset, std::uint64_t len,
    const std::function<std::uint8_t*(std::size_t)>& place, bool may_block) {
  const auto key = disk_cache_key(identity);
  const auto path = path_of(key);
  const std::uint64_t end = offset > UINT64_MAX - len ? UINT64_MAX : offset + len;
  bool indexed = false;
  std::uint64_t n = 0;
  std::uint64_t file_id = 0;
  {
    std::lock_guard lock(index_mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      if (it->second.file_size != expected_size) return std::optional<std::size_t>();
      indexed = true;
      n = find_cached_segment(it->second.ranges, offset, end);
      file_id = it->second.file_id;
      touch_locked(key, it->second);
    }
  }
  if (indexed) {
    if (n == 0) return std::optional<std::size_t>();
    const auto got = static_cast<std::size_t>(std::min(len, n));
    auto fd = open_for_read(key, file_id, path);
    if (!fd) return std::optional<std::size_t>();
    std::uint8_t* out = place(got);
    // Bytes the page cache holds are read at once; the others only where blocking is allowed.
    if (read_cache_content_cached(*fd, offset, out, got)) return std::optional<std::size_t>(got);
    if (!may_block) return std::nullopt;
    if (!read_cache_content(*fd, offset, out, got)) return std::optional<std::size_t>();
    return std::optional<std::size_t>(got);
  }
  if (!may_block) return std::nullopt;
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return std::optional<std::size_t>();
  // A file the index does not know yet: its header must name the size; a missing or
  // unusable table means nothing of it is cached.
  std::array<std::uint8_t, 64> head{};
  if (::pread(f.fd, head.data(), head.size(), 0) != 64) return std::optional<std::size_t>();
  auto h = decode_cache_header(head.data(), head.size());
  if (!h || h->file_size != expected_size) return std::optional<std::size_t>();
  const auto known = read_cache_file_ranges(f.fd, expected_size).value_or(std::vector<CacheRange>{});
  const std::uint64_t usage = file_disk_usage(path, logical_length(f.fd, 64));
  index_insert(key, expected_size, known, usage);
  const std::uint64_t found = find_cached_segment(known, offset, end);
  if (found == 0) return std::optional<std::size_t>();
  const auto got = static_cast<std::size_t>(std::min(len, found));
  if (!read_cache_content(f.fd, offset, place(got), got)) return std::optional<std::size_t>();
  return std::optional<std::size_t>(got);
}

std::shared_ptr<const int> DiskCacheStore::open_for_read(const std::string& key, std::uint64_t file_id,
                                                         const std::string& path) {
  constexpr std::size_t kKeptOpen = 64;
  {
    std::lock_guard lock(open_mutex_);
    if (auto it = open_files_.find(key); it != open_files_.end() && it->second.first == file_id) {
      return it->second.second;
    }
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::shared_ptr<const int> held(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
  std::lock_guard lock(open_mutex_);
  if (open_files_.size() >= kKeptOpen && !open_files_.count(key)) open_files_.erase(open_files_.begin());
  open_files_[key] = {file_id, held};
  return held;
}

void DiskCacheStore::forget_open(const std::string& key) {
  std::shared_ptr<const int> closing;
  std::lock_guard lock(open_mutex_);
  if (auto it = open_files_.find(key); it != open_files_.end()) {
    closing = std::move(it->second.second);
    open_files_.erase(it);
  }
}

// ---- writers -------------------------------------------------------------------------------

void DiskCacheStore::offer_chunk(const CacheIdentity& identity, std::shared_ptr<const Bytes> chunk,
                                 std::uint64_t offset, const asio::any_io_executor& ex) {
  if (!chunk || chunk->empty() || identity.size == 0 || !identity.allowed) return;
  const std::uint64_t n = chunk->size();
  std::uint64_t queued = queued_->load();
  do {
    if (queued > DISK_CACHE_QUEUE_MAX_BYTES || n > DISK_CACHE_QUEUE_MAX_BYTES - queued) return;
  } while (!queued_->compare_exchange_weak(queued, queued + n));
  DiskCacheWrite write{std::move(chunk), offset, QueuedBytes(queued_, n)};
  const auto key = disk_cache_key(cache_identity_text(identity));
  Sender<DiskCacheWrite> tx;
  {
    std::lock_guard lock(writers_mutex_);
    if (importing_.count(key)) return;
    auto it = writers_.find(key);
    if (it != writers_.end()) {
      tx = it->second.tx;
    } else {
      auto [s, r] = make_channel<DiskCacheWrite>(DISK_CACHE_CHANNEL_SLOTS);
      auto [done_tx, done_rx] = make_channel<int>(1);
      const std::uint64_t id = ++next_writer_id_;
      writers_[key] = WriterSlot{s, std::make_shared<Receiver<int>>(std::move(done_rx)), id};
      tx = s;
      spawn(ex, run_writer(key, std::move(r), identity.size, std::move(done_tx), id)).detach();
    }
  }
  (void)tx.try_send(std::move(write));
}

void DiskCacheStore::remove_writer(const std::string& key, std::uint64_t id) {
  Sender<DiskCacheWrite> dropped;
  std::lock_guard lock(writers_mutex_);
  auto it = writers_.find(key);
  if (it != writers_.end() && it->second.id == id) {
    dropped = std::move(it->second.tx);
    writers_.erase(it);
  }
}

std::size_t DiskCacheStore::writer_count() const {
  std::lock_guard lock(writers_mutex_);
  return writers_.size();
}

asio::awaitable<void> DiskCacheStore::run_writer(std::string key, Receiver<DiskCacheWrite> rx, std::uint64_t file_size,
                                                 Sender<int> done, std::uint64_t mine) {
  auto self = shared_from_this();
  struct Open {
    Fd file;
    std::string path;
    std::vector<CacheRange> ranges;
  };
  auto settings = self->settings();
  if (settings.byte_limit != 0 && file_size > settings.byte_limit) {
    remove_writer(key, mine);
    co_return;
  }
  auto open_job = [self, key, file_size]() -> std::optional<Open> {
    Open o;
    o.path = self->path_of(key);
    std::error_code ec;
    fs::create_directories(fs::path(o.path).parent_path(), ec);
    o.file = Fd(::open(o.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (o.file.fd < 0) return std::nullopt;
    if (auto table = read_cache_file_ranges(o.file.fd, file_size)) {
      o.ranges = std::move(*table);
    } else {
      // No usable table: start the file again with a header that claims nothing.
      const auto header = encode_cache_header(file_size, 0);
      if (::ftruncate(o.file.fd, 0) != 0 ||
          ::pwrite(o.file.fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
        ::unlink(o.path.c_str());
        return std::nullopt;
      }
    }
    self->index_insert(key, file_size, o.ranges, file_disk_usage(o.path, logical_length(o.file.fd, 64)));
    return o;
  };
  auto opened = co_await spawn_blocking(std::move(open_job));
  if (!opened) {
    remove_writer(key, mine);
    co_return;
  }
  auto state = std::make_shared<Open>(std::move(*opened));

  std::vector<DiskCacheWrite> pending;
  pending.reserve(DISK_CACHE_BATCH);
  auto flush = [self, key, file_size, state](std::vector<DiskCacheWrite> batch, bool evict) {
    auto job = [self, key, file_size, state, batch = std::move(batch), evict]() {
      bool wrote = false;
      for (const auto& w : batch) {
        if (auto r = write_cache_content(state->file.fd, file_size, w.offset, w.data->data(), w.data->size())) {
          merge_cache_range(state->ranges, r->start, r->end);
          wrote = true;
        }
      }
      if (wrote && sync_cache_content(state->file.fd)) {
        self->set_ranges(key, state->ranges);
        (void)write_cache_table(state->file.fd, file_size, state->ranges);
      }
      self->set_disk_bytes(key, file_disk_usage(state->path, logical_length(state->file.fd, 64)));
      if (evict) self->evict_except(key);
    };
    return spawn_blocking(std::move(job));
  };

  using namespace asio::experimental::awaitable_operators;
  unsigned idle = 0;
  bool closed = false;
  while (!closed) {
    // One window: chunks until the batch is full, the queue ends or the window's time is up.
    const auto window = co_await (fill_batch(rx, pending, closed) || clock_->sleep(kWindow));
    if (closed) break;
    if (window.index() == 0 || !pending.empty()) {
      idle = 0;
    } else if (++idle >= kIdleWindows) {
      // Out of the map first, so that later offers start a writer of their own; what was
      // offered to this one meanwhile is still written below (the queue ends with the last
      // offer holding its sender).
      remove_writer(key, mine);
      while (auto msg = co_await rx.receive()) pending.push_back(std::move(*msg));
      break;
    }
    if (!pending.empty()) co_await flush(std::exchange(pending, {}), true);
  }
  co_await flush(std::exchange(pending, {}), false);
  remove_writer(key, mine);
  // The file closes with the last holder of `state`, before `done` lets an importer on.
  state.reset();
  done = Sender<int>();
}

asio::awaitable<void> DiskCacheStore::begin_import(const std::string& key) {
  auto permit = co_await import_lock_.lock();
  std::shared_ptr<Receiver<int>> done;
  Sender<DiskCacheWrite> dropped;
  {
    std::lock_guard lock(writers_mutex_);
    importing_.insert(key);
    if (auto it = writers_.find(key); it != writers_.end()) {
      dropped = std::move(it->second.tx);
      done = std::move(it->second.done);
      writers_.erase(it);
    }
  }
  dropped = Sender<DiskCacheWrite>();
  if (done) (void)co_await done->receive();
}

void DiskCacheStore::end_import(const std::string& key) {
  std::lock_guard lock(writers_mutex_);
  importing_.erase(key);
}

// ---- eviction and scan ---------------------------------------------------------------------

void DiskCacheStore::evict_except(const std::optional<std::string>& excluded) {
  const auto max = settings().byte_limit;
  if (max == 0) return;
  std::uint64_t removed = 0;
  std::uint64_t removed_bytes = 0;
  for (;;) {
    std::string victim;
    std::uint64_t victim_cached = 0;
    {
      std::lock_guard lock(index_mutex_);
      if (total_disk_bytes_ <= max) break;
      bool found = false;
      switch (strategy_) {
        case DiskCacheEvictionStrategy::Lru:
          for (const auto& [seq, k] : lru_) {
            if (excluded && k == *excluded) continue;
            if (entries_.count(k)) {
              victim = k;
              found = true;
            }
            break;
          }
          break;
        case DiskCacheEvictionStrategy::LargestFirst:
        case DiskCacheEvictionStrategy::SmallestFirst: {
          const bool largest = strategy_ == DiskCacheEvictionStrategy::LargestFirst;
          for (const auto& [k, e] : entries_) {
            if (excluded && k == *excluded) continue;
            const std::uint64_t c = e.cached_bytes;
            if (!found || (largest ? c >= victim_cached : c < victim_cached)) {
              victim = k;
              victim_cached = c;
              found = true;
            }
          }
          break;
        }
      }
      if (!found) break;
      auto it = entries_.find(victim);
      victim_cached = it->second.cached_bytes;
      total_disk_bytes_ -= std::min(total_disk_bytes_, it->second.disk_bytes);
      std::erase_if(lru_, [&](const auto& p) { return p.second == victim; });
      entries_.erase(it);
    }
    forget_open(victim);
    const fs::path path = path_of(victim);
    std::error_code ec;
    if (!fs::remove(path, ec) || ec) continue;
    ++removed;
    removed_bytes += victim_cached;
    remove_if_empty(path.parent_path());
    remove_if_empty(path.parent_path().parent_path());
  }
  if (removed > 0) {
    QV_LOG_INFO(kTarget, "Disk cache eviction: removed {} entries ({} bytes) to stay under {} byte limit", removed,
                removed_bytes, max);
  }
}

void DiskCacheStore::scan_blocking() {
  const fs::path root = settings().root;
  std::error_code ec;
  if (!fs::exists(root, ec) || ec) return;
  fs::directory_iterator top(root, ec);
  if (ec) return;
  std::uint64_t loaded = 0, segments = 0, cached = 0, disk = 0, deleted = 0;
  auto is_plain_dir = [](const fs::directory_entry& d) {
    std::error_code e;
    return d.is_directory(e) && !d.is_symlink(e);
  };
  for (auto it = top; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_plain_dir(*it)) continue;
    std::error_code e1;
    for (fs::directory_iterator mid(it->path(), e1); !e1 && mid != fs::directory_iterator(); mid.increment(e1)) {
      if (!is_plain_dir(*mid)) continue;
      std::error_code e2;
      for (fs::directory_iterator leaf(mid->path(), e2); !e2 && leaf != fs::directory_iterator(); leaf.increment(e2)) {
        std::error_code e3;
        if (leaf->is_directory(e3) || leaf->is_symlink(e3)) continue;
        const std::string name = leaf->path().filename().string();
        if (name.size() != 70 || !name.ends_with(".cache")) continue;
        const std::string key = name.substr(0, 64);
        Fd f(::open(leaf->path().c_str(), O_RDONLY | O_CLOEXEC));
        if (f.fd < 0) continue;
        std::array<std::uint8_t, 64> head{};
        if (::pread(f.fd, head.data(), head.size(), 0) != 64) continue;
        if (auto h = decode_cache_header(head.data(), head.size())) {
          auto table = read_cache_file_ranges(f.fd, h->file_size);
          if (!table) continue;
          std::uint64_t max_end = 0;
          for (const auto& r : *table) max_end = std::max(max_end, r.end);
          const std::uint64_t usage = file_disk_usage(leaf->path().string(), 64 + max_end + 16 * table->size());
          index_insert(key, h->file_size, *table, usage);
          ++loaded;
          segments += table->size();
          cached += sum_ranges(*table);
          disk += usage;
        } else {
          f = Fd();
          if (fs::remove(leaf->path(), e3)) ++deleted;
        }
      }
    }
  }
  if (deleted > 0) {
    for (fs::directory_iterator it2(root, ec); !ec && it2 != fs::directory_iterator(); it2.increment(ec)) {
      std::error_code e1;
      for (fs::directory_iterator mid(it2->path(), e1); !e1 && mid != fs::directory_iterator(); mid.increment(e1)) {
        remove_if_empty(mid->path());
      }
      remove_if_empty(it2->path());
    }
  }
  {
    std::lock_guard lock(index_mutex_);
    scan_complete_ = true;
  }
  if (loaded > 0 || deleted > 0) {
    QV_LOG_INFO(kTarget,
                "Disk cache scan: loaded {} entries ({} segments, {} cached bytes, {} disk bytes), deleted {} invalid "
                "files",
                loaded, segments, cached, disk, deleted);
  }
  evict_except(std::nullopt);
}

asio::awaitable<void> DiskCacheStore::scan() {
  // Named before the co_await: GCC 12 destroys a lambda temporary's captures twice there,
  // which took one owner of the store away with every scan.
  auto job = [self = shared_from_this()] { self->scan_blocking(); };
  co_await spawn_blocking(std::move(job));
}

std::size_t DiskCacheStore::drop_writers() {
  std::unordered_map<std::string, WriterSlot> dropped;
  {
    std::lock_guard lock(writers_mutex_);
    dropped.swap(writers_);
  }
  return dropped.size();
}

namespace {

// "<64 hex digits>.cache" inside the key folders its first two pairs of digits name.
bool is_cache_file_of(const fs::path& file, std::string_view outer, std::string_view inner) {
  const std::string name = file.filename().string();
  if (name.size() != 70 || !name.ends_with(".cache")) return false;
  for (std::size_t i = 0; i < 64; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return std::string_view(name).substr(0, 2) == outer && std::string_view(name).substr(2, 2) == inner;
}

void remove_cache_files(const fs::path& root) {
  std::error_code ec;
  auto plain_dir = [](const fs::directory_entry& d) {
    std::error_code e;
    return d.is_directory(e) && !d.is_symlink(e);
  };
  for (fs::directory_iterator top(root, ec), end; !ec && top != end; top.increment(ec)) {
    if (!plain_dir(*top)) continue;
    const std::string outer = top->path().filename().string();
    std::error_code e1;
    for (fs::directory_iterator mid(top->path(), e1); !e1 && mid != end; mid.increment(e1)) {
      if (!plain_dir(*mid)) continue;
      const std::string inner = mid->path().filename().string();
      std::error_code e2;
      std::vector<fs::path> files;
      for (fs::directory_iterator leaf(mid->path(), e2); !e2 && leaf != end; leaf.increment(e2)) {
        std::error_code e3;
        if (leaf->is_regular_file(e3) && !leaf->is_symlink(e3) && is_cache_file_of(leaf->path(), outer, inner))
          files.push_back(leaf->path());
      }
      for (const fs::path& f : files) ::unlink(f.c_str());
      ::rmdir(mid->path().c_str());  // only when nothing else is left in it
    }
    ::rmdir(top->path().c_str());
  }
}

}  // namespace

Result<void> DiskCacheStore::purge_blocking() {
  const fs::path root = settings().root;
  remove_cache_files(root);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail_io(ec.value(), root.string());
  {
    std::lock_guard lock(open_mutex_);
    open_files_.clear();
  }
  std::lock_guard lock(index_mutex_);
  entries_.clear();
  lru_.clear();
  total_disk_bytes_ = 0;
  return {};
}

void install_disk_cache_store(std::shared_ptr<DiskCacheStore> store) {
  set_file_buffer_disk_cache(store);
  store_cell().set(std::move(store));
}

std::shared_ptr<DiskCacheStore> disk_cache_store() { return store_cell().get(); }

}  // namespace qv
