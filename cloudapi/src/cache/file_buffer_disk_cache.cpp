/*
 * Keeps parts of cloud files in local cache files and derives the names of those files from an
 * entry's identity. Content is written at its cloud offset plus the header size, synced, and only
 * then claimed by write_cache_table, so a range is recorded after its bytes are durable. For
 * reading, read_cache_file_ranges recovers the claimed ranges, find_cached_segment tells how much
 * of a request they cover, and read_cache_content fetches it. Naming runs from cache_identity_of
 * through cache_identity_text and disk_cache_key to disk_cache_path. The only state held here is
 * the pointer to the process-wide store.
 */
#include "cache/file_buffer_disk_cache.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/sync.h"

namespace qv {

namespace {

// Writes the low byte first by shifting, so the file format does not depend on the host's byte
// order: 0x0102 is stored as 02 01 00 00.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Inverse of put_u32: starts at the highest byte and shifts it up as the lower ones follow.
std::uint32_t get_u32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Reads exactly length bytes at offset; false on an error or a short read.
bool pread_exact(int fd, std::uint8_t* out, std::size_t length, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Continues after a partial write and retries after a signal. On false, errno still holds the
// cause, which write_complete_cache_file reports, and a first part of the data may already be in
// the file.
bool pwrite_all(int fd, const std::uint8_t* data, std::size_t length, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  // A copy would close the same descriptor twice, so copying is ruled out.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// These words become part of the text that cache keys are hashed from; changing one would make
// existing cache files unreachable under their old keys.
std::string_view hash_kind_text(HashType kind) {
  switch (kind) {
    case HashType::Md5: return "md5";
    case HashType::Sha1: return "sha1";
    case HashType::PikPakSha1: return "pikpaksha1";
  }
  return "";
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Built on first use, so it is ready even for a caller that runs during static initialization.
Guarded<std::shared_ptr<FileBufferDiskCache>>& cache_cell() {
  static Guarded<std::shared_ptr<FileBufferDiskCache>> cell;
  return cell;
}

}  // namespace

// The magic fills bytes 0 to 7 and the fields end at byte 24; the value-initialized array leaves
// the rest zero.
std::array<std::uint8_t, 64> encode_cache_header(std::uint64_t file_size, std::uint32_t range_count) {
  std::array<std::uint8_t, 64> out{};
  std::memcpy(out.data(), kCacheFileMagic.data(), kCacheFileMagic.size());
  put_u32(out.data() + 8, kCacheFileVersion);
  put_u64(out.data() + 12, file_size);
  put_u32(out.data() + 20, range_count);
  return out;
}

std::optional<CacheFileHeader> decode_cache_header(const std::uint8_t* bytes, std::size_t length) {
  // The reads below use fixed offsets, so a shorter buffer has to be turned away first.
  if (length < kCacheHeaderSize) return std::nullopt;
  if (std::memcmp(bytes, kCacheFileMagic.data(), kCacheFileMagic.size()) != 0) return std::nullopt;
  if (get_u32(bytes + 8) != kCacheFileVersion) return std::nullopt;
  return CacheFileHeader{get_u64(bytes + 12), get_u32(bytes + 20)};
}

std::array<std::uint8_t, 16> encode_cache_range(const CacheRange& range) {
  std::array<std::uint8_t, 16> out{};
  put_u64(out.data(), range.start);
  put_u64(out.data() + 8, range.end);
  return out;
}

CacheRange decode_cache_range(const std::uint8_t* bytes) {
  return CacheRange{get_u64(bytes), get_u64(bytes + 8)};
}

std::optional<std::vector<CacheRange>> read_cache_file_ranges(int fd, std::uint64_t expected_size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) < kCacheHeaderSize) return std::nullopt;
  std::array<std::uint8_t, 64> raw{};
  if (!pread_exact(fd, raw.data(), raw.size(), 0)) return std::nullopt;
  const auto header = decode_cache_header(raw.data(), raw.size());
  // The file size also locates the table, so a header for another size would point to the wrong
  // place.
  if (!header || header->file_size != expected_size) return std::nullopt;
  std::vector<CacheRange> ranges;
  // The table lies after the data area; an offset that cannot be addressed has no table.
  if (header->file_size > static_cast<std::uint64_t>(INT64_MAX) - kCacheHeaderSize) return std::nullopt;
  std::uint64_t offset = kCacheHeaderSize + header->file_size;
  // The count comes from the file and is not used to reserve memory; an inflated one just ends at
  // the first record that cannot be read.
  for (std::uint32_t i = 0; i < header->range_count; ++i) {
    std::array<std::uint8_t, 16> rec{};
    if (!pread_exact(fd, rec.data(), rec.size(), offset)) break;
    ranges.push_back(decode_cache_range(rec.data()));
    offset += kCacheRangeRecordSize;
  }
  if (!cache_ranges_valid(ranges, header->file_size)) return std::nullopt;
  return ranges;
}

bool cache_ranges_valid(const std::vector<CacheRange>& ranges, std::uint64_t file_size) {
  // The record [0, 0) is how a complete empty file is written.
  if (file_size == 0) return ranges.empty() || (ranges.size() == 1 && ranges[0] == CacheRange{0, 0});
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto& r = ranges[i];
    if (r.start >= r.end || r.end > file_size) return false;
    // Touching ranges fail too: [0, 10) followed by [10, 20) is rejected, because
    // merge_cache_range would have joined them.
    if (i > 0 && ranges[i - 1].end >= r.start) return false;
  }
  return true;
}

// Finds the first range starting at or after s, then looks one back, since only that one can reach
// s from the left. With [0, 10), [20, 30), [40, 50), merging [10, 25) joins the first by touching,
// grows to 30 over the second and stops before 40, giving [0, 30), [40, 50). The vector must
// already be sorted and disjoint, and s should lie below e.
void merge_cache_range(std::vector<CacheRange>& ranges, std::uint64_t s, std::uint64_t e) {
  auto i = static_cast<std::size_t>(
      std::lower_bound(ranges.begin(), ranges.end(), s, [](const CacheRange& r, std::uint64_t v) { return r.start < v; }) -
      ranges.begin());
  std::size_t from = i;
  if (i > 0 && ranges[i - 1].end >= s) {
    from = i - 1;
    s = ranges[from].start;
    e = std::max(e, ranges[from].end);
  }
  // Compares with the growing e, so one merge can swallow a whole run of ranges.
  while (i < ranges.size() && ranges[i].start <= e) {
    e = std::max(e, ranges[i].end);
    ++i;
  }
  ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(from), ranges.begin() + static_cast<std::ptrdiff_t>(i));
  ranges.insert(ranges.begin() + static_cast<std::ptrdiff_t>(from), CacheRange{s, e});
}

