/*
 * Checks how a token keeper hands out an access token, refreshes it shortly before expiry and
 * decides whether a returned refresh token replaces the stored one. Time comes from a clock set by
 * hand, so each deadline can be tested to the second. A fake service stands in for the refresh
 * exchange and a recorder for the save callback; both are held by pointer and must outlive the
 * keeper's use of them. The last test uses real local servers to follow the bearer header across
 * redirects.
 */
#include "net/oauth_token_keeper.h"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/redact.h"
#include "core/runtime.h"
#include "support/seconds_clock.h"
#include "support/http_test_server.h"

namespace qv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Reply;
using test::SeenRequest;
using test::TestHttpServer;

constexpr std::uint64_t T0 = 1'700'000'000;
// 60 * 86,400 seconds, in the same unit as T0 so that the two can be added.
constexpr std::uint64_t SIXTY_DAYS = 5'184'000;

using SetClock = test::SecondsClock;

// A token service that numbers its answers ("a1", "r1", ...) and can be told to fail; it
// yields a few times before answering, as a network exchange would.
struct FakeService {
  std::atomic<int> calls{0};
  // Seconds from the moment of the refresh: an answer given at T0 expires at T0 + 3600.
  std::uint64_t lifetime = 3600;
  bool returns_refresh_token = true;
  // While set, calls fail but still raise the counter, so the numbering skips them: after three
  // failures the next token is "a4".
  std::optional<AppError> failure;
  std::vector<std::string> sent;  // refresh tokens asked with

  OAuthTokenKeeper::Refresher refresher() {
    return [this](const OAuthTokenState& s) -> asio::awaitable<Result<RefreshedTokens>> {
      // Recorded before the first suspension, so the list shows the order in which refreshes
      // began, failed ones included.
      sent.push_back(s.refresh_token);
      const int n = ++calls;
      // Each post puts this coroutine at the back of the queue, which lets another request on the
      // same thread start while the refresh is under way.
      for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (failure) co_return fail(*failure);
      RefreshedTokens t{"a" + std::to_string(n), lifetime, std::nullopt};
      if (returns_refresh_token) t.refresh_token = "r" + std::to_string(n);
      co_return t;
    };
  }
};

struct Saves {
  std::vector<OAuthTokenState> seen;
  OAuthTokenKeeper::SaveCallback callback() {
    // Stores a copy, so each entry shows the state as it was when saved, whatever the keeper does
    // later.
    return [this](const OAuthTokenState& s) { seen.push_back(s); };
  }
};

