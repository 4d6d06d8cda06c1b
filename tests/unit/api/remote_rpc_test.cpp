// The remote-upload source provider against a scripted client, on a clock the waits move: the
// pieces it asks for, short and long replies, resends after silence and the fatal end, a
// cancelled upload, a dropped waiter, and one another read of the same piece replaced; and the
// hash asked of the client: resent after a silent minute, given up after three, waited for
// while the client reports progress, ended by a cancel, a dropped or replaced waiter.
#include <atomic>
#include <mutex>

#include <boost/asio/post.hpp>

#include "api/provider_registry.h"
#include "api/remote_rpc/remote_rpc_api.h"
#include "core/channels.h"
#include "core/task_events.h"
#include "support/test_support.h"

namespace qv {
namespace {

// Every wait ends at once, moving the clock by its length.
class MovedClock final : public AsyncClock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms.load()));
  }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) const override {
    ms += d.count();
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  mutable std::atomic<std::int64_t> ms{0};
};

struct Seen {
  RemoteReadRequest request;
  double at_seconds = 0;
};

// The client's behaviour for the n-th request (from 0); it answers through the provider's own
// delivery, as RemoteReadData does.
using Script = std::function<void(const RemoteReadRequest&, std::size_t n)>;

class RemoteRpcSource : public ::testing::Test {
 public:
  void SetUp() override {
    clock = std::make_shared<MovedClock>();
    set_remote_rpc_clock(clock);
    set_remote_read_dispatch([this](const RemoteReadRequest& r) {
      std::size_t n = 0;
      {
        std::lock_guard lock(mutex);
        n = seen.size();
        seen.push_back({r, static_cast<double>(clock->ms.load()) / 1000.0});
      }
      if (script) script(r, n);
    });
    set_remote_hash_dispatch([this](const RemoteHashRequest& r) {
      std::size_t n = 0;
      {
        std::lock_guard lock(mutex);
        n = hash_seen.size();
        hash_seen.push_back(static_cast<double>(clock->ms.load()) / 1000.0);
      }
      if (hash_script) hash_script(r, n);
    });
    set_remote_upload_failure_hook([this](const std::string& key, std::string message) {
      std::lock_guard lock(mutex);
      failures.emplace_back(key, std::move(message));
    });
    start_session(2'500'000);
  }
  void TearDown() override {
    set_remote_rpc_clock(nullptr);
    set_remote_read_dispatch({});
    set_remote_hash_dispatch({});
    set_remote_upload_failure_hook({});
    REMOTE_UPLOAD_TASKS().remove(id);
    drop_remote_hash_waiter(id);
  }
  void start_session(std::uint64_t size) {
    auto session = std::make_shared<RemoteUploadTask>();
    session->task_key = "/acc/dest/f.bin";
    session->file_size = size;
    session->token = "client-token";
    REMOTE_UPLOAD_TASKS().insert(id, session);
    entry = entry_new(new_entry(id, "f.bin", FileType::RegularFile, size), *api);
  }
  // The answer to a request: its bytes, `extra` more or fewer.
  static Bytes reply_to(const RemoteReadRequest& r, std::int64_t extra = 0) {
    Bytes b(static_cast<std::size_t>(static_cast<std::int64_t>(r.length) + extra));
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>((r.offset + i) % 251);
    return b;
  }
  static void answer(const RemoteReadRequest& r, Bytes data) {
    EXPECT_TRUE(deliver_remote_read(RemoteReadKey{r.upload_id, r.offset, r.length, r.lazy_read}, std::move(data)));
  }
  Result<Bytes> read(std::uint64_t offset, std::uint64_t length, bool lazy = false) {
    return test::run_sync(lazy ? api->lazy_read(entry, offset, length) : api->read(entry, 7, offset, length));
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> asked() {
    std::lock_guard lock(mutex);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& s : seen) out.emplace_back(s.request.offset, s.request.length);
    return out;
  }
  std::vector<double> times() {
    std::lock_guard lock(mutex);
    std::vector<double> out;
    for (const auto& s : seen) out.push_back(s.at_seconds);
    return out;
  }

