#include "cache/disk_cache_store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/channels.h"
#include "core/clock.h"
#include "core/runtime.h"
#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Content byte x of every test file; never zero, so a hole served as content shows.
std::uint8_t content_at(std::uint64_t x) { return static_cast<std::uint8_t>(x % 251 + 1); }

Bytes content(std::uint64_t start, std::uint64_t end) {
  Bytes out;
  for (std::uint64_t x = start; x < end; ++x) out.push_back(content_at(x));
  return out;
}

Bytes read_all(const fs::path& p) {
  return test::file_content<Bytes>(p);
}

void write_all(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A cache file holding the content of the given ranges, with `records` as its table (the
// ranges themselves unless given) and `version` in its header.
Bytes cache_file(std::uint64_t size, const std::vector<CacheRange>& ranges,
                 std::optional<std::vector<CacheRange>> records = {}, std::uint32_t version = kCacheFileVersion) {
  const auto& table = records ? *records : ranges;
  auto header = encode_cache_header(size, static_cast<std::uint32_t>(table.size()));
  header[8] = static_cast<std::uint8_t>(version);
  Bytes out(header.begin(), header.end());
  out.resize(64 + size);
  for (const auto& r : ranges) {
    for (std::uint64_t x = r.start; x < r.end; ++x) out[64 + x] = content_at(x);
  }
  for (const auto& r : table) {
    const auto rec = encode_cache_range(r);
    out.insert(out.end(), rec.begin(), rec.end());
  }
  return out;
}

CacheIdentity identity(std::string id, std::uint64_t size, std::optional<std::string> hash = {}) {
  CacheIdentity c;
  c.provider_name = "MemHttp";
  c.file_id = std::move(id);
  c.hash = std::move(hash);
  c.hash_kind = HashType::Sha1;
  c.size = size;
  c.allowed = true;
  c.write_time.intervals = 133000000000000000;
  return c;
}

std::string key_of(const CacheIdentity& c) { return disk_cache_key(cache_identity_text(c)); }

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = std::make_unique<Runtime>("qv-dcache-t", 2, 8);
    root = dir.path() / "cache";
    store = make_store();
  }
  void TearDown() override { runtime.reset(); }

  std::shared_ptr<DiskCacheStore> make_store(std::uint64_t max_bytes = 0) {
    return std::make_shared<DiskCacheStore>(root.string(), max_bytes, nullptr);
  }
  void offer(const CacheIdentity& c, std::uint64_t start, std::uint64_t end, DiskCacheStore* s = nullptr) {
    (s ? s : store.get())
        ->offer_chunk(c, std::make_shared<const Bytes>(content(start, end)), start,
                      boost::asio::any_io_executor(runtime->get_executor()));
  }
  bool ranges_become(const CacheIdentity& c, const std::vector<CacheRange>& want) {
    return test::eventually([&] { return store->index_ranges(key_of(c)) == want; });
  }
  std::optional<Bytes> read(const CacheIdentity& c, std::uint64_t offset, std::uint64_t len,
                            std::optional<std::uint64_t> size = {}, DiskCacheStore* s = nullptr) {
    return block_on(*runtime,
                    (s ? s : store.get())->read(cache_identity_text(c), size.value_or(c.size), offset, len));
  }
  std::vector<CacheRange> table_on_disk(const CacheIdentity& c) {
    const int fd = ::open(store->path_of(key_of(c)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    auto t = read_cache_file_ranges(fd, c.size);
    ::close(fd);
    return t.value_or(std::vector<CacheRange>{});
  }

  test::TempDir dir;
  fs::path root;
  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<DiskCacheStore> store;
};

// ---- writer and reads --------------------------------------------------------------------

TEST_F(StoreFixture, ChunksAreMergedWrittenAndServed) {
  const auto f = identity("w1", 1000);
  offer(f, 0, 100);
  offer(f, 100, 200);
  offer(f, 300, 400);
  offer(f, 900, 1100);  // cut at the end of the file
  const std::vector<CacheRange> want{{0, 200}, {300, 400}, {900, 1000}};
  ASSERT_TRUE(ranges_become(f, want));
  // The table the file holds is what the index holds, and the file ends right after it.
  ASSERT_TRUE(test::eventually([&] { return table_on_disk(f) == want; }));
  EXPECT_EQ(fs::file_size(store->path_of(key_of(f))), 64u + 1000u + 16u * want.size());

  struct Case {
    std::uint64_t offset, len;
    std::optional<Bytes> served;
  };
  const Case cases[] = {
      {100, 100, content(100, 200)},
      {150, 100, content(150, 200)},  // only the contiguous cached part
      {200, 50, std::nullopt},        // a hole is never served
      {950, 200, content(950, 1000)},
      {1000, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(f, c.offset, c.len), c.served) << c.offset << "+" << c.len;
    // Straight into a caller's buffer: the served bytes, nothing written past them.
    Bytes into(static_cast<std::size_t>(c.len) + 8, 0xAA);
    const auto n = block_on(*runtime, store->read_into(cache_identity_text(f), f.size, c.offset, c.len, into.data()));
    ASSERT_EQ(n.has_value(), c.served.has_value()) << c.offset << "+" << c.len;
    if (!n) continue;
    EXPECT_EQ(Bytes(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(*n)), *c.served);
    EXPECT_TRUE(std::all_of(into.begin() + static_cast<std::ptrdiff_t>(*n), into.end(), [](auto b) { return b == 0xAA; }));
  }
  // A size that differs from the one cached neither serves nor counts.
  EXPECT_FALSE(read(f, 0, 100, 999));
  EXPECT_TRUE(store->covers(f, 0, 200));
  EXPECT_FALSE(store->covers(f, 0, 201));
  EXPECT_FALSE(store->covers(f, 0, 0));
  auto other_size = f;
  other_size.size = 999;
  EXPECT_FALSE(store->covers(other_size, 0, 100));
}

// Reads keep a cache file open; a file made anew under the same name is read afresh, never
// through the descriptor of the one it replaced.
TEST_F(StoreFixture, AFileMadeAnewIsNotReadThroughTheOldDescriptor) {
  const auto f = identity("re1", 1000);
  const fs::path path = store->path_of(key_of(f));
  write_all(path, cache_file(1000, {{0, 100}}));
  store->index_insert(key_of(f), 1000, {{0, 100}}, 0);
  EXPECT_EQ(read(f, 0, 50), content(0, 50));
  EXPECT_EQ(read(f, 50, 50), content(50, 100));
  fs::remove(path);
  write_all(path, cache_file(1000, {{0, 100}, {200, 300}}));
  store->index_insert(key_of(f), 1000, {{0, 100}, {200, 300}}, 0);
  EXPECT_EQ(read(f, 200, 50), content(200, 250));
  // Gone from the index: a miss, whatever is still open.
  ASSERT_TRUE(store->purge_blocking());
  EXPECT_FALSE(read(f, 0, 50));
}

// The cache folder may be one the user also keeps other files in: a purge deletes the cache's
// files only, and folders only when they held nothing else.
TEST_F(StoreFixture, PurgeDeletesOnlyCacheFiles) {
  const auto f = identity("purged", 1000);
  const fs::path cached = store->path_of(key_of(f));
  write_all(cached, cache_file(1000, {{0, 100}}));
  store->index_insert(key_of(f), 1000, {{0, 100}}, 0);
  const std::string other_key(64, 'a');
  const fs::path misplaced = root / "bb" / "cc" / (other_key + ".cache");  // not where its key puts it
  const fs::path beside = cached.parent_path() / "notes.txt";
  const std::vector<fs::path> kept = {root / "mine.txt", root / "photos" / "a.jpg", misplaced, beside,
                                      root / "ab" / (other_key + ".cache")};
  for (const fs::path& p : kept) write_all(p, content(0, 10));
  ASSERT_TRUE(store->purge_blocking());
  EXPECT_FALSE(fs::exists(cached));
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_FALSE(store->index_ranges(key_of(f)));
  EXPECT_EQ(store->stats().total_disk_bytes, 0u);

  // Only cache files in their folders: the folders go with them.
  fs::remove(beside);
  write_all(cached, cache_file(1000, {{0, 100}}));
  ASSERT_TRUE(store->purge_blocking());
  EXPECT_FALSE(fs::exists(cached.parent_path()));
  EXPECT_FALSE(fs::exists(cached.parent_path().parent_path()));
  EXPECT_TRUE(fs::is_directory(root));

  // A missing folder is made again.
  fs::remove_all(root);
  ASSERT_TRUE(store->purge_blocking());
  EXPECT_TRUE(fs::is_directory(root));
}

TEST_F(StoreFixture, FilesThatMustNotBeCachedStartNoWriter) {
  auto empty = identity("z", 0);
  auto refused = identity("r", 100);
  refused.allowed = false;
  offer(empty, 0, 10);
  offer(refused, 0, 10);
  store->offer_chunk(identity("e", 100), std::make_shared<const Bytes>(), 0,
                     boost::asio::any_io_executor(runtime->get_executor()));
  EXPECT_EQ(store->writer_count(), 0u);
  EXPECT_FALSE(fs::exists(root));

  // Larger than the whole cache: its writer ends at once without creating the file.
  store = make_store(1000);
  const auto big = identity("big", 1001);
  offer(big, 0, 10);
  EXPECT_TRUE(test::eventually([&] { return store->writer_count() == 0; }));
  EXPECT_FALSE(fs::exists(store->path_of(key_of(big))));
  EXPECT_FALSE(store->index_ranges(key_of(big)));
}

// A writer held back by a busy disk holds at most DISK_CACHE_QUEUE_MAX_BYTES of chunks: the
// chunks past it are left out of the cache, and once the disk is free the file holds exactly
// the chunks that were taken, with their bytes.
TEST(DiskCacheQueue, AHeldBackWriterHoldsBoundedBytes) {
  constexpr std::uint64_t kChunk = 1048576;
  constexpr std::uint64_t kOffered = DISK_CACHE_QUEUE_MAX_BYTES / kChunk + 20;
  // One blocking thread: the disk the writer waits for.
  Runtime runtime("qv-dcq-t", 2, 1);
  test::TempDir dir;
  auto store = std::make_shared<DiskCacheStore>((dir.path() / "cache").string(), 0, nullptr);
  const auto f = identity("q1", (kOffered + 1) * kChunk);
  auto chunk_of = [&](std::uint64_t i) {
    return std::make_shared<const Bytes>(kChunk, static_cast<std::uint8_t>(i % 251 + 1));
  };
  const boost::asio::any_io_executor ex(runtime.get_executor());
  store->offer_chunk(f, chunk_of(0), 0, ex);
  ASSERT_TRUE(test::eventually([&] { return store->index_ranges(key_of(f)) == std::vector<CacheRange>{{0, kChunk}}; }));

  std::mutex mutex;
  std::condition_variable cv;
  bool busy = false;
  bool released = false;
  ASSERT_FALSE(runtime.blocking_pool().execute([&] {
    std::unique_lock lock(mutex);
    busy = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }));
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return busy; });
  }
  for (std::uint64_t i = 1; i <= kOffered; ++i) {
    store->offer_chunk(f, chunk_of(i), i * kChunk, ex);
    EXPECT_LE(store->queued_bytes(), DISK_CACHE_QUEUE_MAX_BYTES) << "after chunk " << i;
  }
  const std::uint64_t taken = store->queued_bytes() / kChunk;
  EXPECT_EQ(taken, DISK_CACHE_QUEUE_MAX_BYTES / kChunk);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  cv.notify_all();

  const std::vector<CacheRange> want{{0, (taken + 1) * kChunk}};
  // 64 MiB and their index rows, written on a loaded machine: the limit only ends a hung run.
  ASSERT_TRUE(test::eventually([&] { return store->index_ranges(key_of(f)) == want && store->queued_bytes() == 0; },
                               std::chrono::minutes(2)))
      << "queued " << store->queued_bytes() << " ranges " << testing::PrintToString(store->index_ranges(key_of(f)));
  for (const std::uint64_t i : {std::uint64_t{1}, taken / 2, taken}) {
    auto got = block_on(runtime, store->read(cache_identity_text(f), f.size, i * kChunk + 5, 100));
    ASSERT_TRUE(got) << "chunk " << i;
    EXPECT_EQ(*got, Bytes(100, static_cast<std::uint8_t>(i % 251 + 1))) << "chunk " << i;
  }
  EXPECT_FALSE(store->covers(f, (taken + 1) * kChunk, 1));
}

