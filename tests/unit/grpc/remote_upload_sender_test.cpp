// The sending side of remote uploads against the receiving side's real handlers, in one
// process: the receiver's source provider reads the file through the sender and gets every
// byte, also when the sender's local reads come back short; hash requests end with the file's
// hash; pause, resume and cancel sent by the sender show on the receiver's task; another token's
// sender cannot touch the upload.
#include "grpc/remote_upload_sender.h"

#include <gtest/gtest.h>

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api/remote_rpc/remote_rpc_api.h"
#include "core/channels.h"
#include "core/task_events.h"
#include "grpc/method_table.h"
#include "grpc/remote_read_handlers.h"
#include "grpc/remote_upload_handlers.h"
#include "quorvalent.pb.h"
#include "store/transfer_tasks_db.h"
#include "store/user_data_db.h"
#include "transfers/content_hash.h"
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

// The receiver's handlers as the sender of one token calls them.
RemoteUploadCalls in_process(std::shared_ptr<QuorvalentFileSrv> srv, std::string token) {
  RemoteUploadCalls calls;
  calls.unary = [srv, token](std::string m, std::shared_ptr<const google::protobuf::Message> r) {
    return call_unary(srv, token, std::move(m), std::move(r));
  };
  calls.server_stream = [srv, token](std::string m, std::shared_ptr<const google::protobuf::Message> r) {
    return call_stream(srv, token, std::move(m), std::move(r));
  };
  return calls;
}

// The same calls, with every hash report also handed to `reports`.
RemoteUploadCalls reporting(RemoteUploadCalls inner, Sender<pb::RemoteHashProgressUpload> reports) {
  RemoteUploadCalls out = inner;
  out.unary = [inner, reports](std::string m, std::shared_ptr<const google::protobuf::Message> r) {
    if (m == "RemoteHashProgress") (void)reports.try_send(static_cast<const pb::RemoteHashProgressUpload&>(*r));
    return inner.unary(std::move(m), std::move(r));
  };
  return out;
}

asio::awaitable<void> upload_into(std::shared_ptr<RemoteUploadSender> sender, RemoteUploadFile file,
                                  Sender<Result<void>> done) {
  (void)co_await done.send(co_await sender->upload(std::move(file)));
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

      // What the receiver's upload worker reads.
      auto api = new_remote_rpc_api_handle();
      auto entry = entry_new(new_entry(*id, "f.bin", FileType::RegularFile, size), *api);
      auto got = co_await api->read(entry, 1, 0, size);
      EXPECT_TRUE(got) << got.error().text();
      if (got) {
        EXPECT_TRUE(std::string(got->begin(), got->end()) == *content);
      }

      set_upload_task_status(task("/in/f.bin"), TransferState::Finish);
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
  std::string big((2 << 20) + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 12));
  const auto reference = [&big](HashType kind, std::optional<std::uint64_t> block) {
    ContentHasher h(kind, block, big.size());
    h.update(reinterpret_cast<const std::uint8_t*>(big.data()), big.size());
    return h.finish();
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
      const auto ex = co_await asio::this_coro::executor;
      auto [reports_tx, reports] = make_channel<pb::RemoteHashProgressUpload>(256);
      auto sender = RemoteUploadSender::create(ex, reporting(in_process(srv, owner), reports_tx), "dev-A");
      auto [ids_tx, ids] = make_channel<std::string>(4);
      auto statuses = std::make_shared<std::vector<std::int32_t>>();
      auto [done_tx, done] = make_channel<Result<void>>(1);
      RemoteUploadFile file = file_of(content, ids_tx, statuses);
      if (c.known_sha1) file.known_hashes[HashType::Sha1] = "c0ffee";
      asio::co_spawn(ex, upload_into(sender, std::move(file), done_tx), asio::detached);
      const std::optional<std::string> id = co_await ids.receive();
      if (!id) co_return false;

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

      set_upload_task_status(task("/in/f.bin"), TransferState::Finish);
      const std::optional<Result<void>> ended = co_await done.receive();
      EXPECT_TRUE(ended && *ended);
      co_return true;
    }());
    EXPECT_TRUE(ok);
    (void)manager->tasks.write([](TaskMap& m) { m.remove("/in/f.bin"); });
  }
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
    asio::co_spawn(ex, upload_into(sender, file_of(content, ids_tx, statuses), done_tx), asio::detached);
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
    co_await sender->control(*id, RemoteUploadControlKind::Cancel);
    const std::optional<Result<void>> ended = co_await done.receive();
    EXPECT_TRUE(ended && *ended);
    EXPECT_FALSE(find_remote_channel(*id));
    // The sender saw its task pause, resume and end cancelled.
    EXPECT_TRUE(std::find(statuses->begin(), statuses->end(), 4) != statuses->end());
    EXPECT_EQ(statuses->back(), 2);
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace qv
