// RemoteReadData through the service's handler table and frame: only the caller whose token
// started the upload reaches its waiter; the data completes a read of the source provider.
#include "grpc/remote_read_handlers.h"

#include <gtest/gtest.h>

#include "api/remote_rpc/remote_rpc_api.h"
#include "core/task_events.h"
#include "grpc/grpc_routes.h"
#include "grpc/method_table.h"
#include "quorvalent.pb.h"
#include "store/user_data_db.h"
#include "support/test_support.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;

// Registers upload "up-1" under the store's device token, next to a second valid token, "other". A
// refusal of "other" therefore comes from ownership of the upload and not from an unknown token.
class RemoteReadHandler : public ::testing::Test {
 public:
  void SetUp() override {
    store->put_api_token("other", TokenData{std::nullopt, "/", TokenPerms::all(), "other", false, false});
    owner = store->device_token();
    auto session = std::make_shared<RemoteUploadTask>();
    session->task_key = "/acc/f.bin";
    session->file_size = 100;
    session->token = owner;
    // The table is reached through a global accessor and outlives the fixture, so TearDown has to
    // take the entry out again.
    REMOTE_UPLOAD_TASKS().insert("up-1", session);
  }
  void TearDown() override {
    REMOTE_UPLOAD_TASKS().remove("up-1");
    // The same id, offset and length that upload() sends, so no channel for that range is left to
    // a later test.
    REMOTE_READ_CHANNELS().remove(RemoteReadKey{"up-1", 0, 100, false}.text());
  }
  std::expected<pb::RemoteReadDataReply, Status> call(const pb::RemoteReadDataUpload& req, const std::string& bearer) {
    CallContext ctx;
    ctx.method = find_method("RemoteReadData");
    ctx.metadata.add("authorization", "Bearer " + bearer);
    // The lambda is a temporary whose captures the coroutine uses; it lives until the full
    // expression ends, after run_sync has returned.
    auto r = qv::test::run_sync([&]() -> boost::asio::awaitable<std::expected<UnaryReply, Status>> {
      co_return co_await (*srv->unary("RemoteReadData"))(ctx, req);
    }());
    if (!r) return std::unexpected(r.error());
    // The cast relies on the method name above fixing the reply type; the result is copied out
    // before r goes away.
    return static_cast<const pb::RemoteReadDataReply&>(*r->message);
  }
  // The range is fixed at (0, 100) whatever the data's size, so "abc" claims 100 bytes but counts
  // as 3 received.
  static pb::RemoteReadDataUpload upload(std::string id, std::string data, bool last) {
    pb::RemoteReadDataUpload req;
    req.set_upload_id(std::move(id));
    req.set_offset(0);
    req.set_length(100);
    req.set_data(std::move(data));
    req.set_is_last_chunk(last);
    return req;
  }

  qv::test::TempDir dir;
  std::shared_ptr<TokenStore> store =
      *TokenStore::init(dir.path(), *build_user_data_db_pool(dir.path()), [] { return std::chrono::system_clock::now(); });
  std::shared_ptr<QuorvalentFileSrv> srv = build_service_handlers(HandlerEnv{[this] { return store; }});
  std::string owner;
};

TEST_F(RemoteReadHandler, OnlyTheUploadsOwnCallerReachesItsWaiter) {
  // Another caller, or an upload nobody started: the upload does not exist for it.
  for (const auto& [id, bearer] : {std::pair<std::string, std::string>{"up-1", "other"}, {"up-2", ""}}) {
    // An empty bearer stands for the owner, so "up-2" fails for its unknown id alone, with the
    // same answer as a foreign token gets.
    auto refused = call(upload(id, "x", false), bearer.empty() ? owner : bearer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, StatusCode::NotFound);
    EXPECT_EQ(refused.error().message, "Upload session not found");
  }

  // Nobody waits for (0, 100) yet.
  auto early = call(upload("up-1", "abc", true), owner);
  // The call itself succeeds; the absent waiter is reported inside the reply.
  ASSERT_TRUE(early) << early.error().message;
  EXPECT_FALSE(early->success());
  EXPECT_EQ(early->error_message(), "No pending read waiter found for this request");
  EXPECT_EQ(early->bytes_received(), 3u);
  EXPECT_TRUE(early->is_last_chunk());

  // A read of the source provider waits on (0, 100); the owner's answer completes it, and a
  // refused caller's answer never reached it.
  std::string answered_by;
  // Answers from within the dispatch, when the read's waiter is already registered. The stranger
  // sends 's' and the owner 'o', so the bytes read tell whose data arrived.
  set_remote_read_dispatch([&](const RemoteReadRequest& r) {
    EXPECT_EQ(r.offset, 0u);
    EXPECT_EQ(r.length, 100u);
    auto stranger = call(upload("up-1", std::string(100, 's'), false), "other");
    EXPECT_FALSE(stranger);
    auto reply = call(upload("up-1", std::string(100, 'o'), false), owner);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_TRUE(reply->success());
    EXPECT_EQ(reply->bytes_received(), 100u);
    EXPECT_FALSE(reply->is_last_chunk());
    answered_by = "owner";
  });
  auto api = new_remote_rpc_api_handle();
  auto entry = entry_new(new_entry("up-1", "f.bin", FileType::RegularFile, 100), *api);
  auto got = qv::test::run_sync(api->read(entry, 1, 0, 100));
  // The callback captures locals by reference, so it must be cleared before they go out of scope.
  set_remote_read_dispatch({});
  ASSERT_TRUE(got) << got.error().diagnostic();
  EXPECT_EQ(std::string(got->begin(), got->end()), std::string(100, 'o'));
  // Set only after the checks on the owner's reply, so it also proves that the callback ran to its
  // end.
  EXPECT_EQ(answered_by, "owner");
}

}  // namespace
}  // namespace qv::grpc
