#include "grpc/token_handlers.h"

#include "core/fs_util.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "grpc/file_handlers.h"
#include "grpc/grpc_routes.h"
#include "grpc/handler_frame.h"
#include "store/user_data_db.h"
#include "support/test_support.h"

namespace qv::grpc {
namespace {

namespace asio = boost::asio;
namespace pb = google::protobuf;
using namespace std::chrono;
using qv::test::TempDir;

class NoRequests final : public MessageStream {
 public:
  asio::awaitable<std::optional<std::expected<MessagePtr, Status>>> next() override { co_return std::nullopt; }
};

struct Service {
  TempDir dir;
  TimePoint now = TimePoint(seconds(1'800'000'000));
  std::shared_ptr<TokenStore> store =
      *TokenStore::init(dir.path(), *build_user_data_db_pool(dir.path()), [this] { return now; });
  std::shared_ptr<QuorvalentFileSrv> srv = build_service_handlers(HandlerEnv{[this] { return store; }});

  std::string api_token(TokenPerms perms, std::string root = "/") {
    static int n = 0;
    std::string t = "api-" + std::to_string(++n);
    store->put_api_token(t, TokenData{std::nullopt, std::move(root), perms, "test", false, false});
    return t;
  }

  std::expected<UnaryReply, Status> call_raw(std::string_view method, const pb::Message& req,
                                            std::optional<std::string> token) {
    const UnaryHandler* h = srv->unary(method);
    if (!h) return std::unexpected(Status(StatusCode::Unimplemented, "no handler"));
    CallContext ctx;
    ctx.method = find_method(method);
    if (token) ctx.metadata.add("authorization", "Bearer " + *token);
    return qv::test::run_sync([&]() -> asio::awaitable<std::expected<UnaryReply, Status>> {
      co_return co_await (*h)(ctx, req);
    }());
  }

  bool has_handler(std::string_view method) const {
    return srv->unary(method) || srv->server_stream(method) || srv->client_stream(method);
  }

  // The status a call of any kind ends with (OK when it succeeded); a client stream gets no
  // request messages.
  Status call_status(std::string_view method, const pb::Message& req, std::optional<std::string> token) {
    CallContext ctx;
    ctx.method = find_method(method);
    if (token) ctx.metadata.add("authorization", "Bearer " + *token);
    return qv::test::run_sync([&]() -> asio::awaitable<Status> {
      if (const UnaryHandler* h = srv->unary(method)) {
        auto r = co_await (*h)(ctx, req);
        co_return r ? Status(StatusCode::Ok, "") : r.error();
      }
      if (const ServerStreamHandler* h = srv->server_stream(method)) {
        auto r = co_await (*h)(ctx, req);
        co_return r ? Status(StatusCode::Ok, "") : r.error();
      }
      NoRequests none;
      auto r = co_await (*srv->client_stream(method))(ctx, none);
      co_return r ? Status(StatusCode::Ok, "") : r.error();
    }());
  }

  template <class Rep>
  std::expected<Rep, Status> call(std::string_view method, const pb::Message& req, std::optional<std::string> token) {
    auto r = call_raw(method, req, std::move(token));
    if (!r) return std::unexpected(r.error());
    return static_cast<const Rep&>(*r->message);
  }
};

TokenPerms only(TokenFlag flag) {
  TokenPerms p;
  p.*flag = true;
  return p;
}

TEST(TokenHandlers, CreateTokenDefaultsAndRoots) {
  Service s;
  const std::string device = s.store->device_token();
  quorvalent::CreateTokenRequest empty;
  auto info = s.call<quorvalent::TokenInfo>("CreateToken", empty, device);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->token().size(), 36U);
  EXPECT_EQ(info->root_dir(), "/");
  EXPECT_EQ(info->friendly_name(), "User Token");
  EXPECT_FALSE(info->has_expires_in());
  EXPECT_TRUE(info->enable_grpc_log());
  EXPECT_TRUE(info->enable_stream_file_log());
  // The new token passes the authorisation layer but no permission check.
  EXPECT_TRUE(s.store->validate_auth_token(info->token()));
  EXPECT_EQ(s.store->api_token(info->token())->permissions, TokenPerms{});
  EXPECT_NE(read_file(s.store->api_tokens_path())->find(info->token()), std::string::npos);

  quorvalent::CreateTokenRequest req;
  req.set_root_dir("Movies");
  req.set_expires_in(3600);
  info = s.call<quorvalent::TokenInfo>("CreateToken", req, device);
  EXPECT_EQ(info->root_dir(), "/Movies");
  EXPECT_EQ(info->expires_in(), 3600U);
  req.set_expires_in(0);
  EXPECT_FALSE(s.call<quorvalent::TokenInfo>("CreateToken", req, device)->has_expires_in());
}

TEST(TokenHandlers, ApiTokenCannotRaiseRights) {
  Service s;
  TokenPerms mine = only(&TokenPerms::allow_token_management);
  mine.allow_list = true;
  const std::string manager = s.api_token(mine, "/Cloud A");
  quorvalent::CreateTokenRequest req;
  *req.mutable_permissions() = perms_to_proto(TokenPerms::all());
  req.set_root_dir("/");
  auto info = s.call<quorvalent::TokenInfo>("CreateToken", req, manager);
  ASSERT_TRUE(info);
  EXPECT_EQ(perms_from_proto(info->permissions()), mine);
  EXPECT_EQ(info->root_dir(), "/Cloud A");
  req.set_root_dir("/../Other");
  EXPECT_EQ(s.call<quorvalent::TokenInfo>("CreateToken", req, manager)->root_dir(), "/Cloud A/Other");

  // Nor through ModifyToken.
  quorvalent::ModifyTokenRequest mod;
  mod.set_token(info->token());
  *mod.mutable_permissions() = perms_to_proto(TokenPerms::all());
  mod.set_root_dir("/");
  auto changed = s.call<quorvalent::TokenInfo>("ModifyToken", mod, manager);
  ASSERT_TRUE(changed);
  EXPECT_EQ(perms_from_proto(changed->permissions()), mine);
  EXPECT_EQ(changed->root_dir(), "/Cloud A");
}

TEST(TokenHandlers, ModifyToken) {
  Service s;
  const std::string device = s.store->device_token();
  const auto [login, expiry] = s.store->store_admin_token();
  const std::string t = s.api_token(only(&TokenPerms::allow_read), "/A");
  s.store->modify_api_token(t, [&](TokenData& d) { d.expires_in = s.now + seconds(10); });

  quorvalent::ModifyTokenRequest req;
  req.set_token(t);
  req.set_expires_in(0);
  auto info = s.call<quorvalent::TokenInfo>("ModifyToken", req, device);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->has_expires_in());
  EXPECT_EQ(info->root_dir(), "/A");
  EXPECT_TRUE(info->permissions().allow_read());
  req.clear_expires_in();
  req.set_friendly_name("");
  EXPECT_EQ(s.call<quorvalent::TokenInfo>("ModifyToken", req, device)->friendly_name(), "");

