// Download addresses (cache, renewal, invalidation) and ranged reads of them against a loopback
// HTTP server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>

#include "api/api.h"
#include "entry/entry.h"
#include "store/dir_cache.h"
#include "entry/entry_read.h"
#include "fs/fs.h"
#include "core/globalvars.h"
#include "net/http_client.h"
#include "support/http_test_server.h"
#include "support/memory_provider.h"
#include "support/test_support.h"
#include "core/tunables.h"
#include "support/prerequisite.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::MemoryProvider;
using test::Reply;
using test::run_sync;
using test::SeenRequest;
using test::TestHttpServer;
using TimePoint = std::chrono::system_clock::time_point;

// A clock that moves only when told to, or by the length of each pause.
class ManualClock : public AsyncClock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Returns without suspending, so retry tests take no real time. Moving now_ by the pause lets
  // expiry and once-a-minute rules see the time the code believes it waited, and sleeps_ keeps the
  // pauses in order for tests to compare.
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) const override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d);
      now_ += d;
    }
    co_return;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  // A fixed start keeps the expiry arithmetic the same on every run. The members are mutable
  // because sleep() is const in the interface yet has to move the time.
  mutable TimePoint now_ = TimePoint(std::chrono::seconds(1'800'000'000));
  mutable std::vector<std::chrono::milliseconds> sleeps_;
};

// An HTTP account of the in-memory kind: a fixed client, an expiry rule for redirect targets
// and an optional pause in each address fetch.
class UrlProvider : public MemoryProvider {
 public:
  using MemoryProvider::MemoryProvider;
  std::shared_ptr<HttpClient> client;
  // Left empty, a redirect target has no expiry.
  std::function<std::optional<TimePoint>(std::string_view)> expire_for;
  std::chrono::milliseconds fetch_pause{0};

  std::shared_ptr<HttpClient> data_http_client(bool) const override { return client; }
  std::optional<TimePoint> download_url_expire_time(std::string_view url) const override {
    return expire_for ? expire_for(url) : std::nullopt;
  }
  // The pause uses a real timer instead of ManualClock, so the coroutine truly suspends and other
  // look-ups on the same io_context get to run while this fetch is under way. The base class then
  // supplies the record and notes the call, which url_fetches() counts.
  ApiTask<DownloadUrlInfo> get_download_url(EntryHandle entry, bool lazy) const override {
    if (fetch_pause.count() > 0) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, fetch_pause);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return co_await MemoryProvider::get_download_url(entry, lazy);
  }
};

// Both the default size of the served file and the known length of most test entries. Tests that
// need the two to disagree pass another size to add_file or set the known length.
constexpr std::uint64_t kSize = 300000;

// The content depends on the absolute offset, so a body taken from the wrong place fails the
// comparison even when its length is right.
Bytes pattern_bytes(std::uint64_t offset, std::uint64_t n) {
  const auto s = test::pattern_body(offset, n);
  return Bytes(s.begin(), s.end());
}
Bytes expected_window(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
  // Must come before the subtraction below, which is unsigned and would wrap for an offset past
  // the end. For size 300000, offset 299999 and length 10, one byte is expected.
  if (offset >= size) return {};
  return pattern_bytes(offset, std::min(length, size - offset));
}

// "bytes=S-E" of a request.
std::optional<std::pair<std::uint64_t, std::uint64_t>> asked_range(const SeenRequest& r) {
  auto v = r.header("Range");
  if (!v || v->rfind("bytes=", 0) != 0) return std::nullopt;
  // For "bytes=100-119" the dash is at index 9, so the start is the 3 characters from index 6 and
  // the end is what follows the dash. Both numbers have to be present: std::stoull throws on an
  // empty text.
  const auto dash = v->find('-');
  return std::make_pair(std::stoull(v->substr(6, dash - 6)), std::stoull(v->substr(dash + 1)));
}

// How the test server treats a range: as asked, answering 200 with the whole file, running on to
// the end of the file, sending and labelling bytes from offset 0, or sending about the first half
// with a matching label.
enum class Serve { Honour, IgnoreRange, LongerThanAsked, WrongStart, HalfOfRange };

// Builds the answer to one request under the given mode. Body and Content-Range are computed from
// the same numbers, so each answer is consistent in itself, and a reader can find the fault only
// by comparing it with what it asked for.
Reply serve(const SeenRequest& r, Serve mode, std::uint64_t size = kSize) {
  auto range = asked_range(r);
  if (mode == Serve::IgnoreRange || !range) return Reply(200, {}, {}, size);
  auto [s, e] = *range;
  // Ranges that start past the end are refused before any mode applies, so the cut of the end
  // below cannot fall under the start.
  if (s >= size || e < s) return Reply(416, {}, "bad range");
  e = std::min(e, size - 1);
  if (mode == Serve::LongerThanAsked) e = size - 1;
  // For 1000-1099 this is 1000 + 99 / 2 = 1049, so 50 of the 100 bytes are sent.
  if (mode == Serve::HalfOfRange) e = s + (e - s) / 2;
  std::uint64_t from = mode == Serve::WrongStart ? 0 : s;
  Reply reply(206, {{"Content-Range", fmt::format("bytes {}-{}/{}", from, from + (e - s), size)}}, {}, e - s + 1);
  // Makes the generated body start with the pattern at this offset, in step with the Content-Range
  // above. Left out, a correct range would carry the wrong bytes.
  reply.generated_offset = from;
  return reply;
}

