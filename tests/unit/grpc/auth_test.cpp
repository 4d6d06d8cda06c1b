/*
 * Exercises the check that runs before a gRPC call reaches its handler, and the helpers that turn
 * the same header into a caller's rights. The interceptor takes the method from the request path,
 * lets public methods through, tests the bearer token of the others and holds a few listing
 * methods until start-up is over. It reads the store and the system status through callbacks, so
 * the fixture can change both while a call is waiting. The last tests cover token roots and proxy
 * settings.
 */
#include "grpc/auth.h"

#include <gtest/gtest.h>

#include "grpc/caller.h"
#include "quorvalent.pb.h"
#include "store/user_data_db.h"
#include "support/test_support.h"

namespace qv::grpc {
namespace {

namespace asio = boost::asio;
using qv::test::TempDir;

struct AuthFixture {
  TempDir dir;
  std::shared_ptr<TokenStore> store = *TokenStore::init(dir.path(), *build_user_data_db_pool(dir.path()));
  // The fields are error text, finished, failed. The fixture starts out finished, so only tests
  // that overwrite the status see any waiting.
  SystemStatus status{std::nullopt, true, false};
  int waits = 0;
  // Start-up finishes after this many pauses.
  int finish_after = -1;

  AuthOptions options() {
    AuthOptions o;
    o.store = [this] { return store; };
    o.status = [this] { return status; };
    o.startup_wait = [this]() -> asio::awaitable<void> {
      // Stands in for the pause between two looks at the status and returns at once. On the chosen
      // pause it flips the status to finished, which ends the wait. The default of -1 never
      // matches, because waits is already 1 at the first comparison.
      if (++waits == finish_after) status = SystemStatus{std::nullopt, true, false};
      co_return;
    };
    return o;
  }

