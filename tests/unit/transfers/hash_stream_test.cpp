// Hashing entries of providers that serve content from download addresses: one range stream
// per attempt against a loopback server, resumed at the bytes reached, five failed attempts
// forgiven, the progress record listed only while the stream runs.
#include <atomic>

#include "api/download_task_info.h"
#include "core/task_events.h"
#include "entry/entry_read.h"
#include "net/http_client.h"
#include "support/http_test_server.h"
#include "support/memory_provider.h"
#include "support/range_replies.h"
#include "transfers/content_hash.h"

namespace qv {
namespace {

using test::Reply;
using test::SeenRequest;
using test::TestHttpServer;

// Half of it, 150000, falls inside the second of three 100000-byte blocks, so resuming there also
// tests a partly filled block. The error text expected for short streams spells this number out
// and must change with it.
constexpr std::uint64_t kSize = 300000;

using HttpProvider = test::HttpUrlProvider;
using test::asked_range;

Reply ranged(const SeenRequest& r, bool half = false) { return test::ranged_reply(r, kSize, half); }

// How the server treats a failing request: an error status, a body cut short, or a reply held back
// before its body.
enum class Failure { None, OpenError, EndsEarly, Stalls };

// Serves one file from a loopback server whose first requests can be made to fail. A test picks
// the failure and how many requests it hits, then hashes the entry and looks at the digest and at
// the ranges asked for.
class HashStreamHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // One clock serves both the hash stream and the download address code. The setters keep it
    // beyond this object, so TearDown has to take it out of both.
    clock = std::make_shared<test::StallClock>(kHashStreamInactivity);
    set_hash_stream_clock(clock);
    set_download_url_clock(clock);
    server = std::make_unique<TestHttpServer>([this](const SeenRequest& r) {
      // The counter runs on through the whole test, which makes failing_requests a position in
      // that count and not a number per case: after 5 requests, a value of 6 fails just the next
      // one.
      const int n = ++served;
      const Failure f = n <= failing_requests ? failure.load() : Failure::None;
      switch (f) {
        case Failure::OpenError:
          return Reply(500, {}, "broken");
        case Failure::EndsEarly:
          return ranged(r, true);
        case Failure::Stalls: {
          Reply held = ranged(r);
          // No body byte arrives before the hold, so the attempt after a stall starts again at
          // offset 0.
          held.hold = Reply::Hold::BeforeBody;
          return held;
        }
        case Failure::None:
          break;
      }
      return ranged(r);
    });
    // A new number per SetUp gives every provider its own account name, so tests in one process do
    // not share one.
    static std::atomic<int> runs{0};
    provider = std::make_shared<HttpProvider>("MemHttp", fmt::format("hash-stream-{}", ++runs), DataSourceType::HttpUrl);
    registered.add(provider);
    provider->account().url_for = [this](const std::string&) {
      DownloadUrlInfo info;
      info.url = server->url("/file");
      info.obtained_at = std::chrono::system_clock::now();
      return info;
    };
    // The provider holds no content for f1. The entry claims kSize bytes, and these come from the
    // server alone.
    provider->add("root", "f.bin", false, {}, "f1");
    root = provider->entry_of("root");
    file = entry_new(new_entry("f1", "f.bin", FileType::RegularFile, kSize), *provider);
    entry_set_parent(*file, root);
  }
  void TearDown() override {
    // Replies still held are let go before the server is destroyed along with the fixture.
    server->release_held();
    set_hash_stream_clock(nullptr);
    set_download_url_clock(nullptr);
  }
  std::vector<std::uint64_t> range_starts() const {
    std::vector<std::uint64_t> out;
    // A request without a range is listed as the largest 64-bit number, which matches no expected
    // start. The list goes back to the start of the test, so callers skip what came before their
    // own case.
    for (const auto& r : server->requests()) out.push_back(asked_range(r).value_or(std::make_pair(~0ULL, 0ULL)).first);
    return out;
  }
  bool progress_record_listed() const {
    for (const auto& [id, record] : download_task_records(ACTIVE_DOWNLOAD_TASKS())) {
      if (record->path == entry_full_path(*file)) return true;
    }
    return false;
  }
  // An open that fails: the requests one read_from_url makes (it has retries of its own) and
  // its error text.
  std::pair<std::size_t, std::string> failed_open() {
    const auto before = server->requests().size();
    // Both settings stay in force after the call, so a caller has to set them again before its own
    // run.
    failure = Failure::OpenError;
    failing_requests = 1'000'000;
    auto r = test::run_sync(read_from_url(std::nullopt, file, 0, kSize, false));
    EXPECT_FALSE(r);
    return {server->requests().size() - before, r ? std::string() : r.error().text()};
  }
  // Feeds the whole body to the same hasher in one piece. Equality therefore shows that breaks and
  // resumed ranges do not change the result; it does not check the digest algorithm itself.
  static ContentHash reference(HashType kind, std::optional<std::uint64_t> block) {
    const std::string body = test::pattern_body(0, kSize);
    ContentHasher h(kind, block, kSize);
    h.update(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    return h.finish();
  }

  std::shared_ptr<test::StallClock> clock;
  std::unique_ptr<TestHttpServer> server;
  // The reply handler uses these three values while the test changes them, hence the atomics.
  std::atomic<int> served{0};
  std::atomic<Failure> failure{Failure::None};
  std::atomic<int> failing_requests{0};
  test::RegisteredProviders registered;
  std::shared_ptr<HttpProvider> provider;
  std::shared_ptr<Entry> root;
  std::shared_ptr<Entry> file;
};

TEST_F(HashStreamHttp, ABrokenAttemptResumesAtTheBytesReachedWithTheSameDigest) {
  struct Case {
    std::string name;
    Failure failure;
    std::vector<std::uint64_t> starts;  // of the two requests
  };
  const std::vector<Case> cases = {
      {"uninterrupted", Failure::None, {0}},
      {"an open fails", Failure::OpenError, {0, 0}},
      {"body ends halfway", Failure::EndsEarly, {0, kSize / 2}},
      {"body stalls", Failure::Stalls, {0, 0}},
  };
  const std::vector<std::pair<HashType, std::optional<std::uint64_t>>> kinds = {
      {HashType::Md5, std::nullopt}, {HashType::Md5, std::uint64_t{100000}}, {HashType::Sha1, std::nullopt},
      {HashType::PikPakSha1, std::nullopt}};
  ASSERT_TRUE(hash_via_download_stream(*file));
  for (const auto& c : cases) {
    for (const auto& [kind, block] : kinds) {
      SCOPED_TRACE(c.name + " kind " + std::to_string(static_cast<int>(kind)));
      // One failed open costs several requests, since the read underneath retries, and all of them
      // must fail for the attempt to fail. The number is measured rather than written down here.
      const std::size_t per_open = c.failure == Failure::OpenError ? failed_open().first : 1;
      // Taken after the probe above, so that its requests are not counted in this case.
      const auto before = server->requests().size();
      failure = c.failure;
      clock->stalls = c.failure == Failure::Stalls ? 1 : 0;
      failing_requests = served.load() + static_cast<int>(per_open);
      auto got = test::run_sync(hash_entry_content(file, nullptr, kind, block));
      ASSERT_TRUE(got) << got.error().diagnostic();
      EXPECT_EQ(*got, reference(kind, block));
      auto starts = range_starts();
      // If an open took 3 requests, the failed attempt and the good one would make 4, all from
      // offset 0: two from this line and two from the case's own list.
      std::vector<std::uint64_t> expected_starts(per_open - 1, 0);
      expected_starts.insert(expected_starts.end(), c.starts.begin(), c.starts.end());
      EXPECT_EQ(std::vector<std::uint64_t>(starts.begin() + static_cast<std::ptrdiff_t>(before), starts.end()),
                expected_starts);
      EXPECT_FALSE(progress_record_listed());
    }
  }
}

TEST_F(HashStreamHttp, TheSixthFailedAttemptIsFinal) {
  struct Case {
    std::string name;
    Failure failure;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"every open fails", Failure::OpenError, ""},
      {"body always ends early", Failure::EndsEarly, "stream_entry_for_hash short stream: got "},
      {"body always stalls", Failure::Stalls, "stream_entry_for_hash inactivity timeout at offset 0"},
  };
  const auto [per_open, open_error] = failed_open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = server->requests().size();
    failure = c.failure;
    // 1000 is far more than the six attempts can use up, so no attempt gets through.
    clock->stalls = c.failure == Failure::Stalls ? 1000 : 0;
    failing_requests = 1'000'000;
    auto got = test::run_sync(hash_entry_content(file, nullptr, HashType::Sha1, std::nullopt));
    ASSERT_FALSE(got);
    // Five failures are forgiven and the sixth ends the hashing, so the count pins down the limit
    // from both sides.
    EXPECT_EQ(server->requests().size() - before, c.failure == Failure::OpenError ? 6 * per_open : 6u);
    // Finding the text at position 0 means that the error starts with it. The empty text of the
    // first case matches anything; that case is compared in full below.
    EXPECT_EQ(got.error().text().rfind(c.error_start, 0), 0u) << got.error().text();
    // How many bytes the shortened attempts gather is left open, so the message is compared at its
    // start and its end.
    if (c.failure == Failure::EndsEarly) {
      EXPECT_TRUE(got.error().text().ends_with("/300000 bytes")) << got.error().text();
    }
    if (c.failure == Failure::OpenError) {
      // The error of the last open is passed on unchanged, with nothing added by the hashing.
      EXPECT_EQ(got.error().text(), open_error);
    }
    EXPECT_FALSE(progress_record_listed());
  }
}

