#include "cache/entry_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cache/disk_cache_store.h"
#include "cache/download_list.h"
#include "core/runtime.h"
#include "entry/entry_read.h"
#include "net/http_client.h"
#include "support/http_test_server.h"
#include "support/memory_provider.h"
#include "support/test_support.h"

namespace qv {
namespace {

using test::Reply;
using test::SeenRequest;
using test::TestHttpServer;

Bytes pattern_bytes(std::uint64_t offset, std::uint64_t n) {
  const auto s = test::pattern_body(offset, n);
  return Bytes(s.begin(), s.end());
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> asked_range(const SeenRequest& r) {
  auto v = r.header("Range");
  if (!v || v->rfind("bytes=", 0) != 0) return std::nullopt;
  const auto dash = v->find('-');
  return std::make_pair(std::stoull(v->substr(6, dash - 6)), std::stoull(v->substr(dash + 1)));
}

// The ranges that a test server was asked for.
struct AskedRanges {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  void note(const SeenRequest& r) {
    if (auto range = asked_range(r)) {
      std::lock_guard lock(mutex);
      seen.push_back(*range);
    }
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> snapshot() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// A ranged answer of the pattern file; `cut` bytes fewer than asked when given, `from` as the
// first byte the answer claims and sends.
Reply ranged(const SeenRequest& r, std::uint64_t size, std::uint64_t cut = 0, std::optional<std::uint64_t> from = {},
             std::optional<std::uint64_t> claimed_total = {}) {
  auto range = asked_range(r);
  if (!range) return Reply(200, {}, {}, size);
  auto [s, e] = *range;
  if (s >= size) return Reply(416, {}, "bad range");
  e = std::min(e, size - 1);
  const std::uint64_t start = from.value_or(s);
  std::uint64_t n = e - s + 1;
  n = cut >= n ? 1 : n - cut;
  Reply reply(206, {{"Content-Range", fmt::format("bytes {}-{}/{}", start, start + (e - s), claimed_total.value_or(size))}},
              {}, n);
  reply.generated_offset = start;
  return reply;
}

class UrlAccount : public test::MemoryProvider {
 public:
  using MemoryProvider::MemoryProvider;
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<HttpClient> data_http_client(bool) const override { return client; }
};

// A stream-read account (the downloaders call its own read) whose first `stalls` reads never
// answer until they are cancelled; every read records the length it was asked for and what
// the account's buffer pool counted when it began.
class StallingAccount : public test::MemoryProvider {
 public:
  using MemoryProvider::MemoryProvider;
  struct Log {
    std::atomic<int> stalls{0};
    std::atomic<int> started{0};
    std::atomic<int> cancelled{0};
    std::shared_ptr<BufferPool> pool;
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> asked_and_counted;
  };
  std::shared_ptr<Log> log = std::make_shared<Log>();

  CloudStorageApiHandle clone_box() const override { return std::make_shared<StallingAccount>(*this); }
  ApiTask<Bytes> read(EntryHandle entry, std::uint64_t fh, std::uint64_t offset, std::uint64_t length) const override {
    {
      std::lock_guard lock(log->mutex);
      log->asked_and_counted.emplace_back(length, log->pool ? log->pool->used() : 0);
    }
    ++log->started;
    if (log->stalls.fetch_sub(1) > 0) {
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(24 * 365));
      try {
        co_await never.async_wait(boost::asio::use_awaitable);
      } catch (...) {
        ++log->cancelled;
        throw;
      }
    }
    co_return co_await MemoryProvider::read(std::move(entry), fh, offset, length);
  }
};

// A clock that moves only when told to; its waits end when it has moved past them.
class MovedClock final : public AsyncClock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)) +
           std::chrono::milliseconds(moved_.get());
  }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) const override {
    auto seen = moved_.subscribe();
    const std::int64_t until = seen.get() + d.count();
    ++waiting;
    struct Done {
      std::atomic<int>& n;
      ~Done() { --n; }
    } done{waiting};
    while (seen.get_and_update() < until) {
      if (!co_await seen.changed()) break;
    }
  }
  void advance(std::chrono::milliseconds d) { moved_.send(moved_.get() + d.count()); }
  mutable std::atomic<int> waiting{0};

 private:
  mutable WatchSender<std::int64_t> moved_{0};
};

// A runtime with the registry installed, one account and helpers to read through readers.
class ReaderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = std::make_unique<Runtime>("qv-reader-t", 4, 32);
    registry = std::make_shared<EntryReaderRegistry>();
    static std::atomic<int> runs{0};
    user = fmt::format("{}-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(), ++runs);
  }
  void TearDown() override {
    for (auto& [path, reader] : registry->snapshot()) quit_entry_reader(*reader);
    runtime.reset();
  }

  std::shared_ptr<test::MemoryProvider> memory_account(std::uint8_t threads = 3, std::uint64_t pool_mb = 16) {
    auto p = std::make_shared<test::MemoryProvider>("MemFtp", user, DataSourceType::Ftp);
    p->downloader.max_download_threads = threads;
    p->downloader.max_buffer_pool_size_mb = pool_mb;
    p->downloader.min_read_length_kb = 64;
    registered.add(p);
    return p;
  }
  std::shared_ptr<UrlAccount> url_account(std::uint8_t threads = 3, std::uint64_t pool_mb = 16) {
    auto p = std::make_shared<UrlAccount>("MemHttp", user, DataSourceType::HttpUrl);
    p->client = build_http_client();
    p->downloader.max_download_threads = threads;
    p->downloader.max_buffer_pool_size_mb = pool_mb;
    p->downloader.min_read_length_kb = 64;
    registered.add(p);
    return p;
  }
  // One downloader, whose reads go to the account's own read.
  std::shared_ptr<StallingAccount> stalling_account(std::uint64_t pool_mb) {
    auto p = std::make_shared<StallingAccount>("MemStall", user, DataSourceType::Sftp);
    p->downloader.max_download_threads = 1;
    p->downloader.max_buffer_pool_size_mb = pool_mb;
    p->downloader.min_read_length_kb = 64;
    registered.add(p);
    return p;
  }
  std::shared_ptr<Entry> file_of(const test::MemoryProvider& p, const std::string& id, std::uint64_t size,
                                 bool with_content) {
    p.add("root", "file-" + id, false, with_content ? pattern_bytes(0, size) : Bytes{}, id);
    auto e = entry_new(new_entry(id, "file-" + id, FileType::RegularFile, size), p);
    if (!vfs_root) vfs_root = test::make_vfs_root();
    auto& folder = folders[p.api_name()];
    if (!folder) folder = test::mount_account(p, vfs_root);
    entry_set_parent(*e, folder);
    return e;
  }
  Result<Bytes> read(EntryHandle e, std::uint64_t offset, std::uint64_t len, std::optional<std::uint64_t> attempts = {}) {
    return block_on(*runtime, registry->read_data(attempts, std::move(e), offset, len, 1));
  }
  // The whole file read block by block, each read checked against the pattern.
  void expect_exact_blocks(const EntryHandle& e, std::uint64_t size, std::uint64_t block) {
    for (std::uint64_t off = 0; off < size; off += block) {
      auto r = read(e, off, block);
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(*r, pattern_bytes(off, std::min(block, size - off))) << "offset " << off;
    }
  }
  // `count` reads of `len` bytes at offsets drawn from `seed`, each checked against the pattern.
  void expect_exact_random_reads(const EntryHandle& e, std::uint64_t size, std::uint64_t len, int count,
                                 unsigned seed) {
    std::mt19937_64 rng(seed);
    for (int i = 0; i < count; ++i) {
      const std::uint64_t off = rng() % size;
      auto r = read(e, off, len);
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(*r, pattern_bytes(off, std::min(len, size - off))) << "offset " << off;
    }
  }
  // The reader of a new file, made without downloaders.
  EntryReaderHandle idle_reader(const test::MemoryProvider& p, const std::string& id, std::uint64_t size) {
    auto reader = registry->get_or_create_prefetch_reader(file_of(p, id, size, false));
    EXPECT_TRUE(reader) << reader.error().message();
    return reader ? *reader : nullptr;
  }
  // Downloaders registered with the reader but not running: the test makes their assignments.
  std::vector<DownloaderHandle> idle_downloaders(const EntryReaderHandle& reader, std::vector<std::uint8_t> ids) {
    std::vector<DownloaderHandle> out;
    std::unique_lock lock(reader->downloaders_mutex);
    for (std::uint8_t id : ids) {
      out.push_back(std::make_shared<Downloader>(reader, id, reader->file_length, 65536, 8 * 1048576));
      reader->downloaders[id] = out.back();
    }
    return out;
  }
  // The address is taken now: downloaders still running after the test body must not reach
  // into a server object that has gone.
  void serve_url(const UrlAccount& p, const TestHttpServer& server) {
    p.account().url_for = [base = server.url("/")](const std::string& id) {
      DownloadUrlInfo info;
      info.url = base + id;
      info.user_agent = "qv-test";
      info.obtained_at = std::chrono::system_clock::now();
      return info;
    };
  }

  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<EntryReaderRegistry> registry;
  std::shared_ptr<Entry> vfs_root;
  std::map<std::string, std::shared_ptr<Entry>> folders;
  std::string user;
  test::RegisteredProviders registered;
};

