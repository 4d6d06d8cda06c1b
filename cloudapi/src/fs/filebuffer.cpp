// The in-memory file buffer: segment search, coverage, insert, copy-out and trim.
#include "fs/filebuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "config/provider_tables.h"

namespace qv {

namespace {

// One counter for the whole process, so sequence numbers grow across buffers and threads.
std::atomic<std::uint64_t>& access_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

void stamp_read(BufferSegment& s, FileTime now) {
  s.last_access = now;
  // Stops at the maximum instead of wrapping, which would turn the most read segment into one that
  // looks unread to the score.
  if (s.hits != std::numeric_limits<std::uint32_t>::max()) ++s.hits;
  // Reads within one clock tick share a last_access value; the sequence number still puts them in
  // order for eviction.
  s.access_seq = next_buffer_access_seq();
}

// Intervals are 100 ns units, so 10000 make a millisecond. A clock that went backwards gives 0
// instead of a huge unsigned difference.
std::uint64_t elapsed_ms(FileTime from, FileTime now) {
  return now.intervals >= from.intervals ? (now.intervals - from.intervals) / 10000 : 0;
}

// Removes the segments whose index is marked, keeping the others in order.
void remove_marked(FileBuffer& buffer, const std::vector<bool>& drop) {
  std::vector<BufferSegment> kept;
  kept.reserve(buffer.segments.size());
  for (std::size_t i = 0; i < buffer.segments.size(); ++i) {
    if (drop[i]) {
      // Must run before the segment is dropped, while its length is known; it keeps both the
      // buffer's and the pool's byte counts right.
      buffer.account_removed(buffer.segments[i].length());
    } else {
      kept.push_back(std::move(buffer.segments[i]));
    }
  }
  buffer.segments = std::move(kept);
}

// Takes candidates in the given order while the bytes left stay above target.
void evict_in_order(FileBuffer& buffer, std::vector<std::size_t> order, std::uint64_t target) {
  std::vector<bool> drop(buffer.segments.size(), false);
  std::uint64_t left = buffer.used();
  for (std::size_t i : order) {
    // Tested before each segment, so the last one taken may go past the target: from 100 bytes
    // with target 75, two segments of 20 go and 60 remain. If the candidates run out first, the
    // buffer stays above target.
    if (left <= target) break;
    drop[i] = true;
    left -= buffer.segments[i].length();
  }
  remove_marked(buffer, drop);
}

// Drops segments that were read at least once, least recently read first. Unread ones are never
// candidates, so the target may not be reached.
void evict_by_access(FileBuffer& buffer, std::span<const PendingRange> pending, std::uint64_t target) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < buffer.segments.size(); ++i) {
    const auto& s = buffer.segments[i];
    if (s.last_access && !overlaps_pending_read(pending, s)) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return buffer.segments[a].access_seq < buffer.segments[b].access_seq;
  });
  evict_in_order(buffer, std::move(order), target);
}