// Sets up one account with one file, /f, whose address leads to a loopback server. Tests steer it
// through three settings: the handler decides what the server answers, url_for what address record
// the provider hands out, and lifetime whether that record expires and so can be cached. They then
// judge the result by the requests the server saw, the provider calls, the pauses on the clock and
// the log lines.
class UrlFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<ManualClock>();
    // The clock is process-wide. It is set before any address is looked up, so that records and
    // the cache measure time by the same clock.
    set_download_url_clock(clock);
    set_provider_log_sink([this](LogLevel l, std::string_view t) {
      std::lock_guard lock(log_mutex);
      logs.emplace_back(l, std::string(t));
    });
    // The handler is copied under the lock and run outside it, so a slow answer holds up neither
    // set_handler nor another connection. With no handler set, ranges are honoured.
    server = std::make_unique<TestHttpServer>([this](const SeenRequest& r) {
      std::function<Reply(const SeenRequest&)> h;
      {
        std::lock_guard lock(handler_mutex);
        h = handler;
      }
      return h ? h(r) : serve(r, Serve::Honour);
    });
    // Each test its own account, so the process-wide maps never carry a record across tests.
    static std::atomic<int> runs{0};
    // The counter keeps names apart when the same test runs more than once in a process, as with
    // --gtest_repeat.
    user = fmt::format("{}-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(), ++runs);
    provider = make_provider(user);
    registered.add(provider);
    root = provider->entry_of("root");
    attr_set_name(root->cells().attrib, "/");
    file = add_file(*provider, "f1", "f", kSize);
    // record() runs at each fetch, so a test can change path, lifetime or the clock later and have
    // the next fetched record reflect it.
    provider->account().url_for = [this](const std::string&) { return record(); };
  }
  // The log sink captures this fixture, so it has to be taken out before the fixture is destroyed.
  void TearDown() override {
    set_download_url_clock(nullptr);
    set_provider_log_sink({});
  }

  std::shared_ptr<UrlProvider> make_provider(const std::string& account_user,
                                             DataSourceType type = DataSourceType::HttpUrl) {
    auto p = std::make_shared<UrlProvider>("MemHttp", account_user, type);
    p->client = build_http_client();
    return p;
  }
  // Adds the file to the account under "root" and makes the matching entry. The entry is hung
  // under this fixture's root even when p is another account, so its path in messages is "/" plus
  // the name.
  std::shared_ptr<Entry> add_file(const UrlProvider& p, const std::string& id, const std::string& name,
                                  std::uint64_t size) {
    p.add("root", name, false, {}, id);
    auto e = entry_new(new_entry(id, name, FileType::RegularFile, size), p);
    entry_set_parent(*e, root);
    return e;
  }
  void set_handler(std::function<Reply(const SeenRequest&)> h) {
    std::lock_guard lock(handler_mutex);
    handler = std::move(h);
  }
  // The provider's address record: a signed address, an authorization and a custom header.
  DownloadUrlInfo record() {
    DownloadUrlInfo info;
    // The SECRET and TOKEN texts are what the log test searches for; changing them here alone
    // would make that test pass without checking anything.
    info.url = server->url(path) + "?sig=SECRET";
    info.user_agent = "qv-test";
    info.headers = {{"Authorization", "Bearer TOKEN"}, {"X-Token", "t"}};
    info.obtained_at = clock->now();
    // Without a lifetime the record has no expiry and is not kept by a look-up, so each look-up
    // asks the provider again.
    if (lifetime) info.expires_at = clock->now() + *lifetime;
    return info;
  }
  // Counts by the prefix of the recorded call text, so calls for every file of this account are
  // included. Tests with several files compare the count before and after a step.
  int url_fetches() const {
    int n = 0;
    for (const auto& c : provider->account().calls_snapshot()) n += c.rfind("get_download_url", 0) == 0;
    return n;
  }
  std::vector<std::pair<LogLevel, std::string>> logs_copy() {
    std::lock_guard lock(log_mutex);
    return logs;
  }
  std::string all_logs() {
    std::string s;
    for (const auto& [l, t] : logs_copy()) s += t + "\n";
    return s;
  }
  // Level and text must match exactly; tests that know only the start of a line search logs_copy()
  // themselves.
  bool logged(LogLevel level, const std::string& text) {
    for (const auto& [l, t] : logs_copy()) {
      if (l == level && t == text) return true;
    }
    return false;
  }

  std::shared_ptr<ManualClock> clock;
  std::unique_ptr<TestHttpServer> server;
  std::mutex handler_mutex;
  std::function<Reply(const SeenRequest&)> handler;
  std::mutex log_mutex;
  std::vector<std::pair<LogLevel, std::string>> logs;
  test::RegisteredProviders registered;
  std::string user;
  std::shared_ptr<UrlProvider> provider;
  std::shared_ptr<Entry> root;
  std::shared_ptr<Entry> file;
  std::string path = "/file";
  std::optional<std::chrono::seconds> lifetime;
};

// ---- lazy reads over HTTP ----------------------------------------------------------------

struct Window {
  std::uint64_t offset;
  std::uint64_t length;
};
// Covers empty windows, a length far past the end, the last byte, and starts at or past the end.
// {65535, 65538} holds bytes 65535 to 131072, so it starts one byte before 64 KiB and ends one
// byte after 128 KiB, where an error at a buffer edge would show.
const std::vector<Window> kWindows = {
    {0, 0},         {0, 1},         {0, kSize},          {0, 10 * kSize}, {150000, 70000},
    {65535, 65538}, {kSize - 1, 1}, {kSize - 1, 10},     {kSize, 1},      {kSize + 5, 10},
};