// ---- serving reads -------------------------------------------------------------------------

TEST_F(ReaderFixture, SequentialAndRandomReadsReturnExactBytes) {
  constexpr std::uint64_t kSize = 6 * 1048576 + 12345;
  auto p = memory_account();
  auto e = file_of(*p, "f1", kSize, true);
  ASSERT_NO_FATAL_FAILURE(expect_exact_blocks(e, kSize, 131072));
  std::mt19937_64 rng(7);
  for (int i = 0; i < 40; ++i) {
    const std::uint64_t off = rng() % kSize;
    const std::uint64_t len = 1 + rng() % 300000;
    auto r = read(e, off, len);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(*r, pattern_bytes(off, std::min(len, kSize - off))) << "offset " << off << " len " << len;
  }
  // Reads past the end give what the file has; an empty read gives nothing.
  auto tail = read(e, kSize - 10, 100);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, pattern_bytes(kSize - 10, 10));
  auto none = read(e, 5, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(registry->size(), 1u);
}

// A read begun on the caller's thread either ends there (the buffer holds it) or is finished
// on the runtime; its steps count once either way.
TEST_F(ReaderFixture, ReadsBegunOnTheCallersThreadRunTheirStepsOnce) {
  constexpr std::uint64_t kSize = 2 * 1048576 + 777;
  auto p = memory_account();
  auto e = file_of(*p, "now1", kSize, true);
  auto read_now = [&](std::uint64_t off, std::uint64_t len, bool& served) -> Result<Bytes> {
    PendingRead pending;
    auto now = registry->read_data_now(pending, std::nullopt, e, off, len, 1);
    if (!now) return fail(now.error());
    served = now->has_value();
    if (served) return std::move(**now).joined().take_bytes();
    auto rest = block_on(*runtime, registry->finish_read(std::move(pending)));
    if (!rest) return fail(rest.error());
    return std::move(*rest).joined().take_bytes();
  };
  bool served = true;
  auto first = read_now(0, 131072, served);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(served);  // nothing buffered yet: the downloaders fetched it
  EXPECT_EQ(*first, pattern_bytes(0, 131072));
  auto again = read_now(0, 131072, served);
  ASSERT_TRUE(again);
  EXPECT_TRUE(served);
  EXPECT_EQ(*again, pattern_bytes(0, 131072));
  auto next = read_now(131072, kSize, served);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next, pattern_bytes(131072, kSize - 131072));
  auto reader = registry->find(entry_full_path(*e));
  ASSERT_TRUE(reader);
  std::shared_lock lock(reader->buffer_mutex);
  // 0, 0 again (not sequential), then 131072: one sequential read.
  EXPECT_EQ(reader->file_buffer.sequential_reads, 1u);
  EXPECT_EQ(reader->file_buffer.last_read_offset, 131072u);
}

// Reads the buffer answers, on the runtime or on the calling thread, count toward the read
// speed as the reads that waited do: the read-ahead ranges are sized by reading against
// downloading, and a meter that missed the answered reads shrank them to one request per read.
TEST_F(ReaderFixture, ReadsAnsweredFromTheBufferCountTowardTheReadSpeed) {
  install_entry_reader_registry(registry);
  struct Uninstall {
    ~Uninstall() { install_entry_reader_registry(nullptr); }
  } uninstall;
  constexpr std::uint64_t kSize = 1048576;
  auto streamed = std::make_shared<test::MemoryProvider>("MemSftp", user, DataSourceType::Sftp);
  streamed->own_reads = false;
  streamed->downloader.min_read_length_kb = 64;
  registered.add(streamed);
  auto e = file_of(*streamed, "m1", kSize, true);
  ASSERT_TRUE(read(e, 0, 131072));
  auto reader = registry->find(entry_full_path(*e));
  ASSERT_NE(reader, nullptr);
  struct Case {
    const char* what;
    bool on_this_thread;
    std::uint64_t offset, len;
  };
  for (const Case& c : {Case{"on the runtime", false, 4096, 65536}, Case{"on the calling thread", true, 100, 30000}}) {
    SCOPED_TRACE(c.what);
    auto& meter = reader->read_meter;
    const auto window = meter.window_start();
    const auto before = meter.byte_count();
    if (c.on_this_thread) {
      EntryReadNow now = entry_read_now(e, 0, c.offset, c.len, std::nullopt, 1);
      ASSERT_TRUE(now.done.has_value());
      ASSERT_TRUE(*now.done);
    } else {
      ASSERT_TRUE(read(e, c.offset, c.len));
    }
    // A window that ended at this count took the bytes into its rate.
    if (meter.window_start() == window) {
      EXPECT_EQ(meter.byte_count(), before + c.len);
    } else {
      EXPECT_GT(meter.bytes_per_second(), 0.0);
    }
  }
}