// Binary search for the last range starting at or before offset. With [0, 10), [20, 30), [40, 50),
// offset 25 and end 60, base settles on the second range and the result is 30 - 25 = 5. A result
// of 0 means offset is not cached. The ranges must be sorted, and end must not lie before offset,
// or the unsigned subtraction would wrap.
std::uint64_t find_cached_segment(const std::vector<CacheRange>& ranges, std::uint64_t offset, std::uint64_t end) {
  if (ranges.empty()) return 0;
  std::size_t base = 0;
  std::size_t size = ranges.size();
  while (size > 1) {
    const std::size_t mid = base + size / 2;
    if (ranges[mid].start <= offset) base = mid;
    size -= size / 2;
  }
  const auto& r = ranges[base];
  if (r.start <= offset && offset < r.end) return std::min(end, r.end) - offset;
  return 0;
}

bool write_cache_table(int fd, std::uint64_t file_size, const std::vector<CacheRange>& ranges) {
  std::vector<std::uint8_t> table;
  table.reserve(ranges.size() * kCacheRangeRecordSize);
  for (const auto& r : ranges) {
    const auto rec = encode_cache_range(r);
    table.insert(table.end(), rec.begin(), rec.end());
  }
  const std::uint64_t at = kCacheHeaderSize + file_size;
  if (!table.empty() && !pwrite_all(fd, table.data(), table.size(), at)) return false;
  const std::uint64_t length = at + table.size();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // The length must match the table exactly: a file size of 100 with two records gives 64 + 100 +
  // 32 = 196 bytes. With no records this can also extend a file whose content does not reach its
  // end yet.
  if (static_cast<std::uint64_t>(st.st_size) != length && ::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    return false;
  }
  // Comes last because the count in the header decides how many records a reader takes from the
  // table.
  const auto header = encode_cache_header(file_size, static_cast<std::uint32_t>(ranges.size()));
  return pwrite_all(fd, header.data(), header.size(), 0);
}