  for (const std::string& target : {device, login, std::string("nothing")}) {
    req.set_token(target);
    auto r = s.call<quorvalent::TokenInfo>("ModifyToken", req, device);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, StatusCode::NotFound);
    EXPECT_EQ(r.error().message, "token not found or immutable");
  }
}

TEST(TokenHandlers, RemoveAndList) {
  Service s;
  const std::string device = s.store->device_token();
  EXPECT_EQ(s.call<quorvalent::ListTokensResult>("ListTokens", quorvalent::Empty{}, device)->tokens_size(), 0);
  const std::string manager = s.api_token(only(&TokenPerms::allow_token_management));
  const std::string other = s.api_token(only(&TokenPerms::allow_read));
  auto listed = s.call<quorvalent::ListTokensResult>("ListTokens", quorvalent::Empty{}, manager);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->tokens_size(), 2);
  for (const auto& i : listed->tokens()) {
    // Only its own secret is shown to an API token.
    EXPECT_EQ(i.token(), i.permissions().allow_read() ? "" : manager);
  }
  auto all = s.call<quorvalent::ListTokensResult>("ListTokens", quorvalent::Empty{}, device);
  for (const auto& i : all->tokens()) EXPECT_FALSE(i.token().empty());

  pb::StringValue v;
  v.set_value(manager);
  EXPECT_TRUE(s.call<quorvalent::Empty>("RemoveToken", v, manager));
  EXPECT_FALSE(s.store->validate_auth_token(manager));
  const auto [login, expiry] = s.store->store_admin_token();
  v.set_value(login);
  EXPECT_TRUE(s.call<quorvalent::Empty>("RemoveToken", v, device));
  EXPECT_FALSE(s.store->validate_auth_token(login));
  v.set_value("nothing");
  EXPECT_TRUE(s.call<quorvalent::Empty>("RemoveToken", v, device));
  EXPECT_TRUE(s.store->validate_auth_token(other));
}