// An entry read begun off the runtime, as the mount begins it: answered on the calling thread
// when the reader's buffer holds the range or nothing is left to read, finished on the runtime
// when it needs the downloaders or the provider's own read; exact bytes either way.
TEST_F(ReaderFixture, EntryReadsBegunOffTheRuntimeReturnExactBytes) {
  install_entry_reader_registry(registry);
  struct Uninstall {
    ~Uninstall() { install_entry_reader_registry(nullptr); }
  } uninstall;
  constexpr std::uint64_t kSize = 1048576 + 333;
  auto streamed = std::make_shared<test::MemoryProvider>("MemSftp", user, DataSourceType::Sftp);
  streamed->own_reads = false;
  streamed->downloader.max_download_threads = 3;
  streamed->downloader.max_buffer_pool_size_mb = 16;
  streamed->downloader.min_read_length_kb = 64;
  registered.add(streamed);
  auto through_reader = file_of(*streamed, "mnt1", kSize, true);
  auto provider_read = file_of(*memory_account(), "mnt2", kSize, true);

  struct Case {
    const char* what;
    EntryHandle entry;
    std::uint64_t offset;
    std::uint64_t len;
    bool on_this_thread;
  };
  const Case cases[] = {
      {"first read: fetched by the downloaders", through_reader, 0, 131072, false},
      {"the same range again: from the buffer", through_reader, 0, 131072, true},
      {"inside the buffered range", through_reader, 1000, 4096, true},
      {"at the end of the file", through_reader, kSize, 100, true},
      {"a provider without downloaders", provider_read, 5000, 70000, false},
      {"short read at the end through the provider", provider_read, kSize - 10, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EntryReadNow now = entry_read_now(c.entry, 0, c.offset, c.len, std::nullopt, 1);
    EXPECT_EQ(now.done.has_value(), c.on_this_thread);
    Result<SharedParts> r = now.done ? std::move(*now.done) : block_on(*runtime, std::move(now.rest));
    ASSERT_TRUE(r) << r.error().message();
    const std::uint64_t want = c.offset >= kSize ? 0 : std::min(c.len, kSize - c.offset);
    EXPECT_EQ(std::move(*r).joined().take_bytes(), pattern_bytes(c.offset, want));
  }
}

// A read spanning buffered segments comes as views of them, one per segment, and holds their
// bytes: a buffer cleared (as a trim or a removed reader clears it) while the answer is still
// being sent leaves the answer exact, though the freed memory is reused at once.
TEST_F(ReaderFixture, ReadsAcrossSegmentsComeAsViewsThatOutliveTheBuffer) {
  constexpr std::uint64_t kSize = 4 * 1048576 + 777;
  auto p = memory_account();
  auto e = file_of(*p, "seg1", kSize, true);
  ASSERT_TRUE(read(e, 0, kSize));
  auto reader = registry->find(entry_full_path(*e));
  ASSERT_TRUE(reader);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> segs;  // start, end (inclusive)
  {
    std::shared_lock lock(reader->buffer_mutex);
    for (const auto& seg : reader->file_buffer.segments) segs.emplace_back(seg.start, seg.end);
  }
  ASSERT_GE(segs.size(), 3u);
  ASSERT_EQ(segs.front().first, 0u);
  struct Case {
    const char* what;
    std::uint64_t offset, len;
    std::size_t parts;
  };
  const std::uint64_t b1 = segs[1].first;  // first byte of the second segment
  const std::uint64_t b2 = segs[2].first;
  const Case cases[] = {
      {"inside one segment", 1, b1 - 2, 1},
      {"a whole segment", 0, b1, 1},
      {"one byte either side of a boundary", b1 - 1, 2, 2},
      {"across one boundary, unaligned", b1 - 4095, 65536 + 3, 2},
      {"from a segment's start into the next", 0, b1 + 1, 2},
      {"across two boundaries, unaligned", b1 - 4095, b2 - b1 + 8191, 3},
      {"the second segment whole and a byte of each neighbour", b1 - 1, b2 - b1 + 2, 3},
  };
  std::vector<SharedParts> held;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PendingRead pending;
    auto now = registry->read_data_now(pending, std::nullopt, e, c.offset, c.len, 1);
    ASSERT_TRUE(now) << now.error().message();
    ASSERT_TRUE(now->has_value());
    const SharedParts& got = **now;
    EXPECT_EQ(got.parts.size(), c.parts);
    EXPECT_EQ(got.size(), c.len);
    Bytes joined;
    for (const auto& part : got.parts) joined.insert(joined.end(), part.data(), part.data() + part.size);
    EXPECT_EQ(joined, pattern_bytes(c.offset, c.len));
    held.push_back(std::move(**now));
  }
  {
    std::unique_lock lock(reader->buffer_mutex);
    reader->file_buffer.clear();
  }
  registry->remove_entry_reader(*e);
  reader.reset();
  // Reads of other bytes take the released buffers.
  std::vector<std::shared_ptr<Bytes>> reuse;
  for (int i = 0; i < 8; ++i) {
    reuse.push_back(recycled_bytes(static_cast<std::size_t>(b1)));
    std::fill(reuse.back()->begin(), reuse.back()->end(), std::uint8_t{0xA5});
  }
  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(std::move(held[i]).joined().take_bytes(), pattern_bytes(cases[i].offset, cases[i].len));
  }
}

TEST_F(ReaderFixture, HttpReadsSurviveShortAndMisplacedAnswers) {
  constexpr std::uint64_t kSize = 3 * 1048576 + 777;
  auto p = url_account();
  std::atomic<int> n{0};
  // Every second answer ends early, every third claims and sends the wrong bytes.
  TestHttpServer server([&](const SeenRequest& r) {
    const int i = ++n;
    if (i % 3 == 0) {
      auto range = asked_range(r);
      if (range && range->first > 0) return ranged(r, kSize, 0, range->first - 1);
    }
    if (i % 2 == 0) return ranged(r, kSize, 70000);
    return ranged(r, kSize);
  });
  serve_url(*p, server);
  auto e = file_of(*p, "h1", kSize, false);
  ASSERT_NO_FATAL_FAILURE(expect_exact_blocks(e, kSize, 262144));
  ASSERT_NO_FATAL_FAILURE(expect_exact_random_reads(e, kSize, 50000, 20, 11));
}

// Answers come late and slowly, and every connection is closed halfway through its second
// answer: half the answers break off, and each retry needs a new connection.
TEST_F(ReaderFixture, ReadsThroughASlowServerThatDropsConnectionsReturnExactBytes) {
  constexpr std::uint64_t kSize = 4 * 1048576 + 333;
  auto p = url_account(4);
  std::mutex answered_mutex;
  std::map<std::uint64_t, int> answered;
  TestHttpServer server([&](const SeenRequest& r) {
    Reply reply = ranged(r, kSize);
    reply.delay = std::chrono::milliseconds(20);
    reply.bytes_per_second = 16 * 1048576;
    std::lock_guard lock(answered_mutex);
    if (++answered[r.connection] == 2) reply.drop_after = *reply.generated_size / 2;
    return reply;
  });
  serve_url(*p, server);
  auto e = file_of(*p, "d1", kSize, false);
  ASSERT_NO_FATAL_FAILURE(expect_exact_blocks(e, kSize, 262144));
  registry->remove_entry_reader(*e);
  ASSERT_NO_FATAL_FAILURE(expect_exact_random_reads(e, kSize, 100000, 12, 5));
  std::lock_guard lock(answered_mutex);
  const auto dropped = std::count_if(answered.begin(), answered.end(), [](const auto& a) { return a.second >= 2; });
  EXPECT_GE(dropped, 2);
}