// Ends a writer's batching window only when told, running `before` inside the wait just
// before it ends: an offer made there lands at the instant the window closes.
class WindowClock final : public AsyncClock {
 public:
  WindowClock() {
    auto [tx, rx] = make_unbounded_channel<std::function<void()>>();
    tx_ = std::move(tx);
    ends_ = std::make_shared<Receiver<std::function<void()>>>(std::move(rx));
  }
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds) const override {
    auto ends = ends_;
    struct Waiting {
      std::shared_ptr<std::atomic<int>> n;
      ~Waiting() { --*n; }
    } waiting{waiting_};
    ++*waiting.n;
    auto before = co_await ends->receive();
    if (before && *before) (*before)();
  }
  void end_window(std::function<void()> before = {}) { (void)tx_.try_send(std::move(before)); }
  // Windows waiting for their end now.
  int waiting() const { return waiting_->load(); }

 private:
  Sender<std::function<void()>> tx_;
  std::shared_ptr<Receiver<std::function<void()>>> ends_;
  std::shared_ptr<std::atomic<int>> waiting_ = std::make_shared<std::atomic<int>>(0);
};

// A chunk offered at the instant a writer's window ends is written with that window's batch,
// not lost with the wait for chunks that the window's end cancelled.
TEST_F(StoreFixture, AChunkOfferedAsAWindowEndsIsWritten) {
  auto clock = std::make_shared<WindowClock>();
  store = std::make_shared<DiskCacheStore>(root.string(), 0, nullptr, clock);
  const auto f = identity("w1", 3000);
  offer(f, 0, 1000);
  ASSERT_TRUE(test::eventually([&] { return clock->waiting() == 1; }));
  clock->end_window();
  // Written, and the writer waits for chunks in its next window.
  ASSERT_TRUE(test::eventually(
      [&] { return store->index_ranges(key_of(f)) == std::vector<CacheRange>{{0, 1000}} && clock->waiting() == 1; }));
  std::atomic<bool> offered = false;
  clock->end_window([&] {
    offer(f, 1000, 2000);
    offered = true;
  });
  ASSERT_TRUE(test::eventually([&] { return offered && store->queued_bytes() == 0; }));
  EXPECT_EQ(store->index_ranges(key_of(f)), (std::vector<CacheRange>{{0, 2000}}));
  EXPECT_EQ(read(f, 0, 2000), content(0, 2000));
}

