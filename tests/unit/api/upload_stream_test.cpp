// The upload source stream: the pumped form against a scripted loopback server (errors,
// stalls, early ends, a 200 answer to a range) and against nginx, the byte budget and the
// release of a pump that waits for it, and the direct form's read-ahead and short reads.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>

#include "api/download_task_info.h"
#include "api/localfs/apilocalfile.h"
#include "api/upload_stream.h"
#include "core/runtime.h"
#include "core/task_events.h"
#include "entry/entry_read.h"
#include "net/http_client.h"
#include "support/http_test_server.h"
#include "support/loopback_peer.h"
#include "support/memory_provider.h"
#include "support/prerequisite.h"
#include "support/range_replies.h"
#include "support/upload_source.h"

namespace qv {
namespace {

using test::Reply;
using test::SeenRequest;
using test::TestHttpServer;

// Half of this, 150000, is where a download cut by EndsEarly has to reopen, and the retry test
// expects the total at the end of its short read errors.
constexpr std::uint64_t kSize = 300000;
using test::asked_range;
using HttpProvider = test::HttpUrlProvider;

Reply ranged(const SeenRequest& r, std::uint64_t size, bool half = false) { return test::ranged_reply(r, size, half); }

// Turns read bytes into a string so that they compare directly with what pattern_body returns.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Polls on the runtime (the pump runs on the same thread) until pred holds or a bound passes.
boost::asio::awaitable<bool> soon(std::function<bool()> pred) {
  // The wait goes through a timer on the coroutine's own executor, because a blocking sleep would
  // stop the pump sharing that thread. 2000 rounds of 5 ms bound the wait at about ten seconds.
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < 2000; ++i) {
    if (pred()) co_return true;
    boost::asio::steady_timer t(ex, std::chrono::milliseconds(5));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  // One more check after the last wait, so a condition that became true during it still counts.
  co_return pred();
}

// What the scripted server does with one request. The handler in start_server maps each value to a
// reply.
enum class Failure { None, OpenError, EndsEarly, Stalls, IgnoresRange };

// An upload entry whose linked entry is a file of an HTTP account served by `server`.
class UploadStreamHttp : public ::testing::Test {
 public:
  void SetUp() override {
    // One clock serves both the pump and the download url code. Tests set its stalls field to go
    // with the number of Stalls replies they script.
    clock = std::make_shared<test::StallClock>(kUploadPumpInactivity);
    set_upload_stream_clock(clock);
    set_download_url_clock(clock);
    start_server();
    // The counter gives each run of the fixture its own account names, upload-stream-1 with
    // upload-dest-1 and so on, so tests in one process do not share an account.
    static std::atomic<int> runs{0};
    provider = std::make_shared<HttpProvider>("MemHttp", fmt::format("upload-stream-{}", ++runs), DataSourceType::HttpUrl);
    registered.add(provider);
    // The url is built at call time from the current server, so a server replaced by start_server
    // is picked up without touching the provider.
    provider->account().url_for = [this](const std::string&) {
      DownloadUrlInfo info;
      info.url = server->url("/file");
      info.obtained_at = std::chrono::system_clock::now();
      return info;
    };
    dest = std::make_shared<test::MemoryProvider>("Mem", fmt::format("upload-dest-{}", runs.load()));
    registered.add(dest);
    make_entries(kSize);
  }
  // Held replies stay held until the test ends (a release lets every later one go too); the
  // stream drops their connections.
  void start_server() {
    // The old server is destroyed before the new one is built. With the assignment alone, both
    // would exist for a moment.
    server.reset();
    server = std::make_unique<TestHttpServer>([this](const SeenRequest& r) {
      // Replies are chosen by the order of requests, not by their range: request n takes script[n
      // - 1], and requests past the script take after_script. With the script {EndsEarly}, the
      // first request gets half a body and the second a full one.
      const int n = ++served;
      Failure f = Failure::None;
      {
        std::lock_guard lock(script_mutex);
        if (static_cast<std::size_t>(n - 1) < script.size()) f = script[static_cast<std::size_t>(n - 1)];
        else f = after_script;
      }
      switch (f) {
        case Failure::OpenError:
          return Reply(500, {}, "broken");
        case Failure::EndsEarly:
          // Sends only half of the body, so the download breaks after it has delivered bytes.
          return ranged(r, size, true);
        case Failure::Stalls: {
          Reply held = ranged(r, size);
          // The reply is a correct range answer whose body is held back, so the client sees a
          // successful open and then no data.
          held.hold = Reply::Hold::BeforeBody;
          return held;
        }
        case Failure::IgnoresRange:
          // A plain 200 carries the whole content from byte 0, whatever range was asked for. The
          // stream has to drop the bytes before its offset itself.
          return Reply(200, {}, {}, size);
        case Failure::None:
          break;
      }
      return ranged(r, size);
    });
  }
  void TearDown() override {
    // Lets held replies go before the members, the server among them, are destroyed. The clocks
    // are global, so they are put back for the tests that follow.
    server->release_held();
    set_upload_stream_clock(nullptr);
    set_download_url_clock(nullptr);
  }
  // Builds a new pair: source belongs to the HTTP account and sits under its root, which gives it
  // the path listed_record looks for, and upload belongs to the memory account and points at
  // source through linked_entry. Setting size makes the server answer with the same length.
  void make_entries(std::uint64_t n) {
    size = n;
    source = entry_new(new_entry("f1", "f.bin", FileType::RegularFile, n), *provider);
    entry_set_parent(*source, provider->entry_of("root"));
    upload = entry_new(new_entry("u1", "f.bin", FileType::RegularFile, n), *dest);
    upload->cells().linked_entry.set(source);
  }
  // Replaces the script and restarts the count, so the next request takes step 0. Since served
  // goes back to 0, a test that needs the old count must read it before calling this.
  void play(std::vector<Failure> steps, Failure then = Failure::None) {
    std::lock_guard lock(script_mutex);
    script = std::move(steps);
    after_script = then;
    served = 0;
  }
  // Start offsets of the requests logged since index `from`, in order of arrival. A request
  // without a range shows up as the largest 64-bit value, so it cannot pass for an expected
  // offset.
  std::vector<std::uint64_t> range_starts(std::size_t from = 0) const {
    std::vector<std::uint64_t> out;
    auto seen = server->requests();
    for (std::size_t i = from; i < seen.size(); ++i) out.push_back(asked_range(seen[i]).value_or(std::make_pair(~0ULL, 0ULL)).first);
    return out;
  }
  // Looks for an active download under the full path of source, not of upload, and returns null
  // when none is listed.
  std::shared_ptr<DownloadTaskInfo> listed_record() const {
    for (const auto& [id, record] : download_task_records(ACTIVE_DOWNLOAD_TASKS())) {
      if (record->path == entry_full_path(*source)) return record;
    }
    return nullptr;
  }
  using Segments = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // Reads the segments (offset, length) in order from one stream; `between` runs before each
  // read after the first.
  std::vector<Result<Bytes>> read_all(Segments segments, std::function<void()> between = {}, Runtime* runtime = nullptr) {
    // The entry, segments and hook are passed as parameters, not captured. The coroutine frame
    // keeps its parameters, while captures would die with the temporary lambda at the end of this
    // statement, before the coroutine is run below.
    auto reads = 
        [](EntryHandle e, Segments segs, std::function<void()> hook) -> boost::asio::awaitable<std::vector<Result<Bytes>>> {
          // The stream is local to the coroutine, so it is already gone when read_all returns and
          // callers can check what it left behind.
          auto stream = new_upload_stream(e);
          std::vector<Result<Bytes>> out;
          for (auto [offset, length] : segs) {
            if (!out.empty() && hook) hook();
            out.push_back(co_await stream->read_segment(offset, length));
          }
          co_return out;
        }(upload, std::move(segments), std::move(between));
    // Without a runtime the reads go through run_sync. The nginx test passes a runtime with
    // several workers instead.
    return runtime ? block_on(*runtime, std::move(reads)) : test::run_sync(std::move(reads));
  }