// Downloaded ranges end where chunk spans end (or at the end of the file), so that reads of
// aligned blocks find each block in one chunk instead of two to be joined.
TEST_F(ReaderFixture, DownloadedRangesEndOnChunkSpans) {
  constexpr std::uint64_t kSpan = 1048576;
  constexpr std::uint64_t kSize = 9 * kSpan + 777;
  auto p = url_account();
  AskedRanges asked;
  TestHttpServer server([&](const SeenRequest& r) {
    asked.note(r);
    return ranged(r, kSize);
  });
  serve_url(*p, server);
  auto e = file_of(*p, "s1", kSize, false);
  ASSERT_NO_FATAL_FAILURE(expect_exact_blocks(e, kSize, kSpan));
  registry->remove_entry_reader(*e);
  const auto seen = asked.snapshot();
  ASSERT_FALSE(seen.empty());
  for (const auto& [start, end] : seen) {
    EXPECT_TRUE((end + 1) % kSpan == 0 || end == kSize - 1) << start << "-" << end;
  }
}

// A reader that jumps about asks for its own bytes, not for a read length of read-ahead
// behind each read; reads in a row, and a read from the start of the file, still get their
// read-ahead.
TEST_F(ReaderFixture, ReadsThatJumpAskForTheirBytesAndRunsReadAhead) {
  constexpr std::uint64_t kMiB = 1048576;
  constexpr std::uint64_t kSize = 128 * kMiB;
  constexpr std::uint64_t kBlock = 65536;
  auto p = url_account(2);
  AskedRanges asked;
  TestHttpServer server([&](const SeenRequest& r) {
    asked.note(r);
    return ranged(r, kSize);
  });
  serve_url(*p, server);
  auto e = file_of(*p, "j1", kSize, false);
  auto asked_bytes = [&] {
    std::uint64_t n = 0;
    for (const auto& [start, end] : asked.snapshot()) n += end - start + 1;
    return n;
  };
  // Twelve reads 9 MiB apart, out of order: each a jump.
  constexpr int kJumps = 12;
  for (int i : {5, 0, 9, 3, 11, 7, 1, 10, 4, 8, 2, 6}) {
    const std::uint64_t off = static_cast<std::uint64_t>(i) * 9 * kMiB + 12345;
    auto r = read(e, off, kBlock);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(*r, pattern_bytes(off, kBlock)) << "offset " << off;
  }
  // Each jump asked for at most a chunk span (its 64 KiB and the rest of their span); one
  // read-ahead of each downloader may have started before the first read was pending.
  const std::uint64_t read_length = 8 * kMiB;  // the 16 MiB pool over two downloaders
  EXPECT_LT(asked_bytes(), kJumps * kMiB + 2 * read_length) << "the jumps asked for read-ahead";

  // Reads in a row: once they form a run, a request reaches a read length ahead.
  const std::uint64_t run_at = 110 * kMiB;
  for (std::uint64_t off = run_at; off < run_at + 8 * kBlock; off += kBlock) {
    auto r = read(e, off, kBlock);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(*r, pattern_bytes(off, kBlock)) << "offset " << off;
  }
  // A read from the start of the file starts a run at once.
  auto first = read(e, 0, kBlock);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(*first, pattern_bytes(0, kBlock));
  const auto seen = asked.snapshot();
  auto reads_ahead_from = [&](std::uint64_t from, std::uint64_t to) {
    return std::any_of(seen.begin(), seen.end(), [&](const auto& s) {
      return s.first >= from && s.first < to && s.second - s.first + 1 >= read_length / 2;
    });
  };
  EXPECT_TRUE(reads_ahead_from(run_at, kSize)) << "the run got no read-ahead";
  EXPECT_TRUE(reads_ahead_from(0, 1)) << "the read from the start got no read-ahead";
}

// A downloader gives up the rest of its range only for a read that would otherwise wait
// with nobody to serve it, and claims that read so that no second one yields for it.
TEST_F(ReaderFixture, ADownloaderYieldsItsRangeOnlyToAReadNobodyServes) {
  constexpr std::uint64_t kMiB = 1048576;
  struct Case {
    const char* what;
    std::uint64_t read_at;
    std::uint8_t priority;
    bool hint;
    std::optional<std::uint8_t> assigned;
    DownloaderState other_state;
    std::uint64_t other_from;
    bool yields;
  };
  // This downloader (7) streams [0, 8 MiB) and has reached 1 MiB; the other (8) streams from
  // other_from for 4 MiB.
  const Case cases[] = {
      {"a read nobody serves", 12 * kMiB, 1, false, std::nullopt, DownloaderState::Readahead, 20 * kMiB, true},
      {"the read is this one's", 12 * kMiB, 1, false, 7, DownloaderState::RequestingData, 20 * kMiB, false},
      {"the read is in the rest of the range", 5 * kMiB, 1, false, std::nullopt, DownloaderState::Readahead,
       20 * kMiB, false},
      {"the other downloader's range has the read", 12 * kMiB, 1, false, std::nullopt,
       DownloaderState::Readahead, 10 * kMiB, false},
      {"the other downloader is between ranges", 12 * kMiB, 1, false, std::nullopt, DownloaderState::Idle,
       20 * kMiB, false},
      {"a background read", 12 * kMiB, 0, false, std::nullopt, DownloaderState::Readahead, 20 * kMiB, false},
      {"a prefetch hint", 12 * kMiB, 1, true, std::nullopt, DownloaderState::Readahead, 20 * kMiB, false},
  };
  auto p = memory_account(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = file_of(*p, fmt::format("y{}", registry->size()), 32 * kMiB, false);
    auto reader = registry->get_or_create_prefetch_reader(e);
    ASSERT_TRUE(reader);
    auto& r = **reader;
    auto d = std::make_shared<Downloader>(*reader, 7, r.file_length, 65536, 8 * kMiB);
    d->set_state(DownloaderState::Readahead);
    d->range_start.store(0);
    d->range_end.store(8 * kMiB - 1);
    auto other = std::make_shared<Downloader>(*reader, 8, r.file_length, 65536, 8 * kMiB);
    other->set_state(c.other_state);
    other->range_start.store(c.other_from);
    other->range_end.store(c.other_from + 4 * kMiB - 1);
    {
      std::unique_lock lock(r.downloaders_mutex);
      r.downloaders[7] = d;
      r.downloaders[8] = other;
    }
    auto ev = make_read_event(c.read_at, 65536, c.priority);
    if (c.hint) ev->hint_id = 1;
    if (c.assigned) ev->assign(*c.assigned);
    {
      std::unique_lock lock(r.events_mutex);
      r.events.push_back(ev);
    }
    EXPECT_EQ(yield_to_waiting_read(*d, kMiB), c.yields);
    if (c.yields) {
      EXPECT_EQ(ev->assigned_to(), std::optional<std::uint8_t>(7));
      // Claimed: the other downloader, were it to flush now, keeps its range.
      EXPECT_FALSE(yield_to_waiting_read(*other, c.other_from + kMiB));
    }
    std::unique_lock lock(r.downloaders_mutex);
    r.downloaders.clear();
  }
}