TEST_F(StoreFixture, ContentSurvivesANewStoreOnTheSameFolder) {
  const auto f = identity("p1", 5000);
  offer(f, 1000, 3000);
  ASSERT_TRUE(test::eventually([&] { return table_on_disk(f) == std::vector<CacheRange>{{1000, 3000}}; }));

  // Without a scan, a read finds the file by its header and indexes it.
  auto fresh = make_store();
  EXPECT_EQ(read(f, 1500, 100, {}, fresh.get()), content(1500, 1600));
  EXPECT_EQ(fresh->index_ranges(key_of(f)), (std::vector<CacheRange>{{1000, 3000}}));
  // After a scan, the index knows it before any read.
  auto scanned = make_store();
  scanned->scan_blocking();
  EXPECT_TRUE(scanned->covers(f, 1000, 2000));
  EXPECT_TRUE(scanned->stats().scan_complete);
  // A writer on the next store continues from the table on disk.
  store = scanned;
  offer(f, 3000, 4000, scanned.get());
  ASSERT_TRUE(ranges_become(f, {{1000, 4000}}));
  EXPECT_EQ(read(f, 1000, 3000), content(1000, 4000));
}

TEST_F(StoreFixture, HashedFileIsFoundUnderItsIdNameToo) {
  const auto by_id = identity("h1", 300);
  offer(by_id, 0, 300);
  ASSERT_TRUE(ranges_become(by_id, {{0, 300}}));
  const auto hashed = identity("h1", 300, "0123abcd");
  EXPECT_NE(key_of(hashed), key_of(by_id));
  EXPECT_TRUE(store->covers(hashed, 0, 300));
}

