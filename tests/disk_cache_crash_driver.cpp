// Driver for the disk-cache crash test.
//   disk_cache_crash_driver write DIR   prints READY, then offers chunks at scattered offsets
//                                       of a few cloud files to the disk cache under DIR,
//                                       printing ROUND n after each round, forever (until killed)
//   disk_cache_crash_driver check DIR   scans DIR as a fresh start would, reads every range the
//                                       cache claims and exits 0 ("OK ...") when each served
//                                       byte is the file's own byte
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cache/disk_cache_store.h"
#include "core/runtime.h"

namespace {

using namespace qv;

constexpr int kFiles = 4;
constexpr std::uint64_t kFileSize = 6 * 1048576 + 321;

// Byte x of file i; never zero, so a hole served as content is caught.
std::uint8_t content_at(int file, std::uint64_t x) { return static_cast<std::uint8_t>((x * 7 + file * 13) % 251 + 1); }

CacheIdentity identity(int file) {
  CacheIdentity c;
  c.provider_name = "CrashHttp";
  c.file_id = fmt::format("f{}", file);
  c.size = kFileSize;
  c.allowed = true;
  return c;
}

std::string key_of(int file) { return disk_cache_key(cache_identity_text(identity(file))); }

bool covered(const DiskCacheStore& store, int file, std::uint64_t start, std::uint64_t end) {
  auto ranges = store.index_ranges(key_of(file));
  return ranges && start + find_cached_segment(*ranges, start, end) >= end;
}

int write_mode(const std::string& dir) {
  Runtime runtime("qv-dcache-drv", 2, 8);
  auto store = std::make_shared<DiskCacheStore>(dir, 0, nullptr);
  store->scan_blocking();
  std::printf("READY\n");
  std::fflush(stdout);
  std::mt19937_64 rng(std::random_device{}());
  for (std::uint64_t round = 1;; ++round) {
    int last_file = 0;
    std::uint64_t last_start = 0, last_end = 0;
    for (int i = 0; i < 40; ++i) {
      last_file = static_cast<int>(rng() % kFiles);
      last_start = rng() % kFileSize;
      last_end = std::min(kFileSize, last_start + 1 + rng() % 200000);
      auto chunk = std::make_shared<Bytes>();
      chunk->reserve(last_end - last_start);
      for (std::uint64_t x = last_start; x < last_end; ++x) chunk->push_back(content_at(last_file, x));
      store->offer_chunk(identity(last_file), std::move(chunk), last_start,
                         boost::asio::any_io_executor(runtime.get_executor()));
    }
    // Pace the rounds by the writers: the round's last chunk has reached the index.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!covered(*store, last_file, last_start, last_end) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::printf("ROUND %llu\n", static_cast<unsigned long long>(round));
    std::fflush(stdout);
  }
}

int check_mode(const std::string& dir) {
  Runtime runtime("qv-dcache-chk", 2, 8);
  auto store = std::make_shared<DiskCacheStore>(dir, 0, nullptr);
  store->scan_blocking();
  std::uint64_t files = 0, ranges_seen = 0, bytes = 0;
  for (int f = 0; f < kFiles; ++f) {
    auto ranges = store->index_ranges(key_of(f));
    if (!ranges) continue;
    ++files;
    for (const auto& r : *ranges) {
      ++ranges_seen;
      auto got = block_on(runtime, store->read(cache_identity_text(identity(f)), kFileSize, r.start, r.end - r.start));
      if (!got || got->size() != r.end - r.start) {
        std::printf("FAIL file %d range [%llu, %llu) claimed but not served\n", f,
                    static_cast<unsigned long long>(r.start), static_cast<unsigned long long>(r.end));
        return 1;
      }
      for (std::uint64_t i = 0; i < got->size(); ++i) {
        if ((*got)[i] != content_at(f, r.start + i)) {
          std::printf("FAIL file %d byte %llu is %u, not %u\n", f, static_cast<unsigned long long>(r.start + i),
                      (*got)[i], content_at(f, r.start + i));
          return 1;
        }
      }
      bytes += got->size();
    }
  }
  std::printf("OK files=%llu ranges=%llu bytes=%llu\n", static_cast<unsigned long long>(files),
              static_cast<unsigned long long>(ranges_seen), static_cast<unsigned long long>(bytes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s write|check DIR\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "write") return write_mode(argv[2]);
  if (mode == "check") return check_mode(argv[2]);
  return 2;
}