TEST_F(ReaderFixture, ConcurrentReadersOfOneFileGetTheirOwnBytes) {
  constexpr std::uint64_t kSize = 8 * 1048576;
  auto p = url_account(4);
  TestHttpServer server([&](const SeenRequest& r) { return ranged(r, kSize); });
  serve_url(*p, server);
  auto e = file_of(*p, "c1", kSize, false);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(100 + t);
      for (int i = 0; i < 15; ++i) {
        const std::uint64_t off = rng() % kSize;
        auto r = read(e, off, 65536);
        if (!r || *r != pattern_bytes(off, std::min<std::uint64_t>(65536, kSize - off))) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Several downloaders serve one reader.
  auto reader = registry->find(entry_full_path(*e));
  ASSERT_TRUE(reader);
  EXPECT_GE(reader->downloader_count(), 2u);
}

TEST_F(ReaderFixture, LengthMismatchIsFatalForTheReader) {
  constexpr std::uint64_t kSize = 2000;
  auto p = url_account(1);
  TestHttpServer server([&](const SeenRequest& r) { return ranged(r, kSize, 0, std::nullopt, 1000); });
  serve_url(*p, server);
  start_entry_reader_reaper(registry, runtime->get_executor());
  auto e = file_of(*p, "m1", kSize, false);
  // The reaper drops the failed reader, which wakes the waiting read with the fatal error.
  auto r = read(e, 0, 100, 1);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("file length not match, expected: 2000, real: 1000"), std::string::npos)
      << r.error().message();
  ASSERT_TRUE(test::eventually([&] { return registry->size() == 0; }));
  registry->close();
}

TEST_F(ReaderFixture, RemovingAReaderWakesItsWaitingRead) {
  auto p = url_account(1);
  TestHttpServer server([&](const SeenRequest&) {
    Reply r(200);
    r.hang = true;
    return r;
  });
  serve_url(*p, server);
  auto e = file_of(*p, "w1", 100000, false);
  auto task = spawn(*runtime, registry->read_data(std::nullopt, e, 0, 1000, 1));
  ASSERT_TRUE(test::eventually([&] {
    auto reader = registry->find(entry_full_path(*e));
    return reader && reader->pending_event_count() == 1;
  }));
  registry->remove_entry_reader(*e);
  auto r = task.wait();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_NE(r->error().message().find("read data returned 0 bytes"), std::string::npos) << r->error().message();
  EXPECT_EQ(registry->size(), 0u);
}

// ---- a changed file, a quit reader, the stream road ----------------------------------------

// A file changed at the provider and in its listing (the entry's cells, which the reader's
// copy shares, or a new entry of the same path) is read anew, never from the old buffer; a
// file whose identity is unchanged keeps its reader.
TEST_F(ReaderFixture, AFileChangedBehindTheServicesBackIsReadAnew) {
  constexpr std::uint64_t kSize = 300000;
  struct Case {
    const char* what;
    std::uint64_t new_size;
    bool new_write_time;
    std::optional<std::string> old_hash;
    std::optional<std::string> new_hash;
    bool new_entry;
    bool content_changed;
  };
  const Case cases[] = {
      {"new size", kSize + 5000, false, {}, {}, false, true},
      {"smaller", kSize - 5000, false, {}, {}, false, true},
      {"same size, new write time", kSize, true, {}, {}, false, true},
      {"same size and write time, new hash", kSize, false, "aa11", "bb22", false, true},
      {"new size, listed as a new entry", kSize + 1, true, {}, {}, true, true},
      {"unchanged", kSize, false, {}, {}, false, false},
      {"same hash, new write time (touched)", kSize, true, "cc33", "cc33", false, false},
  };
  auto p = memory_account();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = fmt::format("chg{}", ++n);
    auto e = file_of(*p, id, kSize, true);
    if (c.old_hash) e->cells().hashes.set({{HashType::Sha1, *c.old_hash}});
    ASSERT_TRUE(registry->open_entry_reader(e));
    auto first = read(e, 0, kSize);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(*first, pattern_bytes(0, kSize));
    auto old_reader = registry->find(entry_full_path(*e));
    ASSERT_TRUE(old_reader);

    // Other bytes at the provider, then the listing's view of them.
    const Bytes now = c.content_changed ? pattern_bytes(7, c.new_size) : pattern_bytes(0, c.new_size);
    p->add("root", entry_name(*e), false, now, id);
    EntryAttr attr = entry_attr_snapshot(*e);
    attr.size = c.new_size;
    if (c.new_write_time) attr.write_time.intervals += 10000000;
    EntryHandle target = e;
    if (c.new_entry) {
      auto fresh = entry_new(attr, *p);
      entry_set_parent(*fresh, entry_parent(*e));
      target = fresh;
    } else {
      entry_set_attr(e->cells().attrib, attr);
    }
    if (c.new_hash) target->cells().hashes.set({{HashType::Sha1, *c.new_hash}});

    auto again = read(target, 0, c.new_size);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(*again == now) << (*again == pattern_bytes(0, std::min(kSize, c.new_size)) ? "the old bytes were served"
                                                                                          : "other bytes were served");
    auto reader = registry->find(entry_full_path(*target));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader == old_reader, !c.content_changed);
    EXPECT_EQ(old_reader->quit.load(), c.content_changed);
    if (c.content_changed) {
      EXPECT_EQ(old_reader->quit_reason.get(), std::optional<std::string>("file_changed"));
      EXPECT_EQ(old_reader->downloader_count(), 0u);
      // The open counted on the old reader closes against the path: the new one counts it.
      EXPECT_EQ(reader->get_use_count(), 2u);
    }
    registry->remove_entry_reader(*target);
  }
}

// A reader whose entry has become another file before it first asked the disk cache keeps out
// of it: its bytes would be stored or found under the new file's name.
TEST_F(ReaderFixture, AReaderWhoseEntryIsAnotherFileKeepsOutOfTheDiskCache) {
  test::TempDir dir;
  auto every_file = [](std::string_view) { return std::optional<DiskCacheFolderSetting>(DiskCacheFolderSetting{}); };
  install_disk_cache_store(std::make_shared<DiskCacheStore>((dir.path() / "c").string(), 0, every_file));
  struct Uninstall {
    ~Uninstall() { install_disk_cache_store(nullptr); }
  } uninstall;
  auto p = memory_account();
  auto kept = file_of(*p, "dc1", 1000, true);
  auto changed = file_of(*p, "dc2", 1000, true);
  auto kept_reader = registry->get_or_create_entry_reader(kept);
  auto changed_reader = registry->get_or_create_entry_reader(changed);
  ASSERT_TRUE(kept_reader && changed_reader);
  EntryAttr attr = entry_attr_snapshot(*changed);
  attr.size = 2000;
  entry_set_attr(changed->cells().attrib, attr);
  EXPECT_TRUE((*kept_reader)->disk_cache_decision().allowed);
  EXPECT_FALSE((*changed_reader)->disk_cache_decision().allowed);
}