// A cache file cut short under an index that still claims its ranges (rewritten in place)
// serves what it still holds and misses past that: never a short or zero-filled buffer.
TEST_F(StoreFixture, BytesMissingFromACutFileAreAMiss) {
  const auto f = identity("cut1", 1000);
  const fs::path path = store->path_of(key_of(f));
  write_all(path, cache_file(1000, {{0, 1000}}));
  store->index_insert(key_of(f), 1000, {{0, 1000}}, 0);
  fs::resize_file(path, 64 + 600);
  struct Case {
    std::uint64_t offset, len;
    bool served;
  };
  const Case cases[] = {
      {0, 600, true},
      {100, 100, true},
      {500, 200, false},  // crosses the cut
      {600, 50, false},
      {900, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.len);
    const auto want = c.served ? std::optional<Bytes>(content(c.offset, c.offset + c.len)) : std::nullopt;
    EXPECT_EQ(read(f, c.offset, c.len), want);
    auto shared = block_on(*runtime, store->read_shared(cache_identity_text(f), f.size, c.offset, c.len));
    EXPECT_EQ(shared ? std::optional<Bytes>(*shared) : std::nullopt, want);
    for (const bool may_block : {false, true}) {
      bool would_block = false;
      auto now = store->read_shared_now(cache_identity_text(f), f.size, c.offset, c.len, may_block, would_block);
      EXPECT_EQ(now ? std::optional<Bytes>(*now) : std::nullopt, want) << "may_block " << may_block;
      // Without blocking, a read past the cut may ask for blocking work; with it, it misses.
      if (may_block) {
        EXPECT_FALSE(would_block);
      }
    }
  }
}