TEST_F(UrlFixture, LazyReadsReturnExactlyTheFileBytesWhateverTheServerSends) {
  // The other two modes are absent because they cannot satisfy a read in general; they have tests
  // of their own. In the last two modes here the reader must drop what it did not ask for, before
  // the window, after it or both.
  for (Serve mode : {Serve::Honour, Serve::IgnoreRange, Serve::LongerThanAsked}) {
    set_handler([mode](const SeenRequest& r) { return serve(r, mode); });
    for (const auto& w : kWindows) {
      SCOPED_TRACE(fmt::format("mode {} window {}+{}", static_cast<int>(mode), w.offset, w.length));
      auto r = run_sync(entry_lazy_read(file, w.offset, w.length));
      ASSERT_TRUE(r.has_value()) << r.error().diagnostic();
      EXPECT_EQ(*r, expected_window(kSize, w.offset, w.length));
    }
  }
  // Windows at or past the end and empty ones never reach the server.
  for (const auto& req : server->requests()) {
    auto range = asked_range(req);
    ASSERT_TRUE(range.has_value());
    // A range with its end before its start is what an empty window would turn into if it were
    // sent.
    EXPECT_LT(range->first, kSize);
    EXPECT_LE(range->first, range->second);
  }
}

TEST_F(UrlFixture, RangeEndIsCutAtTheKnownLength) {
  // The entry says 120 bytes while the server holds 300000, so the server would gladly serve
  // 100-149. The end of 119 in the request therefore comes from the entry's known length.
  auto small = add_file(*provider, "s1", "s", 120);
  auto r = run_sync(read_from_url(std::nullopt, small, 100, 50, false));
  ASSERT_TRUE(r.has_value()) << r.error().diagnostic();
  EXPECT_EQ(r->content_range, "bytes 100-119/300000");
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Range"), "bytes=100-119");
  EXPECT_EQ(reqs[0].header("User-Agent"), "qv-test");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer TOKEN");
  EXPECT_EQ(reqs[0].header("X-Token"), "t");
  EXPECT_EQ(reqs[0].target, path + "?sig=SECRET");
}

TEST_F(UrlFixture, BytesAreNeverDeliveredForAnotherOffset) {
  set_handler([](const SeenRequest& r) { return serve(r, Serve::WrongStart); });
  // Offset 0 is where this server starts anyway, so the read succeeds. It shows that the failure
  // at 500 comes from comparing the start and not from turning down each answer of this mode.
  auto at0 = run_sync(entry_lazy_read(file, 0, 100));
  ASSERT_TRUE(at0.has_value()) << at0.error().diagnostic();
  EXPECT_EQ(*at0, pattern_bytes(0, 100));
  auto at500 = run_sync(entry_lazy_read(file, 500, 100));
  // The answer is labelled as bytes 0-99. Its length is as asked, so only the start gives it away.
  ASSERT_FALSE(at500.has_value());
  EXPECT_EQ(at500.error().kind(), ErrorKind::Download);

  // A 206 without Content-Range cannot show where it starts.
  set_handler([](const SeenRequest&) { return Reply(206, {}, std::string(100, 'x')); });
  auto blind = run_sync(entry_lazy_read(file, 500, 100));
  ASSERT_FALSE(blind.has_value());
  EXPECT_EQ(blind.error().kind(), ErrorKind::Download);
}

TEST_F(UrlFixture, ShortBodiesFailInsteadOfLookingLikeTheEndOfTheFile) {
  // A complete answer holding fewer bytes than the range asked for.
  set_handler([](const SeenRequest& r) { return serve(r, Serve::HalfOfRange); });
  // The answer holds 1000-1049 with a matching length, so HTTP itself sees nothing wrong.
  // Returning the 50 bytes would tell the caller that the file ends there.
  auto half = run_sync(entry_lazy_read(file, 1000, 100));
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error().kind(), ErrorKind::Download);
  EXPECT_NE(half.error().message().find("ended early"), std::string::npos) << half.error().message();

  // A whole-file answer that ends before the offset, and one that ends inside the window.
  set_handler([](const SeenRequest&) { return Reply(200, {}, {}, std::uint64_t{400}); });
  // The body is 400 bytes long: offset 500 is never reached, and the window at 390 gets only 10 of
  // its 20 bytes.
  for (const auto& w : {Window{500, 10}, Window{390, 20}}) {
    auto r = run_sync(entry_lazy_read(file, w.offset, w.length));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Download);
  }
}

// Answers every connection with one fixed raw text, then closes it.
class RawServer {
 public:
  explicit RawServer(std::string raw) : server_(std::move(raw)) {}
  std::string url() const { return fmt::format("http://127.0.0.1:{}/raw", server_.port()); }

 private:
  test::TestRawServer server_;
};

