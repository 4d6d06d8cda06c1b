// The sending side of remote uploads against the receiving side's real handlers, in one
// process: the receiver's source provider reads the file through the sender and gets every
// byte, also when the sender's local reads come back short; hash requests end with the file's
// hash; pause, resume and cancel sent by the sender show on the receiver's task, and the
// receiver's pause and resume on the sender's task; another token's sender cannot touch the
// upload; a restarted sender continues an upload under its stored key without announcing it again;
// the receiver's errors end the sender's wait and show on its task; the receiver's hashing asks
// the sender for the hash.
#include "grpc/remote_upload_sender.h"

#include <gtest/gtest.h>

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/download_task_info.h"
#include "api/remote_rpc/remote_rpc_api.h"
#include "core/channels.h"
#include "core/task_events.h"
#include "fs/upload_dest.h"
#include "grpc/method_table.h"
#include "grpc/remote_read_handlers.h"
#include "grpc/remote_upload_handlers.h"
#include "quorvalent.pb.h"
#include "store/transfer_tasks_db.h"
#include "store/user_data_db.h"
#include "transfers/content_hash.h"
#include "transfers/upload_workers.h"
#include "support/stepped_clock.h"
#include "support/test_support.h"

namespace qv {
namespace {

namespace pb = quorvalent;
namespace asio = boost::asio;
using grpc::CallContext;
using grpc::QuorvalentFileSrv;

asio::awaitable<std::expected<grpc::UnaryReply, grpc::Status>> call_unary(std::shared_ptr<QuorvalentFileSrv> srv,
                                                                          std::string token, std::string method,
                                                                          std::shared_ptr<const google::protobuf::Message> req) {
  CallContext ctx;
  ctx.method = grpc::find_method(method);
  ctx.metadata.add("authorization", "Bearer " + token);
  co_return co_await (*srv->unary(method))(ctx, *req);
}

asio::awaitable<std::expected<grpc::StreamReply, grpc::Status>> call_stream(
    std::shared_ptr<QuorvalentFileSrv> srv, std::string token, std::string method,
    std::shared_ptr<const google::protobuf::Message> req) {
  CallContext ctx;
  ctx.method = grpc::find_method(method);
  ctx.metadata.add("authorization", "Bearer " + token);
  co_return co_await (*srv->server_stream(method))(ctx, *req);
}

// The receiver's handlers as the sender of one token calls them; started counts the
// announcements.
RemoteUploadCalls in_process(std::shared_ptr<QuorvalentFileSrv> srv, std::string token,
                             std::shared_ptr<int> started = std::make_shared<int>(0)) {
  RemoteUploadCalls calls;
  calls.unary = [srv, token, started](const std::string& m, std::shared_ptr<const google::protobuf::Message> r) {
    if (m == "StartRemoteUpload") ++*started;
    return call_unary(srv, token, m, std::move(r));
  };
  calls.server_stream = [srv, token](std::string m, std::shared_ptr<const google::protobuf::Message> r) {
    return call_stream(srv, token, std::move(m), std::move(r));
  };
  return calls;
}

// The same calls, with every hash report also handed to `reports`.
RemoteUploadCalls reporting(RemoteUploadCalls inner, Sender<pb::RemoteHashProgressUpload> reports) {
  RemoteUploadCalls out = inner;
  out.unary = [inner, reports](const std::string& m, std::shared_ptr<const google::protobuf::Message> r) {
    if (m == "RemoteHashProgress") (void)reports.try_send(static_cast<const pb::RemoteHashProgressUpload&>(*r));
    return inner.unary(m, std::move(r));
  };
  return out;
}

// What the receiver's upload worker reads of upload `id`: true when it is every byte of content.
asio::awaitable<void> receiver_reads(std::string id, std::shared_ptr<const std::string> content, Sender<bool> done) {
  auto api = new_remote_rpc_api_handle();
  auto entry = entry_new(new_entry(id, "f.bin", FileType::RegularFile, content->size()), *api);
  auto got = co_await api->read(entry, 1, 0, content->size());
  (void)co_await done.send(got && std::string(got->begin(), got->end()) == *content);
}

// Waits end only when released: a read request that went unanswered is not sent again meanwhile.
class HeldClock final : public AsyncClock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  asio::awaitable<void> sleep(std::chrono::milliseconds) const override {
    auto [tx, rx] = make_channel<int>(1);
    {
      std::lock_guard lock(mutex_);
      if (released_) co_return;
      waiting_.push_back(std::move(tx));
    }
    (void)co_await rx.receive();
  }
  // Ends every wait, now and later.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    waiting_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Sender<int>> waiting_;
  bool released_ = false;
};

asio::awaitable<bool> turns(int n) {
  for (int i = 0; i < n; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return false;
}

// The receiver's StartRemoteUpload, which lets the receiver ask for the content and lets that
// request reach the sender before the reply does.
asio::awaitable<std::expected<grpc::UnaryReply, grpc::Status>> start_then_read_first(
    RemoteUploadCalls real, std::shared_ptr<const std::string> content, Sender<bool> read_done, std::string method,
    std::shared_ptr<const google::protobuf::Message> req) {
  auto reply = co_await real.unary(method, std::move(req));
  if (method == "StartRemoteUpload" && reply) {
    const auto ex = co_await asio::this_coro::executor;
    const std::string id = static_cast<const pb::RemoteUploadStarted&>(*reply->message).upload_id();
    asio::co_spawn(ex, receiver_reads(id, content, read_done), asio::detached);
    // Turns enough for the request to cross the stream and be dispatched by the sender.
    for (int i = 0; i < 200; ++i) co_await asio::post(ex, asio::use_awaitable);
  }
  co_return reply;
}

asio::awaitable<void> upload_into(std::shared_ptr<RemoteUploadSender> sender, RemoteUploadFile file,
                                  Sender<Result<void>> done) {
  (void)co_await done.send(co_await sender->upload(std::move(file)));
}

// Two MiB and five bytes of a pattern that does not repeat at chunk boundaries.
std::string two_mib_pattern() {
  std::string out((2 << 20) + 5, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 131) ^ (i >> 12));
  return out;
}

ContentHash reference_hash(const std::string& content, HashType kind, std::optional<std::uint64_t> block) {
  ContentHasher h(kind, block, content.size());
  h.update(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  return h.finish();
}

class RemoteUploadSenderTest : public ::testing::Test {
 public:
  void SetUp() override {
    store->put_api_token("other", grpc::TokenData{std::nullopt, "/", grpc::TokenPerms::all(), "other", false, false});
    owner = store->device_token();
    manager = *init_transfer_tasks_db(pool, std::nullopt);
    grpc::add_remote_read_handlers(*srv, env);
    grpc::add_remote_upload_handlers(*srv, env, [this]() -> Result<TransferManagerHandle> { return manager; });
  }
  void TearDown() override {
    (void)REMOTE_UPLOAD_TASKS().retain([](const auto&, const auto&) { return false; });
    (void)REMOTE_READ_CHANNELS().retain([](const auto&, const auto&) { return false; });
    (void)REMOTE_UPLOAD_EVENT_CHANNELS().retain([](const auto&, const auto&) { return false; });
    (void)REMOTE_UPLOAD_NOTIFY().retain([](const auto&, const auto&) { return false; });
    (void)REMOTE_UPLOAD_SERVER_SESSIONS().retain([](const auto&, const auto&) { return false; });
  }
  UploadTaskHandle task(const std::string& key) {
    return manager->tasks.read([&](const TaskMap& m) { return m.find(key); });
  }
  // A file whose local reads stop 4 KiB short of a whole chunk.
  static RemoteUploadFile file_of(std::shared_ptr<const std::string> content, Sender<std::string> ids,
                                  std::shared_ptr<std::vector<std::int32_t>> statuses) {
    RemoteUploadFile f;
    f.remote_path = "/in/f.bin";
    f.size = content->size();
    f.read = [content](std::uint64_t offset, std::uint64_t length) -> ApiTask<Bytes> {
      const std::uint64_t n = std::min<std::uint64_t>({length, (1 << 20) - 4096, content->size() - std::min(offset, content->size())});
      co_return Bytes(content->begin() + static_cast<std::ptrdiff_t>(offset),
                      content->begin() + static_cast<std::ptrdiff_t>(offset + n));
    };
    f.on_upload_id = [ids](const std::string& id) { (void)ids.try_send(id); };
    f.on_status = [statuses](std::int32_t s, std::string) { statuses->push_back(s); };
    return f;
  }

  // What the receiver's upload worker reads: every byte of content; then its task finishes.
  asio::awaitable<void> read_all_then_finish(const std::string& id, const std::string& content) {
    auto api = new_remote_rpc_api_handle();
    auto entry = entry_new(new_entry(id, "f.bin", FileType::RegularFile, content.size()), *api);
    auto got = co_await api->read(entry, 1, 0, content.size());
    EXPECT_TRUE(got) << got.error().text();
    if (got) {
      EXPECT_TRUE(std::string(got->begin(), got->end()) == content);
    }
    set_upload_task_status(task("/in/f.bin"), TransferState::Finish);
  }

  // An upload of the content whose hash reports are also handed to `reports`; its sha1 is
  // "c0ffee" when known_sha1 says so.
  struct ReportingUpload {
    std::shared_ptr<RemoteUploadSender> sender;
    Receiver<pb::RemoteHashProgressUpload> reports;
    Receiver<Result<void>> done;
    std::optional<std::string> id;
  };
  asio::awaitable<std::optional<ReportingUpload>> start_reporting(std::shared_ptr<const std::string> content,
                                                                  bool known_sha1) {
    const auto ex = co_await asio::this_coro::executor;
    auto [reports_tx, reports] = make_channel<pb::RemoteHashProgressUpload>(1024);
    auto sender = RemoteUploadSender::create(ex, reporting(in_process(srv, owner), reports_tx), "dev-A");
    auto [ids_tx, ids] = make_channel<std::string>(4);
    auto [done_tx, done] = make_channel<Result<void>>(1);
    RemoteUploadFile file = file_of(content, ids_tx, std::make_shared<std::vector<std::int32_t>>());
    if (known_sha1) file.known_hashes[HashType::Sha1] = "c0ffee";
    asio::co_spawn(ex, upload_into(sender, std::move(file), done_tx), asio::detached);
    std::optional<std::string> id = co_await ids.receive();
    if (!id) co_return std::nullopt;
    co_return ReportingUpload{std::move(sender), std::move(reports), std::move(done), std::move(id)};
  }

  // The receiver's task finishes: the sender's upload ends with success.
  asio::awaitable<bool> finish_on_the_receiver(Receiver<Result<void>>& done) {
    set_upload_task_status(task("/in/f.bin"), TransferState::Finish);
    const std::optional<Result<void>> ended = co_await done.receive();
    EXPECT_TRUE(ended && *ended);
    co_return ended && *ended;
  }

  qv::test::TempDir dir;
  std::shared_ptr<sqlite::Pool> pool = *build_user_data_db_pool(dir.path());
  std::shared_ptr<grpc::TokenStore> store =
      *grpc::TokenStore::init(dir.path(), pool, [] { return std::chrono::system_clock::now(); });
  grpc::HandlerEnv env{[this] { return store; }};
  std::shared_ptr<QuorvalentFileSrv> srv = std::make_shared<QuorvalentFileSrv>();
  TransferManagerHandle manager;
  std::string owner;
};

TEST_F(RemoteUploadSenderTest, EveryByteArrivesThroughTheReceiversSource) {
  std::mt19937 rng(7);
  for (const std::uint64_t size : {0ULL, 1ULL, 1ULL << 20, (1ULL << 20) + 1, 100ULL << 20}) {
    SCOPED_TRACE(size);
    // A pattern that does not repeat at chunk boundaries, so a shifted or missing range shows.
    std::string bytes(size, '\0');
    const std::uint64_t salt = rng();
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 12) ^ salt);
    auto content = std::make_shared<const std::string>(std::move(bytes));
    const bool ok = qv::test::run_sync([&]() -> asio::awaitable<bool> {
      const auto ex = co_await asio::this_coro::executor;
      auto sender = RemoteUploadSender::create(ex, in_process(srv, owner), "dev-A");
      auto [ids_tx, ids] = make_channel<std::string>(4);
      auto statuses = std::make_shared<std::vector<std::int32_t>>();
      auto [done_tx, done] = make_channel<Result<void>>(1);
      asio::co_spawn(ex, upload_into(sender, file_of(content, ids_tx, statuses), done_tx), asio::detached);
      const std::optional<std::string> id = co_await ids.receive();
      EXPECT_TRUE(id);
      if (!id) co_return false;

      co_await read_all_then_finish(*id, *content);
      const std::optional<Result<void>> ended = co_await done.receive();
      EXPECT_TRUE(ended && *ended);
      EXPECT_EQ(statuses->back(), 5);
      EXPECT_TRUE(sender->pending_ids().empty());
      co_return true;
    }());
    EXPECT_TRUE(ok);
    (void)manager->tasks.write([](TaskMap& m) { m.remove("/in/f.bin"); });
  }
}