// Runs one coroutine to its end on a fresh io_context. run() returns once no work is left, by
// which time the handler has filled the result. An exception from the task is rethrown in the
// handler and so comes out of io.run() into the test.
template <class T>
T run_one(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

OAuthTokenPolicy keep_sixty_days() {
  OAuthTokenPolicy p;
  p.refresh_token_keep = std::chrono::seconds(SIXTY_DAYS);
  return p;
}

TEST(OAuthTokenKeeper, RefreshesWhenTheTokenIsMissingOrWithinTheMargin) {
  struct Case {
    const char* name;
    std::string token;
    std::int64_t expires_from_now;
    bool refreshes;
  };
  // The margin is ten seconds and includes its edge: 11 seconds left still counts as usable, 10
  // does not. An empty token is due even with an hour left.
  const Case cases[] = {
      {"eleven seconds left is used", "held", 11, false},
      {"ten seconds left is refreshed", "held", 10, true},
      {"expired is refreshed", "held", -5, true},
      {"no token is refreshed whatever the expiry", "", 3600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<SetClock>(T0);
    FakeService service;
    // The offset is signed but the sum is unsigned; for -5 the wrap-around gives T0 - 5, as
    // wanted.
    OAuthTokenKeeper keeper({c.token, T0 + c.expires_from_now, "r0", 0}, {}, service.refresher(), {}, clock);
    Result<std::string> token = run_one(keeper.access_token());
    ASSERT_TRUE(token.has_value()) << token.error().message();
    EXPECT_EQ(*token, c.refreshes ? "a1" : "held");
    EXPECT_EQ(service.calls.load(), c.refreshes ? 1 : 0);
    if (c.refreshes) {
      EXPECT_EQ(keeper.state().expires_at, T0 + 3600);
    }
  }
}

TEST(OAuthTokenKeeper, TheClockMovingPastTheMarginCausesTheNextRefresh) {
  auto clock = std::make_shared<SetClock>(T0);
  FakeService service;
  // The token fetched at T0 expires at T0 + 100, so it falls due at T0 + 90.
  service.lifetime = 100;
  OAuthTokenKeeper keeper({"", 0, "r0", 0}, {}, service.refresher(), {}, clock);
  EXPECT_EQ(*run_one(keeper.access_token()), "a1");
  clock->secs = T0 + 89;  // 11 s left
  EXPECT_EQ(*run_one(keeper.access_token()), "a1");
  clock->secs = T0 + 90;  // 10 s left
  EXPECT_EQ(*run_one(keeper.access_token()), "a2");
  EXPECT_EQ(service.calls.load(), 2);
}

TEST(OAuthTokenKeeper, ConcurrentFirstRequestsShareOneRefresh) {
  auto clock = std::make_shared<SetClock>(T0);
  FakeService service;
  OAuthTokenKeeper keeper({"", 0, "r0", 0}, {}, service.refresher(), {}, clock);
  asio::io_context io;  // one thread: the second request starts while the refresh is under way
  std::vector<std::string> got;
  // Both coroutines are queued before run(). The first suspends inside the service, then the
  // second finds no token either and must wait for that refresh instead of starting its own, so
  // both receive "a1".
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(io, keeper.access_token(), [&](std::exception_ptr, Result<std::string> r) {
      got.push_back(r ? *r : r.error().message());
    });
  }
  io.run();
  EXPECT_EQ(service.calls.load(), 1);
  EXPECT_EQ(got, (std::vector<std::string>{"a1", "a1"}));
}

TEST(OAuthTokenKeeper, AKeptRefreshTokenIsReplacedAndSavedOnceItsPeriodIsOver) {
  auto clock = std::make_shared<SetClock>(T0);
  FakeService service;
  // One second is less than the margin, so each new token is already due when it arrives.
  service.lifetime = 1;  // every request refreshes
  Saves saves;
  OAuthTokenKeeper keeper({"a0", T0 + 60, "r0", T0 + SIXTY_DAYS}, keep_sixty_days(), service.refresher(),
                          saves.callback(), clock);
  // Within the period (its last second included) the stored token stays and nothing is saved.
  for (std::uint64_t at : {T0 + 3600, T0 + SIXTY_DAYS}) {
    clock->secs = at;
    ASSERT_TRUE(run_one(keeper.access_token()).has_value());
    // The service did return "r1" and then "r2", but the keeper drops them while the period lasts.
    EXPECT_EQ(keeper.state().refresh_token, "r0");
  }
  EXPECT_TRUE(saves.seen.empty());

  // One second past the end is the first moment at which a returned token is taken. This is the
  // third call, hence "r3".
  clock->secs = T0 + SIXTY_DAYS + 1;
  ASSERT_TRUE(run_one(keeper.access_token()).has_value());
  const OAuthTokenState after = keeper.state();
  EXPECT_EQ(after.refresh_token, "r3");
  // The new period counts from the time of the refresh, not from the end of the old one.
  EXPECT_EQ(after.refresh_token_keep_until, T0 + SIXTY_DAYS + 1 + SIXTY_DAYS);
  ASSERT_EQ(saves.seen.size(), 1u);
  EXPECT_EQ(saves.seen[0], after);

  // The new period holds the new token: a later refresh neither replaces nor saves.
  clock->secs += 3600;
  ASSERT_TRUE(run_one(keeper.access_token()).has_value());
  EXPECT_EQ(keeper.state().refresh_token, "r3");
  EXPECT_EQ(saves.seen.size(), 1u);
  // The third refresh still sends "r0", because "r3" only arrives in its answer. The fourth sends
  // "r3" and its own "r4" is dropped.
  EXPECT_EQ(service.sent, (std::vector<std::string>{"r0", "r0", "r0", "r3"}));
}

TEST(OAuthTokenKeeper, WithoutAKeepPeriodAReturnedRefreshTokenIsAlwaysTaken) {
  auto clock = std::make_shared<SetClock>(T0);
  FakeService service;
  Saves saves;
  OAuthTokenKeeper keeper({"", 0, "r0", 0}, {}, service.refresher(), saves.callback(), clock);
  ASSERT_TRUE(run_one(keeper.access_token()).has_value());
  EXPECT_EQ(keeper.state().refresh_token, "r1");
  EXPECT_EQ(saves.seen.size(), 1u);

  // An answer without a refresh token leaves "r1" in place. The access token still changes to
  // "a2", but that alone does not call the save callback.
  service.returns_refresh_token = false;
  clock->secs += 7200;
  ASSERT_TRUE(run_one(keeper.access_token()).has_value());
  EXPECT_EQ(keeper.state().refresh_token, "r1");
  EXPECT_EQ(keeper.state().access_token, "a2");
  EXPECT_EQ(saves.seen.size(), 1u);
}

TEST(OAuthTokenKeeper, AFailedRefreshChangesNothingAndItsTextHoldsNoToken) {
  auto clock = std::make_shared<SetClock>(T0);
  FakeService service;
  // Contains '/', '+' and '=', which percent-encoding alters, so the raw and the encoded spelling
  // differ and each has to be masked.
  const std::string refresh = "1//secret+token/x=";
  const OAuthTokenState before{"old-access", T0 - 1, refresh, 0};
  OAuthTokenKeeper keeper(before, {}, service.refresher(), {}, clock);
  // One failure for each way a token can come back: percent-encoded in a URL, raw in plain text
  // beside the access token, and inside the JSON body of an HTTP error.
  const std::vector<AppError> failures = {
      AppError(ErrorKind::HttpRequestError,
               "GET https://t.example/refresh_token/" + percent_encode_unreserved(refresh) + " failed"),
      AppError(ErrorKind::Other, "echoed " + refresh + " and old-access"),
      AppError(HttpError{400, "{\"refresh_token\":\"" + refresh + "\"}"}),
  };
  for (const AppError& f : failures) {
    service.failure = f;
    Result<std::string> r = run_one(keeper.access_token());
    ASSERT_FALSE(r.has_value());
    // Only the text is rewritten; the kind survives, so callers can still branch on it.
    EXPECT_EQ(r.error().kind(), f.kind());
    const std::string text = r.error().message() + r.error().diagnostic();
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("old-access"), std::string::npos) << text;
    EXPECT_NE(text.find(REDACTED), std::string::npos) << text;
    // The old tokens stay, so the next request simply tries again with the same refresh token.
    EXPECT_EQ(keeper.state(), before);
  }
  service.failure.reset();
  EXPECT_EQ(*run_one(keeper.access_token()), "a4");
}