TEST_F(UrlFixture, BodiesCutOffByTheServerFail) {
  const std::string forty(40, 'a');
  struct Case {
    std::string name;
    std::string raw;
  };
  // In the first case 40 bytes arrive where Content-Length promised 100. In the second there is no
  // length and closing the connection is a regular end of the body, so the missing 60 bytes show
  // only against the range.
  const std::vector<Case> cases = {
      {"declared length not reached",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/300000\r\nContent-Length: 100\r\n\r\n" + forty},
      {"closed without a length",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/300000\r\nConnection: close\r\n\r\n" + forty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw(c.raw);
    provider->account().url_for = [&](const std::string&) {
      DownloadUrlInfo info;
      info.url = raw.url();
      return info;
    };
    auto r = run_sync(entry_lazy_read(file, 0, 100));
    ASSERT_FALSE(r.has_value()) << "got " << r->size() << " bytes";
  }
}

TEST_F(UrlFixture, PositionedBodyDeliversChunksFromTheOffset) {
  for (Serve mode : {Serve::Honour, Serve::IgnoreRange}) {
    set_handler([mode](const SeenRequest& r) { return serve(r, mode); });
    auto resp = run_sync(read_from_url(std::nullopt, file, 100001, 150000, false));
    ASSERT_TRUE(resp.has_value()) << resp.error().diagnostic();
    // Offset and length have to be those given to read_from_url. When the server ignores the
    // range, the body uses them to skip the first 100001 bytes and to stop after 150000.
    UrlRangeBody body(std::move(*resp), 100001, 150000);
    std::string got;
    while (true) {
      auto c = run_sync(body.next());
      ASSERT_TRUE(c.has_value()) << c.error().diagnostic();
      // An empty optional marks the end of the body; a failure arrives as an error instead, so the
      // loop cannot mistake one for the other.
      if (!*c) break;
      got += **c;
    }
    EXPECT_EQ(got, test::pattern_body(100001, 150000));
    EXPECT_EQ(body.delivered(), body.expected());

    // A length past the end of the file is cut to what the request asked for.
    auto tail = run_sync(read_from_url(std::nullopt, file, kSize - 100, 1000, false));
    ASSERT_TRUE(tail.has_value()) << tail.error().diagnostic();
    UrlRangeBody tail_body(std::move(*tail), kSize - 100, 1000);
    // 300000 - 299900 leaves 100 bytes. Were expected() still 1000, a complete tail would look
    // like a body that ended early.
    EXPECT_EQ(tail_body.expected(), 100u);
    std::string rest;
    while (true) {
      auto c = run_sync(tail_body.next());
      ASSERT_TRUE(c.has_value()) << c.error().diagnostic();
      if (!*c) break;
      rest += **c;
    }
    EXPECT_EQ(rest, test::pattern_body(kSize - 100, 100));
  }
}

// ---- the address cache --------------------------------------------------------------------

TEST_F(UrlFixture, RecordsWithoutExpiryAreFetchedEveryTime) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_sync(entry_get_download_url(file, false)).has_value());
  EXPECT_EQ(url_fetches(), 3);
  // The record was handed to the caller but not stored, since nothing says how long it stays
  // usable.
  EXPECT_EQ(find_download_url(*file), nullptr);
}

TEST_F(UrlFixture, CachedRecordsFollowTheirRemainingTime) {
  struct Case {
    std::string name;
    std::chrono::milliseconds left;
    std::chrono::seconds obtained_ago;  // negative: in the future
    int fetches;                        // provider calls made by one look-up (with renewals)
    bool same_record;                   // the cached record came back
  };
  // The cases sit on the edges of three rules. With 15 s or more left, the record is used as it
  // is. With less, it is still returned, but renewed if it was obtained more than 120 s ago or in
  // the future. Under 1 s, it is not returned at all, and the caller gets a fresh one.
  const std::vector<Case> cases = {
      {"15 s left", 15000ms, 121s, 0, true},
      {"14 s left, obtained 121 s ago", 14999ms, 121s, 1, true},
      {"14 s left, obtained 120 s ago", 14999ms, 120s, 0, true},
      {"10 s left, obtained 30 s ago", 10000ms, 30s, 0, true},
      {"10 s left, obtained in the future", 10000ms, -5s, 1, true},
      {"under 1 s left", 999ms, 0s, 1, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file for each case, so neither a stored record nor a recent renewal carries over into
    // the next one.
    auto e = add_file(*provider, "c" + std::to_string(n), "c" + std::to_string(n), kSize);
    ++n;
    DownloadUrlInfo cached;
    cached.url = "http://cached.invalid/x";
    // For -5 s the subtraction puts the time 5 s ahead of the clock, as after the system time was
    // set back.
    cached.obtained_at = clock->now() - c.obtained_ago;
    cached.expires_at = clock->now() + c.left;
    store_download_url(*e, cached);
    lifetime = std::nullopt;  // fresh provider records carry no expiry
    const int before = url_fetches();
    auto r = run_sync(entry_get_download_url(e, true));
    ASSERT_TRUE(r.has_value()) << r.error().diagnostic();
    // This includes the renewal made behind the returned record, so the count covers work the
    // caller did not wait for by its result.
    EXPECT_EQ(url_fetches() - before, c.fetches);
    EXPECT_EQ(r->url == cached.url, c.same_record);
    if (c.same_record) {
      EXPECT_EQ(*r, cached);
    }
    // A second look-up a moment later starts no renewal.
    if (c.same_record) {
      const int mid = url_fetches();
      ASSERT_TRUE(run_sync(entry_get_download_url(e, true)).has_value());
      EXPECT_EQ(url_fetches(), mid);
    }
  }
}

TEST_F(UrlFixture, RenewalStoresTheNewRecordAndRecordsWithExpiryAreCached) {
  lifetime = 3600s;
  auto first = run_sync(entry_get_download_url(file, false));
  ASSERT_TRUE(first.has_value());
  auto again = run_sync(entry_get_download_url(file, false));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(url_fetches(), 1);

  // 14 s before the end, 3586 s after it was obtained: returned as it is, renewed behind.
  clock->advance(3586s);
  auto ending = run_sync(entry_get_download_url(file, false));
  ASSERT_TRUE(ending.has_value());
  EXPECT_EQ(*ending, *first);
  EXPECT_EQ(url_fetches(), 2);
  auto stored = find_download_url(*file);
  ASSERT_NE(stored, nullptr);
  // Measured from the moved clock, which shows that the stored record is the renewed one; the
  // first would end in 14 s.
  EXPECT_EQ(stored->expires_at, clock->now() + 3600s);
}

TEST_F(UrlFixture, OneFetchForConcurrentLookupsOfOneFile) {
  lifetime = 3600s;
  // Keeps the first fetch under way while the other three look-ups start. If it finished at once,
  // they could be served from the cache and the test would not show that they share a fetch.
  provider->fetch_pause = 20ms;
  boost::asio::io_context io;
  std::vector<Result<DownloadUrlInfo>> results;
  for (int i = 0; i < 4; ++i) {
    // All four run on the one thread that calls io.run(), so the handler can append to results
    // without a lock.
    boost::asio::co_spawn(io, entry_get_download_url(file, false),
                          [&](std::exception_ptr, Result<DownloadUrlInfo> r) { results.push_back(std::move(r)); });
  }
  io.run();
  ASSERT_EQ(results.size(), 4u);
  for (const auto& r : results) ASSERT_TRUE(r.has_value());
  EXPECT_EQ(url_fetches(), 1);
}

TEST_F(UrlFixture, RecordsAreKeptPerAccount) {
  lifetime = 3600s;
  auto other = make_provider(user + "-other");
  registered.add(other);
  auto twin = add_file(*other, "f1", "f", kSize);  // the same id in another account
  other->account().url_for = [this](const std::string&) {
    auto info = record();
    // The two accounts need different addresses, or a cache keyed by the file id alone would pass
    // unnoticed.
    info.url = "http://other.invalid/f1";
    return info;
  };
  auto mine = run_sync(entry_get_download_url(file, false));
  auto theirs = run_sync(entry_get_download_url(twin, false));
  ASSERT_TRUE(mine.has_value());
  ASSERT_TRUE(theirs.has_value());
  EXPECT_NE(mine->url, theirs->url);
  EXPECT_EQ(find_download_url(*twin)->url, "http://other.invalid/f1");
  // Clearing one account's record must leave the twin's in place, though both files have the id
  // f1.
  entry_invalidate_download_url(*file);
  EXPECT_EQ(find_download_url(*file), nullptr);
  EXPECT_NE(find_download_url(*twin), nullptr);
}

TEST_F(UrlFixture, PlainHttpRewriteFollowsTheAccountSettings) {
  // These records have no expiry, so each case fetches anew and is judged by its own settings, not
  // by a cached address. The second "https" in the query shows that only the scheme is rewritten.
  provider->account().url_for = [](const std::string&) {
    DownloadUrlInfo info;
    info.url = "https://cdn.example.com/a?next=https://x.example.com/b";
    return info;
  };
  struct Case {
    bool supported;
    bool wanted;
    std::string url;
  };
  for (const auto& c : std::vector<Case>{{true, true, "http://cdn.example.com/a?next=https://x.example.com/b"},
                                         {false, true, "https://cdn.example.com/a?next=https://x.example.com/b"},
                                         {true, false, "https://cdn.example.com/a?next=https://x.example.com/b"}}) {
    // The rewrite needs both: the provider must support plain HTTP and the account must want it.
    provider->caps.support_http_download = c.supported;
    provider->downloader.use_http_download = c.wanted;
    auto r = run_sync(entry_get_download_url(file, false));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->url, c.url);
  }
}