// A hash request of the receiver is answered through the same short local reads: a first
// report at 0 before any byte, then the hash of the whole file (with block hashes when a block
// size was asked), a hash the file came with unchanged; a request for an unknown kind gets none.
TEST_F(RemoteUploadSenderTest, HashRequestsEndWithTheFilesHash) {
  const std::string big = two_mib_pattern();
  const auto reference = [&big](HashType kind, std::optional<std::uint64_t> block) {
    return reference_hash(big, kind, block);
  };
  const ContentHash md5_blocks = reference(HashType::Md5, 1 << 20);
  const ContentHash pikpak = reference(HashType::PikPakSha1, std::nullopt);
  const struct {
    const char* what;
    const std::string* content;
    std::int32_t wire;
    std::optional<std::uint32_t> block;
    bool known_sha1;
    ContentHash expected;
  } cases[] = {
      {"md5 of abc", nullptr, 1, std::nullopt, true, {"900150983cd24fb0d6963f7d28e17f72", {}}},
      {"sha1 of abc", nullptr, 2, std::nullopt, false, {"a9993e364706816aba3e25717850c26c9cd0d89d", {}}},
      {"sha1 the file came with", nullptr, 2, std::nullopt, true, {"c0ffee", {}}},
      {"sha1 of chunks read short", &big, 2, std::nullopt, false, reference(HashType::Sha1, std::nullopt)},
      {"md5 with block hashes", &big, 1, 1 << 20, false, md5_blocks},
      {"block-chained sha1", &big, 3, std::nullopt, false, pikpak},
  };
  ASSERT_EQ(md5_blocks.block_hashes.size(), 3u);
  const std::string abc = "abc";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto content = std::make_shared<const std::string>(c.content ? *c.content : abc);
    const bool ok = qv::test::run_sync([&]() -> asio::awaitable<bool> {
      std::optional<ReportingUpload> up = co_await start_reporting(content, c.known_sha1);
      if (!up) co_return false;
      auto& [sender, reports, done, id] = *up;

      for (const std::uint32_t wire : {0u, 4u, static_cast<std::uint32_t>(c.wire)}) {
        pb::RemoteUploadChannelReply ask;
        ask.set_upload_id(*id);
        ask.mutable_hash_data_request()->set_hash_type(wire);
        if (c.block) ask.mutable_hash_data_request()->set_block_size(*c.block);
        grpc::dispatch_remote_upload_event(*id, std::move(ask));
      }
      std::vector<pb::RemoteHashProgressUpload> seen;
      while (seen.empty() || !seen.back().has_hash_value()) {
        std::optional<pb::RemoteHashProgressUpload> r = co_await reports.receive();
        if (!r) co_return false;
        seen.push_back(std::move(*r));
      }
      EXPECT_EQ(seen.front().bytes_hashed(), 0u);
      EXPECT_FALSE(seen.front().has_hash_value());
      std::uint64_t last = 0;
      for (const auto& r : seen) {
        EXPECT_EQ(r.upload_id(), *id);
        EXPECT_EQ(r.hash_type(), c.wire) << "a report for a refused kind went out";
        EXPECT_EQ(r.total_bytes(), content->size());
        EXPECT_GE(r.bytes_hashed(), last);
        last = r.bytes_hashed();
      }
      EXPECT_EQ(seen.back().bytes_hashed(), content->size());
      EXPECT_EQ(seen.back().hash_value(), c.expected.hash);
      EXPECT_EQ(std::vector<std::string>(seen.back().block_hashes().begin(), seen.back().block_hashes().end()),
                c.expected.block_hashes);

      co_return co_await finish_on_the_receiver(done);
    }());
    EXPECT_TRUE(ok);
    (void)manager->tasks.write([](TaskMap& m) { m.remove("/in/f.bin"); });
  }
}

