/*
 * Tests the download of one HTTP source in parallel byte ranges into a temporary file, with a
 * sidecar that records how far each chunk has come. Most cases replace the network by
 * ScriptedSource: its options() hand the download an opener whose bodies deliver, fail, end early
 * or hang as scripted, and a TestClock that lets waits pass without real time. The source and the
 * clock share a channel through which a hanging body releases the inactivity limit, so a source
 * must outlive the run that uses it. One fixture drives whole runs, another drives single chunk
 * workers on a hand-made run state, and the last cases go through a loopback HTTP server. The
 * interrupted runs are cancelled from inside, then started again on the files left behind, and the
 * result is compared byte by byte.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "api/parallel_download.h"
#include "entry/entry_read.h"
#include "net/http_client.h"
#include "entry/local_tmp_file.h"
#include "support/http_test_server.h"
#include "support/memory_provider.h"
#include "support/test_support.h"

namespace qv {

// GoogleTest finds this printer by argument-dependent lookup, so it stands in the namespace of the
// type and outside the unnamed one. A failed comparison then shows the record in its serialized
// form.
void PrintTo(const ParallelProgress& p, std::ostream* os) { *os << serialize_parallel_progress(p); }

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using test::run_sync;

constexpr std::uint64_t MiB = 1024 * 1024;

// The same seed gives the same bytes in each run. Eight bytes are drawn at a time and the last
// copy is shortened: for 36 MiB + 777 bytes the final round writes a single byte.
std::string random_text(std::uint64_t size, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, std::min<std::uint64_t>(8, size - i));
  }
  return out;
}

// Opening at the end makes tellg() the file size. A missing file gives the same empty string as an
// empty one, which the loops that poll for a sidecar count on.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string out(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// Truncation matters when a case writes over the file of the case before it: a shorter text must
// not keep the old tail.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Pauses return at once; the inactivity limit passes only once a hanging body has said so.
class TestClock final : public AsyncClock {
 public:
  // The channel is unbounded, so a hanging body can leave its signal without waiting for anyone to
  // receive it.
  TestClock() {
    auto [tx, rx] = make_unbounded_channel<char>();
    hang_tx = std::move(tx);
    hang_rx = std::make_shared<Receiver<char>>(std::move(rx));
  }
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  // Tells the two kinds of wait apart by their length alone. A wait of exactly kInactivity lasts
  // until one 'h' arrives, and each 'h' ends one such wait; a wait of another length is counted as
  // a pause and returns at once.
  asio::awaitable<void> sleep(std::chrono::milliseconds d) const override {
    if (d == kInactivity) {
      (void)co_await hang_rx->receive();
      co_return;
    }
    pauses.fetch_add(1);
    co_return;
  }
  // ScriptedSource::options() passes this same value as the limit. If the two differed, sleep()
  // would take the inactivity limit for a pause and body reads would time out at once.
  static constexpr std::chrono::milliseconds kInactivity{30000};
  Sender<char> hang_tx;
  std::shared_ptr<Receiver<char>> hang_rx;
  // Mutable because sleep() is const. The retry test reads it to learn how many pauses the worker
  // took.
  mutable std::atomic<int> pauses{0};
};

// What one opened range does.
struct Script {
  // Full delivers exactly the range asked for. OpenFail fails before there is a body. EndAfter
  // ends without an error although bytes are lacking, ErrorAfter reports a reset connection,
  // HangAfter stops answering, and Extra runs on past the end of the range.
  enum Kind { Full, OpenFail, EndAfter, ErrorAfter, HangAfter, Extra };
  Kind kind = Full;
  std::uint64_t after = 0;  // bytes delivered first (EndAfter, ErrorAfter, HangAfter); extra bytes (Extra)
};

struct ScriptedSource;

// Walks through the source from the offset it was opened at. It keeps a plain reference, so the
// source has to outlive each body it opened.
class ScriptedBody final : public ParallelRangeBody {
 public:
  ScriptedBody(ScriptedSource& src, std::uint64_t offset, std::uint64_t length, Script script)
      : src_(src), pos_(offset), end_(offset + length), script_(script) {}
  ApiTask<std::optional<std::string>> next() override;

 private:
  ScriptedSource& src_;
  // An absolute offset in the source. Together with sent_ it gives the place where the body was
  // opened: pos_ - sent_.
  std::uint64_t pos_;
  std::uint64_t end_;
  std::uint64_t sent_ = 0;
  Script script_;
};

// The source bytes, served in fragments by scripted ranges; records every opened range.
struct ScriptedSource {
  // Nothing is sent on this channel. The source keeps the sender so that a hanging body waits on
  // an open channel instead of being woken by a closed one.
  explicit ScriptedSource(std::string bytes) : content(std::move(bytes)) {
    auto [tx, rx] = make_channel<char>(1);
    never_tx = std::move(tx);
    never_rx = std::make_shared<Receiver<char>>(std::move(rx));
  }
  // May be empty, in which case bodies deliver 'z' bytes. That lets a test use a 100 MiB plan
  // without holding 100 MiB.
  std::string content;
  // The upper limit for one next(). It is read afresh in each call, after on_next has run, so a
  // test can set the size of each fragment separately.
  std::uint64_t fragment = 1 * MiB;
  // Picks the behaviour of the call-th range opened at offset (calls counted from 0).
  std::function<Script(std::uint64_t offset, int call)> script = [](std::uint64_t, int) { return Script{}; };
  // Called at each next() of a body with the bytes it delivered so far.
  std::function<void(std::uint64_t offset)> on_next;
  // Shared by both sides of the download: bodies signal a hang to it, and the code under test
  // sleeps on it.
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::mutex mutex;
  // Offset and length of each opening, in the order they came.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> opened;
  int calls = 0;
  Sender<char> never_tx;
  std::shared_ptr<Receiver<char>> never_rx;

  // Returns a sorted copy, since the order in which the chunk workers open their first ranges is
  // not what the callers check.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> opened_ranges() {
    std::lock_guard lock(mutex);
    auto out = opened;
    std::sort(out.begin(), out.end());
    return out;
  }

  // The returned opener captures this source by pointer and is only valid while the source lives.
  // The lock covers the record and the call number but not the script function, which may be
  // arbitrary test code.
  ParallelRangeOpener opener() {
    return [this](EntryHandle, std::uint64_t offset, std::uint64_t length)
               -> ApiTask<std::unique_ptr<ParallelRangeBody>> {
      int call = 0;
      {
        std::lock_guard lock(mutex);
        // Recorded before the script is consulted, so an opening that is going to fail counts as
        // well; the tests that expect six or seven openings need that.
        opened.emplace_back(offset, length);
        call = calls++;
      }
      const Script s = script(offset, call);
      if (s.kind == Script::OpenFail) co_return fail(ErrorKind::HttpConnectionError, "refused");
      std::unique_ptr<ParallelRangeBody> body = std::make_unique<ScriptedBody>(*this, offset, length, s);
      co_return body;
    };
  }
  // Binds a download to this source: ranges come from the opener and time from the shared clock,
  // with the limit the clock recognises.
  ParallelDownloadOptions options() {
    ParallelDownloadOptions o;
    o.open_range = opener();
    o.clock = clock;
    o.inactivity_limit = TestClock::kInactivity;
    return o;
  }
};

// Works out where this body has to stop, then either hands over the next fragment or acts out the
// scripted ending. A body opened at 17825792 with HangAfter 1 MiB delivers up to 18874368 and
// hangs on the call after that.
ApiTask<std::optional<std::string>> ScriptedBody::next() {
  // Runs before the fragment is chosen. By then the caller has dealt with the previous fragment,
  // so a hook can inspect its effects, change the fragment size or raise the stop flag.
  if (src_.on_next) src_.on_next(pos_);
  std::uint64_t limit = end_;
  switch (script_.kind) {
    // Goes past the requested end but not past the source itself: a range ending at 16 MiB with 4
    // MiB extra may run to 20 MiB.
    case Script::Extra: limit = std::min<std::uint64_t>(end_ + script_.after, src_.content.size()); break;
    case Script::EndAfter:
    case Script::ErrorAfter:
    // The scripted count starts at the opening offset, not at the current position, and does not
    // lead past the requested end.
    case Script::HangAfter: limit = std::min(end_, pos_ - sent_ + script_.after); break;
    default: break;
  }
  if (pos_ >= limit) {
    if (script_.kind == Script::ErrorAfter) co_return fail(ErrorKind::ConnectionReset, "reset by peer");
    // The signal goes out before the wait. It releases the clock's inactivity limit, which is what
    // ends this read; the receive itself gets nothing.
    if (script_.kind == Script::HangAfter) {
      (void)src_.clock->hang_tx.try_send('h');
      (void)co_await src_.never_rx->receive();
    }
    // A finished range and one cut short by EndAfter look alike here, so the reader has to compare
    // byte counts to tell them apart.
    co_return std::optional<std::string>{};
  }
  const std::uint64_t n = std::min(src_.fragment, limit - pos_);
  std::string out = src_.content.empty() ? std::string(n, 'z') : src_.content.substr(pos_, n);
  pos_ += n;
  sent_ += n;
  co_return std::optional<std::string>(std::move(out));
}

// Provider log lines of the test.
struct LogCapture {
  // The sink is process-wide and holds a pointer to this object, so the destructor has to take it
  // out again before the object goes. The lock allows lines to arrive from another thread.
  LogCapture() {
    set_provider_log_sink([this](LogLevel level, std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(level, std::string(line));
    });
  }
  ~LogCapture() { set_provider_log_sink({}); }
  // Compares level and full text, so the tests pin the exact wording of a log line.
  bool has(LogLevel level, const std::string& line) {
    std::lock_guard lock(mutex);
    return std::find(lines.begin(), lines.end(), std::make_pair(level, line)) != lines.end();
  }
  int count_prefix(const std::string& prefix) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const auto& l) { return l.second.starts_with(prefix); }));
  }
  std::mutex mutex;
  std::vector<std::pair<LogLevel, std::string>> lines;
};

// Runs the operation on a private io_context; `cancel` ends it from inside as a dropped caller
// would.
template <class T>
std::optional<T> run_cancellable(asio::awaitable<T> op, asio::cancellation_signal& cancel) {
  asio::io_context io;
  // Stays empty when the operation ends with an exception, which is how a cancelled run shows
  // itself to the callers.
  std::optional<T> out;
  asio::co_spawn(io, std::move(op), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, T v) {
                   if (!e) out.emplace(std::move(v));
                 }));
  // Returns once the operation has ended and nothing is pending. The signal is therefore emitted
  // by code running inside the operation, such as a source hook or a progress report.
  io.run();
  return out;
}

// ---- plan and qualification -------------------------------------------------------------------

TEST(ParallelDownloadPlan, ChunksFromSizeAndThreads) {
  struct Case {
    std::uint64_t size;
    std::uint8_t threads;
    std::optional<ParallelPlan> plan;
  };
  // The chunk count follows the smallest of three limits: the thread count, 16, and one chunk per
  // full 16 MiB; fewer than two chunks means no plan. For 100 MiB and 8 threads the size allows 6,
  // and 104857600 / 6 gives 17476266. For 1000 MiB and 32 threads the limit of 16 applies.
  const std::vector<Case> cases = {
      {31 * MiB, 8, std::nullopt},
      {32 * MiB, 2, ParallelPlan{32 * MiB, 2, 16777216}},
      {32 * MiB - 1, 2, std::nullopt},
      {100 * MiB, 8, ParallelPlan{100 * MiB, 6, 17476266}},
      {1000 * MiB, 32, ParallelPlan{1000 * MiB, 16, 65536000}},
      {1000 * MiB, 0, std::nullopt},
      {1000 * MiB, 1, std::nullopt},
      {0, 8, std::nullopt},
      {64 * MiB, 3, ParallelPlan{64 * MiB, 3, 64 * MiB / 3}},
  };
  for (const auto& c : cases) {
    // The thread count is cast because an 8-bit integer would be printed as a character.
    EXPECT_EQ(parallel_download_plan(c.size, c.threads), c.plan) << c.size << "/" << int(c.threads);
  }
  const ParallelPlan p = *parallel_download_plan(100 * MiB, 8);
  // The last chunk takes the remainder: 5 * 17476266 = 87381330, which leaves 17476270 of
  // 104857600 bytes, 4 more than the others.
  EXPECT_EQ(p.len(5), 17476270u);
  EXPECT_EQ(p.start(5), 5 * 17476266u);
  EXPECT_EQ(p.end(5), 100 * MiB);
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(p.len(i), 17476266u);
}

class ParallelDownloadTest : public ::testing::Test {
 protected:
  // Two threads make two chunks out of any file of 32 MiB or more, which is why the tests below
  // reckon in halves. The sidecar path is not handed to the download; it has to arrive at the same
  // name from the data path.
  void SetUp() override {
    http = std::make_shared<test::MemoryProvider>("Http", "u1", DataSourceType::HttpUrl);
    http->own_reads = false;
    http->downloader.max_download_threads = 2;
    providers.add(http);
    temp = (dir.path() / "movie.bin.vrlntmp").string();
    sidecar = temp + ".progress";
  }
  // The entry to store, linked to a source of the given size at the HTTP account.
  EntryHandle upload_entry(std::uint64_t size) {
    // Kept in the fixture because some cases later change the links of the source. Each call
    // replaces the previous source.
    source = entry_new(new_entry("src-1", "movie.bin", FileType::RegularFile, size), *http);
    auto e = entry_default();
    attr_set_name(e->cells().attrib, "movie.bin");
    e->cells().linked_entry.set(source);
    return e;
  }
  Result<bool> run(EntryHandle e, ScriptedSource& src) {
    return run_sync(parallel_download_to_local_with(e, temp, nullptr, src.options()));
  }
  // A missing sidecar and an unreadable one both give nullopt, so a polling test can call this
  // before the first flush.
  std::optional<ParallelProgress> sidecar_record() {
    if (!fs::exists(sidecar)) return std::nullopt;
    auto p = parse_parallel_progress(read_file(sidecar));
    if (!p) return std::nullopt;
    return *p;
  }

 public:
  // Public because the setup lambdas of a test reach these members through a ParallelDownloadTest
  // reference, and a derived test class may not use protected members that way.
  test::RegisteredProviders providers;
  std::shared_ptr<test::MemoryProvider> http;
  test::TempDir dir;
  std::string temp;
  std::string sidecar;
  EntryHandle source;
};

// Each case starts from an entry that would qualify, 64 MiB with 8 threads, and spoils one
// condition. The download must then decline before it opens a range or creates a file.
TEST_F(ParallelDownloadTest, SourcesThatDoNotQualifyTouchNothing) {
  struct Case {
    const char* name;
    std::function<void(ParallelDownloadTest&, EntryHandle&)> setup;
  };
  const std::vector<Case> cases = {
      {"local temporary file",
       [](auto&, auto& e) { e->cells().local_entry.set(std::make_shared<LocalTmpFile>()); }},
      {"no linked entry", [](auto&, auto& e) { e->cells().linked_entry.set(nullptr); }},
      {"not an HTTP source",
       [](auto& t, auto& e) {
         auto ftp = std::make_shared<test::MemoryProvider>("Ftp", "u1", DataSourceType::Ftp);
         // Threads and size are ample here, so the type of the source is the only thing left that
         // can rule it out.
         ftp->downloader.max_download_threads = 8;
         t.providers.add(ftp);
         e->cells().linked_entry.set(entry_new(new_entry("f", "movie.bin", FileType::RegularFile, 64 * MiB), *ftp));
       }},
      {"multithread downloader for copies",
       [](auto& t, auto&) { t.http->downloader.use_multithread_downloader_for_copy = true; }},
      {"one download thread", [](auto& t, auto&) { t.http->downloader.max_download_threads = 1; }},
      {"no download threads", [](auto& t, auto&) { t.http->downloader.max_download_threads = 0; }},
      {"too small",
       [](auto& t, auto& e) {
         e->cells().linked_entry.set(entry_new(new_entry("s", "movie.bin", FileType::RegularFile, 31 * MiB), *t.http));
       }},
      {"target with source reference and linked entry",
       [](auto& t, auto&) {
         auto target = entry_new(new_entry("t", "movie.bin", FileType::RegularFile, 64 * MiB), *t.http);
         // Both links are needed for this case. The check after the loop builds a target with a
         // linked entry but no crypt_link, and there the source still qualifies.
         target->cells().crypt_link.set(std::make_shared<CryptLink>());
         target->cells().linked_entry.set(t.source);
         t.source->cells().target_link.set(target);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a fresh configuration, as an earlier case may have changed the thread count or
    // the copy setting.
    http->downloader = CloudAPIDownloaderConfig{};
    http->downloader.max_download_threads = 8;
    EntryHandle e = upload_entry(64 * MiB);
    c.setup(*this, e);
    ScriptedSource src(std::string(64 * MiB, 'x'));
    auto r = run(e, src);
    ASSERT_TRUE(r) << r.error().message();
    // Declining is a successful result holding false, not an error.
    EXPECT_FALSE(*r);
    EXPECT_TRUE(src.opened_ranges().empty());
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(sidecar));
    // The last case makes source and target refer to each other; the link is undone so that it
    // does not outlast the case.
    source->cells().target_link.set(nullptr);
  }
  // A target link alone does not stop the download.
  http->downloader = CloudAPIDownloaderConfig{};
  auto e = upload_entry(32 * MiB);
  auto target = entry_new(new_entry("t", "movie.bin", FileType::RegularFile, 32 * MiB), *http);
  target->cells().linked_entry.set(source);
  source->cells().target_link.set(target);
  EXPECT_TRUE(parallel_download_source(*e));
  source->cells().target_link.set(nullptr);
}

// ---- sidecar resume -------------------------------------------------------------------------

TEST_F(ParallelDownloadTest, SidecarDecidesWhereEachChunkResumes) {
  // Two chunks of 16 MiB. A trusted counter is capped at the chunk length, and an unfinished one
  // is rounded down to a step of 4 MiB; a sidecar that does not fit the plan or cannot be read
  // counts as zero for both chunks.
  const std::uint64_t size = 32 * MiB;
  const std::uint64_t half = 16 * MiB;
  const std::string bytes = random_text(size, 11);
  struct Case {
    const char* name;
    // An empty text means that no sidecar is written at all.
    std::string sidecar;
    // Bytes of each chunk already in the file (what the sidecar claims when it is trusted).
    std::vector<std::uint64_t> present;
    // Ascending, to match opened_ranges(). A chunk that is already complete has no entry here.
    std::vector<std::uint64_t> opened_at;
  };
  const auto rec = [&](std::vector<std::uint64_t> consumed, std::uint8_t version = 1,
                       std::uint64_t chunk = 16 * MiB, std::uint8_t n = 2) {
    return serialize_parallel_progress({version, size, chunk, n, std::move(consumed)});
  };
  // 5000000 lies between one and two steps, so that chunk resumes at 4194304. A counter of 16 MiB
  // + 99 is taken as complete, which leaves one opening at 16 + 12 = 28 MiB. An unknown key and
  // the array form are accepted, while a repeated key makes the sidecar worthless.
  const std::vector<Case> cases = {
      {"rounded down", rec({5000000, 0}), {5000000, 0}, {4194304, half}},
      {"exact step stays", rec({8388608, half}), {8388608, half}, {8388608}},
      {"beyond the chunk is complete", rec({half + 99, 12 * MiB}), {half, 12 * MiB}, {half + 12 * MiB}},
      {"version 2", rec({8388608, 0}, 2), {0, 0}, {0, half}},
      {"other chunk_size", rec({8388608, 0}, 1, half + 1), {0, 0}, {0, half}},
      {"other num_chunks", rec({8388608, 0, 0}, 1, half, 3), {0, 0}, {0, half}},
      {"list too long", rec({8388608, 0, 0}), {0, 0}, {0, half}},
      {"list too short", rec({8388608}), {0, 0}, {0, half}},
      {"extra key",
       R"({"version":1,"note":"x","file_size":33554432,"chunk_size":16777216,"num_chunks":2,"consumed":[4194304,4194304]})",
       {4194304, 4194304}, {4194304, half + 4194304}},
      {"five-element array", R"([1,33554432,16777216,2,[0,8388608]])", {0, 8388608}, {0, half + 8388608}},
      {"key twice",
       R"({"version":1,"version":1,"file_size":33554432,"chunk_size":16777216,"num_chunks":2,"consumed":[4194304,0]})",
       {0, 0}, {0, half}},
      {"not JSON", "garbage", {0, 0}, {0, half}},
      {"not UTF-8", std::string("\xff\xfe", 2), {0, 0}, {0, half}},
      {"missing", "", {0, 0}, {0, half}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the bytes a trusted sidecar claims are in place; the rest is zero.
    std::string file(size, '\0');
    // Places the real bytes only where the sidecar may be believed. If a rejected sidecar were
    // believed after all, zeros would remain in the file and the final comparison would fail.
    for (std::uint64_t i = 0; i < 2; ++i) {
      const std::uint64_t n = std::min(c.present[i], half);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(i * half), n,
                  file.begin() + static_cast<std::ptrdiff_t>(i * half));
    }
    write_file(temp, file);
    fs::remove(sidecar);
    if (!c.sidecar.empty()) write_file(sidecar, c.sidecar);
    ScriptedSource src(bytes);
    auto r = run(upload_entry(size), src);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r);
    std::vector<std::uint64_t> starts;
    for (auto [off, len] : src.opened_ranges()) {
      starts.push_back(off);
      // Wherever a chunk resumes, it asks for everything up to its own end in one range.
      EXPECT_EQ(off + len, off < half ? half : size);
    }
    EXPECT_EQ(starts, c.opened_at);
    EXPECT_TRUE(read_file(temp) == bytes);
    // The sidecar stays after a successful run, with both counters at the chunk length. Clearing
    // it away is left to the caller.
    EXPECT_EQ(sidecar_record(), (ParallelProgress{1, size, half, 2, {half, half}}));
  }
}

TEST_F(ParallelDownloadTest, ResumeAndFreshStartAreLogged) {
  const std::uint64_t size = 32 * MiB;
  const std::string bytes = random_text(size, 12);
  write_file(temp, bytes);
  // The first counter is deliberately off a step, so the logged value shows the rounding. The
  // logged numbers count from the start of each chunk: 16777216 means that chunk 1 is complete.
  write_file(sidecar, serialize_parallel_progress({1, size, 16 * MiB, 2, {5000000, 16 * MiB}}));
  {
    LogCapture log;
    ScriptedSource src(bytes);
    ASSERT_TRUE(run(upload_entry(size), src).value());
    EXPECT_TRUE(log.has(LogLevel::Info, "parallel_download: resuming " + temp +
                                            " from sidecar; per-chunk offsets=[4194304, 16777216]"));
    EXPECT_TRUE(log.has(LogLevel::Info,
                        "parallel_download: completed " + temp + ", file_size=33554432, n=2"));
  }
  // The data file is complete by now, yet without a sidecar nothing vouches for it and the next
  // run starts from zero.
  fs::remove(sidecar);
  {
    LogCapture log;
    ScriptedSource src(bytes);
    ASSERT_TRUE(run(upload_entry(size), src).value());
    EXPECT_TRUE(log.has(LogLevel::Info, "parallel_download: starting " + temp +
                                            " fresh, n=2, chunk_size=16777216, file_size=33554432"));
  }
}

// An odd size gives unequal halves: 34603013 bytes split into 17301506 and 17301507. Neither is a
// multiple of 4 MiB, so the test also shows that a complete counter is not rounded down; that
// would cause a needless request.
TEST_F(ParallelDownloadTest, CompleteSidecarMakesNoRequest) {
  const std::uint64_t size = 33 * MiB + 5;
  const std::string bytes = random_text(size, 13);
  write_file(temp, bytes);
  const ParallelProgress done{1, size, size / 2, 2, {size / 2, size - size / 2}};
  write_file(sidecar, serialize_parallel_progress(done));
  // Backdated by an hour, so that a rewrite is visible even where file times are coarse.
  fs::last_write_time(sidecar, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto before = fs::last_write_time(sidecar);
  std::vector<std::uint64_t> reported;
  ScriptedSource src(bytes);
  auto options = src.options();
  options.report_progress = [&](std::shared_ptr<UploadTask>, std::uint64_t b) -> asio::awaitable<void> {
    reported.push_back(b);
    co_return;
  };
  auto r = run_sync(parallel_download_to_local_with(upload_entry(size), temp, nullptr, options));
  ASSERT_TRUE(r.value());
  EXPECT_TRUE(src.opened_ranges().empty());
  // One report of the whole size is expected, although no byte was fetched.
  EXPECT_EQ(reported, std::vector<std::uint64_t>{size});
  EXPECT_EQ(sidecar_record(), done);
  EXPECT_NE(fs::last_write_time(sidecar), before);  // the final flush rewrote it
  EXPECT_TRUE(read_file(temp) == bytes);
}

// A sidecar without its data (file gone or cut short) must not be trusted: the resumed file
// would hold zeros where the sidecar claims bytes.
TEST_F(ParallelDownloadTest, MissingOrShortDataFileStartsFresh) {
  const std::uint64_t size = 32 * MiB;
  const std::string bytes = random_text(size, 14);
  struct Case {
    const char* name;
    std::optional<std::uint64_t> file_length;
  };
  // The short file lacks a single byte. Any length below the planned size is enough to distrust
  // the sidecar.
  for (const Case& c : {Case{"missing", std::nullopt}, Case{"short", size - 1}, Case{"empty", 0}}) {
    SCOPED_TRACE(c.name);
    fs::remove(temp);
    if (c.file_length) write_file(temp, bytes.substr(0, *c.file_length));
    // Claims all of chunk 0 and half of chunk 1. Believing it would leave fewer or shorter
    // openings than the two full ranges expected below.
    write_file(sidecar, serialize_parallel_progress({1, size, 16 * MiB, 2, {16 * MiB, 8 * MiB}}));
    LogCapture log;
    ScriptedSource src(bytes);
    auto r = run(upload_entry(size), src);
    ASSERT_TRUE(r.value());
    EXPECT_EQ(src.opened_ranges(),
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 16 * MiB}, {16 * MiB, 16 * MiB}}));
    EXPECT_EQ(log.count_prefix("parallel_download: starting " + temp + " fresh"), 1);
    EXPECT_TRUE(read_file(temp) == bytes);
  }
}

// A fresh start resizes the data file; an older sidecar left in place would be trusted by the
// next run and turn the zeros into "downloaded" bytes.
TEST_F(ParallelDownloadTest, FreshStartDropsAnOlderSidecarBeforeSizingTheFile) {
  const std::uint64_t size = 32 * MiB;
  const std::string bytes = random_text(size, 15);
  write_file(sidecar, serialize_parallel_progress({1, size, 16 * MiB, 2, {16 * MiB, 16 * MiB}}));
  asio::cancellation_signal cancel;
  ScriptedSource first(bytes);
  // The bodies hang before their first byte, so the run can be cut off only after the file was
  // sized and before any data reached it.
  first.script = [](std::uint64_t, int) { return Script{Script::HangAfter, 0}; };
  first.on_next = [&](std::uint64_t) { cancel.emit(asio::cancellation_type::terminal); };
  auto r = run_cancellable(parallel_download_to_local_with(upload_entry(size), temp, nullptr, first.options()),
                           cancel);
  EXPECT_FALSE(r);  // cancelled
  // Proves that the cut came after the sizing. At this point the file holds nothing but zeros, and
  // a surviving old sidecar would declare them downloaded.
  ASSERT_EQ(fs::file_size(temp), size);
  // Whether a new sidecar has been written by now depends on timing, so both outcomes are
  // accepted, but an existing one must claim nothing.
  if (auto p = sidecar_record()) {
    EXPECT_EQ(p->consumed, (std::vector<std::uint64_t>{0, 0}));
  }

  ScriptedSource second(bytes);
  // A full download of both chunks shows that the second run found no claim it could resume from.
  ASSERT_TRUE(run(upload_entry(size), second).value());
  EXPECT_EQ(second.opened_ranges().size(), 2u);
  EXPECT_TRUE(read_file(temp) == bytes);
}

// ---- chunk workers ------------------------------------------------------------------------

class ParallelWorkerTest : public ::testing::Test {
 protected:
  // A run over a data file of the plan's size, chunk counters from `resume`.
  std::shared_ptr<ParallelRunState> make_run(ScriptedSource& src, ParallelPlan plan,
                                             std::vector<std::uint64_t> resume = {}) {
    // Sets up what a worker needs by hand: the sized file, the counters and the options. No
    // flusher and no other chunk runs beside it, so flush signals stay in the channel for the test
    // to collect.
    path = (dir.path() / "data.bin").string();
    auto file = LocalOpenFile::open("/", path, localfs_flags::kReadWrite | localfs_flags::kCreate);
    EXPECT_TRUE(file);
    // Extends the file with zeros, so a test can tell bytes the worker wrote from places it left
    // alone.
    EXPECT_EQ(::ftruncate((*file)->fd(), static_cast<off_t>(plan.file_size)), 0);
    auto run = std::make_shared<ParallelRunState>(plan, resume);
    run->data = *file;
    run->options = src.options();
    return run;
  }
  test::TempDir dir;
  std::string path;
};

// Runs one worker until it succeeds or its retries are used up. Five failures are forgiven and the
// sixth ends it, whatever mixture of failed openings, short bodies, body errors and timeouts they
// were.
TEST_F(ParallelWorkerTest, RetryBudgetCountsEveryKindOfFailure) {
  const ParallelPlan plan{32 * MiB, 2, 16 * MiB};
  const std::string bytes = random_text(plan.file_size, 21);
  using S = Script;
  struct Case {
    const char* name;
    std::vector<Script> scripts;  // one per opened range; Full after the list
    std::optional<AppError> error;
  };
  const auto general = [](std::string text) { return AppError(ErrorKind::GeneralFailure, std::move(text)); };
  // In the first case the bodies bring 3, 1 and 1 MiB before their failures, so the sixth opening
  // starts at 5 MiB and completes the chunk. When the sixth failure is an opening, its own error
  // is returned; the other kinds become a GeneralFailure that states the bytes reached, such as
  // 2097152 after two bodies of 1 MiB.
  const std::vector<Case> cases = {
      {"five mixed failures",
       {{S::OpenFail}, {S::EndAfter, 3 * MiB}, {S::ErrorAfter, MiB}, {S::HangAfter, MiB}, {S::OpenFail}},
       std::nullopt},
      {"sixth open failure",
       {{S::OpenFail}, {S::OpenFail}, {S::EndAfter, MiB}, {S::OpenFail}, {S::OpenFail}, {S::OpenFail}},
       AppError(ErrorKind::HttpConnectionError, "refused")},
      {"sixth short body",
       {{S::OpenFail}, {S::OpenFail}, {S::OpenFail}, {S::OpenFail}, {S::OpenFail}, {S::EndAfter, 2 * MiB}},
       general("parallel chunk 0 short read: 2097152/16777216")},
      {"sixth body error",
       {{S::ErrorAfter, MiB}, {S::OpenFail}, {S::OpenFail}, {S::OpenFail}, {S::OpenFail}, {S::ErrorAfter, MiB}},
       general("parallel chunk 0 exceeded retries at 2097152/16777216: ConnectionReset reset by peer")},
      {"sixth inactivity",
       {{S::HangAfter, 0}, {S::HangAfter, 0}, {S::HangAfter, 0}, {S::HangAfter, 0}, {S::HangAfter, 0}, {S::HangAfter, 5}},
       general("parallel chunk 0 inactivity-timeout retries exhausted at 5/16777216")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource src(bytes);
    // The length is tested first because the case that succeeds lists only five scripts.
    src.fragment = c.scripts.size() > 5 && c.scripts[5].after == 5 ? 5 : MiB;
    src.script = [&](std::uint64_t, int call) {
      return call < static_cast<int>(c.scripts.size()) ? c.scripts[call] : Script{};
    };
    auto run = make_run(src, plan);
    LogCapture log;
    auto r = run_sync(parallel_chunk_worker(0, run));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error) << r.error().message();
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(run->consumed[0].load(), 16 * MiB);
      EXPECT_TRUE(read_file(path).substr(0, 16 * MiB) == bytes.substr(0, 16 * MiB));
    }
    // One pause before each retry and none after the sixth failure, so the number is the same for
    // success and for defeat.
    EXPECT_EQ(src.clock->pauses.load(), 5);
    // Every new range starts where the chunk's bytes end.
    std::uint64_t reached = 0;
    // Reads the openings in the order they came. The sorted copy would hide a worker that went
    // back to an earlier offset.
    for (auto [off, len] : src.opened) {
      EXPECT_GE(off, reached);
      EXPECT_EQ(off + len, 16 * MiB);
      reached = off;
    }
    EXPECT_EQ(src.opened.size(), 6u);
  }
}

// Chunk 1 begins at 16777216, and the logged positions are absolute. The failed opening leaves it
// there, the reset comes 1 MiB later at 17825792, and the hang another 1 MiB on at 18874368; the
// pair in brackets counts within the chunk.
TEST_F(ParallelWorkerTest, FailuresAreLoggedWithTheirPlace) {
  const ParallelPlan plan{32 * MiB, 2, 16 * MiB};
  ScriptedSource src(random_text(plan.file_size, 22));
  const std::vector<Script> scripts = {{Script::OpenFail}, {Script::ErrorAfter, MiB}, {Script::HangAfter, MiB}};
  src.script = [&](std::uint64_t, int call) { return call < 3 ? scripts[call] : Script{}; };
  auto run = make_run(src, plan);
  LogCapture log;
  ASSERT_TRUE(run_sync(parallel_chunk_worker(1, run)));
  EXPECT_TRUE(log.has(LogLevel::Warn,
                      "parallel_download chunk 1: open error (retry 1/5) at 16777216: http connection error refused"));
  EXPECT_TRUE(log.has(LogLevel::Warn, "parallel_download chunk 1: stream error at 17825792 "
                                      "(1048576/16777216): ConnectionReset reset by peer"));
  EXPECT_TRUE(log.has(LogLevel::Warn, "parallel_download chunk 1: inactivity timeout at 18874368 (2097152/16777216)"));
}

// Checks after each fragment whether the worker has asked for a flush. A signal is due when the
// chunk's counter enters a new 4 MiB step or reaches the end of the chunk.
TEST_F(ParallelWorkerTest, FlushIsSignalledWhenAFourMebibyteStepIsCrossed) {
  const ParallelPlan big{100 * MiB, 6, 17476266};
  struct Case {
    const char* name;
    std::uint64_t chunk;
    std::uint64_t from;
    std::vector<std::uint64_t> fragments;
    std::vector<bool> signalled;  // after each fragment
  };
  // From 4194000, adding 1000 passes 4194304 and signals, while the next 1000 stay in the same
  // step. The last chunk ends at 17476270, only part of the way into its fifth step, so its signal
  // comes from completion alone. A fragment of 9 MiB passes two steps but leaves one signal.
  const std::vector<Case> cases = {
      {"crossing and staying", 0, 4194000, {1000, 1000}, {true, false}},
      {"landing on the step", 0, 4194000, {304, 10}, {true, false}},
      {"just short of the step", 0, 0, {4194303, 1}, {false, true}},
      {"completion of a chunk within one step", 5, 17476270 - 100, {60, 40}, {false, true}},
      {"several steps at once", 0, 0, {9 * MiB, MiB}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource src("");
    std::deque<std::uint64_t> sizes(c.fragments.begin(), c.fragments.end());
    std::vector<bool> seen;
    // Declared ahead of the hook, which captures it by reference. It can only be filled further
    // down, because make_run copies the options of a source that is already set up.
    std::shared_ptr<ParallelRunState> run;
    bool first = true;
    // The call for the next fragment comes after the previous one was accounted for, so the signal
    // found now belongs to that one. The very first call has no predecessor and is skipped.
    src.on_next = [&](std::uint64_t) {
      if (!first) seen.push_back(run->flush_rx.try_receive().has_value());
      first = false;
      src.fragment = sizes.empty() ? MiB : sizes.front();
      if (!sizes.empty()) sizes.pop_front();
    };
    const std::uint64_t total = std::accumulate(c.fragments.begin(), c.fragments.end(), std::uint64_t{0});
    // The first range delivers just the listed fragments. Further openings fail, which uses up the
    // retries and ends a worker that still lacks bytes; that is why its result is ignored.
    src.script = [total](std::uint64_t, int call) {
      return call == 0 ? Script{Script::EndAfter, total} : Script{Script::OpenFail};
    };
    std::vector<std::uint64_t> resume(6, 0);
    resume[c.chunk] = c.from;
    run = make_run(src, big, resume);
    (void)run_sync(parallel_chunk_worker(c.chunk, run));
    // The signal of the last fragment is still pending when the worker has ended.
    if (seen.size() < c.fragments.size()) seen.push_back(run->flush_rx.try_receive().has_value());
    seen.resize(c.fragments.size());
    EXPECT_EQ(seen, c.signalled);
  }
}

// Resuming at 15 MiB leaves 1 MiB to fetch, while the first fragment brings 3 MiB. The worker must
// keep the first third and drop the rest.
TEST_F(ParallelWorkerTest, MoreBytesThanNeededAreCutAtTheChunkEnd) {
  const ParallelPlan plan{32 * MiB, 2, 16 * MiB};
  ScriptedSource src(random_text(plan.file_size, 23));
  src.fragment = 3 * MiB;
  int nexts = 0;
  src.on_next = [&](std::uint64_t) { ++nexts; };
  src.script = [](std::uint64_t, int) { return Script{Script::Extra, 4 * MiB}; };
  auto run = make_run(src, plan, {15 * MiB, 0});
  ASSERT_TRUE(run_sync(parallel_chunk_worker(0, run)));
  EXPECT_EQ(run->consumed[0].load(), 16 * MiB);
  // The total includes the 15 MiB taken over from the resume counters, not just the 1 MiB fetched
  // now.
  EXPECT_EQ(run->downloaded.load(), 16 * MiB);
  EXPECT_EQ(nexts, 1);  // the rest of the body is never read
  const std::string file = read_file(path);
  EXPECT_TRUE(file.substr(15 * MiB, MiB) == src.content.substr(15 * MiB, MiB));
  // This area belongs to chunk 1. Surplus bytes written here could overwrite what another worker
  // has stored.
  EXPECT_EQ(file.substr(16 * MiB, 2 * MiB), std::string(2 * MiB, '\0'));
  EXPECT_EQ(file.substr(0, 15 * MiB), std::string(15 * MiB, '\0'));  // resumed, not rewritten
}

// The flag goes up while the second fragment is being requested. That fragment is still delivered,
// written and counted, and being stopped is reported as success.
TEST_F(ParallelWorkerTest, StopFlagEndsAWorkerBeforeItsNextFragment) {
  const ParallelPlan plan{32 * MiB, 2, 16 * MiB};
  ScriptedSource src(random_text(plan.file_size, 24));
  std::shared_ptr<ParallelRunState> run;
  int nexts = 0;
  src.on_next = [&](std::uint64_t) {
    if (++nexts == 2) run->stop_flag.store(true);
  };
  run = make_run(src, plan);
  ASSERT_TRUE(run_sync(parallel_chunk_worker(1, run)));
  EXPECT_EQ(run->consumed[1].load(), 2 * MiB);  // the fragment in hand is written, then it stops
}

TEST(ParallelDownloadCompletion, EveryChunkMustBeComplete) {
  const ParallelPlan plan{100 * MiB, 6, 17476266};
  struct Case {
    std::vector<std::uint64_t> consumed;
    bool ok;
  };
  // The second row falls short by 4 bytes, because the last chunk needs 17476270. The fourth has
  // three counters for six chunks; a list of the wrong length is incomplete even if each entry is
  // right.
  const std::vector<Case> cases = {
      {{17476266, 17476266, 17476266, 17476266, 17476266, 17476270}, true},
      {{17476266, 17476266, 17476266, 17476266, 17476266, 17476266}, false},
      {{17476266, 0, 17476266, 17476266, 17476266, 17476270}, false},
      {{17476266, 17476266, 17476266}, false},
  };
  for (const auto& c : cases) {
    ParallelProgress p{1, plan.file_size, plan.chunk_size, 6, c.consumed};
    auto r = check_parallel_complete(p, plan, "/t/x");
    EXPECT_EQ(static_cast<bool>(r), c.ok);
  }
  // The error names the first chunk that is not complete, with the bytes it holds and the bytes it
  // needs.
  auto r = check_parallel_complete({1, plan.file_size, plan.chunk_size, 6, {17476266, 1, 17476266, 17476266, 17476266, 17476270}},
                                   plan, "/t/x");
  EXPECT_EQ(r.error(), AppError(ErrorKind::GeneralFailure,
                                "parallel download of /t/x incomplete: chunk 1 holds 1/17476266"));
}

// ---- whole runs -----------------------------------------------------------------------------

TEST_F(ParallelDownloadTest, SixthFailureEndsTheRunAfterTheOthersStopped) {
  // Two channels fix the order of events: chunk 1 delivers 5 MiB and reports that it is holding,
  // only then does chunk 0 begin to fail, and its sixth failure lets chunk 1 go on. Without them
  // the number of bytes in chunk 1 would depend on scheduling.
  const std::uint64_t size = 32 * MiB;
  const std::string bytes = random_text(size, 31);
  ScriptedSource src(bytes);
  // Chunk 1 delivers 5 MiB and then waits until chunk 0 has failed for the sixth time.
  auto [gate_tx, gate_rx] = make_channel<char>(1);
  auto gate = std::make_shared<Receiver<char>>(std::move(gate_rx));
  int chunk0_calls = 0;
  src.script = [&](std::uint64_t offset, int) {
    if (offset < 16 * MiB) {
      // The gate opens just before the sixth opening fails, as that is the last call chunk 0
      // makes.
      if (++chunk0_calls == 6) (void)gate_tx.try_send('g');
      return Script{Script::OpenFail};
    }
    return Script{};
  };
  // Chunk 0 starts failing only once chunk 1 is holding.
  auto [held_tx, held_rx] = make_channel<char>(1);
  auto held = std::make_shared<Receiver<char>>(std::move(held_rx));
  std::uint64_t chunk1_nexts = 0;
  ParallelDownloadOptions options = src.options();
  auto opener = options.open_range;
  options.open_range = [&, opener](EntryHandle e, std::uint64_t off, std::uint64_t len)
      -> ApiTask<std::unique_ptr<ParallelRangeBody>> {
    if (off < 16 * MiB) {
      // Only the first opening waits, since the counter is still zero then; the retries go
      // straight through.
      if (chunk0_calls == 0) (void)co_await held->receive();
      co_return co_await opener(e, off, len);
    }
    // A body that holds after its fifth fragment until the gate opens.
    struct Held final : ParallelRangeBody {
      std::unique_ptr<ParallelRangeBody> inner;
      std::shared_ptr<Receiver<char>> gate;
      Sender<char> holding;
      std::uint64_t* nexts;
      ApiTask<std::optional<std::string>> next() override {
        // The counter reaches six when five fragments of 1 MiB have been handed over and the next
        // one is asked for.
        if (++*nexts == 6) {
          (void)holding.try_send('h');
          (void)co_await gate->receive();
        }
        co_return co_await inner->next();
      }
    };
    // Used below without a check, because the script lets ranges of chunk 1 open.
    auto inner = co_await opener(e, off, len);
    auto body_held = std::make_unique<Held>();
    body_held->inner = std::move(*inner);
    body_held->gate = gate;
    body_held->holding = held_tx;
    body_held->nexts = &chunk1_nexts;
    std::unique_ptr<ParallelRangeBody> body = std::move(body_held);
    co_return body;
  };
  LogCapture log;
  auto r = run_sync(parallel_download_to_local_with(upload_entry(size), temp, nullptr, options));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), AppError(ErrorKind::HttpConnectionError, "refused").message());
  EXPECT_EQ(chunk0_calls, 6);
  // Six failures but five such lines: the last one is returned as the error of the run.
  EXPECT_EQ(log.count_prefix("parallel_download chunk 0: open error"), 5);
  // Chunk 1 wrote the fragment it held and stopped; the final sidecar counts exactly that.
  EXPECT_EQ(src.opened_ranges().size(), 7u);
  // Five fragments came before the hold and one after it, which makes 6 MiB. An exact record shows
  // that the final sidecar was written after both workers had stopped.
  EXPECT_EQ(sidecar_record(), (ParallelProgress{1, size, 16 * MiB, 2, {0, 6 * MiB}}));
  const std::string file = read_file(temp);
  EXPECT_TRUE(file.substr(16 * MiB, 6 * MiB) == bytes.substr(16 * MiB, 6 * MiB));
  // A failed run must also leave the list of active downloads.
  EXPECT_EQ(download_task_records(ACTIVE_DOWNLOAD_TASKS()).size(), 0u);
}

// A run cut off midway leaves a sidecar that never counts bytes the file lacks; the next run
// resumes from it and ends with the source's bytes.
TEST_F(ParallelDownloadTest, InterruptedDownloadResumesToAnIdenticalFile) {
  // 37749513 bytes make chunks of 18874756 and 18874757, about 18 MiB each, so a hold at 10 MiB
  // lies well inside both.
  const std::uint64_t size = 36 * MiB + 777;
  const std::string bytes = random_text(size, 32);
  asio::cancellation_signal cancel;
  ScriptedSource first(bytes);
  first.fragment = 256 * 1024;
  bool listed = false;
  ParallelDownloadOptions options = first.options();
  // Looks at the list of active downloads from within the run, the only time the entry exists. It
  // waits for the first report above zero, when both workers should be registered.
  options.report_progress = [&](std::shared_ptr<UploadTask>, std::uint64_t b) -> asio::awaitable<void> {
    if (b > 0 && !listed) {
      for (const auto& [id, record] : download_task_records(ACTIVE_DOWNLOAD_TASKS())) {
        listed = record->upload && record->workers.load() == 2 && record->callers.size() == 1 &&
                 record->callers[0].process_name == "upload-parallel" && record->size == size &&
                 record->id.load() == id;
      }
    }
    co_return;
  };
  // Each body holds once it has delivered 10 MiB, short of its range, so that neither worker
  // can finish before the cut-off. The cut-off comes once both are held and the sidecar, which
  // the flusher writes apart from them, records more than 8 MiB.
  struct Held final : ParallelRangeBody {
    std::unique_ptr<ParallelRangeBody> inner;
    std::uint64_t delivered = 0;
    int* held;
    std::function<asio::awaitable<void>()> cut_off;
    // Nothing is ever sent: the wait ends with the run.
    Sender<char> never_tx;
    Receiver<char> never_rx;
    ApiTask<std::optional<std::string>> next() override {
      // Checked on entry, so the fragment that reached 10 MiB has already been returned to the
      // worker, and the worker has come back for more.
      if (delivered >= 10 * MiB) {
        // The second body to arrive performs the cut-off on behalf of both.
        if (++*held == 2) co_await cut_off();
        (void)co_await never_rx.receive();
      }
      auto item = co_await inner->next();
      if (item && *item) delivered += (*item)->size();
      co_return item;
    }
  };
  int held = 0;
  // Polls the sidecar file every 5 ms, because the flusher writes it in its own time. A file that
  // is absent or does not parse just means another round.
  auto cut_off = [&]() -> asio::awaitable<void> {
    asio::steady_timer wait(co_await asio::this_coro::executor);
    for (;;) {
      auto p = sidecar_record();
      if (p && std::accumulate(p->consumed.begin(), p->consumed.end(), std::uint64_t{0}) > 8 * MiB) break;
      wait.expires_after(std::chrono::milliseconds(5));
      co_await wait.async_wait(asio::use_awaitable);
    }
    cancel.emit(asio::cancellation_type::terminal);
  };
  auto opener = options.open_range;
  options.open_range = [&, opener](EntryHandle e, std::uint64_t off, std::uint64_t len)
      -> ApiTask<std::unique_ptr<ParallelRangeBody>> {
    auto inner = co_await opener(e, off, len);
    if (!inner) co_return fail(inner.error());
    auto body = std::make_unique<Held>();
    body->inner = std::move(*inner);
    body->held = &held;
    body->cut_off = cut_off;
    std::tie(body->never_tx, body->never_rx) = make_channel<char>(1);
    co_return std::unique_ptr<ParallelRangeBody>(std::move(body));
  };
  auto r1 = run_cancellable(parallel_download_to_local_with(upload_entry(size), temp, nullptr, options), cancel);
  EXPECT_FALSE(r1);
  EXPECT_TRUE(listed);
  EXPECT_EQ(download_task_records(ACTIVE_DOWNLOAD_TASKS()).size(), 0u);
  auto p = sidecar_record();
  ASSERT_TRUE(p);
  const std::string partial = read_file(temp);
  // The file has its full length from the start, so its size says nothing about progress; the
  // sidecar is the only record.
  ASSERT_EQ(partial.size(), size);
  const ParallelPlan plan = *parallel_download_plan(size, 2);
  std::uint64_t claimed = 0;
  for (std::uint64_t i = 0; i < 2; ++i) {
    EXPECT_LT(p->consumed[i], plan.len(i));
    claimed += p->consumed[i];
    // The sidecar may lag behind the file but not run ahead of it: each byte it claims must
    // already be there.
    EXPECT_TRUE(partial.substr(plan.start(i), p->consumed[i]) == bytes.substr(plan.start(i), p->consumed[i]));
  }
  EXPECT_GT(claimed, 8 * MiB);

  ScriptedSource second(bytes);
  std::vector<std::uint64_t> reported;
  auto resume_options = second.options();
  resume_options.report_progress = [&](std::shared_ptr<UploadTask>, std::uint64_t b) -> asio::awaitable<void> {
    reported.push_back(b);
    co_return;
  };
  auto r2 = run_sync(parallel_download_to_local_with(upload_entry(size), temp, nullptr, resume_options));
  ASSERT_TRUE(r2.value());
  ASSERT_EQ(second.opened_ranges().size(), 2u);
  std::uint64_t resumed = 0;
  for (std::uint64_t i = 0; i < 2; ++i) {
    // Rounded down to a step as the download does it; a counter of 10 MiB would resume at 8 MiB
    // and fetch the last 2 MiB again.
    const std::uint64_t at = p->consumed[i] / (4 * MiB) * (4 * MiB);
    resumed += at;
    EXPECT_EQ(second.opened_ranges()[i], std::make_pair(plan.start(i) + at, plan.len(i) - at));
  }
  ASSERT_FALSE(reported.empty());
  // Progress begins with the bytes taken over, after rounding, and not with zero.
  EXPECT_EQ(reported.front(), resumed);
  EXPECT_EQ(reported.back(), size);
  EXPECT_TRUE(read_file(temp) == bytes);
}

// A paused task holds each worker at its progress report: no worker reads on until it resumes.
TEST_F(ParallelDownloadTest, PausedTaskHoldsEveryWorkerAtItsReport) {
  // A fragment of 4 MiB each brings both workers to their first report. The count of reads is
  // taken while both are held there and must not have moved beyond those two.
  const std::uint64_t size = 32 * MiB;
  const std::string bytes = random_text(size, 33);
  ScriptedSource src(bytes);
  src.fragment = 4 * MiB;
  std::atomic<int> nexts{0};
  src.on_next = [&](std::uint64_t) { nexts.fetch_add(1); };
  // Room for two tokens, as the second worker to arrive leaves one for each of them, itself
  // included, before it waits.
  auto [resume_tx, resume_rx] = make_channel<char>(2);
  auto resumed = std::make_shared<Receiver<char>>(std::move(resume_rx));
  int held = 0;
  int nexts_while_held = -1;
  ParallelDownloadOptions options = src.options();
  options.report_progress = [&](std::shared_ptr<UploadTask>, std::uint64_t b) -> asio::awaitable<void> {
    // The report at zero comes before any data and is let through, and so are the reports after
    // both holds.
    if (b == 0 || held >= 2) co_return;
    if (++held == 2) {
      nexts_while_held = nexts.load();
      (void)resume_tx.try_send('r');
      (void)resume_tx.try_send('r');
    }
    (void)co_await resumed->receive();
  };
  auto r = run_sync(parallel_download_to_local_with(upload_entry(size), temp, nullptr, options));
  ASSERT_TRUE(r.value());
  EXPECT_EQ(nexts_while_held, 2);  // one fragment each, then both held
  EXPECT_TRUE(read_file(temp) == bytes);
}

// ---- over HTTP, through the local-folder upload ----------------------------------------------

// An HTTP account whose download address is the loopback server.
class LoopbackAccount : public test::MemoryProvider {
 public:
  using MemoryProvider::MemoryProvider;
  std::shared_ptr<HttpClient> client = build_http_client();
  // Whatever the flag asks for, the same real HTTP client is returned, so requests do reach the
  // loopback server.
  std::shared_ptr<HttpClient> data_http_client(bool) const override { return client; }
};

// An HTTP account with two download threads whose files all download from url; it holds the
// file "m1" (movie.bin) and is registered with providers.
std::shared_ptr<LoopbackAccount> loopback_account(const std::string& name, std::string url,
                                                  test::RegisteredProviders& providers) {
  auto account = std::make_shared<LoopbackAccount>(name, "u1", DataSourceType::HttpUrl);
  account->downloader.max_download_threads = 2;
  // Ignores the file it is asked about and stamps each address with the current time. The address
  // is captured by value because the account outlives this call.
  account->account().url_for = [url](const std::string&) {
    DownloadUrlInfo info;
    info.url = url;
    info.obtained_at = std::chrono::system_clock::now();
    return info;
  };
  providers.add(account);
  account->add("root", "movie.bin", false, {}, "m1");
  return account;
}

// "bytes=S-E" of a request.
std::optional<std::pair<std::uint64_t, std::uint64_t>> asked_range(const test::SeenRequest& r) {
  // Reads "bytes=0-99" as the pair 0 and 99, with the end inclusive as in HTTP. Both numbers must
  // be present, since std::stoull throws on an empty string; a header of another form gives
  // nullopt.
  auto v = r.header("Range");
  if (!v || !v->starts_with("bytes=")) return std::nullopt;
  const auto dash = v->find('-');
  return std::make_pair(std::stoull(v->substr(6, dash - 6)), std::stoull(v->substr(dash + 1)));
}

// The local-folder upload fills its temporary file through the parallel download by default; a
// run cut off midway resumes from the sidecar, also when the server then ignores the range of
// one chunk, and the destination ends byte-identical to the source.
TEST(ParallelDownloadHttp, InterruptedUploadResumesToAnIdenticalFile) {
  // The halves are 18876528 and 18876529 bytes, which puts the start of chunk 1 at size / 2.
  const std::uint64_t size = 36 * MiB + 4321;
  const std::string bytes = random_text(size, 41);
  std::atomic<bool> ignore_second_range{false};
  std::mutex seen_mutex;
  std::vector<std::uint64_t> range_starts;
  test::TestHttpServer server([&](const test::SeenRequest& r) {
    auto range = asked_range(r);
    if (!range) return test::Reply(400);
    {
      std::lock_guard lock(seen_mutex);
      range_starts.push_back(range->first);
    }
    const auto [from, to] = *range;
    // A 200 carries the whole file from byte 0. The download has to pass over everything before
    // its own offset, or chunk 1 would be filled with bytes from the beginning.
    if (ignore_second_range && from >= size / 2) return test::Reply(200, {}, bytes);
    const std::uint64_t last = std::min(to, size - 1);
    return test::Reply(206, {{"Content-Range", fmt::format("bytes {}-{}/{}", from, last, size)}},
                       bytes.substr(from, last - from + 1));
  });
  // Hands out the starts seen so far and clears them, so each run is judged by its own requests.
  auto starts = [&] {
    std::lock_guard lock(seen_mutex);
    auto out = range_starts;
    range_starts.clear();
    std::sort(out.begin(), out.end());
    return out;
  };

  test::TempDir src_dir;
  test::TempDir dest_dir;
  test::RegisteredProviders providers;
  auto account = loopback_account("HttpLoop", server.url("/movie.bin"), providers);
  auto dest = std::make_shared<LocalFsAPI>(dest_dir.path().string());
  providers.add(dest);
  EntryHandle source = entry_new(new_entry("m1", "movie.bin", FileType::RegularFile, size), *account);
  EntryAttr root_attr;
  root_attr.id = dest_dir.path().string();
  root_attr.filetype = FileType::Directory;
  EntryHandle dest_root = entry_new_qualified(root_attr, *dest);
  EntryAttr attr = entry_attr_snapshot(*source);
  // A placeholder id; the upload replaces it with the real path, which is checked at the end.
  attr.id = "pending";
  auto entry = entry_new(attr, *dest);
  entry_set_parent(*entry, dest_root);
  entry->cells().linked_entry.set(source);
  const std::string temp = (dest_dir.path() / "movie.bin.vrlntmp").string();
  const std::string sidecar = temp + ".progress";

  asio::cancellation_signal cancel;
  std::vector<std::uint64_t> reported;
  bool cut_off = true;
  // From the first report of 12 MiB in all on, each worker is held at its report: neither can
  // pass 12 MiB of its own range (about 18 MiB), so both stop short of their ends. Once both
  // are held and the sidecar, which the flusher writes apart from them, counts a whole step of
  // 4 MiB, the run is cut off.
  int held = 0;
  auto never = make_channel<char>(1);  // nothing is sent: the wait ends with the run
  LocalFsUploadHooks hooks;
  // The reported number is the sum over both chunks, not the progress of the worker that reports
  // it.
  hooks.report_progress = [&](std::shared_ptr<UploadTask>, std::uint64_t b) -> asio::awaitable<void> {
    reported.push_back(b);
    if (!cut_off || b < 12 * MiB) co_return;
    if (++held == 2) {
      asio::steady_timer wait(co_await asio::this_coro::executor);
      for (;;) {
        auto p = parse_parallel_progress(read_file(sidecar));
        // One counter of a whole step is enough to ensure that something is left to resume after
        // rounding down. Less could round to zero in both chunks.
        if (p && std::any_of(p->consumed.begin(), p->consumed.end(), [](auto c) { return c >= 4 * MiB; })) break;
        wait.expires_after(std::chrono::milliseconds(5));
        co_await wait.async_wait(asio::use_awaitable);
      }
      cancel.emit(asio::cancellation_type::terminal);
    }
    (void)co_await never.second.receive();
  };
  set_localfs_upload_hooks(hooks);
  // Tries the rapid way first and falls back to the ordinary upload when that fails. The arguments
  // are taken by value, so the coroutine holds its own handles while it is suspended.
  auto store = [](std::shared_ptr<LocalFsAPI> api, EntryHandle e) -> ApiTask<void> {
    auto rapid = co_await api->rapid_upload(e, false, nullptr);
    if (rapid) co_return rapid;
    co_return co_await api->upload(e, nullptr, false, nullptr);
  };

  auto first = run_cancellable(store(dest, entry), cancel);
  EXPECT_FALSE(first);  // cut off
  EXPECT_EQ(held, 2);
  EXPECT_EQ(starts(), (std::vector<std::uint64_t>{0, size / 2}));
  auto progress = parse_parallel_progress(read_file(sidecar));
  ASSERT_TRUE(progress) << read_file(sidecar);
  ASSERT_EQ(progress->consumed.size(), 2u);
  for (std::uint64_t i = 0; i < 2; ++i) EXPECT_LT(progress->consumed[i], size / 2) << "chunk " << i;
  const std::string partial = read_file(temp);
  ASSERT_EQ(partial.size(), size);
  std::vector<std::uint64_t> expected_starts;
  std::uint64_t resumed = 0;
  for (std::uint64_t i = 0; i < 2; ++i) {
    const std::uint64_t start = i * (size / 2);
    const std::uint64_t have = progress->consumed[i];
    // Compares just the range the sidecar claims; bytes beyond it may or may not be there.
    EXPECT_TRUE(partial.compare(start, have, bytes, start, have) == 0) << "chunk " << i;
    const std::uint64_t at = have / (4 * MiB) * (4 * MiB);
    expected_starts.push_back(start + at);
    resumed += at;
  }
  EXPECT_GT(resumed, 0u);

  // From here on the hook only records. The server now ignores the range of chunk 1, so that one
  // resumes through a full reply while chunk 0 still gets a partial one.
  cut_off = false;
  ignore_second_range = true;
  reported.clear();
  auto second = run_sync(store(dest, entry));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(starts(), expected_starts);
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.front(), resumed);
  EXPECT_EQ(reported.back(), size);
  const fs::path target = dest_dir.path() / "movie.bin";
  EXPECT_TRUE(read_file(target) == bytes);
  // Through the upload, both working files are gone once the target exists, whereas the bare
  // download leaves its sidecar behind.
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(sidecar));
  EXPECT_EQ(entry_id(*entry), target.string());
  // The hooks are global and refer to locals of this test, so they are taken out before those go.
  set_localfs_upload_hooks({});
}

// The inactivity limit passes once the server has stalled and has no reply left to write: the
// one body still awaited is the stalled one (a body that still flows has the server writing, or
// its bytes waiting to be read, which ends the wait first). Pauses return at once.
class StallClock final : public AsyncClock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  // The limit passes only after three idle checks in a row, 20 ms apart, and a busy one starts the
  // count again. That keeps the short gap between two replies from being taken for a stall.
  asio::awaitable<void> sleep(std::chrono::milliseconds d) const override {
    if (d != TestClock::kInactivity) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    int idle_ticks = 0;
    for (;;) {
      // The server pointer is null until the test has set it, since the clock is created first;
      // until then no wait can count as idle.
      const bool idle = stalled.load() && server.load() && server.load()->replies_in_progress() == 0;
      idle_ticks = idle ? idle_ticks + 1 : 0;
      if (idle_ticks > 2) co_return;
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  mutable std::atomic<bool> stalled{false};
  std::atomic<const test::TestHttpServer*> server{nullptr};
};

// A body that stops arriving is given up at the inactivity limit and read again from the
// bytes reached.
TEST(ParallelDownloadHttp, StalledBodyIsDroppedAndResumed) {
  // Both chunks go through the real range opener over HTTP. Only the time is artificial:
  // StallClock decides when the inactivity limit has passed.
  const std::uint64_t size = 32 * MiB;
  const std::string bytes = random_text(size, 42);
  auto clock = std::make_shared<StallClock>();
  std::mutex seen_mutex;
  std::vector<std::uint64_t> range_starts;
  test::TestHttpServer server([&](const test::SeenRequest& r) {
    auto range = asked_range(r);
    if (!range) return test::Reply(400);
    const auto [from, to] = *range;
    const std::uint64_t last = std::min(to, size - 1);
    bool first = false;
    {
      std::lock_guard lock(seen_mutex);
      // Only the first request of all is stalled, whichever chunk sent it. The repeated request is
      // served in full, so the run can finish.
      first = range_starts.empty();
      range_starts.push_back(from);
    }
    test::Reply reply(206, {{"Content-Range", fmt::format("bytes {}-{}/{}", from, last, size)}},
                      bytes.substr(from, last - from + 1));
    if (first) {
      // Announces the whole range, sends 1 MiB and then nothing more.
      reply.headers.emplace_back("Content-Length", std::to_string(last - from + 1));
      // The body is shortened after its full length was announced, so the client goes on waiting
      // for bytes that do not come.
      reply.body.resize(MiB);
      clock->stalled.store(true);
    }
    return reply;
  });
  clock->server.store(&server);
  test::TempDir dir;
  test::RegisteredProviders providers;
  auto account = loopback_account("HttpStall", server.url("/movie.bin"), providers);
  EntryHandle source = entry_new(new_entry("m1", "movie.bin", FileType::RegularFile, size), *account);
  auto entry = entry_default();
  entry->cells().linked_entry.set(source);
  const std::string temp = (dir.path() / "movie.bin.vrlntmp").string();

  ParallelDownloadOptions options;
  options.open_range = url_range_opener();
  options.clock = clock;
  options.inactivity_limit = TestClock::kInactivity;
  LogCapture log;
  auto r = run_sync(parallel_download_to_local_with(entry, temp, nullptr, options));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(read_file(temp) == bytes);
  EXPECT_GE(log.count_prefix("parallel_download chunk "), 1);
  std::lock_guard lock(seen_mutex);
  // One request for each chunk plus at least one repetition by the stalled chunk.
  ASSERT_GE(range_starts.size(), 3u);
  const std::uint64_t stalled_at = range_starts[0];
  // The stalled chunk was asked for again from where its bytes ended (at most 1 MiB on).
  const std::uint64_t chunk_end = stalled_at == 0 ? size / 2 : size;
  std::uint64_t again = 0;
  // Finds the repetition by its offset. Requests of the other chunk start outside the stalled
  // chunk's range and are passed over.
  for (std::size_t i = 1; i < range_starts.size(); ++i) {
    if (range_starts[i] >= stalled_at && range_starts[i] < chunk_end) {
      again = range_starts[i];
      break;
    }
  }
  // Starting at least one byte further on shows that the bytes received before the stall were kept
  // and not fetched again.
  EXPECT_GE(again, stalled_at + 1);
  EXPECT_LE(again, stalled_at + MiB);
}

}  // namespace
}  // namespace qv