TEST(ToHttpUrl, OnlyHttpsOnItsDefaultPortChanges) {
  // An explicit :443 is dropped along with the scheme, since http on port 443 would reach the TLS
  // port. Another port, such as 8443, says nothing about where plain HTTP is served, so that
  // address stays as it is. User info, IPv6 brackets, fragments and addresses inside the query
  // must survive, and text that is not an https address comes back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h.example.com/p?q=1", "http://h.example.com/p?q=1"},
      {"https://h.example.com:443/p", "http://h.example.com/p"},
      {"HTTPS://h.example.com", "http://h.example.com"},
      {"https://user:pw@h.example.com:443/p#f", "http://user:pw@h.example.com/p#f"},
      {"https://[::1]:443/p", "http://[::1]/p"},
      {"https://h.example.com:8443/p", "https://h.example.com:8443/p"},
      {"https://h.example.com/a?u=https://o.example.com:443/b", "http://h.example.com/a?u=https://o.example.com:443/b"},
      {"http://h.example.com/p", "http://h.example.com/p"},
      {"ftp://h.example.com/p", "ftp://h.example.com/p"},
      {"not a url", "not a url"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_http_url(in), out) << in;
}

TEST_F(UrlFixture, DeletedOnCloudIsLoggedAndReturned) {
  // Fails each address fetch as a provider does when the file was removed on the cloud side.
  struct Gone : UrlProvider {
    using UrlProvider::UrlProvider;
    ApiTask<DownloadUrlInfo> get_download_url(EntryHandle, bool) const override {
      co_return fail(ErrorKind::FileDeletedOnCloud, "gone");
    }
  };
  auto gone = std::make_shared<Gone>("MemHttp", user + "-gone", DataSourceType::HttpUrl);
  registered.add(gone);
  auto e = add_file(*gone, "g1", "g", 10);
  auto keep = add_file(*gone, "k1", "k", 10);

  // Without a file-system object there is no cache to tidy.
  auto r = run_sync(entry_get_download_url(e, false));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), AppError(ErrorKind::FileDeletedOnCloud, "gone"));
  ASSERT_EQ(logs_copy().size(), 1u);
  EXPECT_EQ(logs_copy()[0].first, LogLevel::Error);
  EXPECT_EQ(logs_copy()[0].second.rfind("File /g no longer exists on cloud: ", 0), 0u) << logs_copy()[0].second;

  // With one, the file leaves its folder's cached listing.
  test::TempDir dir;
  // A cache with its own directory, no persistence, no maintenance and pauses that do nothing, so
  // that only the look-up below can change the listing.
  DirCacheOptions o;
  o.db_dir = dir.path() / "db";
  o.persistence = [] { return false; };
  o.now = [] { return std::chrono::system_clock::now(); };
  o.sleep = [](std::chrono::milliseconds) {};
  o.lifetime_secs = [](const std::string&) { return std::uint64_t{3600}; };
  o.start_maintenance = false;
  auto cache = DirCache::create(std::move(o));
  ASSERT_TRUE(cache.has_value()) << cache.error().diagnostic();
  VirtualFs vfs;
  vfs.root = root;
  vfs.dir_cache = *cache;
  // Two children, so the test can tell the removal of one file from the loss of the whole listing.
  vfs.dir_cache->put_folder("/", CachedFolder{{e, keep}, file_time_now()});
  set_process_vfs(&vfs);
  auto again = run_sync(entry_get_download_url(e, false));
  // Taken back before the first assertion, because a failed ASSERT leaves the function and the
  // process-wide pointer would then point to a destroyed local.
  set_process_vfs(nullptr);
  ASSERT_FALSE(again.has_value());
  auto listing = vfs.dir_cache->get_folder("/");
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->children.size(), 1u);
  EXPECT_EQ(entry_name(*listing->children[0]), "k");
  // vfs and cache both hold the shared cache; both let go before the status is put back.
  vfs.dir_cache.reset();
  cache->reset();
  set_system_status(false, false, std::nullopt);  // the cache's start-up sets it
}

