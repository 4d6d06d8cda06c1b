// The file-buffer disk cache as the entry model uses it: the cache-file format (a 64-byte
// header, the content at its own offsets from byte 64, then the table of cached ranges), the
// pure helpers that name a cache file, and the interface of the process-wide cache store
// (index, settings, folder rules, eviction), which the downloader installs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "entry/entry.h"
#include "core/enums.h"
#include "core/error.h"

namespace qv {

// ---- cache-file format -------------------------------------------------------------------

inline constexpr std::string_view kCacheFileMagic = "QVFCACHE";
inline constexpr std::uint32_t kCacheFileVersion = 2;
inline constexpr std::uint64_t kCacheHeaderSize = 64;
inline constexpr std::uint64_t kCacheRangeRecordSize = 16;

// A cached byte range of the cloud file, half-open [start, end).
struct CacheRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const CacheRange&) const = default;
};

struct CacheFileHeader {
  std::uint64_t file_size = 0;
  std::uint32_t range_count = 0;
};

// The 64 header bytes: magic, version 2, file size (at offset 12), range count, zero bytes.
std::array<std::uint8_t, 64> encode_cache_header(std::uint64_t file_size, std::uint32_t range_count);
// None unless the bytes start with the magic and version 2.
std::optional<CacheFileHeader> decode_cache_header(const std::uint8_t* bytes, std::size_t length);
std::array<std::uint8_t, 16> encode_cache_range(const CacheRange& range);
CacheRange decode_cache_range(const std::uint8_t* bytes);

// The range table of an open cache file (a file descriptor) whose header names
// expected_size; none when the file is shorter than the header, the header cannot be read,
// its magic or version is wrong or its size differs, and none when the records are not
// sorted, disjoint and inside the file (a torn table claims nothing). A table cut short by a
// failed or short read gives the records read before it.
std::optional<std::vector<CacheRange>> read_cache_file_ranges(int fd, std::uint64_t expected_size);
// Records sorted by start, each non-empty, not touching the next, ending inside the file.
bool cache_ranges_valid(const std::vector<CacheRange>& ranges, std::uint64_t file_size);
// Merges [start, end) into sorted, disjoint ranges; touching ranges join.
void merge_cache_range(std::vector<CacheRange>& ranges, std::uint64_t start, std::uint64_t end);
// The cached bytes available from offset (cut at end) in the one range holding it.
std::uint64_t find_cached_segment(const std::vector<CacheRange>& ranges, std::uint64_t offset, std::uint64_t end);

// Writes the range table behind the content, cuts stale records off, then rewrites the header
// with the new count. The caller has made the content durable first (write_cache_content
// followed by sync_cache_content). False on any failure.
bool write_cache_table(int fd, std::uint64_t file_size, const std::vector<CacheRange>& ranges);
// Writes the content bytes of the chunk at cloud offset `offset`, cut at file_size; the
// written range, or none when nothing was written.
std::optional<CacheRange> write_cache_content(int fd, std::uint64_t file_size, std::uint64_t offset,
                                              const std::uint8_t* data, std::size_t length);
// Makes the written content durable before a table claims it.
bool sync_cache_content(int fd);
// Reads exactly length bytes of content at cloud offset `offset`.
bool read_cache_content(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t length);
// As read_cache_content, from the page cache only: false when any part would wait for the disk.
bool read_cache_content_cached(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t length);

// A complete cache file from a local copy of the whole content: header, content, one record
// [0, size), written in that order and made durable before the table. ShortCopy when the
// copy held fewer bytes than size (the cache file is then gone).
struct ShortCopy {};
std::variant<std::uint64_t, ShortCopy, AppError> write_complete_cache_file(const std::string& local_path,
                                                                           const std::string& cache_path,
                                                                           std::uint64_t size);

// The file's allocated size on disk, or fallback when it cannot be queried.
std::uint64_t file_disk_usage(const std::string& path, std::uint64_t fallback);

// ---- naming ------------------------------------------------------------------------------

// What the cache knows of a file: who holds it, its content hash when known, its size, its
// write time and the verdict of the disk-cache folder rules.
struct CacheIdentity {
  std::string provider_name;
  std::string file_id;
  std::optional<std::string> hash;
  HashType hash_kind = HashType::Md5;
  std::uint64_t size = 0;
  bool allowed = false;
  FileTime write_time;
};

// The first hash the entry holds of Sha1, Md5 and PikPakSha1, with the entry's provider
// name, id, size and write time; `allowed` as given (the folder rules are the store's).
CacheIdentity cache_identity_of(const Entry& entry, bool allowed);
// "{kind}_{hash}_{size}" (kind in lower case) with a hash, else the id name.
std::string cache_identity_text(const CacheIdentity& identity);
// Whether both name the same content as the cache names it: the size and, when both hold a
// hash of one kind, the hash; else the provider, id and write time as well.
bool same_cache_identity(const CacheIdentity& a, const CacheIdentity& b);
// "{provider}_{file id}_{size}_{write time}": a file id alone names every version of a file,
// so a changed file would be served from the old version's bytes.
std::string cache_id_name(const CacheIdentity& identity);
// The text itself when it is 64 hexadecimal digits, else its lower-case hex SHA-256.
std::string disk_cache_key(std::string_view identity_text);
// root/ab/cd/{key}.cache for a key starting "abcd".
std::string disk_cache_path(std::string_view root, std::string_view key);

// ---- the store ---------------------------------------------------------------------------

struct DiskCacheSettings {
  std::string root;
  // 0: no limit.
  std::uint64_t byte_limit = 0;
};

// The process-wide cache store. Every method takes the store's own short locks.
class FileBufferDiskCache {
 public:
  virtual ~FileBufferDiskCache() = default;
  // The entry's identity with the verdict of the disk-cache folder rules of its path (not
  // allowed when no rules apply).
  virtual CacheIdentity rules_allow(const Entry& entry) const = 0;
  // A copy of the root folder and the byte limit.
  virtual DiskCacheSettings settings() const = 0;
  // The cached ranges the index holds for the key, none when it holds no record.
  virtual std::optional<std::vector<CacheRange>> index_ranges(const std::string& key) const = 0;
  // Enters or replaces the key's record (a replaced record's usage leaves the total first).
  virtual void index_insert(const std::string& key, std::uint64_t file_size,
                            std::vector<CacheRange> ranges, std::uint64_t disk_usage) = 0;
  // Claims the key for an import: no writer starts for it until end_import, and a writer
  // already running has written its last flush and closed the file when this completes.
  virtual boost::asio::awaitable<void> begin_import(const std::string& key) = 0;
  virtual void end_import(const std::string& key) = 0;
  // While the total exceeds a non-zero limit, removes entries chosen by the eviction
  // strategy with their files.
  virtual void evict() = 0;
};

// None until the downloader installs its store; without one nothing is cached.
void set_file_buffer_disk_cache(std::shared_ptr<FileBufferDiskCache> cache);
std::shared_ptr<FileBufferDiskCache> file_buffer_disk_cache();

}  // namespace qv