TEST_F(HashStreamHttp, CancelledTasksStopAndOtherRoutesReadNoAddress) {
  UploadTaskRecord record;
  record.filename = "f.bin";
  auto task = std::make_shared<UploadTask>(own_process_caller("upload"), TransferStatus(TransferState::Cancel),
                                           TransferStatus(TransferState::Cancel), 0, TransferTaskType::Upload, record,
                                           file, FileTime{}, FileTime{});
  auto cancelled = test::run_sync(hash_entry_content(file, task, HashType::Md5, std::nullopt));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "hashing cancelled");
  // The cancelled state is noticed before the first request goes out, not merely between pieces of
  // the body.
  EXPECT_TRUE(server->requests().empty());
  EXPECT_FALSE(progress_record_listed());

  // A task in error is hashed to the end.
  task->status.set(TransferState::Error);
  auto errored = test::run_sync(hash_entry_content(file, task, HashType::Md5, std::nullopt));
  ASSERT_TRUE(errored) << errored.error().diagnostic();
  EXPECT_EQ(*errored, reference(HashType::Md5, std::nullopt));

  // Copies through the multi-thread downloader and other kinds of provider use the file route.
  auto multi = std::make_shared<HttpProvider>("MemHttp", provider->api_user() + "-multi", DataSourceType::HttpUrl);
  // The provider has the same type as the one in the fixture, so this flag alone changes the
  // route.
  multi->downloader.use_multithread_downloader_for_copy = true;
  registered.add(multi);
  EXPECT_FALSE(hash_via_download_stream(*entry_new(new_entry("f3", "h.bin", FileType::RegularFile, 10), *multi)));
  // Here the type differs instead. Both entries are just asked for their route, and no content is
  // read.
  auto ftp = std::make_shared<test::MemoryProvider>("Mem", "hash-stream-ftp", DataSourceType::Ftp);
  auto other = entry_new(new_entry("f2", "g.bin", FileType::RegularFile, 10), *ftp);
  EXPECT_FALSE(hash_via_download_stream(*other));
}

}  // namespace
}  // namespace qv