TEST_F(UrlFixture, NothingIsAskedAtOrPastTheKnownLength) {
  // The cloud copy behind a written file: its content ends at the known length.
  entry_set_known_length(file->cells().known_length, 500);
  // An empty success, not an error: reading at the end is how a caller learns that the file is
  // over.
  EXPECT_EQ(run_sync(entry_lazy_read(file, 500, 10)), Bytes{});
  EXPECT_TRUE(server->requests().empty());
  auto r = run_sync(entry_lazy_read(file, 490, 100));
  ASSERT_TRUE(r.has_value()) << r.error().diagnostic();
  // 490 + 100 is cut at 500, so 10 bytes come back although the server's copy goes on to 300000.
  EXPECT_EQ(*r, pattern_bytes(490, 10));
  // Reaching the known end must not count as damage, unlike the server's own 416 answer.
  EXPECT_FALSE(entry_is_corrupted(*file));
}

TEST_F(UrlFixture, InvalidationClearsAtMostOncePerMinute) {
  struct Case {
    std::chrono::seconds gap;
    int clears;
  };
  int n = 0;
  for (const auto& c : std::vector<Case>{{59s, 1}, {60s, 2}}) {
    SCOPED_TRACE(c.gap.count());
    auto e = add_file(*provider, "i" + std::to_string(n), "i" + std::to_string(n), kSize);
    ++n;
    int cleared = 0;
    // Each round stores a record and invalidates it, then the clock moves by the gap. At 59 s the
    // second invalidation comes too early and the record stays, so one clear is counted; at 60 s
    // both take effect.
    for (int round = 0; round < 2; ++round) {
      store_download_url(*e, record());
      entry_invalidate_download_url(*e);
      if (!find_download_url(*e)) ++cleared;
      clock->advance(c.gap);
    }
    EXPECT_EQ(cleared, c.clears);
  }
  EXPECT_TRUE(logged(LogLevel::Warn, "clear download urls for /i0"));
}

// ---- answers of the server ------------------------------------------------------------------

TEST_F(UrlFixture, NotFoundRenewsTheAddressOnceThenFails) {
  set_handler([](const SeenRequest&) { return Reply(404, {}, "no such object"); });
  auto r = run_sync(read_from_url(std::nullopt, file, 0, 10, false));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), AppError(DownloadError{DownloadError::Kind::FatalError, "File not found: /f = no such object"}));
  // One request to the first address and one to the renewed address. A second 404 means the file
  // is gone, so the general retry limit does not apply.
  EXPECT_EQ(server->requests().size(), 2u);
  EXPECT_EQ(url_fetches(), 2);
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{100ms}));
  EXPECT_TRUE(logged(LogLevel::Warn, "read_from_url /f error no such object, reget download url (attempt 1/1)"));
  EXPECT_TRUE(logged(LogLevel::Error, "read_from_url /f still NOT_FOUND after reget, returning error"));
  EXPECT_TRUE(logged(LogLevel::Debug, "read_from_url /f err status: 404 Not Found msg: no such object"));

  // A 404 that the renewed address cures.
  std::atomic<int> seen{0};
  // The first request fails and the second is served. The read uses a new entry, so nothing
  // recorded for /f takes part.
  set_handler([&](const SeenRequest& req) { return ++seen == 1 ? Reply(404, {}, "stale") : serve(req, Serve::Honour); });
  auto ok = run_sync(read_from_url(std::nullopt, add_file(*provider, "n2", "n2", kSize), 0, 10, false));
  ASSERT_TRUE(ok.has_value()) << ok.error().diagnostic();
  EXPECT_EQ(ok->response.status(), 206);
}

TEST_F(UrlFixture, RangeNotSatisfiableMarksTheEntryCorrupted) {
  set_handler([](const SeenRequest&) { return Reply(416, {}, "bad range"); });
  auto r = run_sync(read_from_url(std::nullopt, file, 0, 10, false));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), AppError(ErrorKind::GeneralFailure, "read_from_url /f error: 416 Range Not Satisfiable - bad range"));
  // Not retried, as the same range would be refused again.
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_TRUE(entry_is_corrupted(*file));
  // The mark stays on the entry: a later read fails with InvalidData, a different kind from the
  // first failure.
  auto later = run_sync(entry_lazy_read(file, 0, 10));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().kind(), ErrorKind::InvalidData);
}