  // A SHA-1 asked of the client, the task's transferred bytes read through `progress`.
  Result<std::optional<RemoteHashAnswer>> ask_sha1(std::function<std::uint64_t()> progress = {}) {
    return test::run_sync(request_remote_hash(id, 2, std::nullopt, std::move(progress)));
  }
  void reset_seen() {
    std::lock_guard lock(mutex);
    seen.clear();
    hash_seen.clear();
    failures.clear();
  }

  const std::string id = "upload-1";
  std::shared_ptr<MovedClock> clock;
  std::function<void(const RemoteHashRequest&, std::size_t n)> hash_script;
  std::vector<double> hash_seen;
  CloudStorageApiHandle api = new_remote_rpc_api_handle();
  EntryHandle entry;
  Script script;
  std::mutex mutex;
  std::vector<Seen> seen;
  std::vector<std::pair<std::string, std::string>> failures;
};

TEST_F(RemoteRpcSource, ReadsAskForPiecesOfOneMebibyteUpToTheFileSize) {
  script = [](const RemoteReadRequest& r, std::size_t) { answer(r, reply_to(r)); };
  auto got = read(0, 3'000'000);
  ASSERT_TRUE(got) << got.error().diagnostic();
  EXPECT_EQ(got->size(), 2'500'000u);
  EXPECT_EQ((*got)[2'400'000], 2'400'000 % 251);
  EXPECT_EQ(asked(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                         {0, 1'048'576}, {1'048'576, 1'048'576}, {2'097'152, 402'848}}));
  // Nothing to ask for: no request.
  for (auto [offset, length] : {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {2'500'000, 10}, {3'000'000, 1}}) {
    auto none = read(offset, length);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  EXPECT_EQ(asked().size(), 3u);
  EXPECT_TRUE(failures.empty());
}

TEST_F(RemoteRpcSource, AShortReplyEndsTheReadAndALongOneIsCutToThePiece) {
  script = [](const RemoteReadRequest& r, std::size_t n) { answer(r, reply_to(r, n == 0 ? 700 : -static_cast<std::int64_t>(r.length) + 1000)); };
  auto got = read(100, 2'000'000);
  ASSERT_TRUE(got) << got.error().diagnostic();
  // The first piece whole (the extra 700 bytes dropped), then the 1,000 bytes of the second.
  ASSERT_EQ(got->size(), 1'048'576u + 1000u);
  EXPECT_EQ((*got)[1'048'576], (100 + 1'048'576) % 251);
  EXPECT_EQ((*got)[1'048'575], (100 + 1'048'575) % 251);
  EXPECT_EQ(asked(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{100, 1'048'576}, {1'048'676, 951'424}}));
}

TEST_F(RemoteRpcSource, SilenceIsAnsweredWithResendsThenTheTaskFails) {
  for (bool lazy : {false, true}) {
    SCOPED_TRACE(lazy ? "lazy read" : "read");
    {
      std::lock_guard lock(mutex);
      seen.clear();
      failures.clear();
    }
    clock->ms = 0;
    start_session(2'500'000);
    auto got = read(0, 10, lazy);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::GeneralFailure);
    EXPECT_EQ(got.error().text(), lazy ? "remote upload client unresponsive during lazy read"
                                       : "remote upload client unresponsive during read");
    EXPECT_EQ(times(), (std::vector<double>{0, 60.5, 121.5, 183.5, 245.5}));
    EXPECT_EQ(clock->ms.load(), 305'500);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].first, "/acc/dest/f.bin");
    EXPECT_EQ(failures[0].second, lazy ? "remote upload client unresponsive during lazy read timeout"
                                       : "remote upload client unresponsive during read timeout");
    EXPECT_FALSE(find_remote_channel(id));
    EXPECT_FALSE(REMOTE_READ_CHANNELS().get(RemoteReadKey{id, 0, 10, lazy}.text()));
  }
}

TEST_F(RemoteRpcSource, AnAnswerToAResendCompletesThePiece) {
  script = [](const RemoteReadRequest& r, std::size_t n) {
    if (n == 2) answer(r, reply_to(r));
  };
  auto got = read(0, 5000);
  ASSERT_TRUE(got) << got.error().diagnostic();
  EXPECT_EQ(got->size(), 5000u);
  EXPECT_EQ(times(), (std::vector<double>{0, 60.5, 121.5}));
  EXPECT_TRUE(failures.empty());
}

TEST_F(RemoteRpcSource, ACancelledUploadOrAReplacedWaiterEndsTheRead) {
  const struct {
    const char* what;
    Script script;
    std::string error;
    ErrorKind kind;
    std::string task_text;  // empty: the task is left alone
  } cases[] = {
      {"no session at the start", [](const RemoteReadRequest&, std::size_t) {}, "Upload session not found",
       ErrorKind::GeneralFailure, ""},
      {"cancelled while a piece is awaited",
       [this](const RemoteReadRequest&, std::size_t) { REMOTE_UPLOAD_TASKS().remove(id); }, "upload cancelled",
       ErrorKind::Interrupted, ""},
      {"the waiter is replaced",
       [](const RemoteReadRequest& r, std::size_t) {
         REMOTE_READ_CHANNELS().remove(RemoteReadKey{r.upload_id, r.offset, r.length, r.lazy_read}.text());
       },
       "remote upload channel closed during read", ErrorKind::GeneralFailure,
       "remote upload client unresponsive during read (channel closed)"},
      {"another read of the piece takes the slot",
       [](const RemoteReadRequest& r, std::size_t) {
         auto [tx, rx] = make_channel<Bytes>(1);
         (void)REMOTE_READ_CHANNELS().insert(RemoteReadKey{r.upload_id, r.offset, r.length, r.lazy_read}.text(),
                                             std::make_shared<RemoteReadChannel>(RemoteReadChannel{std::move(tx)}));
       },
       "another read of the same piece took over", ErrorKind::Interrupted, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(mutex);
      seen.clear();
      failures.clear();
    }
    start_session(2'500'000);
    if (std::string_view(c.what) == "no session at the start") REMOTE_UPLOAD_TASKS().remove(id);
    script = c.script;
    auto got = read(0, 10);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_EQ(got.error().kind(), c.kind);
    if (c.task_text.empty()) {
      EXPECT_TRUE(failures.empty());
    } else {
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0].second, c.task_text);
    }
    (void)REMOTE_READ_CHANNELS().remove(RemoteReadKey{id, 0, 10, false}.text());
  }
  // A reply nobody waits for is refused.
  EXPECT_FALSE(deliver_remote_read(RemoteReadKey{id, 0, 10, false}, Bytes(10)));
}

// A client that neither answers nor reports progress is asked at the start and again after
// every minute of silence; the third minute without progress ends the wait and the task.
TEST_F(RemoteRpcSource, ASilentClientIsAskedAgainThenTheHashFails) {
  hash_script = [this](const RemoteHashRequest& r, std::size_t) {
    EXPECT_EQ(r.upload_id, id);
    EXPECT_EQ(r.wire_type, 2);
    EXPECT_FALSE(r.block_size);
    // A hash of another kind is not this waiter's.
    EXPECT_FALSE(deliver_remote_hash(id, 1, RemoteHashAnswer{"d41d8cd98f00b204e9800998ecf8427e", {}}));
  };
  auto got = ask_sha1([] { return std::uint64_t{0}; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::GeneralFailure);
  EXPECT_EQ(got.error().text(), "remote upload client unresponsive during hash");
  EXPECT_EQ(hash_seen, (std::vector<double>{0, 60, 120, 180}));
  EXPECT_EQ(clock->ms.load(), 180'000);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], (std::pair<std::string, std::string>{"/acc/dest/f.bin", "remote upload client unresponsive during hash"}));
  EXPECT_FALSE(find_remote_channel(id));
  EXPECT_FALSE(REMOTE_UPLOAD_SERVER_SESSIONS().get(id));
}

// Progress keeps the wait going past every limit; the minute before a resend counts from the
// last progress, and the answer ends the wait.
TEST_F(RemoteRpcSource, AClientThatReportsProgressIsWaitedFor) {
  std::uint64_t bytes = 0;
  auto got = ask_sha1([&] {
    const std::int64_t now = clock->ms.load();
    if (now >= 400'000) {
      EXPECT_TRUE(deliver_remote_hash(id, 2, RemoteHashAnswer{"da39a3ee", {"dropped: not md5"}}));
    }
    if (now <= 300'000) bytes += 4096;
    return bytes;
  });
  ASSERT_TRUE(got) << got.error().diagnostic();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->hash, "da39a3ee");
  EXPECT_TRUE((*got)->block_hashes.empty());
  EXPECT_EQ(hash_seen, (std::vector<double>{0, 360}));
  EXPECT_TRUE(failures.empty());
  EXPECT_TRUE(find_remote_channel(id));
  EXPECT_FALSE(REMOTE_UPLOAD_SERVER_SESSIONS().get(id));
}

TEST_F(RemoteRpcSource, TheHashWaitEndsWithTheUploadOrItsWaiter) {
  const struct {
    const char* what;
    std::function<void(const std::string& id)> act;  // on the first request
    std::optional<std::string> error;                // none: the client declined (empty hash)
    ErrorKind kind;
    bool task_failed;
  } cases[] = {
      {"cancelled: session and waiter removed",
       [](const std::string& id) {
         REMOTE_UPLOAD_TASKS().remove(id);
         drop_remote_hash_waiter(id);
       },
       "upload cancelled", ErrorKind::Interrupted, false},
      {"the waiter is dropped while the upload goes on", [](const std::string& id) { drop_remote_hash_waiter(id); },
       "remote upload client unresponsive during hash", ErrorKind::GeneralFailure, true},
      {"a newer request takes the upload's slot",
       [](const std::string& id) {
         auto [tx, rx] = make_channel<RemoteHashAnswer>(1);
         (void)REMOTE_UPLOAD_SERVER_SESSIONS().insert(id, std::make_shared<PendingRemoteHash>(PendingRemoteHash{std::move(tx), {}, 2}));
       },
       "another hash request of the same upload took over", ErrorKind::Interrupted, false},
      {"the client answers with an empty hash",
       [](const std::string& id) { EXPECT_TRUE(deliver_remote_hash(id, 2, RemoteHashAnswer{})); }, std::nullopt,
       ErrorKind::GeneralFailure, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_seen();
    start_session(100);
    hash_script = [&](const RemoteHashRequest& r, std::size_t n) {
      if (n == 0) c.act(r.upload_id);
    };
    auto got = ask_sha1();
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), *c.error);
      EXPECT_EQ(got.error().kind(), c.kind);
    } else {
      ASSERT_TRUE(got) << got.error().diagnostic();
      EXPECT_FALSE(*got);
    }
    EXPECT_EQ(failures.size(), c.task_failed ? 1u : 0u);
    EXPECT_EQ(hash_seen.size(), 1u);
    drop_remote_hash_waiter(id);
  }
  REMOTE_UPLOAD_TASKS().remove(id);
  auto none = ask_sha1();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "upload cancelled");
  EXPECT_FALSE(deliver_remote_hash(id, 2, RemoteHashAnswer{"x", {}}));
}

TEST(RemoteRpcApi, IsFoundByNameAndAnswersAsASourceOnly) {
  auto api = find_cloud_api("RemoteRPC", "anyone");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->diagnostic(), "QuorvalentRemoteRpcAPI");
  EXPECT_EQ(api->data_source_type(), DataSourceType::Grpc);
  EXPECT_TRUE(api->matches_account("RemoteRPC", "remote_user"));
  EXPECT_FALSE(api->matches_account("RemoteRPC", "other"));
  EXPECT_TRUE(api->is_login_local_only());
  EXPECT_TRUE(api->support_http_download());
  EXPECT_FALSE(api->is_cloud_api());
  auto up = test::run_sync(api->upload(nullptr, nullptr, false, nullptr));
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().text(), "upload is not supported for RemoteRPC");
}

}  // namespace
}  // namespace qv
