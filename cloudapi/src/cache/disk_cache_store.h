// The process-wide disk buffer cache: the configuration, the in-memory index of every cache
// file (ranges, sizes, access order), one writer task per cached file fed by a bounded
// channel, the read path's lookups, the start-up scan and the eviction by strategy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cache/file_buffer_disk_cache.h"
#include "core/channels.h"
#include "core/clock.h"
#include "store/file_properties.h"

namespace qv {

inline constexpr std::size_t DISK_CACHE_CHANNEL_SLOTS = 1000;
inline constexpr std::size_t DISK_CACHE_BATCH = 50;
inline constexpr std::uint64_t DISK_CACHE_DEFAULT_MAX_BYTES = 536870912;
// The bytes all writers together may hold from the offer of a chunk until it is written.
inline constexpr std::uint64_t DISK_CACHE_QUEUE_MAX_BYTES = 64 * 1048576;

struct DiskCacheEntry {
  std::vector<CacheRange> ranges;
  std::uint64_t file_size = 0;
  std::uint64_t cached_bytes = 0;
  std::uint64_t disk_bytes = 0;
  std::uint64_t last_access_seq = 0;
  // Changes whenever the entry is made anew, so a file kept open for it is known to be stale.
  std::uint64_t file_id = 0;
};

// Counts bytes in a shared total while it lives.
class QueuedBytes {
 public:
  QueuedBytes() = default;
  QueuedBytes(std::shared_ptr<std::atomic<std::uint64_t>> total, std::uint64_t n) : total_(std::move(total)), n_(n) {}
  QueuedBytes(QueuedBytes&& o) noexcept : total_(std::move(o.total_)), n_(o.n_) {}
  QueuedBytes& operator=(QueuedBytes&& o) noexcept {
    if (this != &o) {
      release();
      total_ = std::move(o.total_);
      n_ = o.n_;
    }
    return *this;
  }
  ~QueuedBytes() { release(); }

 private:
  void release() {
    if (total_) total_->fetch_sub(n_);
    total_.reset();
  }
  std::shared_ptr<std::atomic<std::uint64_t>> total_;
  std::uint64_t n_ = 0;
};

struct DiskCacheWrite {
  std::shared_ptr<const Bytes> data;
  std::uint64_t offset = 0;
  // The chunk's share of the queued bytes, given back once it is written or dropped.
  QueuedBytes queued;
};

struct DiskCacheStats {
  std::string root;
  std::uint64_t max_bytes = 0;
  std::uint64_t total_disk_bytes = 0;
  std::uint64_t entries = 0;
  std::uint64_t ranges = 0;
  DiskCacheEvictionStrategy eviction_strategy = DiskCacheEvictionStrategy::Lru;
  bool scan_complete = false;
};

// The folder rules that apply to a full path (the nearest enabled setting), none when none do.
using DiskCacheRulesLookup = std::function<std::optional<DiskCacheFolderSetting>(std::string_view path)>;

// Whether the rules let the cache hold a file of this name and size.
bool disk_cache_rules_match(const DiskCacheFolderSetting& rules, std::string_view name, std::uint64_t size);

class DiskCacheStore final : public FileBufferDiskCache, public std::enable_shared_from_this<DiskCacheStore> {
 public:
  // Writers time their batching windows on clock.
  DiskCacheStore(std::string root, std::uint64_t max_bytes, DiskCacheRulesLookup rules,
                 std::shared_ptr<const AsyncClock> clock = system_async_clock());

  CacheIdentity rules_allow(const Entry& entry) const override;
  DiskCacheSettings settings() const override;
  std::optional<std::vector<CacheRange>> index_ranges(const std::string& key) const override;
  void index_insert(const std::string& key, std::uint64_t file_size, std::vector<CacheRange> ranges,
                    std::uint64_t disk_usage) override;
  boost::asio::awaitable<void> begin_import(const std::string& key) override;
  void end_import(const std::string& key) override;
  void evict() override { evict_except(std::nullopt); }

  void configure(std::string root, std::uint64_t max_bytes, DiskCacheEvictionStrategy strategy);
  // The next eviction run uses it.
  void set_eviction_strategy(DiskCacheEvictionStrategy strategy);
  void set_rules_lookup(DiskCacheRulesLookup rules);
  DiskCacheStats stats() const;
  std::string path_of(std::string_view identity_or_key) const;

