// Shutdown with requests in flight: the runtime that awaits them and the client (with the runtime
// its pool runs on) may go in either order, and neither may leave the other a completion to post
// into a context that is gone.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <vector>

#include "core/runtime.h"
#include "net/http_client.h"
#include "support/http_test_server.h"

namespace qv {
namespace {

using test::Reply;
using test::SeenRequest;
using test::TestHttpServer;
namespace asio = boost::asio;

constexpr std::chrono::seconds LIMIT{30};

// Waits for the head, then reads the body; the client is held for as long as send runs.
asio::awaitable<Result<std::string>> fetch_held(std::shared_ptr<HttpClient> client, std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  auto resp = co_await client->send(std::move(r));
  if (!resp) co_return fail(resp.error());
  co_return co_await resp->read_body();
}

// Lets go of the client once the head is there, as a caller that only keeps the response does.
asio::awaitable<Result<std::string>> read_after_head(std::shared_ptr<HttpClient> client, std::string url,
                                                     std::latch& heads) {
  HttpRequest r;
  r.url = std::move(url);
  auto resp = co_await client->send(std::move(r));
  client.reset();
  heads.count_down();
  if (!resp) co_return fail(resp.error());
  co_return co_await resp->read_body();
}

enum class First : std::uint8_t { WaitingRuntime, ClientRuntime, ClientHandle };

TEST(HttpClientShutdown, EitherSideMayGoFirstWithRequestsInFlight) {
  struct Case {
    std::string name;
    bool pool_on_own_runtime;
    First first;
  };
  const std::vector<Case> cases = {
      {"waiting runtime first, pool on the shared I/O thread", false, First::WaitingRuntime},
      {"waiting runtime first, pool on its own runtime", true, First::WaitingRuntime},
      {"client and its runtime first", true, First::ClientRuntime},
      {"client handle first, pool on the shared I/O thread", false, First::ClientHandle},
  };
  constexpr int EACH = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([](const SeenRequest& req) {
      Reply r{200, {}, "body of " + req.target};
      r.hold = req.target == "/head" ? Reply::Hold::BeforeHead : Reply::Hold::BeforeBody;
      return r;
    });
    auto waiting = std::make_unique<Runtime>("qv-http-wait", 2, 2);
    auto pool_runtime = c.pool_on_own_runtime ? std::make_unique<Runtime>("qv-http-pool", 1, 1) : nullptr;
    auto client = std::make_shared<HttpClient>(
        HttpClientOptions{}, pool_runtime ? asio::any_io_executor(pool_runtime->get_executor()) : http_io_executor());

    // Half the requests wait for their head, half for the rest of their body.
    std::latch heads(EACH);
    std::vector<TaskHandle<Result<std::string>>> tasks;
    for (int i = 0; i < EACH; ++i) {
      tasks.push_back(spawn(*waiting, fetch_held(client, server.url("/head"))));
      tasks.push_back(spawn(*waiting, read_after_head(client, server.url("/body"), heads)));
    }
    ASSERT_TRUE(server.wait_for_requests(2 * EACH));
    heads.wait();

    switch (c.first) {
      case First::WaitingRuntime:
        waiting.reset();
        // What the server sends now has no coroutine left to go to.
        server.release_held();
        // The runtime's shutdown stopped the transfers: their connections are closed.
        EXPECT_TRUE(server.wait_for_closed(2 * EACH));
        EXPECT_EQ(client->active_transfers(), 0u);
        for (auto& task : tasks) {
          auto joined = task.wait_for(LIMIT);
          ASSERT_TRUE(joined);
          ASSERT_FALSE(*joined);
          EXPECT_TRUE(joined->error().is_aborted());
        }
        client.reset();
        pool_runtime.reset();
        break;
      case First::ClientRuntime:
        client.reset();
        pool_runtime.reset();
        // The pool closed with its runtime: every request fails, and the coroutines hear of it.
        for (auto& task : tasks) {
          auto joined = task.wait_for(LIMIT);
          ASSERT_TRUE(joined);
          ASSERT_TRUE(*joined);
          ASSERT_FALSE(**joined);
          EXPECT_EQ((*joined)->error(), AppError(ErrorKind::HttpRequestError, "the HTTP client is shutting down"));
        }
        // A held reply notices its closed connection once it goes on.
        server.release_held();
        EXPECT_TRUE(server.wait_for_closed(2 * EACH));
        waiting.reset();
        break;
      case First::ClientHandle:
        // The responses keep the pool: dropping the last handle cuts none of them.
        client.reset();
        server.release_held();
        for (std::size_t i = 0; i < tasks.size(); ++i) {
          auto joined = tasks[i].wait_for(LIMIT);
          ASSERT_TRUE(joined);
          ASSERT_TRUE(*joined);
          ASSERT_TRUE(**joined) << (*joined)->error().message();
          EXPECT_EQ(***joined, i % 2 == 0 ? "body of /head" : "body of /body");
        }
        waiting.reset();
        break;
    }
  }
}

}  // namespace
}  // namespace qv
