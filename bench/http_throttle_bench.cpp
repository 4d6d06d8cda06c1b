// Transfers held by the process-wide throttlers against a loopback server: the byte rate each
// keeps against the limit set (ratio measured / limit, ideally 1), and for the download the
// share of a 10 ms ticker's ticks that the runtime's one worker still ran while the download
// waited (ideally 1: the waits hold no thread).
//
// The limit is QV_BENCH_THROTTLE_MIBPS MiB/s (default 2); each transfer is three seconds' worth.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.h"
#include "net/http_client.h"
#include "support/http_test_server.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using ChargeFn = asio::awaitable<void> (*)(std::uint64_t);

constexpr double kMiB = 1024.0 * 1024.0;

// Unset, empty, zero and negative settings give 2 MiB/s, and so does text without a number, for
// which strtod returns 0. A setting of 0.5 gives 524288 bytes/s.
double limit_bytes_per_sec() {
  const char* v = std::getenv("QV_BENCH_THROTTLE_MIBPS");
  const double mib = v != nullptr && *v != '\0' ? std::strtod(v, nullptr) : 2.0;
  return (mib > 0 ? mib : 2.0) * kMiB;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each measurement starts a window of its own: once a window has run for more than a second,
// the next charge starts a new one.
asio::awaitable<void> fresh_window(ChargeFn charge) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1100));
  co_await t.async_wait(asio::use_awaitable);
  // Charging no bytes still counts as a charge, so it opens the window without using up any of it.
  co_await charge(0);
}

// stop is read once per round, so the coroutine ends up to one tick after it is set. The timer is
// rearmed from the moment the coroutine resumes, so late wake-ups add up and pull the share a
// little below 1.
asio::awaitable<void> tick_every_10ms(std::atomic<bool>& stop, std::atomic<int>& ticks) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!stop.load()) {
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
    ++ticks;
  }
}

// Takes its arguments by value so that they live in the coroutine frame across the waits. A
// failure gives a short count, which the caller compares with the expected size.
asio::awaitable<std::uint64_t> throttled_download(std::shared_ptr<qv::HttpClient> client,
                                                  std::string url) {
  qv::HttpRequest req;
  req.url = std::move(url);
  auto resp = co_await client->send(std::move(req));
  if (!resp) co_return 0;
  std::uint64_t n = 0;
  while (true) {
    auto piece = co_await resp->read_chunk();
    if (!piece || !*piece) break;
    n += (*piece)->size();
    // The charge comes after the piece has arrived, so it is the next read that is held back, and
    // the wait for the last piece still falls in the measured time.
    co_await qv::throttle_download((*piece)->size());
  }
  co_return n;
}

// Sends the bodies one after another. Nothing is charged here, so the rate measured is the one
// http_client_send keeps by itself.
asio::awaitable<std::uint64_t> throttled_uploads(std::shared_ptr<qv::HttpClient> client,
                                                 std::string url, std::size_t body, int count) {
  std::uint64_t n = 0;
  for (int i = 0; i < count; ++i) {
    auto resp = co_await qv::http_client_send(client, url, qv::HeaderMap(), std::string(body, 'u'));
    if (!resp) co_return n;
    auto text = co_await resp->read_body();
    // A body counts only when the server's reply equals its length in decimal, such as "1048576";
    // otherwise the bytes confirmed so far are returned.
    if (!text || *text != std::to_string(body)) co_return n;
    n += body;
  }
  co_return n;
}

// Sets a throttler's limit while it lives.
class Limit {
 public:
  explicit Limit(qv::Throttler& throttler)
      : throttler_(throttler), before_(throttler.max_bytes_per_time_span()) {}
  // The throttlers belong to the whole process, so the old limit comes back even when a benchmark
  // breaks off early.
  ~Limit() { throttler_.set_max_bytes_per_time_span(before_); }
  void set(double value) { throttler_.set_max_bytes_per_time_span(value); }

 private:
  qv::Throttler& throttler_;
  double before_;
};

