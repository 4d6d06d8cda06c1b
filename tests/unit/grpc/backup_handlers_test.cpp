// The backup methods for a caller held in a root folder: paths come in under the root, ".."
// is refused, and listings show only the backups inside the root, as the caller sees them.
#include "grpc/backup_handlers.h"

#include <gtest/gtest.h>

#include "backup/backup_env.h"
#include "grpc/method_table.h"
#include "quorvalent.pb.h"
#include "store/user_data_db.h"
#include "support/test_support.h"

namespace qv::grpc {
namespace {

namespace asio = boost::asio;
namespace pb = quorvalent;
using namespace std::chrono;

TEST(BackupHandlers, PathsAreMappedIntoTheRoot) {
  TokenData rooted{std::nullopt, "/A", TokenPerms::all(), "test", false, false};
  TokenData admin{std::nullopt, "/", TokenPerms::all(), "test", false, false};
  struct Case {
    const TokenData* caller;
    const char* in;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases{
      {&rooted, "/src", "/A/src"},
      {&rooted, "src", "/A/src"},
      {&rooted, "\\src\\photos", "/A/src/photos"},
      {&rooted, "/A/src", "/A/A/src"},
      {&rooted, "/", "/A"},
      {&rooted, "/../B/src", std::nullopt},
      {&rooted, "/src/../../B", std::nullopt},
      {&rooted, "..\\B", std::nullopt},
      {&admin, "/B/src", "/B/src"},
      {&admin, "/B/../C", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = backup_path_in_root(*c.caller, c.in);
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, StatusCode::InvalidArgument);
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    }
  }
}

struct BackupService {
  test::TempDir dir;
  std::shared_ptr<TokenStore> store =
      *TokenStore::init(dir.path(), *build_user_data_db_pool(dir.path()), [] { return TimePoint(seconds(1'800'000'000)); });
  QuorvalentFileSrv srv;
  backup::BackupEnvHandle env = std::make_shared<backup::BackupEnv>();
  std::string token = "backup-rooted";

  BackupService() {
    add_backup_handlers(srv, HandlerEnv{[this] { return store; }});
    store->put_api_token(token, TokenData{std::nullopt, "/A", TokenPerms::all(), "test", false, false});
    env->registry = std::make_shared<backup::BackupRegistry>();
    for (const char* src : {"/A/src", "/B/src", "/Ab/src"}) {
      backup::Backup b;
      b.source = src;
      b.destinations = {{"/A/dest", true, std::nullopt}, {"/B/dest", true, std::nullopt}};
      EXPECT_TRUE(env->registry->insert(b, {}));
    }
    backup::set_backup_env(env);
  }
  ~BackupService() { backup::set_backup_env(nullptr); }

  std::expected<MessagePtr, Status> call(std::string_view method, const google::protobuf::Message& req) {
    CallContext ctx;
    ctx.method = find_method(method);
    ctx.metadata.add("authorization", "Bearer " + token);
    auto r = test::run_sync([&]() -> asio::awaitable<std::expected<UnaryReply, Status>> {
      co_return co_await (*srv.unary(method))(ctx, req);
    }());
    if (!r) return std::unexpected(r.error());
    return std::move(r->message);
  }
};

TEST(BackupHandlers, RootedCallerSeesAndTouchesOnlyItsBackups) {
  BackupService s;
  auto all = s.call("BackupGetAll", pb::Empty{});
  ASSERT_TRUE(all) << all.error().message;
  const auto& list = static_cast<const pb::BackupGetAllResult&>(**all);
  ASSERT_EQ(list.backups_size(), 1);
  EXPECT_EQ(list.backups(0).backup().source_path(), "/src");
  ASSERT_EQ(list.backups(0).backup().destinations_size(), 1);
  EXPECT_EQ(list.backups(0).backup().destinations(0).destination_path(), "/dest");

  google::protobuf::StringValue other;
  other.set_value("/../B/src");
  for (const char* method : {"BackupGetStatus", "BackupRemove", "BackupRestartWalkingThrough"}) {
    auto refused = s.call(method, other);
    ASSERT_FALSE(refused) << method;
    EXPECT_EQ(refused.error().code, StatusCode::InvalidArgument) << method;
  }
  pb::Backup add;
  add.set_source_path("/src2");
  add.add_destinations()->set_destination_path("/../B/dest");
  auto refused = s.call("BackupAdd", add);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, StatusCode::InvalidArgument);

  google::protobuf::StringValue mine;
  mine.set_value("/src");
  ASSERT_TRUE(s.call("BackupGetStatus", mine));
  ASSERT_TRUE(s.call("BackupRemove", mine));
  EXPECT_FALSE(s.env->registry->get("/A/src"));
  EXPECT_TRUE(s.env->registry->get("/B/src"));
  EXPECT_TRUE(s.env->registry->get("/Ab/src"));
  auto gone = s.call("BackupGetStatus", mine);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, StatusCode::NotFound);
  EXPECT_EQ(gone.error().message, "/src backup not found");
}

}  // namespace
}  // namespace qv::grpc