// A table that does not describe the content (torn or out of order) claims nothing: reads
// miss, and the next writer starts the file again instead of trusting it.
TEST_F(StoreFixture, UntrustworthyTableIsAMissAndIsRebuilt) {
  const auto f = identity("t1", 1000);
  const fs::path path = store->path_of(key_of(f));
  struct Case {
    const char* what;
    Bytes file;
  };
  auto torn = cache_file(1000, {{0, 100}});
  torn.resize(64 + 1000 + 8);  // half of the only record
  auto header_only = cache_file(1000, {});
  header_only.resize(40);
  const Case cases[] = {
      {"records overlap", cache_file(1000, {{0, 100}, {50, 200}})},
      {"records unsorted", cache_file(1000, {{0, 100}, {300, 400}}, std::vector<CacheRange>{{300, 400}, {0, 100}})},
      {"record past the end", cache_file(1000, {{0, 100}}, std::vector<CacheRange>{{0, 1200}})},
      {"data written, no table yet", cache_file(1000, {{0, 500}}, std::vector<CacheRange>{})},
      {"torn record", torn},
      {"shorter than a header", header_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_all(path, c.file);
    auto s = make_store();
    EXPECT_FALSE(read(f, 0, 50, {}, s.get()));
    EXPECT_FALSE(s->covers(f, 0, 50));
  }
  // The writer truncates the last of them and keeps only what it writes itself.
  offer(f, 600, 700);
  ASSERT_TRUE(ranges_become(f, {{600, 700}}));
  EXPECT_TRUE(test::eventually([&] { return table_on_disk(f) == std::vector<CacheRange>{{600, 700}}; }));
  EXPECT_FALSE(read(f, 0, 50));
}

// The import claims the key: the running writer has made its last flush and closed the file
// when the claim is granted, and no writer starts while the claim holds, so nothing of the
// writer can land in the imported file.
TEST_F(StoreFixture, ImportClaimWaitsForTheWriterAndKeepsNewOnesOut) {
  const auto f = identity("i1", 4096);
  const auto key = key_of(f);
  for (std::uint64_t off = 0; off < 2048; off += 256) offer(f, off, off + 256);
  block_on(*runtime, store->begin_import(key));
  EXPECT_EQ(store->writer_count(), 0u);
  // The writer's last flush is on disk: no chunk it was given is lost or pending.
  EXPECT_EQ(table_on_disk(f), (std::vector<CacheRange>{{0, 2048}}));

  offer(f, 3000, 3100);
  EXPECT_EQ(store->writer_count(), 0u);
  const fs::path local = dir.path() / "local";
  write_all(local, content(0, 4096));
  auto copied = write_complete_cache_file(local.string(), store->path_of(key), 4096);
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(copied));
  store->index_insert(key, 4096, {{0, 4096}}, std::get<std::uint64_t>(copied));
  store->end_import(key);

  const auto imported = read_all(store->path_of(key));
  EXPECT_EQ(imported, cache_file(4096, {{0, 4096}}));
  EXPECT_EQ(read(f, 0, 4096), content(0, 4096));
  // After the claim, chunks start a writer again, which keeps the imported table.
  offer(f, 100, 200);
  EXPECT_TRUE(test::eventually([&] { return store->writer_count() == 1; }));
  EXPECT_EQ(store->index_ranges(key), (std::vector<CacheRange>{{0, 4096}}));
}

