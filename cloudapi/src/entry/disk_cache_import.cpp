// Copies an uploaded local temporary file into the file-buffer disk cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <variant>
#include <vector>

#include "cache/file_buffer_disk_cache.h"
#include "entry/local_tmp_file.h"
#include "core/runtime.h"
#include "entry/upload_complete.h"

namespace qv {

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Runs a file operation on the blocking pool; a job that cannot be joined is an I/O error.
template <class F>
boost::asio::awaitable<Result<std::invoke_result_t<F&>>> file_job(F f) {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await spawn_blocking(std::move(f));
      co_return Result<void>{};
    } else {
      R value = co_await spawn_blocking(std::move(f));
      co_return Result<R>(std::move(value));
    }
  } catch (...) {
  }
  co_return fail(AppError::io_custom("background task failed"));
}

// The written content of the local temporary file covers the whole length. A file created
// new, or a complete local copy, holds the whole content; one made over an existing cloud
// file holds only its written ranges (the other bytes are not the file's).
bool local_content_whole(const Entry& entry, std::uint64_t size) {
  const auto record = entry_local_entry(entry);
  if (!record || record->complete || !record->source) return true;
  const auto ranges = record->written_ranges.get();
  std::uint64_t next = 0;  // first byte not yet covered
  for (const auto& r : ranges) {
    if (r.start > next) return false;
    if (r.end >= next) next = r.end + 1;
    if (next >= size) return true;
  }
  return next >= size;
}

// The disk usage of a cache file holding the whole range (0, size), or none when the cache
// file is missing, unreadable or holds other ranges.
std::optional<std::uint64_t> adoptable_cache_file(const std::string& path, std::uint64_t size) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return std::nullopt;
  const auto ranges = read_cache_file_ranges(file.fd, size);
  if (!ranges || *ranges != std::vector<CacheRange>{CacheRange{0, size}}) return std::nullopt;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return size + kCacheHeaderSize + kCacheRangeRecordSize;
  return file_disk_usage(path, static_cast<std::uint64_t>(st.st_size));
}

}  // namespace

ApiTask<void> import_file_to_disk_cache(EntryHandle entry, std::string local_path) {
  const auto cache = file_buffer_disk_cache();
  if (!cache) co_return Result<void>{};
  const CacheIdentity identity = cache->rules_allow(*entry);
  if (!identity.allowed) co_return Result<void>{};

  auto stat_job = [local_path]() -> std::optional<std::uint64_t> {
    struct stat st {};
    if (::stat(local_path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  };
  const auto meta = co_await file_job(std::move(stat_job));
  if (!meta || !*meta) co_return Result<void>{};
  const std::uint64_t size = **meta;
  if (size == 0) co_return Result<void>{};
  if (identity.size != 0 && identity.size != size) co_return Result<void>{};
  if (!local_content_whole(*entry, size)) co_return Result<void>{};

  const DiskCacheSettings settings = cache->settings();
  if (settings.byte_limit != 0 && size > settings.byte_limit) co_return Result<void>{};

  const std::string key = disk_cache_key(cache_identity_text(identity));
  const std::string cache_path = disk_cache_path(settings.root, key);
  const std::vector<CacheRange> whole{CacheRange{0, size}};
  if (auto held = cache->index_ranges(key); held && *held == whole) co_return Result<void>{};

  auto adopt_job = [cache_path, size] { return adoptable_cache_file(cache_path, size); };
  const auto adopted = co_await file_job(std::move(adopt_job));
  if (adopted && *adopted) {
    cache->index_insert(key, size, whole, **adopted);
    co_return Result<void>{};
  }

  // A writer of the key has written its last flush and closed the file before the rewrite,
  // and none starts until the import ends, so no late flush mixes into the imported file.
  co_await cache->begin_import(key);
  struct ImportClaim {
    std::shared_ptr<FileBufferDiskCache> cache;
    std::string key;
    ~ImportClaim() { cache->end_import(key); }
  };
  std::optional<ImportClaim> claim;
  claim.emplace(cache, key);
  auto copy_job = [local_path, cache_path, size] { return write_complete_cache_file(local_path, cache_path, size); };
  auto copied = co_await file_job(std::move(copy_job));
  claim.reset();
  if (!copied) co_return fail(copied.error());
  if (auto* error = std::get_if<AppError>(&*copied)) co_return fail(*error);
  if (std::holds_alternative<ShortCopy>(*copied)) co_return Result<void>{};

  cache->index_insert(key, size, whole, std::get<std::uint64_t>(*copied));
  if (settings.byte_limit != 0) cache->evict();
  co_return Result<void>{};
}

}  // namespace qv