  // An empty result means the call may go on; a Status is the refusal.
  std::optional<Status> call(std::string_view method, std::optional<std::string> authorization) {
    http::Request r;
    r.path = "/quorvalent.QuorvalentFileSrv/" + std::string(method);
    if (authorization) r.headers.add("Authorization", *authorization);
    const AuthOptions o = options();
    return qv::test::run_sync(grpc_auth_interceptor(o, r));
  }
};

TEST(GrpcAuth, HeaderChecks) {
  AuthFixture f;
  const std::string device = f.store->device_token();
  f.store->put_api_token("api-1", TokenData{std::nullopt, "/", {}, "n", false, false});
  // This token expired one second after the epoch, so it is out of date by any real clock.
  f.store->put_api_token("gone", TokenData{TimePoint(std::chrono::seconds(1)), "/", {}, "n", false, false});
  const auto [login, expiry] = f.store->store_admin_token();
  struct Case {
    const char* name;
    std::string method;
    std::optional<std::string> header;
    std::optional<std::string> refused;  // none: passes
  };
  // The rows separate three refusals. A missing header has its own message; bytes that are not
  // allowed in header text, such as DEL or non-ASCII, are rejected before the token is looked at;
  // everything else, from a wrong scheme to an unknown token, gets the same "Invalid auth token".
  // Scheme matching is case-sensitive, and the token is not trimmed.
  const std::vector<Case> cases{
      {"device token", "ListTokens", "Bearer " + device, std::nullopt},
      {"login token", "ListTokens", "Bearer " + login, std::nullopt},
      {"api token", "DeleteFile", "Bearer api-1", std::nullopt},
      {"no header", "ListTokens", std::nullopt, "No valid auth token"},
      {"lower-case scheme", "ListTokens", "bearer " + device, "Invalid auth token"},
      {"another scheme", "ListTokens", "Basic " + device, "Invalid auth token"},
      {"nothing after the prefix", "ListTokens", "Bearer ", "Invalid auth token"},
      {"short value", "ListTokens", "Bear", "Invalid auth token"},
      {"trailing space belongs to the token", "ListTokens", "Bearer " + device + " ", "Invalid auth token"},
      {"tab passes the text check", "ListTokens", "Bearer \t" + device, "Invalid auth token"},
      {"DEL byte", "ListTokens", "Bearer " + device + "\x7f", "invalid auth string"},
      {"non-ASCII byte", "ListTokens", "Bearer \xc3\xa9", "invalid auth string"},
      {"expired api token", "ListTokens", "Bearer gone", "Invalid auth token"},
      {"unknown method still needs a token", "NoSuchMethod", std::nullopt, "No valid auth token"},
      {"public method without header", "GetSystemInfo", std::nullopt, std::nullopt},
      {"public method ignores garbage", "GetToken", "\x01garbage", std::nullopt},
      {"public method without a handler", "ValidatePassword", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Status> s = f.call(c.method, c.header);
    ASSERT_EQ(s.has_value(), c.refused.has_value());
    if (s) {
      EXPECT_EQ(s->code, StatusCode::Unauthenticated);
      EXPECT_EQ(s->message, *c.refused);
    }
  }
  EXPECT_FALSE(f.store->api_token("gone"));
}

TEST(GrpcAuth, StartupHoldsOnlyTheFourListingMethods) {
  const std::string waiting[] = {"GetSubFiles", "FindFileByPath", "GetMountPoints", "BackupGetAll"};
  for (const std::string& m : waiting) {
    SCOPED_TRACE(m);
    AuthFixture f;
    f.status = SystemStatus{std::nullopt, false, false};
    f.finish_after = 3;
    EXPECT_FALSE(f.call(m, "Bearer " + f.store->device_token()));
    // Exactly three pauses: the status is checked again after each one, and the call goes on as
    // soon as start-up has finished.
    EXPECT_EQ(f.waits, 3);
  }
  AuthFixture f;
  // finish_after stays at -1 here, so start-up would never end for a method that waited. Both
  // calls must pass without a single pause.
  f.status = SystemStatus{std::nullopt, false, false};
  EXPECT_FALSE(f.call("GetToken", std::nullopt));
  EXPECT_FALSE(f.call("ListTokens", "Bearer " + f.store->device_token()));
  EXPECT_EQ(f.waits, 0);
}

TEST(GrpcAuth, FailedStartupAnswersUnavailable) {
  struct Case {
    std::optional<std::string> text;
    const char* message;
  };
  // Without an error text the message keeps its fixed wording, which leaves the blank before the
  // comma.
  const Case cases[] = {
      {"disk full", "system initializing error disk full, please try again later"},
      {std::nullopt, "system initializing error , please try again later"},
  };
  for (const Case& c : cases) {
    AuthFixture f;
    f.status = SystemStatus{c.text, false, true};
    const auto s = f.call("GetMountPoints", "Bearer " + f.store->device_token());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->code, StatusCode::Unavailable);
    EXPECT_EQ(s->message, c.message);
    // Others are not held by a failed start-up.
    EXPECT_FALSE(f.call("ListTokens", "Bearer " + f.store->device_token()));
  }
}

TEST(GrpcAuth, LayerAnswersWithoutReachingTheRouter) {
  AuthFixture f;
  int inner_calls = 0;
  http::Handler inner = [&](http::Request&) -> asio::awaitable<http::Response> {
    ++inner_calls;
    co_return http::Response::empty(200);
  };
  http::Handler h = grpc_auth_layer(f.options())(inner);
  http::Request r;
  r.path = "/quorvalent.QuorvalentFileSrv/ListTokens";
  http::Response refused = qv::test::run_sync(h(r));
  // 16 is the gRPC code for Unauthenticated. The refusal travels as a response header, and the
  // inner handler is not called.
  EXPECT_EQ(refused.headers.get("grpc-status"), "16");
  EXPECT_EQ(inner_calls, 0);
  // Lower case here and "Authorization" in the fixture both work, as header names are matched
  // without regard to case.
  r.headers.add("authorization", "Bearer " + f.store->device_token());
  qv::test::run_sync(h(r));
  EXPECT_EQ(inner_calls, 1);
}

TEST(GrpcCaller, BearerTokenAndRecord) {
  AuthFixture f;
  f.store->put_api_token("api-1", TokenData{std::nullopt, "/Cloud A", {}, "phone", false, false});
  struct Case {
    const char* name;
    std::optional<std::string> header;
    std::optional<std::string> token;
    const char* record;  // friendly name of the record
  };
  // Extracting the token and looking it up are separate steps: "zzz" is well formed and is
  // returned, yet its record has no rights. A malformed header gives no token at all and the same
  // unauthorized record.
  const std::vector<Case> cases{
      {"api token", "Bearer api-1", "api-1", "phone"},
      {"device token", "Bearer " + f.store->device_token(), f.store->device_token(), "admin"},
      {"no header gets no rights", std::nullopt, std::nullopt, "unauthorized"},
      {"bad scheme gets no rights", "Basic api-1", std::nullopt, "unauthorized"},
      {"control byte gets no rights", "Bearer api-1\x01", std::nullopt, "unauthorized"},
      {"unknown token", "Bearer zzz", "zzz", "unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers h;
    if (c.header) h.add("authorization", *c.header);
    EXPECT_EQ(bearer_token_from_metadata(h), c.token);
    EXPECT_EQ(caller_token_data(*f.store, h).friendly_name, c.record);
  }
  http::Headers h;
  h.add("authorization", "Bearer api-1");
  // The caller's path is placed below the token's root, and the doubled slash is reduced to one.
  EXPECT_EQ(caller_path_in_token_root(*f.store, h, "//Other"), "/Cloud A/Other");
}

TEST(GrpcCaller, RootContainment) {
  struct Case {
    const char* root;
    const char* target;
    bool inside;
  };
  // Containment goes by whole components, so "/Cloud AB" is not inside "/Cloud A". A backslash
  // counts as a separator, and a target that climbs out with ".." is outside even though its text
  // starts with the root.
  const Case cases[] = {
      {"/", "/anything/below", true},      {"/Cloud A", "/Cloud A", true},
      {"/Cloud A", "/Cloud A\\Docs", true}, {"/Cloud A", "/Cloud AB", false},
      {"/Cloud A", "/Other", false},        {"/Cloud A", "/Cloud A/../Other", false},
  };
  for (const Case& c : cases) {
    TokenData d = unauthorized_token_data();
    d.root_dir = c.root;
    EXPECT_EQ(path_within_token_root(d, c.target), c.inside) << c.root << " " << c.target;
  }
}

TEST(GrpcCaller, ProxyFromRequest) {
  struct Case {
    int type;
    bool credentials;
    ProxyType expected;
  };
  // Numbers without a proxy type of their own, such as 7 and -1, fall back to System.
  const Case cases[] = {{2, true, ProxyType::Http}, {3, false, ProxyType::Socks5}, {7, false, ProxyType::System},
                        {-1, false, ProxyType::System}};
  for (const Case& c : cases) {
    quorvalent::ProxyInfo p;
    p.set_proxy_type(c.type);
    p.set_host("h");
    p.set_port(8080);
    // What matters is whether the optional fields are set, not what they contain: both credentials
    // come out present or both absent.
    if (c.credentials) {
      p.set_username("u");
      p.set_password("");
    }
    const CloudAPIProxyInfo out = proxy_info_from_proto(p);
    EXPECT_EQ(out.proxy_type, c.expected) << c.type;
    EXPECT_EQ(out.proxy_host, "h");
    EXPECT_EQ(out.proxy_port, 8080);
    EXPECT_EQ(out.proxy_username.has_value(), c.credentials);
    EXPECT_EQ(out.proxy_password.has_value(), c.credentials);
  }
}

}  // namespace
}  // namespace qv::grpc