// ---- eviction ----------------------------------------------------------------------------

struct EvictionCase {
  const char* name;
  DiskCacheEvictionStrategy strategy;
  std::uint64_t max_bytes;
  std::optional<std::string> excluded;
  std::set<std::string> kept;
};

class DiskCacheEviction : public ::testing::TestWithParam<EvictionCase> {};

// Files a (100 cached bytes, oldest), b (300), c (200, read last), each using its cached
// bytes on disk; 600 in all.
TEST_P(DiskCacheEviction, RemovesByStrategyDownToTheLimit) {
  const auto& p = GetParam();
  test::TempDir dir;
  auto store = std::make_shared<DiskCacheStore>((dir.path() / "c").string(), p.max_bytes, nullptr);
  store->configure((dir.path() / "c").string(), p.max_bytes, p.strategy);
  const std::map<std::string, std::uint64_t> sizes{{"a", 100}, {"b", 300}, {"c", 200}};
  for (const auto& name : {"a", "b", "c"}) {
    const auto key = disk_cache_key(name);
    const auto n = sizes.at(name);
    write_all(store->path_of(key), cache_file(n, {{0, n}}));
    store->index_insert(key, n, {{0, n}}, n);
  }
  std::optional<std::string> excluded;
  if (p.excluded) excluded = disk_cache_key(*p.excluded);
  store->evict_except(excluded);

  std::set<std::string> on_disk, indexed;
  for (const auto& [name, n] : sizes) {
    if (fs::exists(store->path_of(disk_cache_key(name)))) on_disk.insert(name);
    if (store->index_ranges(disk_cache_key(name))) indexed.insert(name);
  }
  EXPECT_EQ(on_disk, p.kept);
  EXPECT_EQ(indexed, p.kept);
  std::uint64_t total = 0;
  for (const auto& name : p.kept) total += sizes.at(name);
  EXPECT_EQ(store->stats().total_disk_bytes, total);
}