// With no complete iteration secs is 0 and no counters are set. 12 MiB in 6.2 s against 2 MiB/s,
// for example, is 1.94 MiB/s, a ratio of 0.968.
void report(benchmark::State& state, const char* what, double limit, double bytes, double secs) {
  if (secs <= 0) return;
  const double measured = bytes / secs;
  state.counters["limit_MiBps"] = limit / kMiB;
  state.counters["measured_MiBps"] = measured / kMiB;
  state.counters["ratio"] = measured / limit;
  std::printf("%s: limit %.2f MiB/s, measured %.2f MiB/s, ratio %.3f\n", what, limit / kMiB,
              measured / kMiB, measured / limit);
}

void BM_ThrottledDownload(benchmark::State& state) {
  const double limit = limit_bytes_per_sec();
  const auto total = static_cast<std::uint64_t>(limit * 3);
  qv::test::TestHttpServer server(
      [total](const qv::test::SeenRequest&) { return qv::test::Reply{200, {}, {}, total}; });
  auto client = std::make_shared<qv::HttpClient>(qv::HttpClientOptions{});
  Limit throttle(qv::GLOBAL_RATE_LIMITER().download_throttler);
  qv::Runtime rt("qv-bench-throttle", 1, 4);
  double secs = 0, bytes = 0, ticks_run = 0, ticks_due = 0;
  for (auto _ : state) {
    // The limit under test goes on only after the new window has been opened, and the 1.1 s pause
    // lies outside the timed part.
    throttle.set(0);
    qv::block_on(rt, fresh_window(qv::throttle_download));
    throttle.set(limit);
    std::atomic<bool> stop{false};
    std::atomic<int> ticks{0};
    auto ticker = qv::spawn(rt, tick_every_10ms(stop, ticks));
    const auto start = Clock::now();
    const std::uint64_t got = qv::block_on(rt, throttled_download(client, server.url("/big")));
    const double took = seconds_since(start);
    // Read before stop is set, so that the ticker's closing round is not counted.
    const int ticked = ticks.load();
    // stop has to be set before wait(), or the ticker would run on. The wait must end before stop
    // and ticks go out of scope, as the ticker holds references to both, so it comes ahead of the
    // break below.
    stop = true;
    (void)ticker.wait();
    state.SetIterationTime(took);
    if (got != total) {
      state.SkipWithError("short download");
      break;
    }
    secs += took;
    bytes += static_cast<double>(got);
    ticks_run += ticked;
    // One tick every 10 ms is 100 a second: 3 s make 300 due, and 285 run give a share of 0.95.
    ticks_due += took * 100;
  }
  report(state, "download", limit, bytes, secs);
  if (ticks_due > 0) {
    state.counters["tick_share"] = ticks_run / ticks_due;
    std::printf("download: ticks run while waiting %.0f of %.0f due, share %.3f\n", ticks_run,
                ticks_due, ticks_run / ticks_due);
  }
}

void BM_ThrottledUpload(benchmark::State& state) {
  const double limit = limit_bytes_per_sec();
  // Half a second's worth each, so six bodies take three seconds; at 2 MiB/s each is 1 MiB.
  const auto body = static_cast<std::size_t>(limit / 2);
  constexpr int kBodies = 6;
  qv::test::TestHttpServer server([](const qv::test::SeenRequest& req) {
    return qv::test::Reply{200, {}, std::to_string(req.body.size())};
  });
  auto client = std::make_shared<qv::HttpClient>(qv::HttpClientOptions{});
  Limit throttle(qv::GLOBAL_RATE_LIMITER().upload_throttler);
  qv::Runtime rt("qv-bench-throttle", 1, 4);
  double secs = 0, bytes = 0;
  for (auto _ : state) {
    throttle.set(0);
    qv::block_on(rt, fresh_window(qv::throttle_upload));
    throttle.set(limit);
    const auto start = Clock::now();
    const std::uint64_t sent = qv::block_on(rt, throttled_uploads(client, server.url("/up"), body, kBodies));
    const double took = seconds_since(start);
    state.SetIterationTime(took);
    if (sent != body * kBodies) {
      state.SkipWithError("upload failed");
      break;
    }
    secs += took;
    bytes += static_cast<double>(sent);
  }
  report(state, "upload", limit, bytes, secs);
}

BENCHMARK(BM_ThrottledDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ThrottledUpload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