// A reader removed between the two steps of a read (the mount begins a read on its own thread
// and finishes it on the runtime) takes no downloaders: the read ends with an error instead of
// starting downloaders that would read to the end and poll with nobody to stop them.
TEST_F(ReaderFixture, AReaderQuitBetweenTheStepsOfAReadTakesNoDownloaders) {
  constexpr std::uint64_t kSize = 2 * 1048576;
  auto p = memory_account();
  auto e = file_of(*p, "qt1", kSize, true);
  PendingRead pending;
  auto now = registry->read_data_now(pending, std::nullopt, e, 0, 65536, 2);
  ASSERT_TRUE(now) << now.error().message();
  ASSERT_FALSE(*now);  // the downloaders are needed
  const EntryReaderHandle reader = pending.reader;
  registry->remove_entry_reader(*e);
  auto rest = block_on(*runtime, registry->finish_read(std::move(pending)));
  ASSERT_FALSE(rest);
  EXPECT_NE(rest.error().message().find("read data failed - all downloaders quit"), std::string::npos)
      << rest.error().message();
  EXPECT_EQ(reader->downloader_count(), 0u);
  EXPECT_EQ(reader->pending_event_count(), 0u);
  // Nor does a later scale-up or any other caller add one.
  EXPECT_FALSE(reader->add_downloader(runtime->get_executor()));
  block_on(*runtime, scale_up_downloaders(reader));
  EXPECT_EQ(reader->downloader_count(), 0u);
  // The path gets a new reader that reads.
  auto fresh = read(e, 0, 65536);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(*fresh, pattern_bytes(0, 65536));
}

// Shutdown quits every reader: a read waiting on a provider that never answers ends at once,
// the stalled provider read is cancelled, and later reads and opens fail.
TEST_F(ReaderFixture, ShutDownEndsReadsWaitingOnAStalledProviderAndRefusesNewOnes) {
  auto p = stalling_account(16);
  p->log->stalls = 1000;
  auto e = file_of(*p, "sd1", 100000, true);
  auto task = spawn(*runtime, registry->read_data(std::nullopt, e, 0, 1000, 1));
  ASSERT_TRUE(test::eventually([&] {
    auto reader = registry->find(entry_full_path(*e));
    return reader && reader->pending_event_count() == 1 && p->log->started.load() == 1;
  }));
  EXPECT_EQ(registry->shut_down(), 1u);
  auto r = task.wait();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_NE(r->error().message().find("read data returned 0 bytes"), std::string::npos) << r->error().message();
  EXPECT_TRUE(test::eventually([&] { return p->log->cancelled.load() == 1; }));
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_TRUE(registry->is_closed());
  auto later = read(e, 0, 100);
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().message().find("the readers are shut down"), std::string::npos) << later.error().message();
  EXPECT_FALSE(registry->open_entry_reader(e));
  EXPECT_EQ(registry->size(), 0u);
}

// The provider's own read runs under the time-out of the attempt: a read that never answers is
// given up when the clock passes it (and cancelled), and the range is fetched again.
TEST_F(ReaderFixture, AStalledProviderReadIsGivenUpAtTheTimeOut) {
  auto clock = std::make_shared<MovedClock>();
  set_downloader_clock(clock);
  struct Restore {
    ~Restore() { set_downloader_clock(nullptr); }
  } restore;
  auto p = stalling_account(16);
  p->log->stalls = 1;
  constexpr std::uint64_t kSize = 200000;
  auto e = file_of(*p, "to1", kSize, true);
  auto task = spawn(*runtime, registry->read_data(std::nullopt, e, 1000, 50000, 1));
  ASSERT_TRUE(test::eventually([&] { return p->log->started.load() == 1 && clock->waiting.load() == 1; }));
  clock->advance(std::chrono::hours(24 * 366));
  auto r = task.wait();
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << (*r).error().message();
  EXPECT_EQ(**r, pattern_bytes(1000, 50000));
  EXPECT_GE(p->log->started.load(), 2);
  EXPECT_TRUE(test::eventually([&] { return p->log->cancelled.load() == 1; }));
}

// The provider's read is asked for a bounded piece at a time, each counted in the account's
// buffer pool while it is held, however long the downloader's range (here the whole file).
TEST_F(ReaderFixture, StreamReadsHoldBoundedPiecesCountedInTheBufferPool) {
  constexpr std::uint64_t kPoolMb = 8;
  constexpr std::uint64_t kSize = kPoolMb * 1048576;
  constexpr std::uint64_t kPiece = 1048576;  // one chunk span at the default chunk size
  auto p = stalling_account(kPoolMb);
  auto e = file_of(*p, "bp1", kSize, true);
  ASSERT_TRUE(registry->open_entry_reader(e));
  p->log->pool = registry->find(entry_full_path(*e))->file_buffer.pool();
  ASSERT_NO_FATAL_FAILURE(expect_exact_blocks(e, kSize, 1048576));
  std::lock_guard lock(p->log->mutex);
  ASSERT_GE(p->log->asked_and_counted.size(), kSize / kPiece);
  for (const auto& [asked, counted] : p->log->asked_and_counted) {
    EXPECT_LE(asked, kPiece);
    EXPECT_GE(counted, asked);
  }
}

TEST_F(ReaderFixture, FolderAndUnthreadedAccountsAreRefused) {
  auto p = memory_account(0);
  auto folder = entry_new(new_entry("d", "dir", FileType::Directory, 0), *p);
  auto opened = registry->open_entry_reader(folder);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ErrorKind::NotRegulaFile);
  auto e = file_of(*p, "z1", 1000, true);
  auto r = read(e, 0, 10);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(fmt::format("read file {} error, file corrupted", entry_full_path(*e))),
            std::string::npos)
      << r.error().message();
}