INSTANTIATE_TEST_SUITE_P(
    Strategies, DiskCacheEviction,
    ::testing::Values(
        EvictionCase{"NoLimit", DiskCacheEvictionStrategy::Lru, 0, std::nullopt, {"a", "b", "c"}},
        EvictionCase{"UnderLimit", DiskCacheEvictionStrategy::Lru, 600, std::nullopt, {"a", "b", "c"}},
        EvictionCase{"LruOldestFirst", DiskCacheEvictionStrategy::Lru, 500, std::nullopt, {"b", "c"}},
        EvictionCase{"LruSkipsExcluded", DiskCacheEvictionStrategy::Lru, 500, "a", {"a", "c"}},
        EvictionCase{"Largest", DiskCacheEvictionStrategy::LargestFirst, 400, std::nullopt, {"a", "c"}},
        EvictionCase{"LargestExcluded", DiskCacheEvictionStrategy::LargestFirst, 400, "b", {"a", "b"}},
        EvictionCase{"Smallest", DiskCacheEvictionStrategy::SmallestFirst, 500, std::nullopt, {"b", "c"}},
        EvictionCase{"SmallestTwice", DiskCacheEvictionStrategy::SmallestFirst, 300, std::nullopt, {"b"}},
        EvictionCase{"OnlyExcludedLeft", DiskCacheEvictionStrategy::Lru, 50, "b", {"b"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreFixture, ReadMakesAFileTheMostRecentlyUsed) {
  store = make_store(0);
  const auto a = identity("a", 100), b = identity("b", 100);
  for (const auto* f : {&a, &b}) {
    write_all(store->path_of(key_of(*f)), cache_file(100, {{0, 100}}));
    store->index_insert(key_of(*f), 100, {{0, 100}}, 100);
  }
  ASSERT_TRUE(read(a, 0, 10));
  store->configure(root.string(), 150, DiskCacheEvictionStrategy::Lru);
  store->evict();
  EXPECT_TRUE(fs::exists(store->path_of(key_of(a))));
  EXPECT_FALSE(fs::exists(store->path_of(key_of(b))));
  // Its folders went with it (they held nothing else).
  EXPECT_FALSE(fs::exists(fs::path(store->path_of(key_of(b))).parent_path()));
}

// ---- scan --------------------------------------------------------------------------------

TEST_F(StoreFixture, ScanIndexesValidFilesAndDeletesOtherFormats) {
  const auto good = disk_cache_key("good");
  const auto old = disk_cache_key("old");
  const auto torn = disk_cache_key("torn");
  write_all(store->path_of(good), cache_file(300, {{10, 20}, {100, 300}}));
  write_all(store->path_of(old), cache_file(300, {{0, 300}}, {}, 1));
  write_all(store->path_of(torn), cache_file(300, {{0, 100}}, std::vector<CacheRange>{{50, 10}}));
  const fs::path short_name = fs::path(store->path_of(good)).parent_path() / (good.substr(1) + ".cache");
  write_all(short_name, cache_file(300, {{0, 300}}));
  const fs::path stray = root / "stray.cache";
  write_all(stray, cache_file(300, {{0, 300}}));

  store->scan_blocking();
  const auto s = store->stats();
  EXPECT_TRUE(s.scan_complete);
  EXPECT_EQ(s.entries, 1u);
  EXPECT_EQ(s.ranges, 2u);
  EXPECT_EQ(store->index_ranges(good), (std::vector<CacheRange>{{10, 20}, {100, 300}}));
  // Another format goes, with the folders it leaves empty; names that are not keys and
  // files whose table cannot be trusted stay, unindexed.
  EXPECT_FALSE(fs::exists(store->path_of(old)));
  EXPECT_FALSE(fs::exists(fs::path(store->path_of(old)).parent_path()));
  EXPECT_TRUE(fs::exists(short_name));
  EXPECT_TRUE(fs::exists(stray));
  EXPECT_TRUE(fs::exists(store->path_of(torn)));
  EXPECT_FALSE(store->index_ranges(torn));
}

TEST_F(StoreFixture, ScanOfAMissingFolderChangesNothing) {
  store->scan_blocking();
  EXPECT_FALSE(store->stats().scan_complete);
  fs::create_directories(root);
  store->scan_blocking();
  EXPECT_TRUE(store->stats().scan_complete);
  EXPECT_EQ(store->stats().entries, 0u);
}

}  // namespace
}  // namespace qv
