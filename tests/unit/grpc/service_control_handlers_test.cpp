// The gates of the service-control methods in process: with restart disabled by the start
// options the restart is refused as unavailable before any token is looked at; the shutdown
// still works there and sets the flag the main loop waits for.
#include "grpc/service_control_handlers.h"

#include <gtest/gtest.h>

#include "core/globalvars.h"
#include "grpc/method_table.h"
#include "quorvalent.pb.h"
#include "store/user_data_db.h"
#include "support/test_support.h"

namespace qv::grpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;

struct ControlService {
  test::TempDir dir;
  std::shared_ptr<TokenStore> store =
      *TokenStore::init(dir.path(), *build_user_data_db_pool(dir.path()), [] { return TimePoint(seconds(1'800'000'000)); });
  QuorvalentFileSrv srv;

  ControlService() { add_service_control_handlers(srv, HandlerEnv{[this] { return store; }}); }

  std::string token(TokenPerms perms) {
    static int n = 0;
    std::string t = "control-" + std::to_string(++n);
    store->put_api_token(t, TokenData{std::nullopt, "/", perms, "test", false, false});
    return t;
  }
  Status call(std::string_view method, const std::optional<std::string>& token) {
    CallContext ctx;
    ctx.method = find_method(method);
    if (token) ctx.metadata.add("authorization", "Bearer " + *token);
    const quorvalent::Empty req;
    auto r = test::run_sync([&]() -> asio::awaitable<std::expected<UnaryReply, Status>> {
      co_return co_await (*srv.unary(method))(ctx, req);
    }());
    return r ? Status(StatusCode::Ok, "") : r.error();
  }
};

struct RestartDisabled {
  RestartDisabled() {
    StartOptions options;
    options.restart_disabled = true;
    apply_start_options(options);
  }
  ~RestartDisabled() { apply_start_options(StartOptions{}); }
};

TEST(ServiceControl, RestartDisabledIsUnavailableBeforeThePermissionTest) {
  ControlService s;
  RestartDisabled disabled;
  ASSERT_FALSE(is_restart_available());
  TokenPerms control;
  control.allow_service_control = true;
  for (const std::optional<std::string>& token :
       {std::optional<std::string>(), std::optional(s.token(TokenPerms{})), std::optional(s.token(control))}) {
    const Status refused = s.call("RestartService", token);
    EXPECT_EQ(refused.code, StatusCode::Unavailable);
    EXPECT_EQ(refused.message, "Service restart is not available");
  }
  // The shutdown is not gated by the restart switch; without the right it changes nothing.
  const Status denied = s.call("ShutdownService", s.token(TokenPerms{}));
  EXPECT_EQ(denied.code, StatusCode::PermissionDenied);
  EXPECT_EQ(denied.message, "service control permission required");
  EXPECT_FALSE(is_shutdown_requested());
}

}  // namespace
}  // namespace qv::grpc