TEST(TokenHandlers, InfoExpiryRoundsDown) {
  const TimePoint now = TimePoint(seconds(1000));
  TokenData d = admin_token_data();
  struct Case {
    std::optional<TimePoint> expiry;
    std::optional<std::uint64_t> left;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {now + milliseconds(3'599'900), 3599},
      {now - seconds(5), 0},
  };
  for (const Case& c : cases) {
    d.expires_in = c.expiry;
    const quorvalent::TokenInfo info = token_info_from_data("t", d, now);
    EXPECT_EQ(info.has_expires_in(), c.left.has_value());
    if (c.left) {
      EXPECT_EQ(info.expires_in(), *c.left);
    }
  }
  EXPECT_EQ(perms_from_proto(perms_to_proto(TokenPerms::all())), TokenPerms::all());
  for (const TokenFlagInfo& f : token_flags()) EXPECT_EQ(perms_from_proto(perms_to_proto(only(f.flag))), only(f.flag));
}

// Every method that tests a permission: without its flag the caller gets PERMISSION_DENIED
// with the method's text and nothing else happens; with only that flag it passes the test.
TEST(PermissionMatrix, EveryGuardedMethod) {
  Service s;
  ASSERT_FALSE(method_permissions().empty());
  for (const MethodPermission& m : method_permissions()) {
    SCOPED_TRACE(std::string(m.method));
    ASSERT_NE(find_method(m.method), nullptr);
    const std::string with = s.api_token(only(m.rule.flag), "/Root");
    TokenPerms all_but = TokenPerms::all();
    all_but.*m.rule.flag = false;
    const std::string without = s.api_token(all_but, "/Root");

    CallContext call;
    call.method = find_method(m.method);
    call.metadata.add("authorization", "Bearer " + without);
    auto denied = enter_frame(call, HandlerEnv{[&] { return s.store; }}, method_permission(m.method));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().code, StatusCode::PermissionDenied);
    EXPECT_EQ(denied.error().message, m.rule.message);
    EXPECT_TRUE(m.rule.message.ends_with(" permission required"));

    CallContext allowed_call;
    allowed_call.metadata.add("authorization", "Bearer " + with);
    auto allowed = enter_frame(allowed_call, HandlerEnv{[&] { return s.store; }}, method_permission(m.method));
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->path_in_root("/x"), "/Root/x");

    // The handler itself, where this build has one, refuses before doing anything.
    if (s.has_handler(m.method)) {
      MessagePtr req(call.method->request->New());
      const std::size_t tokens_before = s.store->api_tokens().size();
      const Status r = s.call_status(m.method, *req, without);
      EXPECT_EQ(r.code, StatusCode::PermissionDenied);
      EXPECT_EQ(r.message, m.rule.message);
      EXPECT_EQ(s.store->api_tokens().size(), tokens_before);
    }
  }
}

// The file handlers resolve the caller in the service's own token store: with only the
// method's flag the call passes the permission test and reaches the missing file system.
TEST(PermissionMatrix, FileHandlersUseTheServiceStore) {
  Service s;
  set_file_handlers_vfs(nullptr);
  for (const char* method : {"GetSubFiles", "GetSearchResults", "FindFileByPath", "GetMetaData", "GetSpaceInfo",
                             "CreateFolder", "CreateFile", "WriteToFile", "WriteToFileStream", "CloseFile",
                             "DeleteFiles", "RenameFile", "CopyFile", "MoveFile"}) {
    SCOPED_TRACE(method);
    const MethodPermission* m = method_permission(method);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(s.has_handler(method));
    MessagePtr req(find_method(method)->request->New());
    const Status r = s.call_status(method, *req, s.api_token(only(m->rule.flag), "/Root"));
    EXPECT_EQ(r.code, StatusCode::Unavailable);
    EXPECT_EQ(r.message, "the file system is not ready yet");
  }
}

TEST(PermissionMatrix, MissingOrUnknownTokens) {
  Service s;
  struct Case {
    const char* method;
    std::optional<std::string> token;
    StatusCode code;
    const char* message;
  };
  const std::vector<Case> cases{
      // Account, settings and task methods refuse a token that resolves to nothing.
      {"GetAllCloudApis", std::nullopt, StatusCode::Unauthenticated, "Invalid auth token"},
      {"GetAllCloudApis", "zzz", StatusCode::Unauthenticated, "Invalid auth token"},
      // File and token methods treat it as a caller without rights, never as the administrator.
      {"ListTokens", std::nullopt, StatusCode::PermissionDenied, "token management permission required"},
      {"DeleteFile", "zzz", StatusCode::PermissionDenied, "delete permission required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    CallContext call;
    if (c.token) call.metadata.add("authorization", "Bearer " + *c.token);
    auto r = enter_frame(call, HandlerEnv{[&] { return s.store; }}, method_permission(c.method));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  CallContext admin;
  admin.metadata.add("authorization", "Bearer " + s.store->device_token());
  for (const MethodPermission& m : method_permissions())
    EXPECT_TRUE(enter_frame(admin, HandlerEnv{[&] { return s.store; }}, &m)) << m.method;
}

}  // namespace
}  // namespace qv::grpc
