/*
 * Counts units against a window of time_span_ seconds and delays coroutine callers who run ahead
 * of the allowed rate. A consume adds its units to the shared count, turns count and elapsed time
 * into a wait, sleeps on the injected clock and hands the count to roll. A measure shares that
 * count and roll but takes no turn and does not sleep. Rolling stores the rate, takes the counted
 * units off and moves the window's start.
 */
#include "net/throttler.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qv {

namespace {

// One tick of FileTime is 100 ns, so 10,000 make a millisecond.
constexpr std::int64_t kTicksPerMs = 10'000;

// Signed, so that a clock set back gives a negative difference instead of a huge unsigned one.
std::int64_t signed_ticks(FileTime t) { return static_cast<std::int64_t>(t.intervals); }

}  // namespace

// A null clock falls back to the system one. The start is set in the body because now() reads
// clock_, which is declared, and so initialised, after start_.
Throttler::Throttler(double max_per_span, std::shared_ptr<const AsyncClock> clock)
    : max_bytes_per_time_span_(max_per_span),
      byte_count_(0),
      bytes_per_second_(0.0),
      time_span_(1),
      clock_(clock ? std::move(clock) : system_async_clock()) {
  start_.set(now());
}

// With max 1000, span 1, count 1500 and 500 ms elapsed, the rate is 3000 per span, the units need
// 1500 ms, and the wait is 1000 ms.
std::uint64_t throttle_wait_ms(double max, std::uint64_t span_secs, std::uint64_t count,
                               double elapsed_ms) {
  // The negated comparisons also turn a NaN into no wait.
  if (!(max > 0) || !(elapsed_ms > 0)) return 0;
  const double span = static_cast<double>(span_secs);
  const double c = static_cast<double>(count);
  if (!((1000.0 / elapsed_ms) * c * span > max)) return 0;
  const double needed = span * 1000.0 * c / max;
  // A lead of 1 ms or less is let go, being too short for a timer.
  if (!(needed > elapsed_ms + 1.0)) return 0;
  const double wait = std::trunc(needed - elapsed_ms);
  if (!(wait > 0)) return 0;
  // Converting a double beyond the integer's range is undefined, so such a wait is capped first.
  if (wait >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(wait);
}

boost::asio::awaitable<void> Throttler::consume(std::uint64_t n) {
  // Kept through the sleep and the roll, so the next consumer adds its units after this one has
  // finished with the window.
  auto guard = co_await consume_lock_.lock();
  const auto count = byte_count_.write([&](std::uint64_t& c) { return c += n; });

  auto now_t = now();
  const auto start = start_.get();
  const std::int64_t diff = signed_ticks(now_t) - signed_ticks(start);
  const double elapsed = diff > 0 ? static_cast<double>(diff) / kTicksPerMs : 0.0;
  // With no measurable time there is no rate: the units stay counted and weigh on a later call.
  if (!(elapsed > 0)) co_return;

  const double max = max_bytes_per_time_span_.get();
  const std::uint64_t span = time_span_.get();
  const std::uint64_t wait = throttle_wait_ms(max, span, count, elapsed);
  if (wait > 0) {
    if (wait <= 1000) {
      co_await clock_->sleep(std::chrono::milliseconds(wait));
    } else {
      // One sleep of the whole wait, then top-ups of at most 100 ms while the clock shows
      // less than the wait; a clock that went back counts as no time passed.
      const auto noted = clock_->now();
      co_await clock_->sleep(std::chrono::milliseconds(wait));
      for (;;) {
        const auto moved = clock_->now() - noted;
        const auto passed = moved.count() > 0
                                ? std::chrono::duration_cast<std::chrono::milliseconds>(moved)
                                : std::chrono::milliseconds(0);
        const auto total = std::chrono::milliseconds(wait);
        if (passed >= total) break;
        co_await clock_->sleep(std::min(std::chrono::milliseconds(100), total - passed));
      }
    }
    // Read again so that the roll sees the time slept; the old reading would miss that the window
    // is over.
    now_t = now();
  }

  roll(now_t, count);
}

void Throttler::measure(std::uint64_t n) {
  const auto count = byte_count_.write([&](std::uint64_t& c) { return c += n; });
  roll(now(), count);
}

// With span 1, a count of 3000 after 1500 ms gives 2000 per second; exactly 1000 ms does not yet
// close the window.
void Throttler::roll(FileTime now_t, std::uint64_t count) {
  const std::uint64_t span = time_span_.get();
  start_.write([&](FileTime& s) {
    const std::int64_t d = signed_ticks(now_t) - signed_ticks(s);
    // Without this a negative difference would become a huge unsigned one and close the window.
    if (d < 0) return;
    const std::uint64_t passed_ms = static_cast<std::uint64_t>(d / kTicksPerMs);
    if (passed_ms > span * 1000) {
      bytes_per_second_.set(static_cast<double>(count) * 1000.0 / static_cast<double>(passed_ms));
      // Units a measure added since `count` was taken stay for the next window.
      byte_count_.write([&](std::uint64_t& c) { c -= std::min(c, count); });
      s = now_t;
    }
  });
}

double Throttler::current_speed() const {
  const std::int64_t since = signed_ticks(now()) - signed_ticks(start_.get());
  if (since > 2000 * kTicksPerMs) return 0.0;
  return bytes_per_second_.get();
}

std::string Throttler::diagnostic() const {
  return fmt::format(
      "Throttler {{ max_bytes_per_time_span: {}, byte_count: {}, start: SystemTime {{ intervals: "
      "{} }}, bytes_per_second: {}, time_span: {} }}",
      max_bytes_per_time_span(), byte_count(), window_start().intervals, bytes_per_second(),
      time_span());
}

std::uint64_t unix_secs(FileTime t) { return file_time_to_unix_secs(t); }

std::uint64_t now_unix_secs() { return unix_secs(file_time_now()); }

}  // namespace qv