// Considers unread segments too, lowest score first; only those a pending read overlaps are
// spared.
void evict_by_score(FileBuffer& buffer, std::span<const PendingRange> pending, std::uint64_t target,
                    FileTime now) {
  std::vector<std::pair<std::int64_t, std::size_t>> order;
  for (std::size_t i = 0; i < buffer.segments.size(); ++i) {
    const auto& s = buffer.segments[i];
    if (!overlaps_pending_read(pending, s)) order.emplace_back(segment_score(s, now), i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::size_t> indexes;
  indexes.reserve(order.size());
  for (const auto& [score, i] : order) indexes.push_back(i);
  evict_in_order(buffer, std::move(indexes), target);
}

}  // namespace

// ---- pool ----------------------------------------------------------------------------------

void BufferPool::join(const std::shared_ptr<BufferPoolMember>& member) {
  std::lock_guard lock(mutex_);
  // Joining is where entries of destroyed members are cleared out, so the list does not grow with
  // every buffer ever opened.
  std::erase_if(members_, [](const auto& w) { return w.expired(); });
  members_.push_back(member);
}

std::vector<std::shared_ptr<BufferPoolMember>> BufferPool::members() {
  std::vector<std::shared_ptr<BufferPoolMember>> out;
  // Held only while the list is copied. The shared pointers returned keep the members alive, so
  // the trimming in rebalance runs without this mutex.
  std::lock_guard lock(mutex_);
  for (const auto& w : members_) {
    if (auto m = w.lock()) out.push_back(std::move(m));
  }
  return out;
}

// Brings the pool under its limit in two passes, leaving the except member untrimmed. Both passes
// stop as soon as the limit is met.
void BufferPool::rebalance(const BufferPoolMember* except) {
  if (!over_limit()) return;
  auto all = members();
  std::size_t holding = 0;
  for (const auto& m : all) holding += m->buffered_bytes() > 0 ? 1 : 0;
  // Also guards the division by holding further down.
  if (holding == 0) return;
  // Bytes already read go first, from every buffer: an equal share alone would push out a
  // reader's unread bytes, the ones it waits for next, while another buffer keeps bytes
  // nobody reads again.
  for (const auto& m : all) {
    if (!over_limit()) return;
    if (m.get() == except) continue;
    const std::uint64_t excess = used() - limit();
    const std::uint64_t held = m->buffered_bytes();
    // With 120 bytes used of 100, a member holding 50 is asked to go down to 30, and one holding
    // 15 to 0. The excess is worked out anew for each member, so what earlier ones freed counts.
    m->trim_read_to(held > excess ? held - excess : 0);
  }
  // The excepted member counts as a holder too: a limit of 100 with four holders gives 25 each,
  // and only members above that are trimmed.
  const std::uint64_t share = limit() / holding;
  for (const auto& m : all) {
    if (!over_limit()) break;
    if (m.get() != except && m->buffered_bytes() > share) m->trim_to_share(share);
  }
}

// ---- buffer --------------------------------------------------------------------------------

FileBuffer::FileBuffer(std::uint64_t size, std::uint64_t capacity_mb, std::shared_ptr<BufferPool> pool)
    : file_size(size), capacity(capacity_mb << 20), trim_threshold(capacity_mb << 20), pool_(std::move(pool)) {}

// Gives the bytes still held back to the pool, which would otherwise count them for good.
FileBuffer::~FileBuffer() {
  if (pool_) pool_->remove(used_);
}

void FileBuffer::clear() {
  segments.clear();
  // Uses used_ before it is zeroed on the next step; the other order would return nothing to the
  // pool.
  if (pool_) pool_->remove(used_);
  used_ = 0;
  last_read_offset = 0;
  sequential_reads = 0;
}

void FileBuffer::account_added(std::uint64_t n) {
  used_ += n;
  if (pool_) pool_->add(n);
}

void FileBuffer::account_removed(std::uint64_t n) {
  used_ -= n;
  if (pool_) pool_->remove(n);
}

// fetch_add returns the old value, so the first number handed out is 1.
std::uint64_t next_buffer_access_seq() { return access_counter().fetch_add(1) + 1; }

// Binary search for the segment holding offset. It relies on segments being sorted by start and
// not overlapping, with end inclusive. For 0-99 and 200-299, offset 150 moves lo to 1, then hi to
// 0, and nothing is found.
std::optional<std::size_t> find_buffer_segment(std::span<const BufferSegment> segments, std::uint64_t offset) {
  if (segments.empty()) return std::nullopt;
  std::int64_t lo = 0;
  // Signed, because hi becomes -1 when offset lies before the first segment; an unsigned index
  // would wrap and the loop would go on.
  std::int64_t hi = static_cast<std::int64_t>(segments.size()) - 1;
  while (lo <= hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    const auto& s = segments[static_cast<std::size_t>(mid)];
    if (offset < s.start) {
      hi = mid - 1;
    } else if (s.end >= offset) {
      return static_cast<std::size_t>(mid);
    } else {
      lo = mid + 1;
    }
  }
  return std::nullopt;
}

// True when the range is buffered without a gap, where bytes past the end of the file do not count
// as missing. A length of zero only asks about the byte at offset.
bool file_buffer_find_range(const FileBuffer& buffer, std::uint64_t offset, std::uint64_t length) {
  auto found = find_buffer_segment(buffer.segments, offset);
  if (!found) return false;
  // Inclusive end of the range, capped at the largest value so that a huge length cannot wrap
  // round to a small offset.
  const std::uint64_t last = length == 0 ? offset
                             : (offset > std::numeric_limits<std::uint64_t>::max() - (length - 1))
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : offset + length - 1;
  std::size_t i = *found;
  std::uint64_t run_end = buffer.segments[i].end;
  while (run_end < last) {
    // With a file of 1000 bytes and 900-999 buffered, a request for 200 bytes at 950 ends at 1149;
    // the run reaches 999, the last byte, so the range is covered.
    if (run_end + 1 >= buffer.file_size) return true;
    if (i + 1 >= buffer.segments.size() || buffer.segments[i + 1].start > run_end + 1) return false;
    ++i;
    run_end = buffer.segments[i].end;
  }
  return true;
}

// Stores only bytes the buffer lacks, so segments stay sorted and disjoint. With 50-119, 130-149
// and 180-250 held, a chunk for 100-199 removes 130-149 and is cut to 120-179. A null or empty
// chunk changes nothing.
void file_buffer_insert(FileBuffer& buffer, std::shared_ptr<const Bytes> chunk, std::uint64_t offset,
                        std::shared_ptr<const std::vector<std::uint64_t>> owners, FileTime now) {
  if (!chunk) return;
  const std::uint64_t n = chunk->size();
  if (n == 0) return;
  if (auto found = find_buffer_segment(buffer.segments, offset)) {
    // Already held by a run of touching segments: nothing new.
    std::uint64_t run_end = buffer.segments[*found].end;
    for (std::size_t i = *found + 1; i < buffer.segments.size() && buffer.segments[i].start == run_end + 1; ++i) {
      run_end = buffer.segments[i].end;
    }
    if (run_end >= offset + n - 1) return;
  }
  const std::uint64_t last = offset + n - 1;
  auto& segs = buffer.segments;
  // Segments wholly inside the chunk go.
  auto first_after = std::lower_bound(segs.begin(), segs.end(), offset,
                                      [](const BufferSegment& s, std::uint64_t o) { return s.start < o; });
  auto it = first_after;
  while (it != segs.end() && it->start >= offset && it->end <= last) {
    buffer.account_removed(it->length());
    ++it;
  }
  // The removed bytes were taken off the count in the loop above; pos now points at the first
  // segment after the gap.
  auto pos = segs.erase(first_after, it);
  // The gap this chunk fills at its insertion point.
  std::uint64_t start = offset;
  if (pos != segs.begin()) {
    const auto& before = *(pos - 1);
    // The earlier segment keeps its bytes and the chunk gives up its overlapping front. That
    // segment cannot reach past the chunk, as the coverage check has already returned in that
    // case.
    if (before.end >= start) start = before.end + 1;
  }
  std::uint64_t stop = offset + n;  // exclusive
  if (pos != segs.end() && pos->start <= last) stop = std::min(stop, pos->start);
  if (start < stop) {
    BufferSegment seg;
    if (start == offset && stop == offset + n) {
      // An uncut chunk is shared without copying its bytes; a cut one gets a buffer of its own, so
      // data always begins at the byte for start.
      seg.data = std::move(chunk);
    } else {
      seg.data = std::make_shared<const Bytes>(chunk->begin() + static_cast<std::ptrdiff_t>(start - offset),
                                               chunk->begin() + static_cast<std::ptrdiff_t>(stop - offset));
    }
    seg.start = start;
    seg.end = stop - 1;
    // last_access stays unset, which marks the segment as unread and keeps it out of
    // evict_by_access.
    seg.created = now;
    seg.access_seq = next_buffer_access_seq();
    seg.owners = std::move(owners);
    buffer.account_added(seg.length());
    segs.insert(pos, std::move(seg));
  }
  // After the removal only partial overlaps remain at either end, so the chunk fills one gap.
}

namespace {

// Hands each segment's share of the contiguous buffered prefix of [offset, offset + len) to put(source,
// count, done so far), stamping the segments read; returns the prefix's length.
template <class Put>
std::uint64_t visit_prefix(FileBuffer& buffer, std::uint64_t offset, std::uint64_t len, FileTime now, Put put) {
  if (len == 0) return 0;
  auto found = find_buffer_segment(buffer.segments, offset);
  if (!found) return 0;
  std::uint64_t done = 0;
  for (std::size_t i = *found; i < buffer.segments.size() && done < len; ++i) {
    auto& s = buffer.segments[i];
    const std::uint64_t pos = offset + done;
    // A gap ends the prefix; the bytes after it are not handed out, even if they are buffered.
    if (s.start > pos || s.end < pos) break;
    const std::uint64_t n = std::min(len - done, s.end - pos + 1);
    if (n == 0) break;
    put(s.data->data() + (pos - s.start), static_cast<std::size_t>(n), done);
    stamp_read(s, now);
    done += n;
  }
  return done;
}

std::uint64_t append_prefix(FileBuffer& buffer, std::uint64_t offset, std::uint64_t len, Bytes& out,
                            FileTime now) {
  return visit_prefix(buffer, offset, len, now, [&out](const std::uint8_t* p, std::size_t n, std::uint64_t) {
    out.insert(out.end(), p, p + n);
  });
}

// Clips a request at the end of the file: 200 bytes at 950 of 1000 give 50, and a start at or past
// the end gives 0.
std::uint64_t present_length(const FileBuffer& buffer, std::uint64_t start, std::uint64_t len) {
  return start >= buffer.file_size ? 0 : std::min(len, buffer.file_size - start);
}

}  // namespace

// Returns -1 and leaves out untouched unless the whole range is covered, otherwise the number of
// bytes copied, which is less than len at the end of the file. out must have room for that many.
std::int64_t file_buffer_copy_out(FileBuffer& buffer, std::uint64_t start, std::uint64_t len,
                                  std::uint8_t* out, FileTime now) {
  if (!file_buffer_find_range(buffer, start, len)) return -1;
  return static_cast<std::int64_t>(file_buffer_read_prefix(buffer, start, present_length(buffer, start, len), out, now));
}

std::int64_t file_buffer_append_range(FileBuffer& buffer, std::uint64_t start, std::uint64_t len, Bytes& out,
                                      FileTime now) {
  if (!file_buffer_find_range(buffer, start, len)) return -1;
  const std::uint64_t want = present_length(buffer, start, len);
  // The reservation covers the result only when out starts empty; with earlier bytes in it, the
  // vector grows by itself.
  if (out.empty()) out.reserve(static_cast<std::size_t>(want));
  return static_cast<std::int64_t>(append_prefix(buffer, start, want, out, now));
}

std::uint64_t file_buffer_read_prefix(FileBuffer& buffer, std::uint64_t offset, std::uint64_t len,
                                      std::uint8_t* out, FileTime now) {
  return visit_prefix(buffer, offset, len, now, [out](const std::uint8_t* p, std::size_t n, std::uint64_t done) {
    std::memcpy(out + done, p, n);
  });
}

std::uint64_t file_buffer_append_prefix(FileBuffer& buffer, std::uint64_t offset, std::uint64_t len, Bytes& out,
                                        FileTime now) {
  return append_prefix(buffer, offset, len, out, now);
}

bool overlaps_pending_read(std::span<const PendingRange> pending, const BufferSegment& segment) {
  for (const auto& p : pending) {
    // Skipped because the inclusive end below would wrap for a zero length at start 0.
    if (p.len == 0) continue;
    const std::uint64_t last = p.start + p.len - 1;
    // Both ends are inclusive: a read of 50 bytes at 100 covers 100-149 and does not touch a
    // segment starting at 150.
    if (p.start <= segment.end && last >= segment.start) return true;
  }
  return false;
}

bool client_is_idle(const BufferClient& client, FileTime now) {
  // A client with a read waiting is active however long ago its last activity was.
  if (client.waiting != 0) return false;
  return static_cast<unsigned __int128>(elapsed_ms(client.last_activity, now)) >= INACTIVE_SESSION_TIMEOUT();
}

// A higher score is kept longer. Read 999 ms ago, created 60 s ago and with 3 hits, a segment gets
// 1000 - 60 + 300 = 1240. One of the same age that was never read gets -60, so unread segments
// tend to go first, the oldest leading.
std::int64_t segment_score(const BufferSegment& segment, FileTime now) {
  std::int64_t recency = 0;
  if (segment.last_access && now.intervals >= segment.last_access->intervals) {
    recency = static_cast<std::int64_t>(1000000 / (elapsed_ms(*segment.last_access, now) + 1));
  }
  const std::int64_t age =
      now.intervals >= segment.created.intervals
          ? static_cast<std::int64_t>((now.intervals - segment.created.intervals) / 10000000)
          : 0;
  return recency - age + 100 * static_cast<std::int64_t>(segment.hits);
}

// Frees memory in steps, from the least to the most costly loss: segments of idle clients, then
// segments already read, then the lowest scores. Idle clients are also erased from the caller's
// list. Segments overlapping a pending read survive each step, so the buffer can stay above its
// capacity.
void file_buffer_trim(FileBuffer& buffer, std::vector<BufferClient>& clients,
                      std::span<const PendingRange> pending, FileTime now) {
  if (buffer.used() <= buffer.trim_threshold) return;
  // A sole client is never dropped as idle, however long it has been quiet.
  if (clients.size() >= 2) {
    std::vector<std::uint64_t> idle;
    std::erase_if(clients, [&](const BufferClient& c) {
      if (!client_is_idle(c, now)) return false;
      idle.push_back(c.key);
      return true;
    });
    for (std::uint64_t key : idle) {
      // Built again for each key, because remove_marked shifts the indexes of the remaining
      // segments.
      std::vector<bool> drop(buffer.segments.size(), false);
      bool protected_seen = false;
      std::uint64_t protected_start = 0;
      for (std::size_t i = 0; i < buffer.segments.size(); ++i) {
        const auto& s = buffer.segments[i];
        // Shared segments and those without an owner list stay, since another client may still
        // want them.
        if (!s.owners || s.owners->size() >= 2) continue;
        if (std::find(s.owners->begin(), s.owners->end(), key) == s.owners->end()) continue;
        if (overlaps_pending_read(pending, s)) {
          if (!protected_seen) protected_start = s.start;
          protected_seen = true;
          continue;
        }
        // Segments are visited in order of start, so once a pending read protects one, the same
        // client's later segments are kept as well; that read is likely to run on into them.
        if (protected_seen && s.start >= protected_start) continue;
        drop[i] = true;
      }
      remove_marked(buffer, drop);
    }
  }
  // Goes down to about 75 percent rather than just below capacity, so the next insert does not
  // have to trim again at once. Dividing first keeps the product from overflowing.
  if (buffer.used() > buffer.capacity) evict_by_access(buffer, pending, (buffer.capacity / 100) * 75);
  // Aims only for capacity itself, since this step can cost bytes that nobody has read yet.
  if (buffer.used() > buffer.capacity) evict_by_score(buffer, pending, buffer.capacity, now);
}

// Gives up already read segments only; with too few of them, the buffer stays above target.
void file_buffer_trim_read_to(FileBuffer& buffer, std::uint64_t target, std::span<const PendingRange> pending) {
  if (buffer.used() > target) evict_by_access(buffer, pending, target);
}

void file_buffer_trim_to(FileBuffer& buffer, std::uint64_t target, std::span<const PendingRange> pending,
                         FileTime now) {
  // Read segments go first, so unread ones are touched only if that was not enough.
  if (buffer.used() > target) evict_by_access(buffer, pending, target);
  if (buffer.used() > target) evict_by_score(buffer, pending, target, now);
}

}  // namespace qv