UploadTaskHandle local_task() {
  UploadTaskRecord r;
  r.dest_path = "/Remote/in";
  r.filename = "f.bin";
  r.size = 10;
  const FileTime now = file_time_now();
  return std::make_shared<UploadTask>(own_process_caller("upload"), TransferState::Transfer, TransferState::Transfer, 0,
                                      TransferTaskType::Upload, std::move(r), nullptr, now, now);
}

TEST_F(RemoteUploadSenderTest, ControlsShowOnTheReceiversTaskAndOnlyTheOwnerMayControl) {
  auto content = std::make_shared<const std::string>(std::string(10, 'x'));
  const bool ok = qv::test::run_sync([&]() -> asio::awaitable<bool> {
    const auto ex = co_await asio::this_coro::executor;
    auto sender = RemoteUploadSender::create(ex, in_process(srv, owner), "dev-A");
    auto stranger = RemoteUploadSender::create(ex, in_process(srv, "other"), "dev-A");
    auto [ids_tx, ids] = make_channel<std::string>(4);
    auto statuses = std::make_shared<std::vector<std::int32_t>>();
    auto [done_tx, done] = make_channel<Result<void>>(1);
    RemoteUploadFile file = file_of(content, ids_tx, statuses);
    UploadTaskHandle mine = local_task();
    file.task = mine;
    asio::co_spawn(ex, upload_into(sender, std::move(file), done_tx), asio::detached);
    const std::optional<std::string> id = co_await ids.receive();
    if (!id) co_return false;
    auto t = task("/in/f.bin");

    co_await stranger->control(*id, RemoteUploadControlKind::Cancel);
    co_await stranger->control(*id, RemoteUploadControlKind::Pause);
    EXPECT_TRUE(t->status.get().is(TransferState::WaitingforPreprocessing));
    EXPECT_TRUE(find_remote_channel(*id));

    co_await sender->control(*id, RemoteUploadControlKind::Pause);
    EXPECT_TRUE(t->status.get().is(TransferState::Pause));
    co_await sender->control(*id, RemoteUploadControlKind::Resume);
    EXPECT_TRUE(t->status.get().is(TransferState::WaitingforPreprocessing));

    // The receiver's own pause and resume show on the sender's task.
    // The events go out through the runtime: each turn lets them on.
    auto wait_local = [&](TransferState wanted) -> asio::awaitable<bool> {
      for (int i = 0; i < 1000 && !upload_task_status(*mine).is(wanted); ++i) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      co_return upload_task_status(*mine).is(wanted);
    };
    pause_upload_task(t);
    EXPECT_TRUE(co_await wait_local(TransferState::Pause));
    resume_upload_task(t);
    EXPECT_TRUE(co_await wait_local(TransferState::Transfer));

    co_await sender->control(*id, RemoteUploadControlKind::Cancel);
    const std::optional<Result<void>> ended = co_await done.receive();
    // Cancelled there, the file did not arrive: the upload fails rather than finish.
    EXPECT_TRUE(ended && !*ended && ended->error().kind() == ErrorKind::NotFound);
    EXPECT_FALSE(find_remote_channel(*id));
    // The sender saw its task pause, resume and end cancelled.
    EXPECT_TRUE(std::find(statuses->begin(), statuses->end(), 4) != statuses->end());
    EXPECT_EQ(statuses->back(), 2);
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

// The receiver's failed attempt ends the sender's wait with the receiver's text, and the local
// task shows it: an error is retried, and the retry continues under the stored key without a
// second announcement, also when the receiver's next attempt ended before the local retry
// began; a fatal error is final.
TEST_F(RemoteUploadSenderTest, TheReceiversErrorsEndTheWaitAndReachTheLocalTask) {
  const struct {
    const char* what;
    TransferStatus receiver;
    TransferStatus local;  // what the local task shows after its worker's failure
    bool receiver_done_first;
    bool fatal_before_retry = false;
  } cases[] = {
      {"error", TransferStatus::error("disk full"), TransferStatus::error("GeneralFailure disk full"), false},
      {"error, the receiver done before the retry", TransferStatus::error("disk full"),
       TransferStatus::error("GeneralFailure disk full"), true},
      {"error, then a fatal error before the retry", TransferStatus::error("disk full"),
       TransferStatus::error("GeneralFailure disk full"), false, true},
      {"error without a text", TransferStatus::error(""), TransferStatus::error("GeneralFailure the receiver's upload failed"),
       false},
      {"fatal error", TransferStatus::fatal("File name too long"), TransferStatus::fatal("File name too long"), false},
  };
  auto content = std::make_shared<const std::string>(std::string((1 << 20) + 9, 'q'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool ok = qv::test::run_sync([&]() -> asio::awaitable<bool> {
      const auto ex = co_await asio::this_coro::executor;
      auto started = std::make_shared<int>(0);
      auto sender = RemoteUploadSender::create(ex, in_process(srv, owner, started), "dev-A");
      auto [ids_tx, ids] = make_channel<std::string>(4);
      auto statuses = std::make_shared<std::vector<std::int32_t>>();
      auto [done_tx, done] = make_channel<Result<void>>(1);
      asio::co_spawn(ex, upload_into(sender, file_of(content, ids_tx, statuses), done_tx), asio::detached);
      const std::optional<std::string> id = co_await ids.receive();
      if (!id) co_return false;

      set_upload_task_status(task("/in/f.bin"), c.receiver);
      const std::optional<Result<void>> ended = co_await done.receive();
      EXPECT_TRUE(ended && !*ended);
      if (!ended || *ended) co_return false;
      // After an error the upload stays registered for the receiver's next attempt.
      EXPECT_EQ(sender->pending_ids().empty(), c.local.is(TransferState::FatalError));
      UploadTaskHandle mine = local_task();
      count_upload_failure(mine, ended->error());
      EXPECT_EQ(upload_task_status(*mine).state, c.local.state);
      EXPECT_EQ(upload_task_status(*mine).message, c.local.message);
      if (c.local.is(TransferState::FatalError)) co_return true;

      if (c.fatal_before_retry) {
        // The receiver gives up for good: the upload is let go, and the retry meets the end.
        set_upload_task_status(task("/in/f.bin"), TransferStatus::fatal("gone"));
        for (int i = 0; i < 1000 && !sender->pending_ids().empty(); ++i) co_await asio::post(ex, asio::use_awaitable);
        EXPECT_TRUE(sender->pending_ids().empty());
        RemoteUploadFile retry = file_of(content, ids_tx, statuses);
        retry.upload_id = *id;
        asio::co_spawn(ex, upload_into(sender, std::move(retry), done_tx), asio::detached);
        const std::optional<Result<void>> again = co_await done.receive();
        EXPECT_TRUE(again && !*again && again->error().kind() == ErrorKind::RapidUpload);
        co_return true;
      }
      // The receiver tries again; so does the sender, under the key it stored.
      if (c.receiver_done_first) co_await read_all_then_finish(*id, *content);
      RemoteUploadFile retry = file_of(content, ids_tx, statuses);
      retry.upload_id = *id;
      asio::co_spawn(ex, upload_into(sender, std::move(retry), done_tx), asio::detached);
      if (!c.receiver_done_first) {
        set_upload_task_status(task("/in/f.bin"), TransferState::Transfer);
        co_await read_all_then_finish(*id, *content);
      }
      const std::optional<Result<void>> again = co_await done.receive();
      EXPECT_TRUE(again && *again);
      EXPECT_EQ(*started, 1);
      co_return true;
    }());
    EXPECT_TRUE(ok);
    (void)manager->tasks.write([](TaskMap& m) { m.remove("/in/f.bin"); });
  }
}

// The receiver's upload task needs a hash: its entry, linked to the upload's source, asks the
// sender, whose answer is the file's hash (a hash the file came with is used unchanged, without
// asking); it is stored on the entry and on its source.
TEST_F(RemoteUploadSenderTest, TheReceiversHashingAsksTheSender) {
  auto content = std::make_shared<const std::string>(two_mib_pattern());
  const auto reference = [&](HashType kind, std::optional<std::uint64_t> block) {
    return reference_hash(*content, kind, block);
  };
  const struct {
    const char* what;
    HashType kind;
    std::optional<std::uint64_t> block;
    bool known_sha1;
    ContentHash expected;
    bool asked;
  } cases[] = {
      {"sha1", HashType::Sha1, std::nullopt, false, reference(HashType::Sha1, std::nullopt), true},
      {"md5 with block hashes", HashType::Md5, 1 << 20, false, reference(HashType::Md5, 1 << 20), true},
      {"block-chained sha1", HashType::PikPakSha1, std::nullopt, false, reference(HashType::PikPakSha1, std::nullopt), true},
      {"the sha1 the file came with", HashType::Sha1, std::nullopt, true, {"c0ffee", {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool ok = qv::test::run_sync([&]() -> asio::awaitable<bool> {
      std::optional<ReportingUpload> up = co_await start_reporting(content, c.known_sha1);
      if (!up) co_return false;
      auto& [sender, reports, done, id] = *up;

      // The entry the receiver's upload task works on, as its preparation builds it.
      auto source = remote_upload_source_entry(*id);
      EXPECT_TRUE(source);
      if (!source) co_return false;
      auto entry = entry_new(new_entry(std::nullopt, "f.bin", FileType::RegularFile, content->size()), *new_remote_rpc_api_handle());
      entry->cells().linked_entry.set(*source);
      auto hashed = co_await stream_entry_for_hash(entry, c.kind, task("/in/f.bin"), c.block);
      EXPECT_TRUE(hashed) << hashed.error().diagnostic();
      if (!hashed) co_return false;
      EXPECT_EQ(*hashed, c.expected);
      EXPECT_EQ(cached_entry_hash(*entry, c.kind), c.expected.hash);
      EXPECT_EQ(cached_entry_hash(**source, c.kind), c.expected.hash);
      EXPECT_EQ(reports.try_receive().has_value(), c.asked);
      EXPECT_TRUE(REMOTE_UPLOAD_SERVER_SESSIONS().empty());

      co_return co_await finish_on_the_receiver(done);
    }());
    EXPECT_TRUE(ok);
    (void)manager->tasks.write([](TaskMap& m) { m.remove("/in/f.bin"); });
  }
}

// A sender that announced a file and stored its key, then stopped (its instance was killed): a
// new sender with that key does not announce the file again, and the receiver's reads still get
// every byte.
TEST_F(RemoteUploadSenderTest, ARestartedSenderContinuesUnderItsStoredKey) {
  std::string bytes(3 * (1 << 20) + 5, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7) ^ (i >> 10));
  auto content = std::make_shared<const std::string>(std::move(bytes));
  const bool ok = qv::test::run_sync([&]() -> asio::awaitable<bool> {
    const auto ex = co_await asio::this_coro::executor;
    auto start = std::make_shared<pb::StartRemoteUploadRequest>();
    start->set_file_path("/in/f.bin");
    start->set_file_size(content->size());
    auto announced = co_await call_unary(srv, owner, "StartRemoteUpload", start);
    EXPECT_TRUE(announced);
    if (!announced) co_return false;
    const std::string id = static_cast<const pb::RemoteUploadStarted&>(*announced->message).upload_id();
    auto statuses = std::make_shared<std::vector<std::int32_t>>();

    auto started = std::make_shared<int>(0);
    auto again = RemoteUploadSender::create(ex, in_process(srv, owner, started), "dev-A");
    auto [again_ids_tx, again_ids] = make_channel<std::string>(4);
    RemoteUploadFile file = file_of(content, again_ids_tx, statuses);
    file.upload_id = id;
    auto [done_tx, done] = make_channel<Result<void>>(1);
    asio::co_spawn(ex, upload_into(again, std::move(file), done_tx), asio::detached);

    co_await read_all_then_finish(id, *content);
    const std::optional<Result<void>> ended = co_await done.receive();
    EXPECT_TRUE(ended && *ended);
    EXPECT_EQ(*started, 0);
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

// The receiver drops an upload without a status (its session gone, as after a newer start of the
// target): the sender's next check finds the key unknown and announces the file again, and the
// upload ends under the new key instead of waiting for ever.
TEST_F(RemoteUploadSenderTest, AnUploadTheReceiverDroppedSilentlyIsAnnouncedAgainAtTheNextCheck) {
  auto content = std::make_shared<const std::string>(two_mib_pattern());
  auto clock = std::make_shared<qv::test::SteppedClock>();
  const bool ok = qv::test::run_sync([&]() -> asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto ex = co_await asio::this_coro::executor;
    auto started = std::make_shared<int>(0);
    RemoteUploadTiming timing;
    timing.check_interval = std::chrono::seconds(60);
    auto sender = RemoteUploadSender::create(ex, in_process(srv, owner, started), "dev-A", clock, timing);
    auto [ids_tx, ids] = make_channel<std::string>(4);
    auto [done_tx, done] = make_channel<Result<void>>(1);
    asio::co_spawn(ex, upload_into(sender, file_of(content, ids_tx, std::make_shared<std::vector<std::int32_t>>()), done_tx),
                   asio::detached);
    const std::optional<std::string> first = co_await ids.receive();
    EXPECT_TRUE(first);
    if (!first) co_return false;
    EXPECT_EQ(REMOTE_UPLOAD_TASKS().retain([](const auto&, const auto&) { return false; }).size(), 1u);

    clock->advance(std::chrono::seconds(59));
    co_await turns(50);
    EXPECT_EQ(*started, 1) << "checked before its time";
    clock->advance(std::chrono::seconds(1));
    // A failure guard, not a wait: without the check the second key never comes.
    asio::steady_timer guard(ex, std::chrono::seconds(30));
    auto again = co_await (ids.receive() || guard.async_wait(asio::use_awaitable));
    EXPECT_EQ(again.index(), 0u) << "the dropped upload was not announced again";
    if (again.index() != 0 || !std::get<0>(again)) co_return false;
    const std::string second = *std::get<0>(again);
    EXPECT_NE(second, *first);
    EXPECT_EQ(*started, 2);
    co_await read_all_then_finish(second, *content);
    const std::optional<Result<void>> ended = co_await done.receive();
    EXPECT_TRUE(ended && *ended);
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

// The receiver may ask for content before the reply to the announcement has registered the
// upload with the sender: the request is kept and answered once the upload is registered.
TEST_F(RemoteUploadSenderTest, AReadAskedBeforeTheAnnouncementReturnsIsAnswered) {
  std::string bytes((1 << 20) + 3, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 13) ^ (i >> 9));
  auto content = std::make_shared<const std::string>(std::move(bytes));
  const bool ok = qv::test::run_sync([&]() -> asio::awaitable<bool> {
    const auto ex = co_await asio::this_coro::executor;
    auto [read_tx, read_rx] = make_channel<bool>(1);
    const RemoteUploadCalls real = in_process(srv, owner);
    RemoteUploadCalls calls = real;
    calls.unary = [real, content, read_tx](std::string m, std::shared_ptr<const google::protobuf::Message> r) {
      return start_then_read_first(real, content, read_tx, std::move(m), std::move(r));
    };
    auto sender = RemoteUploadSender::create(ex, calls, "dev-A");
    auto [ids_tx, ids] = make_channel<std::string>(4);
    auto statuses = std::make_shared<std::vector<std::int32_t>>();
    auto [done_tx, done] = make_channel<Result<void>>(1);
    auto held = std::make_shared<HeldClock>();
    set_remote_rpc_clock(held);
    asio::co_spawn(ex, upload_into(sender, file_of(content, ids_tx, statuses), done_tx), asio::detached);
    // Answered without the receiver's resend after its reply wait.
    using namespace boost::asio::experimental::awaitable_operators;
    auto first = co_await (read_rx.receive() || turns(5000));
    EXPECT_EQ(first.index(), 0u) << "the early read request went unanswered";
    held->release();
    set_remote_rpc_clock(nullptr);
    std::optional<bool> read = first.index() == 0 ? std::get<0>(first) : co_await read_rx.receive();
    EXPECT_TRUE(read && *read);
    set_upload_task_status(task("/in/f.bin"), TransferState::Finish);
    const std::optional<Result<void>> ended = co_await done.receive();
    EXPECT_TRUE(ended && *ended);
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace qv