// What a reader downloads reaches the disk cache; after a restart (a new store that scans the
// folder) a new reader serves the file from disk without starting a downloader.
TEST_F(ReaderFixture, DownloadedBytesAreServedFromTheDiskCacheAfterARestart) {
  constexpr std::uint64_t kSize = 3 * 1048576 + 99;
  test::TempDir dir;
  const std::string root = (dir.path() / "file_buffer_cache").string();
  auto every_file = [](std::string_view) { return std::optional<DiskCacheFolderSetting>(DiskCacheFolderSetting{}); };
  auto store = std::make_shared<DiskCacheStore>(root, 0, every_file);
  install_disk_cache_store(store);
  struct Uninstall {
    ~Uninstall() { install_disk_cache_store(nullptr); }
  } uninstall;
  auto p = url_account();
  std::atomic<bool> down{false};
  TestHttpServer server([&](const SeenRequest& r) { return down ? Reply(404, {}, "gone") : ranged(r, kSize); });
  serve_url(*p, server);
  auto e = file_of(*p, "d1", kSize, false);
  auto first = read(e, 0, kSize);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(*first, pattern_bytes(0, kSize));
  const auto decision = store->rules_allow(*e);
  ASSERT_TRUE(decision.allowed);
  // The index may claim a flushed batch a moment before its range table is on disk, and a
  // restart reads only the table: wait for the table to hold the whole file.
  const std::string cache_file = store->path_of(cache_identity_text(decision));
  auto table_covers_file = [&] {
    const int fd = ::open(cache_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const auto ranges = read_cache_file_ranges(fd, kSize);
    ::close(fd);
    return ranges && *ranges == std::vector<CacheRange>{{0, kSize}};
  };
  ASSERT_TRUE(test::eventually(table_covers_file));
  ASSERT_TRUE(store->covers(decision, 0, kSize));

  registry->remove_entry_reader(*e);
  down = true;
  auto restarted = std::make_shared<DiskCacheStore>(root, 0, every_file);
  restarted->scan_blocking();
  install_disk_cache_store(restarted);
  auto again = read(e, 1000, 2 * 1048576);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, pattern_bytes(1000, 2 * 1048576));
  // On this thread: from the cache file, with no downloader. The reader's buffer keeps none
  // of it; the buffer of a hit is reused by the next hit once released, with the new bytes.
  auto read_now = [&](std::uint64_t off, std::uint64_t len) -> std::optional<SharedBytes> {
    PendingRead pending;
    auto now = registry->read_data_now(pending, std::nullopt, e, off, len, 1);
    if (!now || !*now) return std::nullopt;
    return std::move(**now).joined();
  };
  const std::uint8_t* released = nullptr;
  for (const std::uint64_t off : {std::uint64_t{5000}, std::uint64_t{1048576 + 7}, std::uint64_t{2 * 1048576}}) {
    SCOPED_TRACE(off);
    auto hit = read_now(off, 1048576);
    ASSERT_TRUE(hit);
    if (released) {
      EXPECT_EQ(hit->data(), released);
    }
    ASSERT_EQ(hit->size, 1048576u);
    EXPECT_EQ(Bytes(hit->data(), hit->data() + hit->size), pattern_bytes(off, 1048576));
    released = hit->data();
  }
  auto tail = read_now(3 * 1048576, 4096);
  ASSERT_TRUE(tail);
  EXPECT_EQ(std::move(*tail).take_bytes(), pattern_bytes(3 * 1048576, 99));
  auto reader = registry->find(entry_full_path(*e));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->downloader_count(), 0u);
  EXPECT_EQ(reader->buffered_bytes(), 0u);
}

// The priority pass tells a requesting downloader to drop its range only when every live
// request it serves is background work.
TEST_F(ReaderFixture, PriorityPassReassignsOnlyDownloadersServingBackgroundRequests) {
  struct Served {
    std::uint8_t priority;
    bool done;
  };
  struct Case {
    const char* what;
    DownloaderState state;
    std::vector<Served> requests;
    bool reassigned;
  };
  const Case cases[] = {
      {"only a background hint", DownloaderState::RequestingData, {{0, false}}, true},
      {"background and normal", DownloaderState::RequestingData, {{0, false}, {1, false}}, false},
      {"normal one done", DownloaderState::RequestingData, {{0, false}, {1, true}}, true},
      {"nothing assigned", DownloaderState::RequestingData, {}, false},
      {"read-ahead", DownloaderState::Readahead, {{0, false}}, false},
  };
  auto p = memory_account(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = file_of(*p, fmt::format("q{}", registry->size()), 4 * 1048576, false);
    auto reader = registry->get_or_create_prefetch_reader(e);
    ASSERT_TRUE(reader);
    auto& r = **reader;
    auto d = std::make_shared<Downloader>(*reader, 7, r.file_length, 65536, 1048576);
    d->set_state(c.state);
    {
      std::unique_lock lock(r.downloaders_mutex);
      r.downloaders[7] = d;
    }
    {
      std::unique_lock lock(r.events_mutex);
      for (const auto& s : c.requests) {
        auto ev = std::make_shared<ReadDataEvent>();
        ev->priority = s.priority;
        ev->done.store(s.done);
        ev->assign(7);
        r.events.push_back(ev);
      }
    }
    const auto before = prefetch_reassign_count();
    reassign_for_priority(r);
    EXPECT_EQ(d->reassign.load(), c.reassigned);
    EXPECT_EQ(prefetch_reassign_count() - before, c.reassigned ? 1u : 0u);
  }
}

// Read-ahead ahead of a slow reader stops where the buffer would have to push out bytes the
// reader has not read yet (they would be fetched twice): a range is cut to end within what the
// trim keeps of the buffer past the last read, or waits while less than half of it fits.
TEST_F(ReaderFixture, ReadAheadStaysWithinTheBufferAheadOfTheReader) {
  constexpr std::uint64_t kMiB = 1048576;
  struct Case {
    const char* what;
    std::uint64_t reader_at;
    std::uint64_t run_end;  // one past the last byte handed out
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;  // [first, last + 1) in MiB
  };
  // A 16 MiB buffer over two downloaders: read length 8 MiB; the trim keeps 12 MiB, less two
  // chunk spans for the chunk being read: read-ahead reaches 10 MiB past the reader.
  const Case cases[] = {
      {"fits whole", 0, 2 * kMiB, std::pair{2, 10}},
      {"cut to the window", 0, 5 * kMiB, std::pair{5, 10}},
      {"less than half fits", 0, 7 * kMiB, std::nullopt},
      {"reader moved on", 14 * kMiB + kMiB / 2, 16 * kMiB, std::pair{16, 24}},
      {"reader past the ranges", 20 * kMiB, 16 * kMiB, std::pair{16, 24}},
      {"up to the end of the file", 56 * kMiB, 60 * kMiB, std::pair{60, 64}},
  };
  auto p = memory_account(2, 16);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reader = idle_reader(*p, fmt::format("ra{}", registry->size()), 64 * kMiB);
    ASSERT_TRUE(reader);
    auto d = idle_downloaders(reader, {3}).front();
    reader->last_assignment = LastAssignment{c.run_end - 1, 3, 1, true};
    reader->file_buffer.last_read_offset = c.reader_at;
    auto a = assign_downloader(*d);
    ASSERT_TRUE(a) << a.error().message();
    if (!c.range) {
      EXPECT_EQ(a->kind, DownloaderState::Idle) << a->start << "+" << a->len;
      continue;
    }
    EXPECT_EQ(a->kind, DownloaderState::Readahead);
    EXPECT_EQ(a->start, c.range->first * kMiB);
    EXPECT_EQ(a->start + a->len, c.range->second * kMiB);
  }
}

// A range counts as handed out the moment its assignment returns: a read inside it that the
// next downloader's assignment sees goes to the range's downloader, not fetched twice.
TEST_F(ReaderFixture, ARangeJustHandedOutServesTheReadsItCovers) {
  constexpr std::uint64_t kMiB = 1048576;
  auto p = memory_account(2, 16);
  auto reader = idle_reader(*p, "cover", 64 * kMiB);
  ASSERT_TRUE(reader);
  const auto downloaders = idle_downloaders(reader, {1, 2});
  auto& first = downloaders[0];
  auto& second = downloaders[1];
  auto a = assign_downloader(*first);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(a->kind, DownloaderState::Readahead);
  ASSERT_EQ(a->start, 0u);
  ASSERT_GT(a->len, 4 * kMiB + 65536);
  auto read = make_read_event(4 * kMiB, 65536, 1);
  read->in_run = true;
  {
    std::unique_lock lock(reader->events_mutex);
    reader->events.push_back(read);
  }
  auto b = assign_downloader(*second);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->kind, DownloaderState::Idle) << b->start << "+" << b->len;
  EXPECT_EQ(read->assigned_to(), std::optional<std::uint8_t>(1));
}

