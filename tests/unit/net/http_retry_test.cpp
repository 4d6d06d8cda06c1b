/*
 * Sends requests through http_send_with_retry to a local server that answers from a script, and
 * compares the attempts, the pauses between them and the final result. The pauses go through an
 * injected sleeper that only records them, so a full back-off sequence takes no real waiting.
 * Further cases cover how a request is put together, how the throttler is charged and what the log
 * lines show.
 */
#include "net/http_retry.h"

#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "core/runtime.h"
#include "support/http_test_server.h"

namespace qv {
namespace {

using test::Reply;
using test::SeenRequest;
using test::TestHttpServer;
namespace asio = boost::asio;

// Built on first use and shared by the tests that follow, so its threads last until the program
// ends.
Runtime& retry_runtime() {
  static Runtime rt("qv-retry-test", 2, 4);
  return rt;
}

// Records the pauses instead of waiting them.
struct PauseLog {
  std::vector<std::uint64_t> pauses;
  // The sleeper keeps a pointer to this log, and the coroutine reads it from the lambda object, so
  // both must outlive the send.
  RetrySleeper sleeper() {
    return [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      pauses.push_back(static_cast<std::uint64_t>(d.count()));
      co_return;
    };
  }
};

// Answers with the listed statuses in turn, the last one for ever after.
struct Script {
  std::vector<unsigned> statuses;
  std::atomic<std::size_t> calls{0};
  Reply operator()(const SeenRequest&) {
    // The counter is atomic because the server's handler raises it while the test body reads it.
    // With {503, 503, 200}, n = 0 and 1 give 503, and n = 2 or more gives 200. The list must not
    // be empty, or size() - 1 would wrap.
    std::size_t n = calls++;
    unsigned status = statuses[std::min(n, statuses.size() - 1)];
    return Reply{status, {}, fmt::format("reply {}", n + 1)};
  }
};

// Blocks until the last attempt is over, so the log and the call counter are final when it
// returns.
Result<std::string> send(RetryRequest r, PauseLog& log) {
  return block_on(retry_runtime(), http_send_with_retry(std::move(r), log.sleeper()));
}

RetryRequest request_to(const std::string& url) {
  RetryRequest r;
  HttpClientOptions o;
  r.client = std::make_shared<HttpClient>(o);
  r.url = url;
  return r;
}

TEST(HttpRetry, StatusClassesAndTheBackOffTable) {
  struct Case {
    std::string name;
    std::vector<unsigned> statuses;
    bool ok;
    std::uint16_t final_status;
    std::size_t attempts;
    std::vector<std::uint64_t> pauses;
  };
  // Attempts are one more than pauses. For 503 the pause doubles from 200 to 12800 ms, seven
  // pauses in all, and the eighth reply is final; really waiting would take 25.4 seconds. The 300
  // and 302 rows give up after four attempts, and 404 is not retried.
  const std::vector<Case> cases = {
      {"404 once", {404}, false, 404, 1, {}},
      {"5xx eight times", {503}, false, 503, 8, {200, 400, 800, 1600, 3200, 6400, 12800}},
      {"503 twice then 200", {503, 503, 200}, true, 200, 3, {200, 400}},
      {"302 four times", {302}, false, 302, 4, {200, 400, 800}},
      {"100-class and others", {299 + 1}, false, 300, 4, {200, 400, 800}},
      {"201 success", {201}, true, 201, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server, whose handler refers to it, so that it is destroyed after the
    // server.
    Script script{c.statuses};
    TestHttpServer server([&script](const SeenRequest& r) { return script(r); });
    PauseLog log;
    auto out = send(request_to(server.url("/api")), log);
    EXPECT_EQ(script.calls.load(), c.attempts);
    EXPECT_EQ(log.pauses, c.pauses);
    if (c.ok) {
      ASSERT_TRUE(out);
      // The reply text carries its attempt number, so "reply 3" shows that the result comes from
      // the third answer and not an earlier one.
      EXPECT_EQ(*out, fmt::format("reply {}", c.attempts));
    } else {
      ASSERT_FALSE(out);
      ASSERT_EQ(out.error().kind(), ErrorKind::HttpError);
      EXPECT_EQ(out.error(), AppError(HttpError{c.final_status, fmt::format("reply {}", c.attempts)}));
    }
  }
}

TEST(HttpRetry, TransportFailureEndsAtOnce) {
  std::uint16_t dead_port;
  {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, which
    // leaves a port number with no listener, so the connection is refused.
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    dead_port = a.local_endpoint().port();
  }
  PauseLog log;
  auto out = send(request_to(fmt::format("http://127.0.0.1:{}/x", dead_port)), log);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::HttpRequestError);
  // An empty log shows that the failure never entered the back-off sequence that bad statuses go
  // through.
  EXPECT_TRUE(log.pauses.empty());
}

TEST(HttpRetry, BodyThatIsNotTextIsARequestError) {
  // These two bytes are not valid UTF-8. The status is 200, so the body alone causes the error.
  TestHttpServer server([](const SeenRequest&) { return Reply{200, {}, std::string("\xff\xfe", 2)}; });
  PauseLog log;
  auto out = send(request_to(server.url("/bin")), log);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::HttpRequestError);
}

TEST(HttpRetry, RequestIsBuiltFromItsParts) {
  TestHttpServer server([](const SeenRequest&) { return Reply{200, {}, "ok"}; });
  RetryRequest r = request_to(server.url("/build"));
  r.method = RequestMethod::Patch;
  r.headers = HeaderMap{{"X-Extra", "e"}};
  // The separators inside keys and values must be escaped, or "c&d" would split into two pairs: it
  // becomes c%26d, and the space becomes '+'.
  r.query = KeyValuePairs{{"a b", "c&d"}, {"n", "1"}};
  r.form = KeyValuePairs{{"grant_type", "refresh_token"}, {"x", "é"}};
  // When a form is set it wins over the raw body, which is sent only after the form is reset
  // further down.
  r.body = "ignored raw body";
  r.bearer_token = "tok123";
  PauseLog log;
  ASSERT_TRUE(send(r, log));
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "PATCH");
  EXPECT_EQ(seen.target, "/build?a+b=c%26d&n=1");
  EXPECT_EQ(seen.body, "grant_type=refresh_token&x=%C3%A9");
  EXPECT_EQ(seen.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok123");
  EXPECT_EQ(seen.header("X-Extra"), "e");

  // send takes the request by value, so r is still whole here and can be changed and sent again.
  r.form.reset();
  r.method = RequestMethod::Put;
  ASSERT_TRUE(send(r, log));
  seen = server.requests().at(1);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body, "ignored raw body");
}