  std::shared_ptr<test::StallClock> clock;
  std::unique_ptr<TestHttpServer> server;
  // Requests since the last play. It is atomic because the server's handler raises it while the
  // tests read it.
  std::atomic<int> served{0};
  std::mutex script_mutex;
  std::vector<Failure> script;
  Failure after_script = Failure::None;
  // Atomic for the same reason: make_entries writes it and the server's handler reads it.
  std::atomic<std::uint64_t> size{kSize};
  test::RegisteredProviders registered;
  std::shared_ptr<HttpProvider> provider;
  std::shared_ptr<test::MemoryProvider> dest;
  EntryHandle source;
  EntryHandle upload;
};

TEST_F(UploadStreamHttp, OrderedSegmentsOfAnyLengthShareOneDownloadAndASeekStartsAnother) {
  // A precondition: if the entry took the direct form, the download counts below would say nothing
  // about the pump.
  ASSERT_TRUE(upload_stream_pumps(*upload));
  play({});
  // The first four segments join without a gap: 1000 + 99999 = 100999, and 100999 + 199001 =
  // 300000. The empty one in the middle must neither fail nor break the sequence, and the last
  // goes back to 0.
  auto got = read_all({{0, 1000}, {1000, 99'999}, {100'999, 0}, {100'999, 199'001}, {0, 10}});
  ASSERT_EQ(got.size(), 5u);
  for (const auto& r : got) ASSERT_TRUE(r) << r.error().diagnostic();
  EXPECT_EQ(text(*got[0]), test::pattern_body(0, 1000));
  EXPECT_EQ(text(*got[1]), test::pattern_body(1000, 99'999));
  EXPECT_TRUE(got[2]->empty());
  EXPECT_EQ(text(*got[3]), test::pattern_body(100'999, 199'001));
  EXPECT_EQ(text(*got[4]), test::pattern_body(0, 10));
  // One download for the ordered reads, a second for the read back at 0.
  EXPECT_EQ(range_starts(), (std::vector<std::uint64_t>{0, 0}));
  // The stream ended inside read_all, and its download record must have gone with it.
  EXPECT_FALSE(listed_record());
}

TEST_F(UploadStreamHttp, BrokenDownloadsReopenAtTheBytesReached) {
  // An empty starts list means the offsets are not compared. That is the failed open, which may
  // send several requests of its own before it gives up.
  const struct {
    const char* what;
    std::vector<Failure> steps;
    std::vector<std::uint64_t> starts;
  } cases[] = {
      {"an open fails", {Failure::OpenError}, {}},
      {"the body ends halfway", {Failure::EndsEarly}, {0, kSize / 2}},
      {"the body stalls", {Failure::Stalls}, {0, 0}},
      {"a 200 answer to the range", {Failure::IgnoresRange}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock->stalls = c.steps[0] == Failure::Stalls ? 1 : 0;
    // The server's log keeps growing over the cases, so each case looks only at requests after
    // this index.
    const std::size_t before = server->requests().size();
    play(c.steps);
    // Read from the middle too: a 200 answer is skipped forward to the offset asked for.
    auto got = read_all({{0, 200'000}, {200'000, kSize - 200'000}});
    ASSERT_TRUE(got[0]) << got[0].error().diagnostic();
    ASSERT_TRUE(got[1]) << got[1].error().diagnostic();
    // Both segments together must give the content exactly once, so a reopen that repeated or
    // skipped bytes would show here. After EndsEarly, for example, 150000 bytes have arrived and
    // the second request must start at 150000.
    EXPECT_EQ(text(*got[0]) + text(*got[1]), test::pattern_body(0, kSize));
    if (!c.starts.empty()) {
      EXPECT_EQ(range_starts(before), c.starts);
    }
  }
  // Here the only read starts at 123456 and the answer starts at 0, so the first 123456 bytes of
  // the body must be thrown away.
  play({Failure::IgnoresRange});
  auto middle = read_all({{123'456, 1000}});
  ASSERT_TRUE(middle[0]) << middle[0].error().diagnostic();
  EXPECT_EQ(text(*middle[0]), test::pattern_body(123'456, 1000));
}

TEST_F(UploadStreamHttp, TheSixthFailureOfARunIsTheReadsError) {
  // The error of a failed open as read_from_url gives it (it has retries of its own).
  play({}, Failure::OpenError);
  auto direct = test::run_sync(read_from_url(std::nullopt, source, 0, kSize, false));
  ASSERT_FALSE(direct);
  // No other request has been made in this test, so the log length is the number of requests one
  // failed open costs.
  const std::size_t per_open = server->requests().size();

  // A read survives five failures and ends with the sixth, hence 6 opens or 6 bodies. An early end
  // delivers bytes and still counts, so progress does not start the count again.
  const struct {
    const char* what;
    std::vector<Failure> steps;
    Failure then;
    std::size_t requests;
    std::string error;
  } cases[] = {
      {"every open fails", {}, Failure::OpenError, 6 * per_open, direct.error().text()},
      {"the body always ends early", {}, Failure::EndsEarly, 6, ""},
      // Two failed opens, a stall and two early ends use the five retries; one more early end ends it.
      {"a mix of failures", {}, Failure::EndsEarly, 2 * per_open + 4, ""},
      {"the body always stalls", {}, Failure::Stalls, 6, "upload stream pump exceeded retries at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Failure> steps = c.steps;
    const bool mix = std::string_view(c.what) == "a mix of failures";
    if (mix) {
      // The script counts requests while the pump counts opens, so two failed opens take 2 *
      // per_open steps. The stall adds one request, and the three early ends from after_script
      // bring the total to 2 * per_open + 4.
      steps.assign(2 * per_open, Failure::OpenError);
      steps.push_back(Failure::Stalls);
    }
    // 1000 is far more than the six stalls the failing read can use. The mix has a single stall.
    clock->stalls = c.then == Failure::Stalls ? 1000 : (mix ? 1 : 0);
    play(steps, c.then);
    std::size_t requests = 0;
    auto got = read_all({{0, kSize}, {0, 1}}, [&] {
      // Runs between the failed read and the next one. The count has to be saved before play
      // resets it, and clearing the stalls and the script lets the second read succeed.
      requests = static_cast<std::size_t>(served.load());
      clock->stalls = 0;
      play({});
    });
    ASSERT_FALSE(got[0]);
    EXPECT_EQ(requests, c.requests);
    if (!c.error.empty()) {
      EXPECT_EQ(got[0].error().text(), c.error);
    } else {
      // The number of bytes reached is left out of the check; only the start of the message and
      // the total of 300000 are fixed.
      EXPECT_TRUE(got[0].error().text().starts_with("upload stream pump short read: ")) << got[0].error().text();
      EXPECT_TRUE(got[0].error().text().ends_with("/300000")) << got[0].error().text();
    }
    // A failed read leaves the stream usable: the next one starts over.
    ASSERT_TRUE(got[1]) << got[1].error().diagnostic();
    EXPECT_EQ(text(*got[1]), "a");
  }
}

TEST_F(UploadStreamHttp, ReadingPastTheContentFailsInsteadOfCuttingTheSegment) {
  play({});
  // The first segment runs from 299900 to 300100, 100 bytes past the end. The 100 bytes that do
  // exist must not come back as a short success. The second starts exactly at the end.
  auto got = read_all({{kSize - 100, 200}, {kSize, 1}});
  ASSERT_FALSE(got[0]);
  EXPECT_EQ(got[0].error().text(), "upload stream pump closed before segment was complete");
  ASSERT_FALSE(got[1]);
  EXPECT_EQ(got[1].error().text(), "upload stream pump closed before segment was complete");

  // With an empty file, a segment of no bytes still succeeds, while a single byte is already past
  // the end.
  make_entries(0);
  auto empty = read_all({{0, 0}, {0, 1}});
  ASSERT_TRUE(empty[0]);
  EXPECT_TRUE(empty[0]->empty());
  ASSERT_FALSE(empty[1]);
  EXPECT_EQ(empty[1].error().text(), "upload stream pump closed before segment was complete");
}

TEST_F(UploadStreamHttp, APumpHoldsAtMostItsBudgetAndEndsWithTheStream) {
  // 48 MiB has to be well above the pump's budget, or the pump would finish the file without ever
  // waiting for room.
  constexpr std::uint64_t big = 48ULL << 20;
  make_entries(big);
  play({});
  // The result is a message, empty on success, because the ASSERT macros use a plain return, which
  // a coroutine does not allow. The fixture comes in as a parameter so that it lives in the
  // coroutine frame.
  auto outcome = test::run_sync([](UploadStreamHttp* t) -> boost::asio::awaitable<std::string> {
    auto stream = new_upload_stream(t->upload);
    auto first = co_await stream->read_segment(0, 65536);
    if (!first || text(*first) != test::pattern_body(0, 65536)) co_return "first segment wrong";
    auto record = t->listed_record();
    if (!record) co_return "no download record while the stream lives";
    // Nothing reads from the stream during this wait, so the queue can only fill until the pump
    // holds back.
    if (!co_await soon([&] { return stream->pump_waits_for_room(); })) {
      co_return fmt::format("the pump never held back ({} bytes downloaded)", record->downloaded.load());
    }
    // What waits is the budget's worth (less than one chunk of room left), never more.
    const std::uint64_t queued = stream->queued_bytes();
    // The lower bound allows 2 MiB of unused room, since a chunk that does not fit has to wait as
    // a whole.
    if (queued > kUploadPumpBudget || queued < kUploadPumpBudget - (2ULL << 20)) co_return fmt::format("{} bytes queued", queued);
    if (record->downloaded.load() >= big) co_return "the whole file was downloaded";
    // The stream is dropped while its pump is waiting for room, which must release the pump. The
    // record has to be gone at once, as no await lies between this and the check.
    stream.reset();
    if (t->listed_record()) co_return "the record outlived the stream";
    co_return "";
  }(this));
  EXPECT_EQ(outcome, "");
  // Waits for the connection to close first, so that the count of bytes sent below is read after
  // the transfer has ended.
  EXPECT_TRUE(server->wait_for_closed(1));
  EXPECT_LT(server->body_bytes_sent(), big);
}

// A copy into a local folder from an account served over HTTP: the folder's fill reads the
// pumped stream, one download listed as the upload's while it runs.
TEST_F(UploadStreamHttp, ALocalFolderUploadOfAnotherAccountsFileReadsOneDownload) {
  constexpr std::uint64_t n = 5ULL << 20;
  make_entries(n);
  play({});
  test::TempDir folder;
  auto local = std::make_shared<LocalFsAPI>(folder.path().string());
  registered.add(local);
  EntryAttr root_attr;
  root_attr.id = folder.path().string();
  root_attr.filetype = FileType::Directory;
  auto root = entry_new(root_attr, *local);
  auto copy = entry_new(new_entry("pending-copy", "copy.bin", FileType::RegularFile, n), *local);
  entry_set_parent(*copy, root);
  copy->cells().linked_entry.set(source);
  bool listed_while_filling = false;
  LocalFsUploadHooks hooks;
  // Declines the parallel download, so the content has to come through the upload stream. The
  // single request at 0 checked below confirms it.
  hooks.parallel_download = [](EntryHandle, std::string, std::shared_ptr<UploadTask>) -> ApiTask<bool> { co_return false; };
  hooks.report_progress = [&](std::shared_ptr<UploadTask>, std::uint64_t bytes) -> boost::asio::awaitable<void> {
    // Only reports before the last byte count, since they show the record existing while the copy
    // is still running.
    if (bytes < n && listed_record()) listed_while_filling = true;
    co_return;
  };
  set_localfs_upload_hooks(hooks);
  auto prepared = test::run_sync(local->rapid_upload(copy, false, nullptr));
  ASSERT_FALSE(prepared);
  auto stored = test::run_sync(local->upload(copy, nullptr, false, nullptr));
  // The hooks are global and one refers to local variables here, so they are cleared before the
  // ASSERT below can leave the test.
  set_localfs_upload_hooks({});
  ASSERT_TRUE(stored) << stored.error().diagnostic();
  // Compared inside EXPECT_TRUE so that a mismatch does not print 5 MiB of content twice.
  EXPECT_TRUE(test::file_content(folder.path() / "copy.bin") == test::pattern_body(0, n));
  EXPECT_EQ(range_starts(), std::vector<std::uint64_t>{0});
  EXPECT_TRUE(listed_while_filling);
  EXPECT_FALSE(listed_record());
}

// nginx serving a file of random bytes, as the content of another account.
class Nginx {
 public:
  // Writes the content and a private configuration, starts nginx and waits for its port. The
  // directories and the file are made readable for others because nginx started as root serves
  // files from workers under another user.
  explicit Nginx(const std::string& content) {
    ::chmod(dir_.path().c_str(), 0755);
    std::filesystem::create_directories(dir_.path() / "www");
    // nginx creates the last part of each temp path itself but not its parent, so tmp must exist
    // before it starts.
    std::filesystem::create_directories(dir_.path() / "tmp");
    std::ofstream(dir_.path() / "www" / "blob.bin", std::ios::binary) << content;
    ::chmod((dir_.path() / "www").c_str(), 0755);
    ::chmod((dir_.path() / "www" / "blob.bin").c_str(), 0644);
    port_ = test::free_loopback_port();
    const std::string d = dir_.path().string();
    // Doubled braces come out of fmt as single ones; {0} is the directory and {1} the port. With
    // "daemon off" nginx stays in the foreground, so pid_ remains the process that the destructor
    // signals and waits for.
    std::ofstream(dir_.path() / "nginx.conf") << fmt::format(
        "daemon off;\nworker_processes 1;\npid {0}/nginx.pid;\nerror_log {0}/error.log warn;\n"
        "events {{ worker_connections 64; }}\nhttp {{\n  access_log {0}/access.log;\n"
        "  client_body_temp_path {0}/tmp/body;\n  proxy_temp_path {0}/tmp/proxy;\n"
        "  fastcgi_temp_path {0}/tmp/fastcgi;\n  uwsgi_temp_path {0}/tmp/uwsgi;\n  scgi_temp_path {0}/tmp/scgi;\n"
        "  default_type application/octet-stream;\n  server {{\n    listen 127.0.0.1:{1};\n    root {0}/www;\n  }}\n}}\n",
        d, port_);
    pid_ = test::spawn_peer({kNginx, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"}, dir_.path() / "out.log");
    // ready_ stays false if the process did not start or the port never opened; the test asserts
    // on it before reading.
    if (pid_ > 0) ready_ = test::eventually([this] { return test::loopback_port_open(port_); });
  }
  ~Nginx() {
    // The guard matters: with pid_ at -1, kill would signal every process the user may signal.
    // Otherwise nginx is asked to stop and reaped, and then whatever is left in its process group
    // is killed.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::kill(-pid_, SIGKILL);
  }
  static bool installed() { return ::access(kNginx, X_OK) == 0; }
  bool ready() const { return ready_; }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/blob.bin", port_); }

 private:
  static constexpr const char* kNginx = "/usr/sbin/nginx";
  // Destroyed after the destructor body, so nginx has already been waited for when its directory
  // goes.
  test::TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST_F(UploadStreamHttp, SegmentsFromNginxAreTheFilesBytes) {
  if (!Nginx::installed()) QV_MISSING_PREREQUISITE("nginx is not installed (/usr/sbin/nginx)");
  // 3158073 bytes, chosen not to be a multiple of 1 MiB: the loop below makes three full segments
  // and a last one of 12345 bytes.
  const auto bytes = test::random_bytes(3 * 1024 * 1024 + 12345, 36);
  const std::string content(bytes.begin(), bytes.end());
  Nginx nginx(content);
  ASSERT_TRUE(nginx.ready());
  provider->account().url_for = [&nginx](const std::string&) {
    DownloadUrlInfo info;
    info.url = nginx.url();
    info.obtained_at = std::chrono::system_clock::now();
    return info;
  };
  make_entries(content.size());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> segments;
  for (std::uint64_t at = 0; at < content.size(); at += 1 << 20) {
    segments.emplace_back(at, std::min<std::uint64_t>(1 << 20, content.size() - at));
  }
  segments.emplace_back(777, 4096);  // back again: a new range request
  // Starts 10 bytes before the end and asks for 11, so it runs over by a single byte.
  segments.emplace_back(content.size() - 10, 11);
  // On a runtime of several workers: the pump and the reader run on threads of their own.
  auto runtime = create_runtime("qv-upload-stream", 4);
  auto got = read_all(segments, {}, runtime.get());
  std::string whole;
  // Leaves out the last two results, the read back at 777 and the one past the end. Adding 2 to i
  // avoids the wraparound that an unsigned size() - 2 would have on a short list.
  for (std::size_t i = 0; i + 2 < got.size(); ++i) {
    ASSERT_TRUE(got[i]) << got[i].error().diagnostic();
    whole += text(*got[i]);
  }
  EXPECT_TRUE(whole == content);
  ASSERT_TRUE(got[got.size() - 2]);
  EXPECT_TRUE(text(*got[got.size() - 2]) == content.substr(777, 4096));
  ASSERT_FALSE(got.back());
  EXPECT_EQ(got.back().error().text(), "upload stream pump closed before segment was complete");
}

// The direct form: the entry's own reads, with the next segment read ahead.
TEST(UploadStreamDirect, ReadsAheadAndFailsAShortReadBeforeTheEnd) {
  test::RegisteredProviders registered;
  auto source = std::make_shared<test::UploadSource>("UploadSource", "direct");
  registered.add(source);
  source->content = test::pattern_body(0, 10 * 4096);
  std::mutex mutex;
  std::vector<std::uint64_t> reads;
  // Notes the offset of each read that reaches the source, which is how the test tells a segment
  // served from the read ahead from one read again.
  source->before_read = [&](std::uint64_t offset) {
    std::lock_guard lock(mutex);
    reads.push_back(offset);
  };
  auto entry = entry_new(new_entry("src", "f.bin", FileType::RegularFile, source->content.size()), *source);
  // This entry has no linked entry, unlike the fixture's upload, and takes the direct form.
  EXPECT_FALSE(upload_stream_pumps(*entry));
  // Each call opens a new stream, so nothing read ahead in one run can serve the next.
  const auto run = [&](std::vector<std::pair<std::uint64_t, std::uint64_t>> segs) {
    return test::run_sync([](EntryHandle e, auto s) -> boost::asio::awaitable<std::vector<Result<Bytes>>> {
      auto stream = new_upload_stream(e);
      std::vector<Result<Bytes>> out;
      for (auto [o, l] : s) out.push_back(co_await stream->read_segment(o, l));
      co_return out;
    }(entry, std::move(segs)));
  };
  // The last segment starts at 36864 and asks for 16384 bytes, but the content ends at 40960. The
  // direct form returns the remaining 4096 bytes, where the pumped form fails such a read.
  auto got = run({{0, 4 * 4096}, {4 * 4096, 4 * 4096}, {8 * 4096, 4096}, {9 * 4096, 4 * 4096}});
  for (const auto& r : got) ASSERT_TRUE(r) << r.error().diagnostic();
  EXPECT_EQ(text(*got[0]), test::pattern_body(0, 4 * 4096));
  EXPECT_EQ(text(*got[1]), test::pattern_body(4 * 4096, 4 * 4096));
  EXPECT_EQ(text(*got[2]), test::pattern_body(8 * 4096, 4096));
  EXPECT_EQ(text(*got[3]), test::pattern_body(9 * 4096, 4096));
  {
    std::lock_guard lock(mutex);
    // The second segment came from the read ahead; nothing is read ahead past the end.
    EXPECT_EQ(std::count(reads.begin(), reads.end(), 4 * 4096), 1);
    EXPECT_EQ(std::count(reads.begin(), reads.end(), 10 * 4096), 0);
    reads.clear();
  }

  // A source that gives less than the segment before the end fails the read, whatever the
  // caller would do with a short segment.
  source->end_at = 6 * 4096;
  // The segment covers 16384 to 32768 and the source stops at 24576, while the entry's size is
  // still 40960. The end of the file is not reached, so this is an error and not a short last
  // segment.
  auto short_read = run({{4 * 4096, 4 * 4096}});
  ASSERT_FALSE(short_read[0]);
  EXPECT_EQ(short_read[0].error().kind(), ErrorKind::UnexpectedEof);
  EXPECT_TRUE(short_read[0].error().text().ends_with("the source ended at 24576 of 40960 bytes"))
      << short_read[0].error().text();
  source->end_at.reset();
  // A read ahead that ended without a result fails the read it belonged to.
  source->before_read = [](std::uint64_t offset) {
    // Only the read at 4096 throws. It belongs to the second segment but is started as the read
    // ahead of the first, so the first must still succeed and the second must carry the
    // exception's text.
    if (offset == 4096) throw std::runtime_error("the source broke");
  };
  auto broken = run({{0, 4096}, {4096, 4096}});
  ASSERT_TRUE(broken[0]);
  ASSERT_FALSE(broken[1]);
  EXPECT_TRUE(broken[1].error().text().starts_with("upload prefetch join: ")) << broken[1].error().text();
  EXPECT_NE(broken[1].error().text().find("the source broke"), std::string::npos) << broken[1].error().text();
  source->before_read = {};
  // The first segment of a stream has no read ahead behind it, so the source's error must arrive
  // with its text unchanged.
  source->fail_at = 0;
  auto failed = run({{0, 4096}});
  ASSERT_FALSE(failed[0]);
  EXPECT_EQ(failed[0].error().text(), AppError::io(EIO, "the local copy").text());
}

}  // namespace
}  // namespace qv
