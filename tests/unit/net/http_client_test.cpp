/*
 * Checks the HTTP client, its cache, settings, proxies and throttling, mostly against servers on
 * loopback. A test typically gives TestHttpServer a lambda that turns a SeenRequest into a Reply,
 * runs coroutines on one shared runtime through run, and compares both the response and what the
 * server saw. fetch joins sending and reading the body for tests that need only the outcome. Large
 * bodies come from test::pattern_body, which is asked for by offset and size, so a received piece
 * can be compared with its own place in the body. Effects that show up on other threads, such as a
 * closing connection, are polled with TestHttpServer::eventually.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/runtime.h"
#include "support/http_test_server.h"

namespace qv {
namespace {

using test::Reply;
using test::SeenRequest;
using test::TestHttpServer;
using test::TestSocks5Proxy;
namespace asio = boost::asio;

// Built on first use and kept until the process exits, so the tests share its threads.
Runtime& test_runtime() {
  static Runtime rt("qv-http-test", 2, 8);
  return rt;
}

// Blocks the test's thread until the coroutine is done. It is meant for the test body: called from
// a coroutine on the same runtime, it would hold a worker while waiting for work that needs one.
template <class T>
T run(asio::awaitable<T> op) {
  return block_on(test_runtime(), std::move(op));
}

// Makes a new client each time instead of asking the cache, so its connection and transfer counts
// belong to one test.
std::shared_ptr<HttpClient> plain_client(bool follow = false, TransportOptions t = {}) {
  HttpClientOptions o;
  o.transport = std::move(t);
  o.follow_redirects = follow;
  return std::make_shared<HttpClient>(o);
}

// Takes its arguments by value because a spawned coroutine can outlive the expression that made
// it. An error from either step is handed on, but the status is not looked at: a 302 or 500 is a
// success here.
asio::awaitable<Result<std::pair<HttpResponse, std::string>>> fetch(std::shared_ptr<HttpClient> c, HttpRequest r) {
  auto resp = co_await c->send(std::move(r));
  if (!resp) co_return fail(resp.error());
  auto body = co_await resp->read_body();
  if (!body) co_return fail(body.error());
  co_return std::make_pair(std::move(*resp), std::move(*body));
}

// Leaves the method at its default, which the server sees as GET; tests for other methods
// overwrite it.
HttpRequest get(std::string url, HeaderMap headers = {}) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// ---- keys, settings, texts --------------------------------------------------------------------

CloudAPIProxyInfo proxy(ProxyType type, std::string host, std::uint16_t port,
                        std::optional<std::string> user = std::nullopt,
                        std::optional<std::string> pass = std::nullopt) {
  CloudAPIProxyInfo p;
  p.proxy_type = type;
  p.proxy_host = std::move(host);
  p.proxy_port = port;
  // An absent name or password is kept apart from an empty one, since the cache key and the
  // credentials sent to a proxy depend on the difference.
  p.proxy_username = std::move(user);
  p.proxy_password = std::move(pass);
  return p;
}

// Clients are compared by pointer: equal settings must give the very same client, and a different
// password alone must give another.
TEST(HttpClientCache, KeysSeparateEveryProxyFieldAndTheTimeoutFlag) {
  auto a = proxy(ProxyType::Http, "proxy.test", 8080, "u", "secret1");
  // A copy, so that a match can come only from equal values and not from the same record being
  // passed again.
  auto same = a;
  auto other_password = proxy(ProxyType::Http, "proxy.test", 8080, "u", "secret2");
  auto c1 = cached_http_client(true, true, a);
  EXPECT_EQ(c1, cached_http_client(true, true, same));
  EXPECT_NE(c1, cached_http_client(true, true, other_password));
  EXPECT_NE(c1, cached_http_client(false, false, a));
  // A System record with a host differs from the all-default record.
  EXPECT_NE(cached_http_client(true, true, proxy(ProxyType::System, "h", 0)),
            cached_http_client(true, true, std::nullopt));
  // No record and a record with only default values count as the same setting and share one
  // client.
  EXPECT_EQ(cached_http_client(true, true, std::nullopt),
            cached_http_client(true, true, CloudAPIProxyInfo{}));
  // Absent and empty texts are different keys.
  EXPECT_NE(make_http_client_key(true, proxy(ProxyType::Http, "h", 1, std::nullopt)),
            make_http_client_key(true, proxy(ProxyType::Http, "h", 1, std::string())));
}

// Equal pointers show that the provider's call ends up in the same cache and does not build a
// client of its own.
TEST(HttpClientCache, InstalledFactoryAnswersTheProviderSeam) {
  install_http_client_factory();
  auto p = proxy(ProxyType::NoProxy, "", 0);
  EXPECT_EQ(get_shared_http_client(true, true, p), cached_http_client(true, true, p));
}

// With both flags set the options hold 60 seconds overall and up to 5 redirects; with both clear,
// no overall time and no redirects. The connect limit of 10 seconds is the same in both, while the
// options for a fresh client leave it at zero.
TEST(HttpClientSettings, SharedAndFreshClientLimits) {
  auto t = shared_http_client_options(true, true, std::nullopt);
  EXPECT_EQ(t.transport.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(t.transport.total_timeout, std::chrono::seconds(60));
  EXPECT_TRUE(t.follow_redirects);
  EXPECT_EQ(t.max_redirects, 5u);
  EXPECT_EQ(t.transport.idle_connection_max_age, std::chrono::seconds(90));
  auto f = shared_http_client_options(false, false, std::nullopt);
  EXPECT_EQ(f.transport.total_timeout.count(), 0);
  EXPECT_EQ(f.transport.connect_timeout, std::chrono::seconds(10));
  EXPECT_FALSE(f.follow_redirects);
  auto fresh = fresh_http_client_options(std::nullopt);
  EXPECT_EQ(fresh.transport.connect_timeout.count(), 0);
  EXPECT_EQ(fresh.transport.total_timeout.count(), 0);
  EXPECT_FALSE(fresh.follow_redirects);
}

TEST(HttpClientSettings, ProxyRecordsToTransportSettings) {
  struct Case {
    CloudAPIProxyInfo in;
    bool ok;
    // Absent leaves the choice to the environment, while an empty text rules a proxy out, so the
    // two must not be mixed up.
    std::optional<std::string> url;
    CurlProxyKind kind;
    std::optional<std::string> user;
    std::optional<std::string> pass;
  };
  // A System record ignores its host and port. A user without a password gives no credentials at
  // all, but two empty texts stay present as empty texts. The socks5h scheme leaves looking up the
  // target's name to the proxy. A host that is empty or holds a space, a slash or an at sign is
  // refused.
  const std::vector<Case> cases = {
      {proxy(ProxyType::System, "ignored", 1), true, std::nullopt, CurlProxyKind::Http, {}, {}},
      {proxy(ProxyType::NoProxy, "", 0), true, "", CurlProxyKind::Http, {}, {}},
      {proxy(ProxyType::Http, "proxy.test", 8080, "u", "p"), true, "http://proxy.test:8080", CurlProxyKind::Http,
       "u", "p"},
      {proxy(ProxyType::Http, "proxy.test", 8080, "u", std::nullopt), true, "http://proxy.test:8080",
       CurlProxyKind::Http, {}, {}},
      {proxy(ProxyType::Http, "proxy.test", 8080, "", ""), true, "http://proxy.test:8080", CurlProxyKind::Http, "",
       ""},
      {proxy(ProxyType::Socks5, "127.0.0.1", 1080), true, "socks5h://127.0.0.1:1080", CurlProxyKind::Socks5Hostname,
       {}, {}},
      {proxy(ProxyType::Http, "bad host", 8080), false, {}, CurlProxyKind::Http, {}, {}},
      {proxy(ProxyType::Http, "a/b", 8080), false, {}, CurlProxyKind::Http, {}, {}},
      {proxy(ProxyType::Http, "user@h", 8080), false, {}, CurlProxyKind::Http, {}, {}},
      {proxy(ProxyType::Socks5, "", 1080), false, {}, CurlProxyKind::Http, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.proxy_host);
    // New options for each row, so that nothing set by an earlier row can satisfy a later one.
    TransportOptions t;
    auto r = apply_proxy_settings(t, c.in);
    ASSERT_EQ(r.has_value(), c.ok);
    // For a refused record only the kind of error is checked, not what the options hold
    // afterwards.
    if (!c.ok) {
      EXPECT_EQ(r.error().kind(), ErrorKind::HttpRequestError);
      continue;
    }
    EXPECT_EQ(t.proxy_url, c.url);
    // The kind matters only when there is a proxy to speak to, so rows with an absent or empty URL
    // skip it.
    if (c.url && !c.url->empty()) {
      EXPECT_EQ(t.proxy_kind, c.kind);
    }
    EXPECT_EQ(t.proxy_username, c.user);
    EXPECT_EQ(t.proxy_password, c.pass);
  }
}

// The host has a space in it and can't be made into a proxy URL. The client is still built and
// cached, but carries the reason with it and fails its requests.
TEST(HttpClientSettings, UnparsableProxyFailsEveryRequestAndNeverGoesDirect) {
  TestHttpServer server([](const SeenRequest&) { return Reply{200, {}, "direct"}; });
  auto bad = proxy(ProxyType::Http, "bad host", 3128);
  auto options = shared_http_client_options(true, true, bad);
  EXPECT_TRUE(options.transport.unusable_reason.has_value());
  // The reason is added to the usual options; the limits are set as for any other shared client.
  EXPECT_EQ(options.transport.total_timeout, std::chrono::seconds(60));
  auto client = cached_http_client(true, true, bad);
  EXPECT_EQ(client, cached_http_client(true, true, bad));
  auto r = run(fetch(client, get(server.url("/x"))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::HttpRequestError);
  // The server would have answered "direct", so an empty request list shows that the client did
  // not go around the proxy setting.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientTexts, UserAgentAndAccountKey) {
  EXPECT_EQ(format_default_user_agent("Quorvalent2", "1.0.13"), "Quorvalent2/1.0.13 (Windows-X64)");
  // The user agent is shared by the whole process, so the earlier value is kept and put back
  // afterwards.
  const std::string before = DEFAULT_USER_AGENT();
  // Either form is accepted, because what ran earlier in the process may already have set it.
  EXPECT_TRUE(before == INITIAL_USER_AGENT || before.starts_with("Quorvalent2/"));
  set_default_user_agent("Quorvalent2/9.9.9 (Windows-X64)");
  EXPECT_EQ(DEFAULT_USER_AGENT(), "Quorvalent2/9.9.9 (Windows-X64)");
  set_default_user_agent(before);

  const std::string own = "00000000-1111-2222-3333-444444444444";
  // A text of 36 characters is taken as it is. An absent or short one gives way to the built-in
  // key, and so does the last row, which has the right length but ends in a control character.
  const std::vector<std::pair<std::optional<std::string>, std::string>> keys = {
      {std::nullopt, std::string(BUILTIN_ACCOUNT_API_KEY)},
      {own, own},
      {"short", std::string(BUILTIN_ACCOUNT_API_KEY)},
      {std::string(35, 'A') + "\x01", std::string(BUILTIN_ACCOUNT_API_KEY)},
  };
  for (const auto& [env, want] : keys) EXPECT_EQ(account_service_api_key_from(env), want);
  EXPECT_EQ(BUILTIN_ACCOUNT_API_KEY.size(), 36u);
}

TEST(HttpClientTexts, AcceptAllVerifierDescription) {
  EXPECT_EQ(accept_all_verifier().diagnostic(), "AcceptAllVerifier");
  EXPECT_FALSE(accept_all_verifier().requires_raw_public_keys());
  const std::array<std::uint16_t, 6> want = {0x0403, 0x0503, 0x0804, 0x0805, 0x0401, 0x0501};
  // Comparing arrays goes element by element, so the order of the schemes is checked along with
  // their values.
  EXPECT_EQ(AcceptAllVerifier::SIGNATURE_SCHEMES, want);
}

// ---- exchanges with a loopback HTTP/1.1 server -----------------------------------------------

Reply range_reply(const SeenRequest& req, std::uint64_t total) {
  // Without a Range header the reply is the whole body with status 200.
  auto range = req.header("Range");
  if (!range) return Reply{200, {}, {}, total};
  std::uint64_t a = 0, b = 0;
  // Both ends must be given and the last byte must lie inside the body; anything else is answered
  // with 416.
  if (std::sscanf(range->c_str(), "bytes=%lu-%lu", &a, &b) != 2 || b >= total) return Reply{416, {}, ""};
  // Both ends are included: bytes 10 to 1000 are 1000 - 10 + 1 = 991 bytes.
  Reply r{206, {{"Content-Range", fmt::format("bytes {}-{}/{}", a, b, total)}}, {}, b - a + 1};
  // Starts the generated body at the range's own offset, so the bytes match the same place in the
  // full body.
  r.generated_offset = a;
  return r;
}

TEST(HttpClientExchange, MethodsBodiesAndConnectionReuse) {
  TestHttpServer server([](const SeenRequest& req) {
    // The method goes into a header too, since the answer to a HEAD has no body to read it from.
    return Reply{200, {{"X-Echo-Method", req.method}}, fmt::format("{} {} {}", req.method, req.target, req.body.size())};
  });
  TransportOptions t;
  t.user_agent = "qv-test/1";
  t.default_headers = {{"X-Default", "d"}};
  auto client = plain_client(false, t);

  auto got = run(fetch(client, get(server.url("/a?b=c"), {{"X-One", "1"}})));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->first.status(), 200);
  // 11 stands for HTTP/1.1.
  EXPECT_EQ(got->first.http_version(), 11);
  // The name is written in another case than the server sent it, as header names don't depend on
  // case.
  EXPECT_EQ(got->first.headers().get("x-echo-method"), "GET");
  EXPECT_EQ(got->second, "GET /a?b=c 0");

  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string expect;
  };
  // The server makes a text for HEAD as well, but such a response carries no body, so the expected
  // text is empty.
  const std::vector<Case> cases = {
      {"POST", std::string("hello"), "POST /m 5"},
      {"PUT", std::string(100000, 'x'), "PUT /m 100000"},
      {"PATCH", std::string("{}"), "PATCH /m 2"},
      {"DELETE", std::nullopt, "DELETE /m 0"},
      {"HEAD", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    HttpRequest r = get(server.url("/m"));
    r.method = c.method;
    r.body = c.body;
    auto out = run(fetch(client, std::move(r)));
    ASSERT_TRUE(out) << c.method << ": " << out.error().message();
    EXPECT_EQ(out->second, c.expect) << c.method;
    EXPECT_EQ(out->first.headers().get("X-Echo-Method"), c.method);
  }
  auto seen = server.requests();
  // The first GET and the five rows make six requests in order. POST is therefore seen[1], and
  // seen[2] is the PUT with its 100000 bytes.
  ASSERT_EQ(seen.size(), 1 + cases.size());
  EXPECT_EQ(seen[0].header("User-Agent"), "qv-test/1");
  EXPECT_EQ(seen[0].header("X-One"), "1");
  EXPECT_EQ(seen[0].header("X-Default"), "d");
  EXPECT_EQ(seen[2].body, std::string(100000, 'x'));
  // With an Expect header the client could hold the body back until the server gives an interim
  // answer.
  EXPECT_FALSE(seen[2].header("Expect"));
  // One pooled connection served every request.
  EXPECT_EQ(server.connections_accepted(), 1u);
  EXPECT_EQ(client->connections_opened(), 1u);
  EXPECT_EQ(client->active_transfers(), 0u);
}

TEST(HttpClientExchange, TransfersAtOnceSpreadOverThePoolsAndOneAfterAnotherReuseAConnection) {
  TestHttpServer server([](const SeenRequest& req) {
    Reply r{200, {}, "body of " + req.target};
    // The server keeps the body of this target back until release_held, so several transfers can
    // be counted while they are all under way.
    if (req.target == "/held") r.hold = Reply::Hold::BeforeBody;
    return r;
  });
  HttpClientOptions o;
  o.io_lanes = 2;
  auto client = std::make_shared<HttpClient>(o);
  ASSERT_EQ(client->pool_count(), 2u);
  // Each fetch ends before the next begins, so one connection serves all three although there are
  // two pools.
  for (int i = 0; i < 3; ++i) {
    auto out = run(fetch(client, get(server.url("/one"))));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->second, "body of /one");
  }
  EXPECT_EQ(client->connections_opened(), 1u);

  std::vector<TaskHandle<Result<std::pair<HttpResponse, std::string>>>> held;
  for (int i = 0; i < 4; ++i) held.push_back(spawn(test_runtime(), fetch(client, get(server.url("/held")))));
  // Three requests came from the loop above. Waiting for all seven makes sure that the four new
  // ones have reached the server before the pools are counted.
  ASSERT_TRUE(server.wait_for_requests(3 + 4));
  EXPECT_TRUE(TestHttpServer::eventually([&] { return client->active_transfers() == 4; }));
  // Four transfers at once over two pools: neither may take more than its half.
  EXPECT_EQ(client->pool_transfers(0), 2u);
  EXPECT_EQ(client->pool_transfers(1), 2u);
  // Has to come before the waits below, which could not finish while the bodies are held.
  server.release_held();
  for (auto& t : held) {
    auto r = t.wait();
    // The outer result tells whether the task ran to its end, the inner one whether the fetch
    // succeeded.
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->second, "body of /held");
  }
  EXPECT_TRUE(TestHttpServer::eventually([&] { return client->active_transfers() == 0; }));
  // The connection left from the first three fetches is used again, so the four transfers open
  // only three more.
  EXPECT_EQ(server.connections_accepted(), 4u);
}

// A body produced piece by piece on the caller's side.
class PieceSource : public RequestBodySource {
 public:
  PieceSource(std::size_t pieces, std::size_t piece_size) : left_(pieces), size_(piece_size) {}
  // Gives one piece per call and an empty optional when none are left, which ends the body.
  asio::awaitable<Result<std::optional<std::string>>> next_chunk() override {
    if (left_ == 0) co_return std::optional<std::string>();
    // Yield to the runtime between pieces, as a reader of a file would.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
    co_await t.async_wait(asio::use_awaitable);
    // The offset goes on from piece to piece, so 40 pieces of 100000 bytes join into the same text
    // as pattern_body(0, 4000000).
    std::string piece = test::pattern_body(offset_, size_);
    offset_ += size_;
    --left_;
    co_return std::optional<std::string>(std::move(piece));
  }

 private:
  std::size_t left_;
  std::size_t size_;
  std::uint64_t offset_ = 0;
};

// Gives 1000 bytes and then an error, so the failure comes from the source after part of the body
// has been handed over.
class FailingSource : public RequestBodySource {
 public:
  asio::awaitable<Result<std::optional<std::string>>> next_chunk() override {
    if (calls_++ == 0) co_return std::optional<std::string>(std::string(1000, 'z'));
    co_return fail(ErrorKind::Io, "source broke");
  }

 private:
  int calls_ = 0;
};

TEST(HttpClientExchange, StreamedRequestBodies) {
  TestHttpServer server([](const SeenRequest& req) { return Reply{201, {}, std::to_string(req.body.size())}; });
  auto client = plain_client();
  for (bool known_size : {true, false}) {
    for (std::string method : {"PUT", "POST"}) {
      SCOPED_TRACE(method + (known_size ? " sized" : " chunked"));
      HttpRequest r = get(server.url("/up"));
      r.method = method;
      // A source is used up by its request, so each round needs a new one.
      r.body_source = std::make_shared<PieceSource>(40, 100000);
      // With a size the body goes out under that length; without one it is sent with
      // Transfer-Encoding, as checked below.
      if (known_size) r.body_size = 4000000;
      auto out = run(fetch(client, std::move(r)));
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(out->first.status(), 201);
      EXPECT_EQ(out->second, "4000000");
      auto seen = server.requests().back();
      EXPECT_EQ(seen.body, test::pattern_body(0, 4000000));
      EXPECT_EQ(seen.header("Transfer-Encoding").has_value(), !known_size);
    }
  }
  // A sized body must give exactly its size: short or long, the request fails.
  for (const auto& [announced, text] : {std::pair<std::uint64_t, std::string>{4000001, "request body gave 4000000 bytes where 4000001 were announced"},
                                        {3999999, "request body gave 4000000 bytes or more where 3999999 were announced"}}) {
    SCOPED_TRACE(announced);
    HttpRequest r = get(server.url("/up"));
    r.method = "PUT";
    // The source still gives 4000000 bytes. Announced as 4000001 it ends one byte early; announced
    // as 3999999 it goes past the end, and since the rest is not counted the message says "or
    // more".
    r.body_source = std::make_shared<PieceSource>(40, 100000);
    r.body_size = announced;
    auto out = run(fetch(client, std::move(r)));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), ErrorKind::UnexpectedEof);
    EXPECT_EQ(out.error().text(), text);
  }
  HttpRequest broken = get(server.url("/up"));
  broken.method = "PUT";
  broken.body_source = std::make_shared<FailingSource>();
  auto out = run(fetch(client, std::move(broken)));
  ASSERT_FALSE(out);
  // The source's own error must reach the caller, not a transport error about the broken request.
  EXPECT_EQ(out.error().message(), AppError(ErrorKind::Io, "source broke").message());
  EXPECT_TRUE(TestHttpServer::eventually([&] { return client->active_transfers() == 0; }));
}

TEST(HttpClientExchange, RangeRequests) {
  static constexpr std::uint64_t total = 3 * 1024 * 1024;
  TestHttpServer server([](const SeenRequest& req) { return range_reply(req, total); });
  auto client = plain_client();
  // The first range is a single byte, since 0 to 0 includes both ends; the last one runs to the
  // final byte of the body.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = {{0, 0}, {10, 1000}, {1048576, total - 1}};
  for (auto [a, b] : ranges) {
    auto out = run(fetch(client, get(server.url("/f"), {{"Range", fmt::format("bytes={}-{}", a, b)}})));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->first.status(), 206);
    // Compared from offset a, so a reply that starts at the wrong place fails even when its length
    // is right.
    EXPECT_EQ(out->second, test::pattern_body(a, b - a + 1));
  }
  auto whole = run(fetch(client, get(server.url("/f"))));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->second.size(), total);
}

TEST(HttpClientRedirects, FollowedWithinLimitsAndHeadersStayWithTheirOrigin) {
  // The lambda needs the port for an absolute URL, but the port is known only once the server
  // exists. It is captured by reference and filled in before the first request.
  std::uint16_t port = 0;
  TestHttpServer server([&port](const SeenRequest& req) -> Reply {
    const std::string& t = req.target;
    if (t == "/same") return Reply{302, {{"Location", "/final"}}, "moved"};
    // The same server under the name localhost: another host name is enough to make it a different
    // origin.
    if (t == "/cross") return Reply{307, {{"Location", fmt::format("http://localhost:{}/final", port)}}, ""};
    if (t == "/see-other") return Reply{303, {{"Location", "/final"}}, ""};
    if (t == "/loop-a") return Reply{302, {{"Location", "/loop-b"}}, ""};
    if (t == "/loop-b") return Reply{302, {{"Location", "/loop-a"}}, ""};
    // Each target leads to a new one, /chain/0 to /chain/1 and so on, so only the limit on
    // redirects can stop it, not the check for loops.
    if (t.starts_with("/chain/")) {
      int n = std::stoi(t.substr(7));
      return Reply{301, {{"Location", fmt::format("/chain/{}", n + 1)}}, ""};
    }
    if (t == "/ftp") return Reply{302, {{"Location", "ftp://127.0.0.1/file"}}, ""};
    return Reply{200, {}, req.method + " " + req.body};
  });
  port = server.port();
  TransportOptions with_key;
  // A header set on the client rather than on the request; it must stay behind at another origin
  // as well.
  with_key.default_headers = {{"x-apikey", "K"}};
  auto client = plain_client(true, with_key);
  const HeaderMap provider_headers = {{"Authorization", "Bearer tok"}, {"Cookie", "s=1"}, {"X-Custom", "c"},
                                      {"Range", "bytes=0-3"}};

  auto same = run(fetch(client, get(server.url("/same"), provider_headers)));
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->first.status(), 200);
  auto last = server.requests().back();
  EXPECT_EQ(last.target, "/final");
  EXPECT_EQ(last.header("Authorization"), "Bearer tok");
  EXPECT_EQ(last.header("X-Custom"), "c");
  EXPECT_EQ(last.header("x-apikey"), "K");

  HttpRequest cross = get(server.url("/cross"), provider_headers);
  cross.method = "POST";
  cross.body = "payload";
  auto moved = run(fetch(client, std::move(cross)));
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->second, "POST payload");  // 307 keeps method and body
  last = server.requests().back();
  EXPECT_EQ(last.header("Host"), fmt::format("localhost:{}", port));
  // At the new origin the credentials, the custom header and the client's default header are gone.
  EXPECT_FALSE(last.header("Authorization"));
  EXPECT_FALSE(last.header("Cookie"));
  EXPECT_FALSE(last.header("X-Custom"));
  EXPECT_FALSE(last.header("x-apikey"));
  // Range says which bytes are wanted, so it goes along to the other origin; without it the reply
  // would be the whole file.
  EXPECT_EQ(last.header("Range"), "bytes=0-3");

  HttpRequest post = get(server.url("/see-other"));
  post.method = "POST";
  post.body = "x";
  auto other = run(fetch(client, std::move(post)));
  ASSERT_TRUE(other);
  // A 303 turns the POST into a GET without its body, which leaves nothing after the blank.
  EXPECT_EQ(other->second, "GET ");

  struct Failing {
    std::string path;
    std::string text;
  };
  // /loop-a comes back to a URL already visited, /chain/0 runs into the limit, and /ftp leads to a
  // scheme the client doesn't follow.
  for (const auto& f : std::vector<Failing>{{"/loop-a", "redirect loop"},
                                            {"/chain/0", "too many redirects"},
                                            {"/ftp", "non-HTTP"}}) {
    auto r = run(fetch(client, get(server.url(f.path))));
    ASSERT_FALSE(r) << f.path;
    EXPECT_EQ(r.error().kind(), ErrorKind::HttpRequestError);
    EXPECT_NE(r.error().message().find(f.text), std::string::npos) << r.error().message();
  }
  EXPECT_TRUE(TestHttpServer::eventually([&] { return client->active_transfers() == 0; }));

  // Not followed: the redirect is the response.
  auto direct = run(fetch(plain_client(false), get(server.url("/same"))));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->first.status(), 302);
  EXPECT_EQ(direct->second, "moved");
}

TEST(HttpClientFailures, TimeoutsAndRefusedConnections) {
  TestHttpServer server([](const SeenRequest&) {
    Reply r;
    // The request is taken but not answered, so only a limit on the client's side can end the
    // exchange.
    r.hang = true;
    return r;
  });
  TransportOptions t;
  // An overall limit, reported as "timed out"; the stall limit below is reported as "too slow",
  // which tells the two apart.
  t.total_timeout = std::chrono::milliseconds(300);
  auto r = run(fetch(plain_client(false, t), get(server.url("/hang"))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::HttpRequestError);
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
  // A peer that goes silent fails the transfer after the stall limit, with no overall limit.
  TransportOptions stall;
  stall.stall_timeout = std::chrono::seconds(1);
  auto stalled = run(fetch(plain_client(false, stall), get(server.url("/hang"))));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind(), ErrorKind::HttpRequestError);
  EXPECT_NE(stalled.error().message().find("too slow"), std::string::npos) << stalled.error().message();

  std::uint16_t dead_port;
  {
    asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor closes at the end of this block, so
    // nothing listens there when the client tries it.
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    dead_port = a.local_endpoint().port();
  }
  // Refused, a scheme other than http(s), a URL that does not parse.
  for (const std::string& url : {fmt::format("http://127.0.0.1:{}/", dead_port),
                                 fmt::format("ftp://127.0.0.1:{}/f", dead_port), std::string("http://[::1/x?token=t")}) {
    auto failed = run(fetch(plain_client(), get(url)));
    ASSERT_FALSE(failed) << url;
    EXPECT_EQ(failed.error().kind(), ErrorKind::HttpRequestError);
    // The query of a URL can hold a token, so the error text must not repeat it.
    EXPECT_EQ(failed.error().message().find("token=t"), std::string::npos);
  }
}

TEST(HttpClientFailures, AbortWhileWaitingForTheHeadStopsTheTransfer) {
  TestHttpServer server([](const SeenRequest& req) {
    Reply r(200, {}, "ok");
    r.hang = req.target == "/hang";
    return r;
  });
  auto client = plain_client();
  // The response head never comes, so this coroutine stays suspended in send until it is aborted.
  auto waiter = [&]() -> asio::awaitable<bool> {
    auto resp = co_await client->send(get(server.url("/hang")));
    co_return resp.has_value();
  };
  auto task = spawn(test_runtime(), waiter());
  // Without this wait the abort could come before the transfer has begun, and the test would not
  // reach a running exchange.
  ASSERT_TRUE(TestHttpServer::eventually([&] { return server.requests().size() == 1; }));
  task.abort();
  auto joined = task.wait();
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_aborted());
  EXPECT_TRUE(TestHttpServer::eventually([&] { return client->active_transfers() == 0; }));
  // The stopped exchange's connection was closed, not put back into the pool.
  auto next = run(fetch(client, get(server.url("/ok"))));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->second, "ok");
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST(HttpClientBody, BackPressureAndCancellationReleaseTheConnection) {
  // Far more than the client will buffer, so the server can't finish sending while the reader
  // holds back.
  static constexpr std::uint64_t total = 256ull * 1024 * 1024;
  TestHttpServer server([](const SeenRequest& req) {
    if (req.target == "/small") return Reply{200, {}, "ok"};
    return Reply{200, {}, {}, total};
  });
  auto client = plain_client();
  // Expectations and co_return are used in here because the ASSERT macros contain a plain return,
  // which a coroutine may not have. The response is a local, so leaving the coroutine drops it in
  // the middle of its body.
  run([&]() -> asio::awaitable<void> {
    auto resp = co_await client->send(get(server.url("/big")));
    EXPECT_TRUE(resp);
    if (!resp) co_return;
    auto first = co_await resp->read_chunk();
    EXPECT_TRUE(first && *first);
    // The consumer holds back: the transfer pauses with a bounded buffer.
    EXPECT_TRUE(TestHttpServer::eventually([&] { return resp->receive_paused(); }));
    // The buffer may pass the high-water mark by a bounded amount, as the test allows 512 KiB on
    // top of it.
    EXPECT_LE(resp->buffered_bytes(), CurlMulti::RECEIVE_HIGH_WATER + 512 * 1024);
    auto second = co_await resp->read_chunk();
    EXPECT_TRUE(second && *second && !(*second)->empty());
    // The second piece must begin exactly where the first one ended, so pausing has neither lost
    // nor repeated bytes.
    const std::string expect = test::pattern_body((*first)->size(), (*second)->size());
    EXPECT_TRUE(**second == expect);
  }());
  // The response was dropped mid-body: the handle left the pool and the connection closed.
  EXPECT_TRUE(TestHttpServer::eventually([&] { return server.connections_closed() == 1; }));
  EXPECT_EQ(client->active_transfers(), 0u);
  // The server got rid of less than half of the body, so the pause was felt on its side and not
  // just in the client.
  EXPECT_LT(server.body_bytes_sent(), total / 2);

  // Aborting the task that reads the body does the same.
  auto reader = [&]() -> asio::awaitable<void> {
    auto resp = co_await client->send(get(server.url("/big")));
    if (!resp) co_return;
    while (true) {
      auto piece = co_await resp->read_chunk();
      if (!piece || !*piece) co_return;
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }
  };
  auto task = spawn(test_runtime(), reader());
  // The second connection shows that the new task has reached the server before it is aborted.
  EXPECT_TRUE(TestHttpServer::eventually([&] { return server.connections_accepted() == 2 && server.body_bytes_sent() > 0; }));
  task.abort();
  auto joined = task.wait();
  EXPECT_FALSE(joined);
  EXPECT_TRUE(TestHttpServer::eventually([&] { return server.connections_closed() == 2; }));
  EXPECT_TRUE(TestHttpServer::eventually([&] { return client->active_transfers() == 0; }));

  // The client must still be usable after two transfers were cut off.
  auto after = run(fetch(client, get(server.url("/small"))));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->second, "ok");
}

// Bodies received straight into the caller's memory: the bytes come in order, whatever the
// earlier reads left buffered, each read fills its room unless the body ends, and a read that is
// stopped mid-body lets go of the memory and the connection.
TEST(HttpClientBody, ReadIntoFillsTheCallersMemoryInOrder) {
  // The 17 extra bytes make the body end inside a read. With a room and minimum of 1048576 and no
  // chunk first, the reads give 1048576 three times, then 17, then 0.
  static constexpr std::uint64_t total = 3ull * 1024 * 1024 + 17;
  TestHttpServer server([](const SeenRequest& req) {
    if (req.target == "/endless") return Reply{200, {}, {}, 256ull * 1024 * 1024};
    return Reply{200, {}, {}, total};
  });
  auto client = plain_client();
  struct Case {
    std::size_t room;
    // A read may return with less than its room once this many bytes are in; below that it has to
    // go on waiting unless the body ends.
    std::size_t min_fill;
    bool chunk_first;  // a read_chunk before, so that buffered bytes go first
  };
  // The rows cover a read that must fill its room, with and without bytes already buffered, one
  // that may return after a single byte, and a room larger than the whole body.
  for (const Case c : {Case{1048576, 1048576, false}, Case{1048576, 1048576, true}, Case{65536, 1, true},
                       Case{5 * 1048576, 65536, false}}) {
    SCOPED_TRACE(fmt::format("room {} min {} chunk first {}", c.room, c.min_fill, c.chunk_first));
    run([&]() -> asio::awaitable<void> {
      auto resp = co_await client->send(get(server.url("/body")));
      EXPECT_TRUE(resp);
      if (!resp) co_return;
      std::string got;
      if (c.chunk_first) {
        auto first = co_await resp->read_chunk();
        EXPECT_TRUE(first && *first);
        if (first && *first) got = std::move(**first);
      }
      auto memory = std::make_shared<std::vector<std::uint8_t>>(c.room);
      while (true) {
        // The shared pointer goes along with the raw one, so the transfer can keep the memory
        // alive while it writes into it.
        auto n = co_await resp->read_into(memory, memory->data(), memory->size(), c.min_fill);
        EXPECT_TRUE(n);
        // Zero is the end of the body, not a read that found nothing yet.
        if (!n || *n == 0) break;
        EXPECT_LE(*n, c.room);
        // Short of the room only with its minimum in, or at the end.
        if (*n < c.room && got.size() + *n < total) {
          EXPECT_GE(*n, c.min_fill);
        }
        got.append(reinterpret_cast<const char*>(memory->data()), *n);
      }
      EXPECT_EQ(got.size(), total);
      EXPECT_TRUE(got == test::pattern_body(0, total));
      // Once the body has ended, later reads give nothing.
      auto after = co_await resp->read_into(memory, memory->data(), memory->size(), 1);
      EXPECT_TRUE(after && *after == 0);
    }());
  }

  auto memory = std::make_shared<std::vector<std::uint8_t>>(1048576);
  auto reader = [&]() -> asio::awaitable<void> {
    auto resp = co_await client->send(get(server.url("/endless")));
    if (!resp) co_return;
    while (true) {
      // The minimum is the full room, so the read is usually still waiting with the memory in the
      // transfer's hands.
      auto n = co_await resp->read_into(memory, memory->data(), memory->size(), memory->size());
      if (!n || *n == 0) co_return;
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }
  };
  auto task = spawn(test_runtime(), reader());
  EXPECT_TRUE(TestHttpServer::eventually([&] { return server.body_bytes_sent() > 0; }));
  task.abort();
  EXPECT_FALSE(task.wait());
  EXPECT_TRUE(TestHttpServer::eventually([&] { return client->active_transfers() == 0; }));
  // The coroutine refers to this pointer without copying it, so a count of one means that the
  // transfer has given up its share.
  EXPECT_TRUE(TestHttpServer::eventually([&] { return memory.use_count() == 1; }));
}

// A GET on a pool of its own of a body that the server holds back until the first read has
// handed its memory to the transfer; `ended` is ready once the transfer has ended. With
// end_in_the_gap, that first read waits only once the transfer has ended.
struct HeldBody {
  // The object holds one transfer, ready to send. The callback keeps a pointer to it, so it must
  // not be moved and has to outlive the transfer.
  HeldBody(std::uint64_t total, bool end_in_the_gap)
      : server([total](const SeenRequest&) {
          Reply r{200, {}, {}, total};
          r.hold = Reply::Hold::BeforeBody;
          return r;
        }) {
    auto promise = std::make_shared<std::promise<void>>();
    ended = promise->get_future().share();
    spec.url = server.url("/body");
    // A shared pointer with a deleter runs that deleter even when it points to nothing. The
    // promise is thus fulfilled when the last copy is let go, which marks the end of the transfer.
    spec.until_done = std::shared_ptr<void>(nullptr, [promise](void*) { promise->set_value(); });
    // Called once a read has handed its memory over. The server may send only from then on; in the
    // gap case the read is also held up here until the transfer is over.
    spec.on_sink_handed_over = [this, end_in_the_gap] {
      server.release_held();
      if (end_in_the_gap) wait_for_end();
    };
  }
  // Can be called once, since it moves the spec away. Moving matters: a copy of until_done left in
  // this object would keep ended from ever becoming ready.
  asio::awaitable<Result<HttpResponse>> send() { return pool->perform(std::move(spec)); }
  // Bounded, so that a transfer that never ends fails the test instead of hanging it.
  bool wait_for_end() const { return ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }

  // Declared first because the constructor needs its URL; being destroyed last, it also outlasts
  // the pool that talks to it.
  TestHttpServer server;
  std::shared_ptr<CurlMulti> pool = CurlMulti::create({}, http_io_executor());
  // Shared, because both the callback and the test may wait for it.
  std::shared_future<void> ended;
  TransferSpec spec;
};

// The body ends between a read handing its memory to the transfer and that read waiting: the
// bytes already received into the memory, the spare or the buffer all still reach the reader,
// then the end.
TEST(HttpClientBody, ABodyThatEndsBeforeItsReadWaitsArrivesWhole) {
  struct Case {
    std::uint64_t total;
    std::size_t room;
    std::size_t spare_room;  // 0: no spare
  };
  // 17 bytes fit into the memory. 65536 + 17 leave 17 for the buffer, as there is no spare. Of
  // 100000 bytes 34464 go past the memory and fit into the spare. 300000 fill both the memory and
  // the spare and leave 103392 for the buffer.
  for (const Case c : {Case{17, 65536, 0}, Case{65536 + 17, 65536, 0}, Case{100000, 65536, 65536},
                       Case{300000, 65536, 131072}}) {
    SCOPED_TRACE(fmt::format("total {} room {} spare {}", c.total, c.room, c.spare_room));
    HeldBody held(c.total, true);
    auto got = run([&]() -> asio::awaitable<Result<std::string>> {
      auto resp = co_await held.send();
      if (!resp) co_return fail(resp.error());
      auto memory = std::make_shared<std::vector<std::uint8_t>>(c.room);
      auto spare = std::make_shared<std::vector<std::uint8_t>>(c.spare_room);
      std::string got;
      // Changes between the two memories only when there is a spare. Each read offers the other
      // memory as its spare, so the following read names the one that may already hold bytes.
      for (bool into_spare = false;; into_spare = c.spare_room > 0 && !into_spare) {
        auto& into = into_spare ? spare : memory;
        auto& next = into_spare ? memory : spare;
        // A size of zero offers no spare at all.
        SpareSink s{next, next->data(), c.spare_room > 0 ? next->size() : 0};
        auto n = co_await resp->read_into(into, into->data(), into->size(), 1, std::move(s));
        if (!n) co_return fail(n.error());
        if (*n == 0) break;
        got.append(reinterpret_cast<const char*>(into->data()), *n);
      }
      co_return got;
    }());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), c.total);
    EXPECT_TRUE(*got == test::pattern_body(0, c.total));
  }
}

// A spare the body goes on into between reads: taken by the next read, its bytes come first
// with nothing lost or doubled; when the next read names other memory, or the next call is a
// read_chunk, the spare's bytes still come before any others. The body is held back until the
// first read and its spare are in place, and the next call waits for the transfer to end, so
// the bytes past the first read are in the spare when it comes.
TEST(HttpClientBody, SpareMemoryKeepsTheBodyInOrder) {
  // The first read takes 65536 bytes and leaves 134464, which fit into the spare of 262144.
  static constexpr std::uint64_t total = 200000;
  enum class Next { TakesTheSpare, NamesOtherMemory, ReadsAChunk };
  for (const Next next : {Next::TakesTheSpare, Next::NamesOtherMemory, Next::ReadsAChunk}) {
    SCOPED_TRACE(static_cast<int>(next));
    HeldBody held(total, false);
    auto first = std::make_shared<std::vector<std::uint8_t>>(65536);
    auto spare = std::make_shared<std::vector<std::uint8_t>>(262144);
    auto other = std::make_shared<std::vector<std::uint8_t>>(262144);
    auto resp = run(held.send());
    ASSERT_TRUE(resp);
    // The minimum equals the room, so this returns only with all 65536 bytes.
    auto n = run(resp->read_into(first, first->data(), first->size(), first->size(),
                                 SpareSink{spare, spare->data(), spare->size()}));
    ASSERT_TRUE(n);
    std::string got(reinterpret_cast<const char*>(first->data()), *n);
    // Once the transfer has ended the rest of the body lies in the spare, so all three ways of
    // reading on start from the same state.
    ASSERT_TRUE(held.wait_for_end());
    auto rest = run([&]() -> asio::awaitable<Result<std::string>> {
      std::string more;
      while (true) {
        if (next == Next::ReadsAChunk) {
          auto piece = co_await resp->read_chunk();
          if (!piece) co_return fail(piece.error());
          if (!*piece) break;
          more += **piece;
          continue;
        }
        // Naming the spare takes the bytes where they lie. Naming other memory means that they
        // must be brought over from the spare first.
        auto& memory = next == Next::TakesTheSpare ? spare : other;
        auto r = co_await resp->read_into(memory, memory->data(), memory->size(), 1);
        if (!r) co_return fail(r.error());
        if (*r == 0) break;
        more.append(reinterpret_cast<const char*>(memory->data()), *r);
      }
      co_return more;
    }());
    ASSERT_TRUE(rest) << rest.error().message();
    got += *rest;
    EXPECT_EQ(got.size(), total);
    EXPECT_TRUE(got == test::pattern_body(0, total));
  }
}

// Several spares after a read that comes late, the rest of the body buffered: later reads
// that take the spares one by one, name other memory, drop a spare from the list, or read a
// chunk all get the body once and in order.
TEST(HttpClientBody, SeveralSparesKeepABufferedBodyInOrder) {
  // 300000 bytes are four pieces of 65536 and 37856 more. The first read, the sink and the two
  // spares can thus each be filled, and the last loop still has something to read.
  static constexpr std::uint64_t total = 300000;
  static constexpr std::size_t piece = 65536;
  enum class Next { TakesTheSpares, NamesOtherMemory, DropsASpare, ReadsAChunk };
  for (const Next next : {Next::TakesTheSpares, Next::NamesOtherMemory, Next::DropsASpare, Next::ReadsAChunk}) {
    SCOPED_TRACE(static_cast<int>(next));
    HeldBody held(total, false);
    auto memory = [] { return std::make_shared<std::vector<std::uint8_t>>(piece); };
    auto first = memory(), sink = memory(), s1 = memory(), s2 = memory();
    auto other = std::make_shared<std::vector<std::uint8_t>>(262144);
    auto spare = [](const std::shared_ptr<std::vector<std::uint8_t>>& m) { return SpareSink{m, m->data(), m->size()}; };
    auto resp = run(held.send());
    ASSERT_TRUE(resp);
    std::string got;
    // Adds what was read to got and gives its length. A failed read counts as 0, which also ends
    // the loop at the bottom.
    auto read = [&](const std::shared_ptr<std::vector<std::uint8_t>>& into, std::vector<SpareSink> spares) {
      auto n = run(resp->read_into(into, into->data(), into->size(), 1, std::move(spares)));
      EXPECT_TRUE(n) << n.error().message();
      if (n) got.append(reinterpret_cast<const char*>(into->data()), *n);
      return n ? *n : 0;
    };
    // This read has no spare, so the rest of the body can only go into the buffer.
    ASSERT_EQ(read(first, {}), piece);
    ASSERT_TRUE(held.wait_for_end());
    // The minimum is a single byte, yet a full piece is expected because enough of the body is
    // already buffered. The two spares are offered for what follows.
    ASSERT_EQ(read(sink, {spare(s1), spare(s2)}), piece);
    switch (next) {
      case Next::TakesTheSpares:
        // The third piece is due here and the fourth in s2 after it; a mix-up of the two would
        // show in the final comparison.
        EXPECT_EQ(read(s1, {spare(s2)}), piece);
        EXPECT_EQ(read(s2, {}), piece);
        break;
      case Next::NamesOtherMemory:
        // Nothing more to do here: the loop below reads into memory that was never offered as a
        // spare.
        break;
      case Next::DropsASpare:
        // s2 was offered before and is missing from this list. Bytes that had gone there must
        // still come after those of s1 and not be lost.
        EXPECT_EQ(read(s1, {spare(other)}), piece);
        break;
      case Next::ReadsAChunk:
        while (true) {
          auto chunk = run(resp->read_chunk());
          ASSERT_TRUE(chunk) << chunk.error().message();
          if (!*chunk) break;
          got += **chunk;
        }
        break;
    }
    // Reads what is left in each case. After ReadsAChunk the body is already at its end, so the
    // first call gives 0.
    while (read(other, {}) > 0) {
    }
    EXPECT_EQ(got.size(), total);
    EXPECT_TRUE(got == test::pattern_body(0, total));
  }
}

// ---- proxies -------------------------------------------------------------------------------

TEST(HttpClientProxy, Socks5WithCredentialsResolvesThroughTheProxy) {
  TestHttpServer server([](const SeenRequest& req) { return Reply{200, {}, "via " + req.target}; });
  // The proxy accepts this one pair of name and password.
  TestSocks5Proxy socks({{"alice", "s3cret"}});
  auto good = build_http_client(proxy(ProxyType::Socks5, "127.0.0.1", socks.port(), "alice", "s3cret"));
  auto out = run(fetch(good, get(server.url("/p", "localhost"))));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->second, "via /p");
  EXPECT_EQ(socks.tunnels(), 1u);
  ASSERT_EQ(socks.targets().size(), 1u);
  // The proxy was given the name and not an address, so the lookup was left to it.
  EXPECT_EQ(socks.targets()[0], "localhost");

  auto wrong = build_http_client(proxy(ProxyType::Socks5, "127.0.0.1", socks.port(), "alice", "nope"));
  auto refused = run(fetch(wrong, get(server.url("/p", "localhost"))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::HttpRequestError);
  // Still one, from the first client: the wrong password got no tunnel.
  EXPECT_EQ(socks.tunnels(), 1u);
}

TEST(HttpClientProxy, HttpProxyGetsBasicCredentialsOnlyWhenBothArePresent) {
  // The proxy answers itself; the target host is never looked up.
  TestHttpServer proxy_server([](const SeenRequest&) { return Reply{200, {}, "from proxy"}; });
  struct Case {
    std::optional<std::string> user, pass, header;
  };
  // The header holds user and password joined by a colon in base64: "u:p" becomes dTpw, and a lone
  // colon becomes Og==. A user without a password sends no header.
  const std::vector<Case> cases = {
      {"u", "p", "Basic dTpw"},
      {"", "", "Basic Og=="},
      {"u", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto client = build_http_client(proxy(ProxyType::Http, "127.0.0.1", proxy_server.port(), c.user, c.pass));
    // Names under .invalid are reserved and don't resolve, so an answer can come only from the
    // proxy.
    auto out = run(fetch(client, get("http://files.invalid/x")));
    ASSERT_TRUE(out) << out.error().message();
    auto seen = proxy_server.requests().back();
    // A plain HTTP request to a proxy carries the full URL as its target, not just the path.
    EXPECT_EQ(seen.target, "http://files.invalid/x");
    EXPECT_EQ(seen.header("Proxy-Authorization"), c.header);
  }
}

TEST(HttpClientProxy, NoProxyIgnoresTheEnvironment) {
  TestHttpServer server([](const SeenRequest&) { return Reply{200, {}, "direct"}; });
  TestHttpServer env_proxy([](const SeenRequest&) { return Reply{200, {}, "env proxy"}; });
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", env_proxy.port());
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  // Built after the variable is set, so the two clients differ only in their proxy setting and not
  // in what the environment held.
  auto system = build_http_client(proxy(ProxyType::System, "", 0));
  auto none = build_http_client(proxy(ProxyType::NoProxy, "", 0));
  auto via_env = run(fetch(system, get(server.url("/e"))));
  auto direct = run(fetch(none, get(server.url("/e"))));
  ::unsetenv("http_proxy");
  // Checked after the variable has been removed, because a failing assertion leaves the test at
  // once and would let it leak into later ones.
  ASSERT_TRUE(via_env && direct);
  EXPECT_EQ(via_env->second, "env proxy");
  EXPECT_EQ(direct->second, "direct");
}

// ---- throttling ----------------------------------------------------------------------------

// The rates the throttlers hold are measured in bench/http_throttle_bench.cpp; these tests keep
// what holds on any machine.

// Sets a process-wide throttler's limit for one test.
class ThrottleLimit {
 public:
  ThrottleLimit(Throttler& throttler, double bytes_per_sec)
      : throttler_(throttler), before_(throttler.max_bytes_per_time_span()) {
    throttler_.set_max_bytes_per_time_span(bytes_per_sec);
  }
  // Puts the earlier limit back, also when a failed assertion leaves the test early; the throttler
  // is shared by the process and later tests would otherwise run under this limit.
  ~ThrottleLimit() { throttler_.set_max_bytes_per_time_span(before_); }

 private:
  Throttler& throttler_;
  double before_;
};

TEST(HttpClientThrottle, ThrottledDownloadWaitsWithoutHoldingItsWorker) {
  static constexpr std::uint64_t total = 1024 * 1024;
  TestHttpServer server([](const SeenRequest&) { return Reply{200, {}, {}, total}; });
  auto client = plain_client();
  // Far below what loopback delivers, so the limiter makes the download wait.
  ThrottleLimit limit(GLOBAL_RATE_LIMITER().download_throttler, total);
  // One worker, so these need no lock. Work queued just before a charge runs while the charge
  // is still pending only when the charge waits on a timer and lets the worker go; a thread
  // held in a sleep would run it after.
  bool charging = false;
  int ran_while_charging = 0;
  Runtime rt("qv-throttle", 1, 4);
  const std::string body = block_on(rt, [&]() -> asio::awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    auto resp = co_await client->send(get(server.url("/big")));
    if (!resp) co_return std::string();
    std::string got;
    while (true) {
      auto piece = co_await resp->read_chunk();
      if (!piece || !*piece) break;
      got += **piece;
      // Queued just before the charge, so the worker can reach it only when this coroutine lets
      // go. If the charge suspends, the work sees charging as true and counts; if it returns
      // directly, the flag is false again by then.
      asio::post(executor, [&] { ran_while_charging += charging ? 1 : 0; });
      charging = true;
      co_await throttle_download((*piece)->size());
      charging = false;
    }
    co_await asio::post(executor, asio::use_awaitable);  // the last queued work runs first
    co_return got;
  }());
  ASSERT_EQ(body.size(), total);
  EXPECT_TRUE(body == test::pattern_body(0, total));
  // Above zero is enough, as a piece that still fits under the limit need not wait.
  EXPECT_GT(ran_while_charging, 0);
}

TEST(HttpClientThrottle, UploadBodiesUnderALimitArriveWhole) {
  TestHttpServer server([](const SeenRequest& req) { return Reply{200, {}, std::to_string(req.body.size())}; });
  auto client = plain_client();
  constexpr std::size_t body = 256 * 1024;
  constexpr int bodies = 4;
  // Four bodies of 262144 bytes against a limit of 1048576, which is just their sum.
  ThrottleLimit limit(GLOBAL_RATE_LIMITER().upload_throttler, body * bodies);
  const int ok = run([&]() -> asio::awaitable<int> {
    int done = 0;
    for (int i = 0; i < bodies; ++i) {
      // Each body starts at its own offset in the pattern, so the four differ and a body sent
      // twice or out of order is noticed below.
      auto resp = co_await http_client_send(client, server.url("/up"), HeaderMap(),
                                            test::pattern_body(i * body, body));
      if (!resp) break;
      auto text = co_await resp->read_body();
      if (text && *text == std::to_string(body)) ++done;
    }
    co_return done;
  }());
  EXPECT_EQ(ok, bodies);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(bodies));
  for (int i = 0; i < bodies; ++i) EXPECT_TRUE(seen[i].body == test::pattern_body(i * body, body)) << i;
}

TEST(HttpClientThrottle, UploadHelperChargesTheUploadThrottlerAndReturnsAnyStatus) {
  TestHttpServer server([](const SeenRequest& req) { return Reply{500, {}, "n=" + std::to_string(req.body.size())}; });
  auto client = plain_client();
  // The throttler is shared by the process and may have counted earlier uploads, so the test
  // compares with this reading and not with zero.
  const std::uint64_t before = GLOBAL_RATE_LIMITER().upload_throttler.byte_count();
  HeaderMap headers;
  headers.set("X-Up", "1");
  auto r = run([&]() -> asio::awaitable<Result<std::string>> {
    auto resp = co_await http_client_send(client, server.url("/put"), headers, std::string(5000, 'u'));
    if (!resp) co_return fail(resp.error());
    // The server answers 500, and the helper still has to give the response back rather than an
    // error.
    EXPECT_EQ(resp->status(), 500);
    co_return co_await resp->read_body();
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "n=5000");
  auto seen = server.requests().back();
  // No method is passed to the helper; it sends a PUT by itself.
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.header("X-Up"), "1");
  const std::uint64_t after = GLOBAL_RATE_LIMITER().upload_throttler.byte_count();
  // Either counted in this window or the window rolled over.
  EXPECT_TRUE(after == before + 5000 || after == 0);
}

}  // namespace
}  // namespace qv
