// The in-memory buffer of one file reader: sorted, non-overlapping segments of downloaded bytes,
// the coverage test, the insert that fills gaps only, and the trim that drops idle clients'
// segments and then evicts by age and use, never a segment a waiting read still needs. The
// buffers of one account share a BufferPool, whose limit bounds their bytes together.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "entry/entry.h"

namespace qv {

// A read that starts less than this after the previous read counts as sequential.
inline constexpr std::uint64_t SEQUENTIAL_READ_WINDOW = 1048576;

struct BufferSegment {
  std::shared_ptr<const Bytes> data;  // exactly end - start + 1 bytes
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  FileTime created;
  std::uint64_t access_seq = 0;
  std::shared_ptr<const std::vector<std::uint64_t>> owners;
  std::uint32_t hits = 0;
  std::optional<FileTime> last_access;

  std::uint64_t length() const { return end - start + 1; }
};

// One reading client of a file (a read session of its reader).
struct BufferClient {
  std::uint64_t key = 0;
  FileTime last_activity;
  std::uint8_t waiting = 0;
};

// A waiting read's range, [start, start + len).
struct PendingRange {
  std::uint64_t start = 0;
  std::uint64_t len = 0;
};

// A buffer that can be asked to give back memory to its pool.
class BufferPoolMember {
 public:
  virtual ~BufferPoolMember() = default;
  // Trims the member's buffer down to at most `share` bytes where no waiting read needs them.
  virtual void trim_to_share(std::uint64_t share) = 0;
  // Drops segments already read, oldest read first, down to at most `target` bytes (or as
  // far as they go), sparing those a waiting read needs.
  virtual void trim_read_to(std::uint64_t target) = 0;
  virtual std::uint64_t buffered_bytes() const = 0;
};

// The bytes of every buffer of one account, against the account's limit.
class BufferPool {
 public:
  explicit BufferPool(std::uint64_t limit_bytes) : limit_(limit_bytes) {}
  std::uint64_t limit() const { return limit_.load(std::memory_order_relaxed); }
  void set_limit(std::uint64_t limit_bytes) { limit_.store(limit_bytes, std::memory_order_relaxed); }
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  bool over_limit() const { return used() > limit(); }
  void add(std::uint64_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  void remove(std::uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  void join(const std::shared_ptr<BufferPoolMember>& member);
  // Members still alive.
  std::vector<std::shared_ptr<BufferPoolMember>> members();
  // While the pool is over its limit, trims the members other than `except` (each under its
  // own lock, one at a time): first of bytes already read, then to an equal share of the
  // limit. The caller holds no buffer lock.
  void rebalance(const BufferPoolMember* except);

 private:
  std::atomic<std::uint64_t> limit_;
  std::atomic<std::uint64_t> used_{0};
  std::mutex mutex_;
  std::vector<std::weak_ptr<BufferPoolMember>> members_;
};

// Guarded by its reader's lock.
class FileBuffer {
 public:
  FileBuffer(std::uint64_t file_size, std::uint64_t capacity_mb, std::shared_ptr<BufferPool> pool = nullptr);
  ~FileBuffer();
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;

  std::vector<BufferSegment> segments;
  std::uint64_t file_size = 0;
  std::uint64_t capacity = 0;
  std::uint64_t trim_threshold = 0;
  std::uint64_t last_read_offset = 0;
  std::uint32_t sequential_reads = 0;

  std::uint64_t used() const { return used_; }
  const std::shared_ptr<BufferPool>& pool() const { return pool_; }
  // Drops every segment and the read tracking.
  void clear();
  // Keeps used (and the pool) equal to the sum of the segment lengths.
  void account_added(std::uint64_t n);
  void account_removed(std::uint64_t n);

 private:
  std::uint64_t used_ = 0;
  std::shared_ptr<BufferPool> pool_;
};

// The next value of the process-wide access counter (the first is 1).
std::uint64_t next_buffer_access_seq();

// The index of the segment holding offset.
std::optional<std::size_t> find_buffer_segment(std::span<const BufferSegment> segments, std::uint64_t offset);
// True when [offset, offset + length) is buffered without a gap, or up to the end of the file.
bool file_buffer_find_range(const FileBuffer& buffer, std::uint64_t offset, std::uint64_t length);
// Keeps only the bytes no segment holds yet (a chunk used whole is shared, not copied).
void file_buffer_insert(FileBuffer& buffer, std::shared_ptr<const Bytes> chunk, std::uint64_t offset,
                        std::shared_ptr<const std::vector<std::uint64_t>> owners, FileTime now);
// Copies [start, start + len) (cut at the end of the file) into out when it is all present,
// stamping every segment read; the count copied, or -1 when the range is not present.
std::int64_t file_buffer_copy_out(FileBuffer& buffer, std::uint64_t start, std::uint64_t len,
                                  std::uint8_t* out, FileTime now);
// Copies the contiguous buffered prefix of [offset, offset + len) into out, stamping the
// segments read; returns its length.
std::uint64_t file_buffer_read_prefix(FileBuffer& buffer, std::uint64_t offset, std::uint64_t len,
                                      std::uint8_t* out, FileTime now);
// As file_buffer_copy_out and file_buffer_read_prefix, appending to out (no zero-filled
// buffer to copy over).
std::int64_t file_buffer_append_range(FileBuffer& buffer, std::uint64_t start, std::uint64_t len, Bytes& out,
                                      FileTime now);
std::uint64_t file_buffer_append_prefix(FileBuffer& buffer, std::uint64_t offset, std::uint64_t len, Bytes& out,
                                        FileTime now);

bool overlaps_pending_read(std::span<const PendingRange> pending, const BufferSegment& segment);
bool client_is_idle(const BufferClient& client, FileTime now);
std::int64_t segment_score(const BufferSegment& segment, FileTime now);
// The trim; the caller holds the buffer's lock and the client list's.
void file_buffer_trim(FileBuffer& buffer, std::vector<BufferClient>& clients,
                      std::span<const PendingRange> pending, FileTime now);
// Evicts (oldest access first, then lowest score) down to `target` bytes, sparing segments a
// waiting read needs; used by the pool's rebalance.
void file_buffer_trim_to(FileBuffer& buffer, std::uint64_t target, std::span<const PendingRange> pending,
                         FileTime now);
// Evicts segments already read (oldest access first) down to `target` bytes or until none
// is left, sparing segments a waiting read needs.
void file_buffer_trim_read_to(FileBuffer& buffer, std::uint64_t target, std::span<const PendingRange> pending);

}  // namespace qv