TEST_F(UrlFixture, ServerErrorsAreRetriedUpToTheLimitThenReturned) {
  set_handler([](const SeenRequest&) { return Reply(500, {}, "boom"); });
  // Read from the configuration instead of assumed, so the counts expected below follow the
  // setting.
  const std::size_t limit = download_retry_times();
  auto r = run_sync(read_from_url(std::nullopt, file, 0, 10, false));
  ASSERT_FALSE(r.has_value());
  if (limit == 0) QV_MISSING_PREREQUISITE("DOWNLOAD_FILE_RETRY_TIMES is 0");
  EXPECT_EQ(r.error(), AppError(ErrorKind::GeneralFailure, "read_from_url /f error, response status code 500 Internal Server Error"));
  EXPECT_EQ(server->requests().size(), limit);
  // One pause of 100 ms after each failed attempt, the last included, then one of 1000 ms before
  // giving up. With a limit of 3 that is 100, 100, 100, 1000.
  std::vector<std::chrono::milliseconds> pauses(limit, 100ms);
  pauses.push_back(1000ms);
  EXPECT_EQ(clock->sleeps(), pauses);
  EXPECT_EQ(url_fetches(), 1);  // no renewal without the provider's wish
  // Counted once per read and not once per attempt.
  EXPECT_EQ(file->cells().read_error_count.get(), 1);
  bool warned = false;
  for (const auto& [l, t] : logs_copy()) {
    // The address expected here has no query, so this also checks that the signature is cut off
    // before logging. The rest of the line is left open by comparing only its start.
    if (l == LogLevel::Warn && t.rfind(fmt::format("failed to get url stream of /f url {} after 5 retries, abort ",
                                                   server->url("/file")), 0) == 0) {
      warned = true;
    }
  }
  EXPECT_TRUE(warned) << all_logs();
}

TEST_F(UrlFixture, ProvidersThatAskForFreshAddressesGetThemFromTheSecondFailure) {
  provider->caps.refresh_download_url_on_error = true;
  set_handler([](const SeenRequest&) { return Reply(503, {}, "busy"); });
  const int limit = download_retry_times();
  // With one attempt there is no second failure and so no renewal to observe.
  if (limit < 2) QV_MISSING_PREREQUISITE("needs at least two attempts");
  auto r = run_sync(read_from_url(std::nullopt, file, 0, 10, false));
  ASSERT_FALSE(r.has_value());
  // The first fetch, then one from each failure from the second on.
  EXPECT_EQ(url_fetches(), 1 + (limit - 1));
  int clears = 0;
  for (const auto& [l, t] : logs_copy()) clears += t == "clear download urls for /f";
  // The clock moves only by the short retry pauses, so later invalidations fall within a minute of
  // the first and are held back.
  EXPECT_EQ(clears, 1);  // all within one minute
}

TEST_F(UrlFixture, SignedAddressesNeverAppearWholeInLogsOrErrors) {
  // A 500 leads through the retries to the line that names the address, the place where a
  // signature could slip into the log.
  set_handler([](const SeenRequest&) { return Reply(500, {}, "boom"); });
  auto r = run_sync(read_from_url(std::nullopt, file, 0, 10, false));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos);
  EXPECT_EQ(all_logs().find("SECRET"), std::string::npos) << all_logs();
  EXPECT_EQ(all_logs().find("TOKEN"), std::string::npos) << all_logs();
}