// An account's buffers over their shared limit give up bytes already read before any reader's
// unread ones: a file read to its end keeps none of the limit from the reader still at work.
TEST_F(ReaderFixture, APoolOverItsLimitDropsReadBytesBeforeUnreadOnes) {
  constexpr std::uint64_t kMiB = 1048576;
  auto p = memory_account(2, 16);
  auto done = idle_reader(*p, "read-through", 8 * kMiB);
  auto busy = idle_reader(*p, "reading", 16 * kMiB);
  ASSERT_TRUE(done && busy);
  for (std::uint64_t at = 0; at < 8 * kMiB; at += kMiB) {
    done->store_chunk(std::make_shared<const Bytes>(pattern_bytes(at, kMiB)), at, nullptr, false,
                         runtime->get_executor());
  }
  {
    std::unique_lock lock(done->buffer_mutex);
    Bytes out(8 * kMiB);
    ASSERT_EQ(file_buffer_copy_out(done->file_buffer, 0, 8 * kMiB, out.data(), file_time_now()),
              static_cast<std::int64_t>(8 * kMiB));
  }
  // 12 MiB nobody has read yet take the pool to 20 MiB of its 16.
  for (std::uint64_t at = 0; at < 12 * kMiB; at += kMiB) {
    busy->store_chunk(std::make_shared<const Bytes>(pattern_bytes(at, kMiB)), at, nullptr, false,
                         runtime->get_executor());
  }
  const auto pool = busy->file_buffer.pool();
  ASSERT_TRUE(pool);
  EXPECT_LE(pool->used(), 16 * kMiB);
  EXPECT_EQ(busy->buffered_bytes(), 12 * kMiB);
  std::shared_lock lock(busy->buffer_mutex);
  EXPECT_TRUE(file_buffer_find_range(busy->file_buffer, 0, 12 * kMiB));
}

// ---- registry and reaper ---------------------------------------------------------------------

TEST_F(ReaderFixture, OpensShareOneReaderAndTheReaperDropsIdleOnes) {
  auto p = memory_account();
  auto e = file_of(*p, "r1", 1000, true);
  ASSERT_TRUE(registry->open_entry_reader(e));
  ASSERT_TRUE(registry->open_entry_reader(e));
  auto reader = registry->find(entry_full_path(*e));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->get_use_count(), 2u);
  registry->close_entry_reader(*e);
  registry->close_entry_reader(*e);
  registry->close_entry_reader(*e);
  EXPECT_EQ(reader->get_use_count(), 0u);
  const FileTime t0 = reader->last_access.get();
  registry->reap_once(FileTime{t0.intervals + 1 * 10000000});
  EXPECT_EQ(registry->size(), 1u);
  registry->reap_once(FileTime{t0.intervals + 2 * 10000000});
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_EQ(reader->quit_reason.get(), std::optional<std::string>("use_count_zero_grace"));
  // A reader still open stays while it is not idle past the long-idle limit.
  ASSERT_TRUE(registry->open_entry_reader(e));
  auto open = registry->find(entry_full_path(*e));
  const FileTime t1 = open->last_access.get();
  registry->reap_once(FileTime{t1.intervals + 20ULL * 10000000});
  EXPECT_EQ(registry->size(), 1u);
  registry->reap_once(FileTime{t1.intervals + 31ULL * 10000000});
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_EQ(open->quit_reason.get(), std::optional<std::string>("longtime_idle"));
}

// The download list names, per reader, the other processes holding the file open: this
// service's own opens and pid 0 are left out, each process once, other paths not counted.
TEST_F(ReaderFixture, DownloadListNamesTheOtherProcessesHoldingEachFileOpen) {
  auto p = memory_account();
  auto shared = file_of(*p, "dl1", 1000, true);
  auto own = file_of(*p, "dl2", 1000, true);
  auto unopened = file_of(*p, "dl3", 1000, true);
  for (auto& e : {shared, own}) ASSERT_TRUE(registry->open_entry_reader(e));
  ASSERT_TRUE(registry->get_or_create_prefetch_reader(unopened));
  const std::uint32_t other = static_cast<std::uint32_t>(::getppid());
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  VirtualFs fs;
  const struct {
    EntryHandle entry;
    std::optional<std::uint32_t> pid;
  } opens[] = {{shared, other}, {shared, other}, {shared, self}, {shared, 0u}, {shared, std::nullopt}, {own, self}};
  for (const auto& o : opens) fs.fh_table->insert(fs.fh_table->next_fh(), Requester{std::nullopt, o.pid}, o.entry);

  std::map<std::string, std::vector<FileHolder>> listed;
  for (auto& item : download_file_list(*registry, &fs)) {
    EXPECT_EQ(item.reader, registry->find(item.path));
    listed[item.path] = item.holders;
  }
  ASSERT_EQ(listed.size(), 3u);
  const auto& of_shared = listed[entry_full_path(*shared)];
  ASSERT_EQ(of_shared.size(), 1u);
  EXPECT_EQ(of_shared[0].pid, other);
  EXPECT_FALSE(of_shared[0].name.empty()) << "no process name";
  EXPECT_TRUE(listed[entry_full_path(*own)].empty());
  EXPECT_TRUE(listed[entry_full_path(*unopened)].empty());
  EXPECT_TRUE(download_file_list(*registry, nullptr)[0].holders.empty());
}

TEST_F(ReaderFixture, BufferPoolLimitHoldsForFiftyReaders) {
  constexpr std::uint64_t kSize = 1048576 + 4096;
  constexpr std::uint64_t kPoolMb = 8;
  auto p = memory_account(2, kPoolMb);
  std::vector<std::shared_ptr<Entry>> files;
  for (int i = 0; i < 50; ++i) files.push_back(file_of(*p, fmt::format("p{}", i), kSize, true));
  for (auto& f : files) ASSERT_TRUE(registry->open_entry_reader(f));
  std::shared_ptr<BufferPool> pool;
  for (auto& f : files) {
    auto r = read(f, 0, kSize);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(*r, pattern_bytes(0, kSize));
    if (!pool) pool = registry->find(entry_full_path(*f))->file_buffer.pool();
    // A chunk in flight may land after the read returned; its intake trims the pool again.
    EXPECT_TRUE(test::eventually([&] { return pool->used() <= (kPoolMb << 20); }))
        << "after " << entry_name(*f) << ": " << pool->used();
  }
  ASSERT_TRUE(pool);
  EXPECT_EQ(registry->size(), 50u);
  EXPECT_GT(pool->used(), 0u);
  // Reading an early file again still gives its bytes, from the buffer or downloaded anew.
  auto again = read(files[0], 4096, 100000);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, pattern_bytes(4096, 100000));
}

TEST(ReadWaitTimeout, ZeroMinimumSpeedIsRefused) {
  EXPECT_EQ(read_wait_timeout_secs(10 * 1048576, 60, 100), 162u);
  EXPECT_EQ(read_wait_timeout_secs(10 * 1048576, 60, 0), 162u);
  EXPECT_EQ(read_wait_timeout_secs(1000, 60, 100), 60u);
}

}  // namespace
}  // namespace qv