// Stands still: a throttler on it never rolls its window over, however long the attempts take.
class StillClock final : public AsyncClock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  }
  // Finishes at once, so a throttler that decides to wait cannot hold up the test.
  asio::awaitable<void> sleep(std::chrono::milliseconds) const override { co_return; }
};

TEST(HttpRetry, ThrottlerIsChargedOncePerAttempt) {
  Script script{{503, 503, 200}};
  TestHttpServer server([&script](const SeenRequest& q) { return script(q); });
  RetryRequest r = request_to(server.url("/t"));
  r.throttler = std::make_shared<Throttler>(0.0, std::make_shared<StillClock>());
  PauseLog log;
  ASSERT_TRUE(send(r, log));
  // Three attempts with no body count one each. The clock stands still, so no rollover can clear
  // the count before it is read.
  EXPECT_EQ(r.throttler->byte_count(), 3u);
}

TEST(HttpRetry, MakeRequestReturnsTheErrorUnchanged) {
  TestHttpServer server([](const SeenRequest&) { return Reply{401, {}, "{\"error\":\"expired\"}"}; });
  HttpClientOptions o;
  auto client = std::make_shared<HttpClient>(o);
  PauseLog log;
  // Both paths must give the same result: the 401 comes back with the server's body intact, and a
  // token path gets no special treatment.
  for (std::string path : {"/oauth/token", "/api/user/x"}) {
    auto out = block_on(retry_runtime(), make_request(client, RequestMethod::Post, server.url(path), "t",
                                                      KeyValuePairs{{"refresh_token", "r"}}, std::nullopt,
                                                      log.sleeper()));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), AppError(HttpError{401, "{\"error\":\"expired\"}"}));
  }
}

TEST(HttpRetry, LogLinesCarryNoSecrets) {
  RetryRequest r;
  r.url = "https://api.example.test/v1/login";
  r.method = RequestMethod::Post;
  EXPECT_EQ(retry_request_log_line(r),
            "request https://api.example.test/v1/login method:Post query: None, data: None");
  r.query = KeyValuePairs{{"page", "2"}, {"access_token", "AT"}};
  // Masking goes by key, so the user name stays readable while the password, client secret and
  // code do not.
  r.form = KeyValuePairs{{"username", "bob"}, {"password", "hunter2"}, {"client_secret", "CS"}, {"code", "123"}};
  const std::string line = retry_request_log_line(r);
  EXPECT_EQ(line,
            "request https://api.example.test/v1/login method:Post query: Some([(\"page\", \"2\"), "
            "(\"access_token\", \"***\")]), data: Some([(\"username\", \"bob\"), (\"password\", \"***\"), "
            "(\"client_secret\", \"***\"), (\"code\", \"***\")])");
  const std::string reply =
      retry_reply_log_line(r, 500, R"({"refresh_token":"RT","message":"bad","nested":{"token":"T"}})");
  // The first three values come from the request and the last two from the reply, one of them
  // nested. The quotes around T keep a single letter from matching ordinary text.
  for (std::string secret : {"AT", "hunter2", "CS", "RT", "\"T\""}) {
    EXPECT_EQ(reply.find(secret), std::string::npos) << secret << " in " << reply;
  }
  EXPECT_NE(reply.find("status 500 Internal Server Error, result "), std::string::npos);
  EXPECT_NE(reply.find("bad"), std::string::npos);
  EXPECT_EQ(status_text(404), "404 Not Found");
  // A code without a standard reason phrase gets a placeholder, so the text is never a bare
  // number.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(HttpRetry, MethodNames) {
  // The two spellings serve different places: the first appears in log lines as "method:Post", the
  // second is what the server receives.
  const std::vector<std::tuple<RequestMethod, std::string, std::string>> names = {
      {RequestMethod::Get, "Get", "GET"},       {RequestMethod::Post, "Post", "POST"},
      {RequestMethod::Patch, "Patch", "PATCH"}, {RequestMethod::Put, "Put", "PUT"},
      {RequestMethod::Delete, "Delete", "DELETE"}};
  for (const auto& [m, name, verb] : names) {
    EXPECT_EQ(request_method_name(m), name);
    EXPECT_EQ(request_method_verb(m), verb);
  }
}

}  // namespace
}  // namespace qv