TEST_F(UrlFixture, RedirectsAreFollowedWithoutCountingAttemptsOrCarryingCredentials) {
  // Were redirects counted as attempts, the read would give up before the last one. All of them
  // must also fit the bound of 10 followed redirects tested below, so this holds for a retry limit
  // of up to 8.
  const int hops = download_retry_times() + 2;  // more redirects than attempts allowed
  // Another origin: a second server on another port.
  TestHttpServer other([](const SeenRequest& req) { return serve(req, Serve::Honour); });
  const std::string final_url = other.url("/final");
  std::atomic<int> seen{0};
  set_handler([&](const SeenRequest& req) {
    if (req.target.rfind("/final", 0) == 0) return serve(req, Serve::Honour);
    const int n = ++seen;
    // Same origin first, then to another host.
    if (n < hops) return Reply(302, {{"Location", fmt::format("/file?sig=SECRET&hop={}", n)}});
    return Reply(302, {{"Location", final_url}});
  });
  // Gives the redirect target an expiry, without which it would not be kept for later reads.
  provider->expire_for = [this](std::string_view) { return std::optional<TimePoint>(clock->now() + 600s); };
  auto r = run_sync(read_from_url(std::nullopt, file, 10, 20, false));
  ASSERT_TRUE(r.has_value()) << r.error().diagnostic();
  EXPECT_EQ(r->response.status(), 206);
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), static_cast<std::size_t>(hops));
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer TOKEN");
  EXPECT_EQ(reqs[1].header("Authorization"), std::nullopt);  // never after a redirect
  EXPECT_EQ(reqs[1].header("X-Token"), "t");                 // same origin keeps the rest
  auto there = other.requests();
  ASSERT_EQ(there.size(), 1u);
  const auto& last = there.back();
  EXPECT_EQ(last.target, "/final");
  EXPECT_EQ(last.header("Authorization"), std::nullopt);
  EXPECT_EQ(last.header("X-Token"), std::nullopt);  // another origin gets none
  EXPECT_EQ(last.header("Range"), "bytes=10-29");
  EXPECT_EQ(last.header("User-Agent"), "qv-test");
  // Later reads go to the target directly.
  auto stored = find_download_url(*file);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->url, final_url);
  // The custom header was meant for the first origin, so it must not come back through the cache
  // when a later read goes straight to the target.
  EXPECT_TRUE(stored->headers.empty());
  EXPECT_EQ(stored->expires_at, clock->now() + 600s);
  // A redirect is followed at once, with no retry pause.
  EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(UrlFixture, RedirectsAreBoundedAndOnlyToHttp) {
  // The target grows by an x each time, so no address repeats, and only a count of redirects can
  // end the chain.
  set_handler([](const SeenRequest& req) { return Reply(302, {{"Location", req.target + "x"}}); });
  auto loop = run_sync(read_from_url(std::nullopt, file, 0, 10, false));
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().kind(), ErrorKind::GeneralFailure);
  EXPECT_NE(loop.error().message().find("/f"), std::string::npos);
  EXPECT_NE(loop.error().message().find("redirects"), std::string::npos);
  // The first request and 10 followed redirects; the redirect in the 11th answer is not followed.
  EXPECT_EQ(server->requests().size(), 11u);

  for (const std::string location : {"ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    SCOPED_TRACE(location);
    set_handler([location](const SeenRequest&) { return Reply(301, {{"Location", location}}); });
    // The location also serves as the id, which gives each case a file of its own.
    auto r = run_sync(read_from_url(std::nullopt, add_file(*provider, location, "r", kSize), 0, 10, false));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::GeneralFailure);
    EXPECT_NE(r.error().message().find("refused"), std::string::npos) << r.error().message();
  }

  // Bytes outside ASCII are not accepted in a Location header. The message quotes them unchanged,
  // so the faulty address can be recognised.
  set_handler([](const SeenRequest&) { return Reply(302, {{"Location", "/caf\xC3\xA9"}}); });
  auto bad = run_sync(read_from_url(std::nullopt, add_file(*provider, "b1", "b", kSize), 0, 10, false));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), AppError(ErrorKind::GeneralFailure,
                                  "read_from_url /b error, location header \"/caf\xC3\xA9\" is not a valid string"))
      << bad.error().message();
}

TEST_F(UrlFixture, RequestsAreCheckedBeforeTheyAreSent) {
  struct Case {
    std::map<std::string, std::string> headers;
    std::string user_agent;
    AppError error;
  };
  // A space or quote is not allowed in a header name, and a line break in a value or user agent
  // would end the header line and let the rest pass as further headers. For a bad value the
  // message gives the name only, so the value does not reach the error text.
  const std::vector<Case> cases = {
      {{{"bad name", "v"}}, "ua", AppError(ErrorKind::GeneralFailure, "read_from_url error, header name bad name is not a valid string")},
      {{{"X-Ok", "line\nbreak"}}, "ua", AppError(ErrorKind::GeneralFailure, "read_from_url error, header name X-Ok is not a valid string")},
      {{{"say\"hi\"", "v"}}, "ua", AppError(ErrorKind::GeneralFailure, "read_from_url error, header name say\"hi\" is not a valid string")},
      {{}, "bad\r\nua", AppError(ErrorKind::GeneralFailure, "ua error, bad\r\nua is not a valid user agent string")},
  };
  for (const auto& c : cases) {
    provider->account().url_for = [&](const std::string&) {
      auto info = record();
      info.headers = c.headers;
      info.user_agent = c.user_agent;
      return info;
    };
    auto r = run_sync(read_from_url(std::nullopt, file, 0, 10, false));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error) << r.error().message();
  }
  EXPECT_TRUE(server->requests().empty());

  // The account's type decides: the read is refused although url_for would have supplied no HTTP
  // address worth trying.
  auto ftp = make_provider(user + "-ftp", DataSourceType::Ftp);
  registered.add(ftp);
  auto e = add_file(*ftp, "p1", "p", 10);
  auto r = run_sync(read_from_url(std::nullopt, e, 0, 10, false));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), AppError(DownloadError{DownloadError::Kind::FatalError,
                                              "read_from_url for /p is not supported, not a http file"}));
}

TEST_F(UrlFixture, TransportFailuresEndTheReadAtOnce) {
  std::string dead_url;
  {
    // The server lives only inside this block, so its port is real but closed by the time the
    // address is used.
    TestHttpServer gone([](const SeenRequest&) { return Reply(200); });
    dead_url = gone.url("/x");
  }
  provider->account().url_for = [&](const std::string&) {
    DownloadUrlInfo info;
    info.url = dead_url;
    return info;
  };
  auto r = run_sync(read_from_url(std::nullopt, file, 0, 10, false));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::HttpRequestError) << r.error().diagnostic();
  // No pause means no retry: unlike a 5xx answer, a failed connection goes straight back to the
  // caller.
  EXPECT_TRUE(clock->sleeps().empty());

  // A server that never answers runs into the request's time-out.
  provider->account().url_for = [this](const std::string&) { return record(); };
  set_handler([](const SeenRequest&) {
    Reply reply(200);
    // The request is taken but left without an answer, so only the time-out can end the read.
    reply.hang = true;
    return reply;
  });
  // The time-out passed here runs in real time, not on ManualClock, so it is kept short.
  auto hung = run_sync(read_from_url(std::uint64_t{200}, add_file(*provider, "h1", "h", kSize), 0, 10, false));
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().kind(), ErrorKind::HttpRequestError);
}

}  // namespace
}  // namespace qv
