/*
 * Drives a rate limiter and its helper formulas with clocks under the test's control, so waits of
 * seconds take no real time and can be compared exactly. The coroutine tests hand such a clock to
 * the limiter, spawn one or more tasks on a local io_context and run it to its end before they
 * check the outcome. The limiter waits through the clock's sleep, which moves the same time the
 * limiter reads back. The coroutines capture the test's locals by reference, so the io_context has
 * to finish before those go out of scope.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/throttler.h"

namespace qv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Fake time: a sleep moves the clock by what was asked (less a shortfall the test may set for
// the first sleep), and every reading moves it by a tick, as real time would between calls.
class StepClock final : public AsyncClock {
 public:
  // With a tick of 0 readings leave the time still and tests can expect exact values; a positive
  // tick calls for a tolerance in the checks.
  explicit StepClock(std::chrono::microseconds tick = 0us) : tick_(tick) {}
  std::chrono::system_clock::time_point now() const override {
    now_ += tick_;
    return now_;
  }
  asio::awaitable<void> sleep(milliseconds d) const override {
    sleeps.push_back(d);
    auto moved = std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    // The request is already in sleeps, so a size of 1 marks the first one: 3999 ms asked with a
    // shortfall of 250 ms moves the clock by 3749 ms.
    if (shortfall.count() > 0 && sleeps.size() == 1) moved -= shortfall;
    now_ += moved;
    // Posting to the executor suspends the caller, so other coroutines get their turn in the
    // middle of a wait although no real time passes. They see the clock already moved.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  void advance(std::chrono::system_clock::duration d) { now_ += d; }
  // Reads the time without adding a tick, so that a check does not disturb what it measures.
  std::chrono::system_clock::time_point peek() const { return now_; }

  // Mutable because the clock interface's methods are const, yet a sleep has to leave its trace
  // here.
  mutable std::vector<milliseconds> sleeps;
  milliseconds shortfall{0};

 private:
  std::chrono::microseconds tick_;
  mutable std::chrono::system_clock::time_point now_{std::chrono::seconds(1'700'000'000)};
};

void run(asio::io_context& io) { io.run(); }

double ms_between(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

TEST(Throttler, RequestsOfAFreshWindowLeaveEvenlySpaced) {
  auto clock = std::make_shared<StepClock>(100us);
  Throttler limiter(5.0, clock);
  const auto created = clock->peek();
  std::vector<std::chrono::system_clock::time_point> returned;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Ten requests at 5 per second take two seconds, long enough for the window to roll on the
        // way; the spacing has to hold across that.
        for (int i = 0; i < 10; ++i) {
          co_await throttler_consume(limiter, 1);
          returned.push_back(clock->peek());
        }
      },
      asio::detached);
  run(io);
  ASSERT_EQ(returned.size(), 10u);
  for (std::size_t i = 0; i < returned.size(); ++i) {
    SCOPED_TRACE(i);
    const double since = ms_between(created, returned[i]);
    // Even the first request waits its full 200 ms. The margin covers the clock's ticks and waits
    // cut down to whole milliseconds.
    EXPECT_NEAR(since, 200.0 * static_cast<double>(i + 1), 5.0);
  }
  // One sleep per request: the fraction of a millisecond cut from a wait (199.9 becomes 199) stays
  // within the formula's 1 ms allowance and causes no second sleep.
  EXPECT_EQ(clock->sleeps.size(), 10u);
}

TEST(Throttler, ConcurrentConsumersPassOneAtATime) {
  auto clock = std::make_shared<StepClock>(100us);
  Throttler limiter(5.0, clock);
  const auto created = clock->peek();
  std::vector<double> done;
  asio::io_context io;
  // The four consumers overlap on one limiter. If each worked out its wait without regard to the
  // others, some would end together instead of at 200, 400, 600 and 800 ms.
  for (int t = 0; t < 4; ++t) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await limiter.consume(1);
          done.push_back(ms_between(created, clock->peek()));
        },
        asio::detached);
  }
  run(io);
  ASSERT_EQ(done.size(), 4u);
  for (std::size_t i = 0; i < done.size(); ++i) EXPECT_NEAR(done[i], 200.0 * (i + 1), 5.0);
}

TEST(Throttler, NoLimitNeverWaitsButMeasuresTheRate) {
  auto clock = std::make_shared<StepClock>();
  // A maximum of 0 means no limit. The call at 500 ms only adds to the count; the one at 2000 ms
  // closes the window, so the rate covers both.
  Throttler limiter(0.0, clock);
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        clock->advance(500ms);
        co_await limiter.consume(1000);
        EXPECT_EQ(limiter.bytes_per_second(), 0.0);  // window not over yet
        clock->advance(1500ms);
        co_await limiter.consume(1000);
      },
      asio::detached);
  run(io);
  EXPECT_TRUE(clock->sleeps.empty());
  EXPECT_DOUBLE_EQ(limiter.bytes_per_second(), 1000.0);  // 2000 units over 2000 ms
  EXPECT_EQ(limiter.byte_count(), 0u);
  EXPECT_EQ(limiter.window_start(), file_time_from_system(clock->peek()));
}

// A measure never waits, whatever the limit, and rolls the window as a consume does.
TEST(Throttler, AMeasureCountsAndRollsWithoutWaiting) {
  auto clock = std::make_shared<StepClock>();
  Throttler limiter(100.0, clock);
  clock->advance(500ms);
  // At 100 units per second these 1000 are worth 10 s, so a consume would have to sleep here.
  limiter.measure(1000);
  EXPECT_EQ(limiter.byte_count(), 1000u);
  EXPECT_EQ(limiter.bytes_per_second(), 0.0);  // window not over yet
  clock->advance(1000ms);
  limiter.measure(500);
  EXPECT_TRUE(clock->sleeps.empty());
  EXPECT_DOUBLE_EQ(limiter.bytes_per_second(), 1000.0);  // 1500 units over 1500 ms
  EXPECT_EQ(limiter.byte_count(), 0u);
  EXPECT_EQ(limiter.window_start(), file_time_from_system(clock->peek()));
}

TEST(Throttler, ALongWaitSleepsOnceThenTopsUpInStepsOfAtMost100ms) {
  auto clock = std::make_shared<StepClock>();
  clock->shortfall = 250ms;  // the first sleep ends early by the clock
  Throttler limiter(1'048'576.0, clock);
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // An elapsed time of exactly 0 gives no wait at all, as a row of WaitFormula shows, so the
        // clock has to move first.
        clock->advance(1ms);
        co_await limiter.consume(4'194'304);
      },
      asio::detached);
  run(io);
  // 4'194'304 units at 1'048'576 per second need 4000 ms, of which 1 ms is gone. The 250 ms
  // missing after the first sleep are made up as 100 + 100 + 50.
  EXPECT_EQ(clock->sleeps, (std::vector<milliseconds>{3999ms, 100ms, 100ms, 50ms}));
}

TEST(Throttler, AfterALongPauseOneCallRollsTheWindow) {
  auto clock = std::make_shared<StepClock>();
  Throttler limiter(100.0, clock);
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        clock->advance(1ms);
        co_await limiter.consume(10);  // waits 99 ms
        clock->advance(3900ms);
        co_await limiter.consume(30);  // 40 units over 4000 ms, no wait
      },
      asio::detached);
  run(io);
  EXPECT_EQ(clock->sleeps, (std::vector<milliseconds>{99ms}));
  EXPECT_DOUBLE_EQ(limiter.bytes_per_second(), 10.0);
  EXPECT_EQ(limiter.byte_count(), 0u);
}

// The reported speed is the last window's rate while that window is at most 2 s old; a
// limiter nobody fed since reports 0, not a stale rate.
TEST(Throttler, CurrentSpeedFadesTwoSecondsAfterTheWindowStarted) {
  auto clock = std::make_shared<StepClock>();
  Throttler limiter(0.0, clock);
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        clock->advance(1500ms);
        co_await limiter.consume(3000);  // rolls: 3000 units over 1500 ms
      },
      asio::detached);
  run(io);
  ASSERT_DOUBLE_EQ(limiter.bytes_per_second(), 2000.0);
  const struct {
    milliseconds later;
    double speed;
  } cases[] = {{0ms, 2000.0}, {2000ms, 2000.0}, {1ms, 0.0}, {10000ms, 0.0}};
  // The steps add up: the checks fall 0, 2000, 2001 and 12001 ms after the window started, so the
  // third row is the first moment past the limit.
  for (const auto& c : cases) {
    clock->advance(c.later);
    EXPECT_DOUBLE_EQ(current_download_speed(limiter), c.speed) << c.later.count();
  }
}

TEST(Throttler, AClockThatWentBackNeitherWaitsNorRolls) {
  auto clock = std::make_shared<StepClock>();
  Throttler limiter(1.0, clock);
  const auto start = limiter.window_start();
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The elapsed time is now negative. 1000 units at 1 per second would otherwise mean a wait
        // of many minutes; instead the units are counted and the window start stays.
        clock->advance(-10s);
        co_await limiter.consume(1000);
      },
      asio::detached);
  run(io);
  EXPECT_TRUE(clock->sleeps.empty());
  EXPECT_EQ(throttler_window_start(limiter), start);
  EXPECT_EQ(limiter.byte_count(), 1000u);
}

TEST(Throttler, ANewMaximumTakesEffectAtTheNextCall) {
  auto clock = std::make_shared<StepClock>();
  Throttler limiter(0.0, clock);
  limiter.set_max_bytes_per_time_span(10.0);
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        clock->advance(1ms);
        co_await limiter.consume(1);
      },
      asio::detached);
  run(io);
  EXPECT_EQ(clock->sleeps, (std::vector<milliseconds>{99ms}));
}

// A clock whose sleeps park until the test lets them go.
class ParkingClock final : public AsyncClock {
 public:
  std::chrono::system_clock::time_point now() const override { return now_; }
  asio::awaitable<void> sleep(milliseconds d) const override {
    // A timer set to the largest time point does not expire by itself; only a cancel ends the
    // wait. The redirected error code keeps that cancel from being thrown as an exception.
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    // The timer lives in this coroutine's frame, so the pointer is good only while the sleep is
    // suspended and is cleared right after.
    parked = &timer;
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    parked = nullptr;
    now_ += d;
  }
  void advance(milliseconds d) { now_ += d; }
  mutable asio::steady_timer* parked = nullptr;

 private:
  mutable std::chrono::system_clock::time_point now_{std::chrono::seconds(1'700'000'000)};
};

TEST(Throttler, AWaitingConsumerLeavesTheThreadToOtherTasks) {
  auto clock = std::make_shared<ParkingClock>();
  Throttler limiter(5.0, clock);
  asio::io_context io;  // one thread: a blocking wait would stall everything
  bool consumer_done = false, other_ran_first = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        clock->advance(1ms);
        co_await limiter.consume(1);
        consumer_done = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The consumer was spawned first; going once more through the queue lets it reach its
        // sleep before the check.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        other_ran_first = !consumer_done && clock->parked != nullptr;
        // Without this the consumer would stay parked and the run below would not return.
        clock->parked->cancel();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(other_ran_first);
  EXPECT_TRUE(consumer_done);
}

TEST(Throttler, WaitFormula) {
  struct Case {
    double max;
    std::uint64_t count;
    double elapsed_ms;
    std::uint64_t wait;
  };
  // The wait is the time the count needs at the maximum, less the elapsed time, cut to whole
  // milliseconds: 2 units at 5 per second need 400, less 200 leaves 200. A maximum of 0 or below
  // gives no wait, and a result too large for 64 bits becomes the largest value.
  const std::vector<Case> cases = {
      {5.0, 1, 0.1, 199},        {5.0, 1, 199.5, 0},  // needed 200 is not above elapsed + 1
      {5.0, 2, 200.0, 200},      {0.0, 100, 1.0, 0},  {-1.0, 100, 1.0, 0},
      {1048576.0, 4194304, 1.0, 3999}, {10.0, 1, 0.0, 0},  {1e-300, 1, 1.0, UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max << " " << c.count << " " << c.elapsed_ms);
    EXPECT_EQ(throttle_wait_ms(c.max, 1, c.count, c.elapsed_ms), c.wait);
  }
}

TEST(Throttler, UnixSecondsOfPointsInTime) {
  // Ten million intervals make a second and a started second is cut off. Points before the epoch
  // give 0 instead of wrapping round.
  EXPECT_EQ(unix_secs(FileTime{kUnixEpochIntervals + 10'000'000}), 1u);
  EXPECT_EQ(unix_secs(FileTime{kUnixEpochIntervals + 19'999'999}), 1u);
  EXPECT_EQ(unix_secs(FileTime{kUnixEpochIntervals}), 0u);
  EXPECT_EQ(unix_secs(FileTime{kUnixEpochIntervals - 1}), 0u);
  EXPECT_EQ(unix_secs(FileTime{0}), 0u);
  // Only the beginning is compared, since the start time that follows differs from run to run.
  const auto diag = Throttler(3.0).diagnostic();
  EXPECT_TRUE(diag.starts_with("Throttler { max_bytes_per_time_span: 3, byte_count: 0, start: ")) << diag;
}

}  // namespace
}  // namespace qv