std::optional<CacheRange> write_cache_content(int fd, std::uint64_t file_size, std::uint64_t offset,
                                              const std::uint8_t* data, std::size_t length) {
  if (offset >= file_size) return std::nullopt;
  // Cuts a chunk that runs past the end: with a file size of 100, 20 bytes at offset 90 are
  // written as [90, 100).
  const std::uint64_t end = std::min<std::uint64_t>(file_size, offset + length);
  if (!pwrite_all(fd, data, static_cast<std::size_t>(end - offset), kCacheHeaderSize + offset)) return std::nullopt;
  return CacheRange{offset, end};
}

bool sync_cache_content(int fd) { return ::fdatasync(fd) == 0; }

// Ask only for ranges the table claims: a gap never written reads back as zeros without an error.
bool read_cache_content(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
  return pread_exact(fd, out, length, kCacheHeaderSize + offset);
}

bool read_cache_content_cached(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    iovec io{out + done, length - done};
    // RWF_NOWAIT makes the call fail instead of waiting for the disk. Part of out may be filled by
    // then, so on false the caller must discard it and read again in the ordinary way.
    const ssize_t n = ::preadv2(fd, &io, 1, static_cast<off_t>(kCacheHeaderSize + offset + done), RWF_NOWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::variant<std::uint64_t, ShortCopy, AppError> write_complete_cache_file(const std::string& local_path,
                                                                           const std::string& cache_path,
                                                                           std::uint64_t size) {
  constexpr std::size_t kCopyChunk = 262144;
  std::error_code ec;
  // The error code is not looked at; if the folder is missing, opening the cache file below fails
  // and reports it.
  std::filesystem::create_directories(std::filesystem::path(cache_path).parent_path(), ec);
  Fd src(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.fd < 0) return AppError::io(errno, local_path);
  Fd dst(::open(cache_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (dst.fd < 0) return AppError::io(errno, cache_path);
  // Until the table is written the header claims no range.
  const auto header = encode_cache_header(size, 0);
  if (!pwrite_all(dst.fd, header.data(), header.size(), 0)) return AppError::io(errno, cache_path);
  std::vector<std::uint8_t> chunk(kCopyChunk);
  std::uint64_t copied = 0;
  // Reads to the end of the local copy instead of stopping at size, so a copy that is too long is
  // noticed as well as one that is too short.
  for (;;) {
    const ssize_t n = ::read(src.fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::io(errno, local_path);
    }
    if (n == 0) break;
    if (!pwrite_all(dst.fd, chunk.data(), static_cast<std::size_t>(n), kCacheHeaderSize + copied)) {
      return AppError::io(errno, cache_path);
    }
    copied += static_cast<std::uint64_t>(n);
  }
  if (copied != size) {
    ::close(dst.fd);
    // Keeps the destructor from closing the number again, which another thread may have been given
    // meanwhile.
    dst.fd = -1;
    ::unlink(cache_path.c_str());
    return ShortCopy{};
  }
  if (!sync_cache_content(dst.fd)) return AppError::io(errno, cache_path);
  // For a size of 0 this writes the record [0, 0), which cache_ranges_valid accepts as a complete
  // empty file.
  if (!write_cache_table(dst.fd, size, {CacheRange{0, size}})) return AppError::io(errno, cache_path);
  struct stat st {};
  // The file is complete by now, so a failed query does not fail the import; the computed length
  // stands in for the usage.
  if (::fstat(dst.fd, &st) != 0) return size + kCacheHeaderSize + kCacheRangeRecordSize;
  return file_disk_usage(cache_path, static_cast<std::uint64_t>(st.st_size));
}

std::uint64_t file_disk_usage(const std::string& path, std::uint64_t fallback) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fallback;
  // st_blocks counts 512-byte units whatever the file system's block size. Gaps in a partly cached
  // file take no blocks, so they do not count as usage.
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

CacheIdentity cache_identity_of(const Entry& entry, bool allowed) {
  CacheIdentity id;
  id.provider_name = entry.api_name;
  id.file_id = entry_id(entry);
  id.size = entry_size(entry);
  id.allowed = allowed;
  id.write_time = entry_attr_snapshot(entry).write_time;
  const auto hashes = entry_hashes(entry);
  // The order is fixed so that an entry holding several hashes gets the same identity text each
  // time.
  for (HashType kind : {HashType::Sha1, HashType::Md5, HashType::PikPakSha1}) {
    if (auto it = hashes.find(kind); it != hashes.end()) {
      id.hash = it->second;
      id.hash_kind = kind;
      break;
    }
  }
  return id;
}

// The hash form leaves out provider and file id, so equal content held by two providers shares one
// cache file.
std::string cache_identity_text(const CacheIdentity& identity) {
  if (identity.hash) {
    return fmt::format("{}_{}_{}", hash_kind_text(identity.hash_kind), *identity.hash, identity.size);
  }
  return cache_id_name(identity);
}

bool same_cache_identity(const CacheIdentity& a, const CacheIdentity& b) {
  if (a.size != b.size) return false;
  // Hashes of different kinds cannot be compared: a Sha1 on one side and an Md5 on the other falls
  // through to provider, id and write time.
  if (a.hash && b.hash && a.hash_kind == b.hash_kind) return *a.hash == *b.hash;
  return a.provider_name == b.provider_name && a.file_id == b.file_id && a.write_time == b.write_time;
}

std::string cache_id_name(const CacheIdentity& identity) {
  return fmt::format("{}_{}_{}_{}", identity.provider_name, identity.file_id, identity.size,
                     identity.write_time.intervals);
}

std::string disk_cache_key(std::string_view identity_text) {
  if (identity_text.size() == 64) {
    bool hex = true;
    for (char c : identity_text) hex = hex && is_hex_digit(c);
    // Returned in its own letter case, so upper-case and lower-case forms are different keys.
    if (hex) return std::string(identity_text);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(identity_text.data(), identity_text.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0xF];
  }
  return out;
}

std::string disk_cache_path(std::string_view root, std::string_view key) {
  std::string out(root);
  auto add = [&out](std::string_view part) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  };
  add(key.substr(0, 2));
  // substr throws when it starts past the end, so a key too short for a second folder gets an
  // empty part: root /c and key ab give /c/ab/ab.cache.
  add(key.size() > 2 ? key.substr(2, 2) : std::string_view{});
  add(fmt::format("{}.cache", key));
  return out;
}

void set_file_buffer_disk_cache(std::shared_ptr<FileBufferDiskCache> cache) {
  cache_cell().set(std::move(cache));
}

// Returns a shared pointer, so a caller keeps its store alive even if another is installed
// meanwhile.
std::shared_ptr<FileBufferDiskCache> file_buffer_disk_cache() { return cache_cell().get(); }

}  // namespace qv