  // Every byte of [start, start + len) is cached for the file (under its hash name, else its
  // id name).
  bool covers(const CacheIdentity& identity, std::uint64_t start, std::uint64_t len) const;
  // The contiguous cached bytes from offset (at most len) of the file named identity whose size
  // is expected_size; none on any miss or failure.
  boost::asio::awaitable<std::optional<Bytes>> read(std::string identity, std::uint64_t expected_size,
                                                    std::uint64_t offset, std::uint64_t len);
  // As read, straight into out (room for len bytes, kept alive by the caller until resumed);
  // returns the count written, none on any miss or failure.
  boost::asio::awaitable<std::optional<std::size_t>> read_into(std::string identity, std::uint64_t expected_size,
                                                               std::uint64_t offset, std::uint64_t len,
                                                               std::uint8_t* out);
  // As read, into a buffer of exactly the bytes found (a reused one when one is free); null
  // on any miss or failure.
  boost::asio::awaitable<std::shared_ptr<Bytes>> read_shared(std::string identity, std::uint64_t expected_size,
                                                             std::uint64_t offset, std::uint64_t len);
  // As read_shared, without waiting: what the page cache holds of a file the index knows, and
  // with may_block any read. would_block tells that the read needs blocking file work.
  std::shared_ptr<Bytes> read_shared_now(const std::string& identity, std::uint64_t expected_size,
                                         std::uint64_t offset, std::uint64_t len, bool may_block, bool& would_block);
  // Offers a downloaded chunk to the file's writer (started on ex when none runs). Never
  // waits: a chunk that would take the queued bytes past DISK_CACHE_QUEUE_MAX_BYTES (a slow
  // disk) is not cached, as is one that finds the channel full; the cache is only a cache, and
  // a file claims only the ranges written.
  void offer_chunk(const CacheIdentity& identity, std::shared_ptr<const Bytes> chunk, std::uint64_t offset,
                   const boost::asio::any_io_executor& ex);
  // Removes files by the strategy until the total is within a non-zero limit; never the
  // excluded key. Deletes files: call off the runtime's workers.
  void evict_except(const std::optional<std::string>& excluded);
  // Rebuilds the index from the files under root, deletes files of another format, evicts.
  boost::asio::awaitable<void> scan();
  // The scan's file work, for callers already off the runtime.
  void scan_blocking();
  // Deletes every cache file under root (files named as the cache names them, in the two
  // levels of key folders, and those folders when that leaves them empty) and empties the
  // index. Nothing else in the folder is touched: the folder is the user's to choose. The
  // folder is created when missing.
  Result<void> purge_blocking();
  // Ends the feeding of every writer (each finishes what it holds); how many there were.
  std::size_t drop_writers();

  void set_ranges(const std::string& key, std::vector<CacheRange> ranges);
  void set_disk_bytes(const std::string& key, std::uint64_t disk_bytes);
  // Writers running now.
  std::size_t writer_count() const;
  // Bytes offered and not yet written or dropped.
  std::uint64_t queued_bytes() const { return queued_->load(); }

 private:
  struct WriterSlot {
    Sender<DiskCacheWrite> tx;
    // Ends (its sender side gone) once the writer has finished.
    std::shared_ptr<Receiver<int>> done;
    std::uint64_t id = 0;
  };
  // The read behind read_into and read_shared: place(n) gives the room for the n bytes found.
  boost::asio::awaitable<std::optional<std::size_t>> read_placed(std::string identity, std::uint64_t expected_size,
                                                                 std::uint64_t offset, std::uint64_t len,
                                                                 std::function<std::uint8_t*(std::size_t)> place);
  // The read itself: none when it needs blocking file work that may_block does not allow,
  // else the count read (none on a miss or failure).
  std::optional<std::optional<std::size_t>> read_placed_now(const std::string& identity, std::uint64_t expected_size,
                                                            std::uint64_t offset, std::uint64_t len,
                                                            const std::function<std::uint8_t*(std::size_t)>& place,
                                                            bool may_block);
  boost::asio::awaitable<void> run_writer(std::string key, Receiver<DiskCacheWrite> rx, std::uint64_t file_size,
                                          Sender<int> done, std::uint64_t id);
  void remove_writer(const std::string& key, std::uint64_t id);
  void touch_locked(const std::string& key, DiskCacheEntry& entry);
  // The cache file of key opened for reads, kept open while its entry stays the same.
  std::shared_ptr<const int> open_for_read(const std::string& key, std::uint64_t file_id, const std::string& path);
  void forget_open(const std::string& key);

  mutable std::shared_mutex config_mutex_;
  std::string root_;
  std::uint64_t max_bytes_ = 0;

  mutable std::mutex index_mutex_;
  std::unordered_map<std::string, DiskCacheEntry> entries_;
  std::uint64_t total_disk_bytes_ = 0;
  std::map<std::uint64_t, std::string> lru_;
  std::uint64_t next_seq_ = 0;
  DiskCacheEvictionStrategy strategy_ = DiskCacheEvictionStrategy::Lru;
  bool scan_complete_ = false;

  std::uint64_t next_file_id_ = 0;

  // Descriptors of cache files being read, with the file_id they were opened for.
  mutable std::mutex open_mutex_;
  std::unordered_map<std::string, std::pair<std::uint64_t, std::shared_ptr<const int>>> open_files_;

  mutable std::mutex writers_mutex_;
  std::unordered_map<std::string, WriterSlot> writers_;
  std::set<std::string> importing_;
  std::uint64_t next_writer_id_ = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> queued_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  AsyncMutex import_lock_;

  mutable std::mutex rules_mutex_;
  DiskCacheRulesLookup rules_;

  const std::shared_ptr<const AsyncClock> clock_;
};

// Installs the store as the process-wide disk cache (also behind file_buffer_disk_cache()).
void install_disk_cache_store(std::shared_ptr<DiskCacheStore> store);
// The installed store, null when none is installed.
std::shared_ptr<DiskCacheStore> disk_cache_store();

}  // namespace qv