TEST(OAuthTokenKeeper, ARefreshTokenReadAgainIsTheOneSentNext) {
  auto clock = std::make_shared<SetClock>(T0);
  FakeService service;
  OAuthTokenKeeper keeper({"held", T0 + 3600, "r0", T0 + SIXTY_DAYS}, keep_sixty_days(), service.refresher(), {},
                          clock);
  // The second argument is the end of the keep period. It is T0 here, so by the refresh at T0 +
  // 3600 the period is over and "r1" replaces "reloaded".
  keeper.set_refresh_token("reloaded", T0);
  EXPECT_EQ(keeper.state().access_token, "held");  // kept until it is due
  clock->secs = T0 + 3600;
  ASSERT_TRUE(run_one(keeper.access_token()).has_value());
  EXPECT_EQ(service.sent, (std::vector<std::string>{"reloaded"}));
  EXPECT_EQ(keeper.state().refresh_token, "r1");  // its period was already over
}

TEST(OAuthTokenKeeper, PercentEncodingOfTokensInPaths) {
  EXPECT_EQ(percent_encode_unreserved("Az09-._~"), "Az09-._~");
  // A space becomes %20 and not the '+' of form encoding, since these values go into a path.
  EXPECT_EQ(percent_encode_unreserved("a/b+c=d e!"), "a%2Fb%2Bc%3Dd%20e%21");
  // Encoding works byte by byte with upper-case hex digits, so one two-byte UTF-8 character gives
  // two escapes.
  EXPECT_EQ(percent_encode_unreserved("\xC3\xA9"), "%C3%A9");
}

Runtime& keeper_runtime() {
  static Runtime rt("qv-token-test", 2, 4);
  return rt;
}

TEST(OAuthTokenKeeperHttp, TheBearerHeaderStaysWithItsOrigin) {
  // Made before the origin server, whose handler needs this URL for its redirect and refers to it
  // for as long as it runs.
  TestHttpServer other([](const SeenRequest&) { return Reply{200, {}, "elsewhere"}; });
  const std::string other_url = other.url("/landed");
  TestHttpServer origin([&](const SeenRequest& r) {
    if (r.target == "/same") return Reply{302, {{"Location", "/landed"}}};
    if (r.target == "/away") return Reply{302, {{"Location", other_url}}};
    return Reply{200, {}, "here"};
  });
  FakeService service;
  // The token has an hour left on the fixed clock, so the service is not asked and "tok" is the
  // value to look for.
  OAuthTokenKeeper keeper({"tok", T0 + 3600, "r0", 0}, {}, service.refresher(), {},
                          std::make_shared<SetClock>(T0));
  HttpClientOptions o;
  // The client follows the redirect itself, so a single keeper.send covers both hops and the
  // header must be kept or dropped between them.
  o.follow_redirects = true;
  HttpClient client(o);
  for (const char* path : {"/same", "/away"}) {
    HttpRequest req;
    req.url = origin.url(path);
    Result<HttpResponse> resp = block_on(keeper_runtime(), keeper.send(client, std::move(req)));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->status(), 200);
  }
  const auto at_origin = origin.requests();
  // The three are /same, the /landed it leads to, and /away. The redirect within the origin keeps
  // the header; the one request that reaches the other server must arrive without it.
  ASSERT_EQ(at_origin.size(), 3u);
  for (const SeenRequest& r : at_origin) EXPECT_EQ(r.header("Authorization"), "Bearer tok") << r.target;
  const auto at_other = other.requests();
  ASSERT_EQ(at_other.size(), 1u);
  EXPECT_EQ(at_other[0].header("Authorization"), std::nullopt);
}

}  // namespace
}  // namespace qv
