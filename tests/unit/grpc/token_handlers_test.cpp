/*
 * Runs the token methods and the permission rules against a token store in a temporary directory,
 * with a clock that stands still. Service builds the handlers over that store and calls them
 * directly, passing the bearer token as call metadata, so no network is involved. Confined adds a
 * manager token with few rights, a narrow root and an expiry, to show that such a caller cannot
 * hand out or change more than it holds. The permission tests walk the table of guarded methods,
 * first through enter_frame alone and then through the handlers.
 */
#include "grpc/token_handlers.h"

#include "core/fs_util.h"

#include <set>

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

// Reports the end of the stream on the first read, so a client-stream handler can be started
// without any request message.
class NoRequests final : public MessageStream {
 public:
  asio::awaitable<std::optional<std::expected<MessagePtr, Status>>> next() override { co_return std::nullopt; }
};

// The member order matters: the store opens dir and reads now through its clock, and the handlers
// fetch store. Both lambdas capture this, so a Service must stay where it was constructed.
struct Service {
  TempDir dir;
  // Time moves only if a test assigns this member, so a token given now + 100 s reports exactly
  // 100 seconds left however long the test runs.
  TimePoint now = TimePoint(seconds(1'800'000'000));
  std::shared_ptr<TokenStore> store =
      *TokenStore::init(dir.path(), *build_user_data_db_pool(dir.path()), [this] { return now; });
  std::shared_ptr<QuorvalentFileSrv> srv = build_service_handlers(HandlerEnv{[this] { return store; }});

  // Puts the token straight into the store, past the narrowing that CreateToken applies, so a test
  // can set up any rights and root. It starts without an expiry and with both logs off.
  std::string api_token(TokenPerms perms, std::string root = "/") {
    // The counter is shared by all Service objects in the process, so no two tokens made here have
    // the same text.
    static int n = 0;
    std::string t = "api-" + std::to_string(++n);
    store->put_api_token(t, TokenData{std::nullopt, std::move(root), perms, "test", false, false});
    return t;
  }

  // Serves unary methods only; another kind of method ends as Unimplemented. Without a token no
  // authorization entry is added at all, which is a different case from sending an unknown token.
  std::expected<UnaryReply, Status> call_raw(std::string_view method, const pb::Message& req,
                                            std::optional<std::string> token) {
    const UnaryHandler* h = srv->unary(method);
    if (!h) return std::unexpected(Status(StatusCode::Unimplemented, "no handler"));
    CallContext ctx;
    ctx.method = find_method(method);
    if (token) ctx.metadata.add("authorization", "Bearer " + *token);
    // The coroutine uses h, ctx and req by reference. That holds because run_sync returns the
    // finished result while they are still in scope.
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
      // The kinds are tried in turn: unary, server stream, client stream. The last lookup is
      // dereferenced without a test, so the method must be one for which has_handler is true.
      if (const UnaryHandler* h = srv->unary(method)) {
        auto r = co_await (*h)(ctx, req);
        co_return r ? Status(StatusCode::Ok, "") : r.error();
      }
      if (const ServerStreamHandler* h = srv->server_stream(method)) {
        // Only the outcome of starting the stream is looked at; its replies are not read, so a
        // failure later in the stream would not show here.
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
    // The cast is unchecked: Rep has to be the reply type of the named method. The message is
    // copied out, so the result outlives the reply that held it.
    return static_cast<const Rep&>(*r->message);
  }
};

// Starts from default permissions, which grant nothing, and switches on the one flag that the
// member pointer selects.
TokenPerms only(TokenFlag flag) {
  TokenPerms p;
  p.*flag = true;
  return p;
}

TEST(TokenHandlers, CreateTokenDefaultsAndRoots) {
  Service s;
  const std::string device = s.store->device_token();
  // With no field set, the reply shows the defaults: the whole tree as root, a stock name, no
  // expiry, both logs on and no permissions.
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
  // The token must already be in the saved file when the call returns, not just in memory.
  EXPECT_NE(read_file(s.store->api_tokens_path())->find(info->token()), std::string::npos);

  quorvalent::CreateTokenRequest req;
  // A root given without a leading slash gains one. Below, an expiry of 0 means that the token
  // does not expire, the same as leaving the field out.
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
  // Asking for every right yields the overlap with the caller's own, here token management and
  // list.
  EXPECT_EQ(perms_from_proto(info->permissions()), mine);
  // The requested root is read relative to the caller's root, so "/" becomes "/Cloud A".
  EXPECT_EQ(info->root_dir(), "/Cloud A");
  // The ".." is resolved before the caller's root is put in front, so it cannot climb out:
  // "/../Other" becomes "/Other" and then "/Cloud A/Other".
  req.set_root_dir("/../Other");
  EXPECT_EQ(s.call<quorvalent::TokenInfo>("CreateToken", req, manager)->root_dir(), "/Cloud A/Other");

  // Nor through ModifyToken.
  quorvalent::ModifyTokenRequest mod;
  // This is the first token created above, whose root is "/Cloud A"; the second call's result was
  // not kept.
  mod.set_token(info->token());
  *mod.mutable_permissions() = perms_to_proto(TokenPerms::all());
  mod.set_root_dir("/");
  auto changed = s.call<quorvalent::TokenInfo>("ModifyToken", mod, manager);
  ASSERT_TRUE(changed);
  EXPECT_EQ(perms_from_proto(changed->permissions()), mine);
  EXPECT_EQ(changed->root_dir(), "/Cloud A");
}

// A limited manager: token management, list and read, root /A, 100 s left, request log on.
struct Confined {
  // These members are also initialised in order: manager is made by token(), which needs s and
  // mine to exist.
  Service s;
  TokenPerms mine = [] {
    TokenPerms p = only(&TokenPerms::allow_token_management);
    p.allow_list = p.allow_read = true;
    return p;
  }();
  std::string manager = token(mine, "/A", s.now + seconds(100), true);

  // Expiry and request log are set in a second step, because api_token stores fixed values for
  // them.
  std::string token(TokenPerms perms, std::string root, std::optional<TimePoint> expiry = std::nullopt,
                    bool grpc_log = false) {
    const std::string t = s.api_token(perms, std::move(root));
    s.store->modify_api_token(t, [&](TokenData& d) {
      d.expires_in = expiry;
      d.enable_grpc_log = grpc_log;
    });
    return t;
  }
  std::string saved() const { return *read_file(s.store->api_tokens_path()); }
};

// What a limited manager hands out never outlives it, never has a log off that its own token
// has on: the request is narrowed as rights and roots are.
TEST(TokenConfinement, CreatedTokensStayWithinTheCaller) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> expires_in;
    std::optional<bool> grpc_log;
    std::uint64_t want_expires_in;
  };
  // The caller has 100 s left. A missing expiry, 0 and 1000 are all cut to 100, while 10 is
  // already sooner and stays. Switching the request log off is overruled, because the caller's own
  // is on.
  const Case cases[] = {
      {"no expiry asked", std::nullopt, std::nullopt, 100},
      {"expiry 0 is none", 0, false, 100},
      {"later than the caller", 1000, false, 100},
      {"sooner than the caller", 10, true, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case keeps tokens from one row out of the next.
    Confined t;
    quorvalent::CreateTokenRequest req;
    // The field is set only when the row has a value, so "not asked" and "asked for 0" are tested
    // as separate requests.
    if (c.expires_in) req.set_expires_in(*c.expires_in);
    if (c.grpc_log) req.set_enable_grpc_log(*c.grpc_log);
    req.set_enable_stream_file_log(false);
    auto info = t.s.call<quorvalent::TokenInfo>("CreateToken", req, t.manager);
    ASSERT_TRUE(info) << info.error().message;
    ASSERT_TRUE(info->has_expires_in());
    EXPECT_EQ(info->expires_in(), c.want_expires_in);
    EXPECT_TRUE(info->enable_grpc_log());
    // The caller's own stream log is off: that one may be switched off.
    EXPECT_FALSE(info->enable_stream_file_log());
    const std::optional<TokenData> stored = t.s.store->api_token(info->token());
    ASSERT_TRUE(stored);
    // The reply carries whole seconds left, so the stored time point is compared as well to make
    // sure it does not pass the caller's.
    EXPECT_LE(*stored->expires_in, t.s.now + seconds(100));
    EXPECT_TRUE(stored->enable_grpc_log);
  }
}

// ModifyToken and RemoveToken refuse a token wider than the caller and change nothing; a token
// within it is changed, bounded as a created one.
TEST(TokenConfinement, WiderTokensAreNotTheCallersToChange) {
  struct Case {
    const char* name;
    bool write;  // the target may also write
    const char* root;
    bool refused;
  };
  // The manager lacks write, so that flag alone makes a target wider. Roots are compared by folder
  // and after resolving: "/AB" is not inside "/A", and "/A/../B" is really "/B". A root equal to
  // the caller's counts as within it.
  const Case cases[] = {
      {"more rights", true, "/A", true},     {"root above", false, "/", true},
      {"root beside", false, "/B", true},    {"root with a shared prefix", false, "/AB", true},
      {"root climbing out", false, "/A/../B", true},
      {"same rights and root", false, "/A", false}, {"root below", false, "/A/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Confined t;
    TokenPerms perms = only(&TokenPerms::allow_read);
    perms.allow_write = c.write;
    const std::string target = t.token(perms, c.root);
    const std::optional<TokenData> before = t.s.store->api_token(target);
    // The comma operator saves first and then reads, so the baseline file already holds the target
    // that was put straight into the store.
    const std::string file_before = (t.s.store->save_api_tokens(), t.saved());

    quorvalent::ModifyTokenRequest mod;
    mod.set_token(target);
    mod.set_friendly_name("changed");
    mod.set_expires_in(0);
    mod.set_enable_grpc_log(false);
    auto changed = t.s.call<quorvalent::TokenInfo>("ModifyToken", mod, t.manager);
    pb::StringValue v;
    v.set_value(target);
    if (c.refused) {
      ASSERT_FALSE(changed);
      EXPECT_EQ(changed.error().code, StatusCode::PermissionDenied);
      EXPECT_EQ(changed.error().message, "token has rights or a root wider than the caller's");
      const Status removed = t.s.call_status("RemoveToken", v, t.manager);
      EXPECT_EQ(removed.code, StatusCode::PermissionDenied);
      EXPECT_EQ(removed.message, "token has rights or a root wider than the caller's");
      // A refusal has to come before any change: both the record in memory and the saved file must
      // be as they were before the two calls.
      EXPECT_EQ(t.s.store->api_token(target), before);
      EXPECT_EQ(t.saved(), file_before);
      continue;
    }
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(changed->friendly_name(), "changed");
    // The request asked for no expiry and no request log. The manager's limits apply instead: 100
    // seconds left and the log still on.
    EXPECT_EQ(changed->expires_in(), 100U);
    EXPECT_TRUE(changed->enable_grpc_log());
    EXPECT_TRUE(t.s.call<quorvalent::Empty>("RemoveToken", v, t.manager));
    EXPECT_FALSE(t.s.store->api_token(target));
  }
}

TEST(TokenConfinement, OwnTokenLoginTokensAndListing) {
  Confined t;
  // Its own token: no later expiry, no log switched off.
  quorvalent::ModifyTokenRequest own;
  // A token may modify itself, but it is bound by its own limits: 0 would lift the expiry, yet the
  // 100 seconds stay.
  own.set_token(t.manager);
  own.set_expires_in(0);
  own.set_enable_grpc_log(false);
  auto self = t.s.call<quorvalent::TokenInfo>("ModifyToken", own, t.manager);
  ASSERT_TRUE(self) << self.error().message;
  EXPECT_EQ(self->expires_in(), 100U);
  EXPECT_TRUE(self->enable_grpc_log());
  EXPECT_TRUE(t.s.store->api_token(t.manager)->enable_grpc_log);

  // A login token holds every right: not a limited caller's to end.
  const auto [login, expiry] = t.s.store->store_admin_token();
  pb::StringValue v;
  v.set_value(login);
  EXPECT_EQ(t.s.call_status("RemoveToken", v, t.manager).code, StatusCode::PermissionDenied);
  EXPECT_TRUE(t.s.store->validate_auth_token(login));
  // The device token is refused in the same way, since it too reaches further than the manager.
  v.set_value(t.s.store->device_token());
  EXPECT_EQ(t.s.call_status("RemoveToken", v, t.manager).code, StatusCode::PermissionDenied);

  // The listing shows only tokens inside its root.
  const std::string inside = t.token(only(&TokenPerms::allow_read), "/A/x");
  // Listing goes by root, not by rights: this token has every right and is still shown, because
  // its root is "/A". Those at "/" and "/AB" are left out.
  t.token(TokenPerms::all(), "/A");
  t.token(only(&TokenPerms::allow_read), "/");
  t.token(only(&TokenPerms::allow_read), "/AB");
  auto listed = t.s.call<quorvalent::ListTokensResult>("ListTokens", quorvalent::Empty{}, t.manager);
  ASSERT_TRUE(listed);
  std::set<std::string> roots;
  for (const auto& i : listed->tokens()) roots.insert(i.root_dir());
  EXPECT_EQ(roots, (std::set<std::string>{"/A", "/A/x"}));
  // The set above merges equal roots, so the count is checked too: the manager, the token at
  // "/A/x" and the full-rights token at "/A".
  EXPECT_EQ(listed->tokens_size(), 3);
  // The device token sees them all.
  auto all = t.s.call<quorvalent::ListTokensResult>("ListTokens", quorvalent::Empty{}, t.s.store->device_token());
  // Five are the manager and the four tokens added above; the login and device tokens are not part
  // of the listing.
  EXPECT_EQ(all->tokens_size(), 5);
}

TEST(TokenHandlers, ModifyToken) {
  Service s;
  const std::string device = s.store->device_token();
  const auto [login, expiry] = s.store->store_admin_token();
  const std::string t = s.api_token(only(&TokenPerms::allow_read), "/A");
  // Gives the token an expiry first, so that the 0 sent below has something to clear.
  s.store->modify_api_token(t, [&](TokenData& d) { d.expires_in = s.now + seconds(10); });

  quorvalent::ModifyTokenRequest req;
  req.set_token(t);
  req.set_expires_in(0);
  auto info = s.call<quorvalent::TokenInfo>("ModifyToken", req, device);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->has_expires_in());
  // Fields left out of the request keep their stored values, here the root and the rights.
  EXPECT_EQ(info->root_dir(), "/A");
  EXPECT_TRUE(info->permissions().allow_read());
  req.clear_expires_in();
  // The name field has presence: setting it to "" really empties the name, while leaving it out
  // would keep the old one.
  req.set_friendly_name("");
  EXPECT_EQ(s.call<quorvalent::TokenInfo>("ModifyToken", req, device)->friendly_name(), "");

  // Only API tokens can be modified. The device token, a login token and an unknown text get the
  // same answer, so the reply does not tell them apart.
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
  // The device token exists at this point but is not counted, so the list starts empty.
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
  // A manager may remove its own token, and the token stops validating at once.
  EXPECT_TRUE(s.call<quorvalent::Empty>("RemoveToken", v, manager));
  EXPECT_FALSE(s.store->validate_auth_token(manager));
  const auto [login, expiry] = s.store->store_admin_token();
  v.set_value(login);
  // The device token may end a login token, which a limited manager is refused.
  EXPECT_TRUE(s.call<quorvalent::Empty>("RemoveToken", v, device));
  EXPECT_FALSE(s.store->validate_auth_token(login));
  // Removing a token that does not exist succeeds, so a repeated removal is harmless.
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
  // 3,599,900 ms are 3599.9 s and are reported as 3599, so a client is never told more time than
  // is left. An expiry 5 s in the past gives 0, which matters because the field is unsigned. No
  // expiry leaves the field unset.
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
  // Converting each flag alone catches one that is crossed with another in a single direction; the
  // full set above would look right even then.
  for (const TokenFlagInfo& f : token_flags()) EXPECT_EQ(perms_from_proto(perms_to_proto(only(f.flag))), only(f.flag));
}

// Every method that tests a permission: without its flag the caller gets PERMISSION_DENIED
// with the method's text and nothing else happens; with only that flag it passes the test.
TEST(PermissionMatrix, EveryGuardedMethod) {
  Service s;
  // An empty table would let the loop below pass without testing anything.
  ASSERT_FALSE(method_permissions().empty());
  for (const MethodPermission& m : method_permissions()) {
    SCOPED_TRACE(std::string(m.method));
    ASSERT_NE(find_method(m.method), nullptr);
    // The two tokens are opposites: one has just the rule's flag, the other has every flag but
    // that one. Together they show that the outcome depends on this flag and on no other.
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
    // Passing also gives the caller's root, which is put in front of the paths it names: "/x"
    // becomes "/Root/x".
    EXPECT_EQ(allowed->path_in_root("/x"), "/Root/x");

    // The handler itself, where this build has one, refuses before doing anything.
    if (s.has_handler(m.method)) {
      // The method's entry supplies an empty request of the right type, so a single loop can call
      // methods with different messages.
      MessagePtr req(call.method->request->New());
      // The token count is compared after the refusal, so a handler that created or removed a
      // token before testing the permission would be noticed.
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
  // The file system pointer is shared by the whole process, so it is cleared here in case
  // something set it earlier.
  set_file_handlers_vfs(nullptr);
  for (const char* method : {"GetSubFiles", "GetSearchResults", "FindFileByPath", "GetMetaData", "GetSpaceInfo",
                             "CreateFolder", "CreateFile", "WriteToFile", "WriteToFileStream", "CloseFile",
                             "DeleteFiles", "RenameFile", "CopyFile", "MoveFile"}) {
    SCOPED_TRACE(method);
    const MethodPermission* m = method_permission(method);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(s.has_handler(method));
    MessagePtr req(find_method(method)->request->New());
    // If a handler looked the token up in another store, the token would be unknown there and the
    // call would end as PermissionDenied, not Unavailable.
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
  // Whether the header is missing or holds an unknown token makes no difference. The kind of
  // method decides between Unauthenticated and PermissionDenied.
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
  // The device token must pass each rule in the table, so a newly guarded method is covered here
  // without a further case.
  for (const MethodPermission& m : method_permissions())
    EXPECT_TRUE(enter_frame(admin, HandlerEnv{[&] { return s.store; }}, &m)) << m.method;
}

}  // namespace
}  // namespace qv::grpc
