// What the tests of range downloads from the loopback HTTP server share: a clock whose pauses
// end at once and whose inactivity limit passes only for the waits a test stalls, a provider
// that serves its files from download addresses, and 206 answers to the ranges asked for.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/clock.h"
#include "net/http_client.h"
#include "support/http_test_server.h"
#include "support/memory_provider.h"

namespace qv::test {

// Pauses return at once; a wait of `inactivity` passes at once for the next `stalls` waits
// (whose bodies the server holds back) and never otherwise (it is cancelled when the chunk it
// races with arrives).
class StallClock final : public AsyncClock {
 public:
  explicit StallClock(std::chrono::milliseconds inactivity) : inactivity_(inactivity) {}
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) const override {
    auto ex = co_await boost::asio::this_coro::executor;
    if (d != inactivity_ || stalls.fetch_sub(1) > 0) {
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
      co_return;
    }
    boost::asio::steady_timer timer(ex, std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  mutable std::atomic<int> stalls{0};

 private:
  std::chrono::milliseconds inactivity_;
};

class HttpUrlProvider final : public MemoryProvider {
 public:
  using MemoryProvider::MemoryProvider;
  std::shared_ptr<HttpClient> client = build_http_client();
  std::shared_ptr<HttpClient> data_http_client(bool) const override { return client; }
};

// The range of a "bytes=from-to" or "bytes=from-" header (an open end as ~0).
inline std::optional<std::pair<std::uint64_t, std::uint64_t>> asked_range(const SeenRequest& r) {
  auto v = r.header("Range");
  if (!v || v->rfind("bytes=", 0) != 0) return std::nullopt;
  const auto dash = v->find('-');
  const std::string to = v->substr(dash + 1);
  return std::make_pair(std::stoull(v->substr(6, dash - 6)), to.empty() ? ~0ULL : std::stoull(to));
}

// A 206 answer of pattern bytes for the asked range of a file of `size` bytes; `half` cuts it
// to its first half (a body that ends early).
inline Reply ranged_reply(const SeenRequest& r, std::uint64_t size, bool half = false) {
  auto range = asked_range(r);
  if (!range) return Reply(400);
  auto [from, to] = *range;
  to = std::min(to, size - 1);
  if (half) to = from + (to - from) / 2;
  Reply reply(206, {{"Content-Range", fmt::format("bytes {}-{}/{}", from, to, size)}}, {}, to - from + 1);
  reply.generated_offset = from;
  return reply;
}

}  // namespace qv::test
