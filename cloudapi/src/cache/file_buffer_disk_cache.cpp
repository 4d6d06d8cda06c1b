#include "cache/file_buffer_disk_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/sync.h"

namespace qv {

namespace {

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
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

Guarded<std::shared_ptr<FileBufferDiskCache>>& cache_cell() {
  static Guarded<std::shared_ptr<FileBufferDiskCache>> cell;
  return cell;
}

}  // namespace

std::array<std::uint8_t, 64> encode_cache_header(std::uint64_t file_size, std::uint32_t range_count) {
  std::array<std::uint8_t, 64> out{};
  std::memcpy(out.data(), kCacheFileMagic.data(), kCacheFileMagic.size());
  put_u32(out.data() + 8, kCacheFileVersion);
  put_u64(out.data() + 12, file_size);
  put_u32(out.data() + 20, range_count);
  return out;
}

std::optional<CacheFileHeader> decode_cache_header(const std::uint8_t* bytes, std::size_t length) {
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
  if (!header || header->file_size != expected_size) return std::nullopt;
  std::vector<CacheRange> ranges;
  // The table lies after the data area; an offset that cannot be addressed has no table.
  if (header->file_size > static_cast<std::uint64_t>(INT64_MAX) - kCacheHeaderSize) return std::nullopt;
  std::uint64_t offset = kCacheHeaderSize + header->file_size;
  for (std::uint32_t i = 0; i < header->range_count; ++i) {
    std::array<std::uint8_t, 16> rec{};
    if (!pread_exact(fd, rec.data(), rec.size(), offset)) break;
    ranges.push_back(decode_cache_range(rec.data()));
    offset += kCacheRangeRecordSize;
  }
  return ranges;
}

std::uint64_t file_disk_usage(const std::string& path, std::uint64_t fallback) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fallback;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

CacheIdentity cache_identity_of(const Entry& entry, bool allowed) {
  CacheIdentity id;
  id.provider_name = entry.api_name;
  id.file_id = entry_id(entry);
  id.size = entry_size(entry);
  id.allowed = allowed;
  const auto hashes = entry_hashes(entry);
  for (HashType kind : {HashType::Sha1, HashType::Md5, HashType::PikPakSha1}) {
    if (auto it = hashes.find(kind); it != hashes.end()) {
      id.hash = it->second;
      id.hash_kind = kind;
      break;
    }
  }
  return id;
}

std::string cache_identity_text(const CacheIdentity& identity) {
  if (identity.hash) {
    return fmt::format("{}_{}_{}", hash_kind_text(identity.hash_kind), *identity.hash, identity.size);
  }
  return fmt::format("{}_{}", identity.provider_name, identity.file_id);
}

std::string disk_cache_key(std::string_view identity_text) {
  if (identity_text.size() == 64) {
    bool hex = true;
    for (char c : identity_text) hex = hex && is_hex_digit(c);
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
  add(key.size() > 2 ? key.substr(2, 2) : std::string_view{});
  add(fmt::format("{}.cache", key));
  return out;
}

void set_file_buffer_disk_cache(std::shared_ptr<FileBufferDiskCache> cache) {
  cache_cell().set(std::move(cache));
}

std::shared_ptr<FileBufferDiskCache> file_buffer_disk_cache() { return cache_cell().get(); }

}  // namespace qv
