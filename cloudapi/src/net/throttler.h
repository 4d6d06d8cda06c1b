// The request and byte-rate limiter: callers announce the units they are about to use and are
// made to wait (on a timer, never blocking a thread) while they run ahead of the allowed rate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/channels.h"
#include "core/clock.h"
#include "core/sync.h"

namespace qv {

class Throttler {
 public:
  // max_per_span <= 0: callers never wait (the rate is still measured). The window starts now.
  explicit Throttler(double max_per_span,
                     std::shared_ptr<const AsyncClock> clock = system_async_clock());

  // Counts n units, waits when they run ahead of the rate, rolls the window when it is over.
  // Concurrent consumers of one limiter pass one at a time.
  boost::asio::awaitable<void> consume(std::uint64_t n);
  // Counts n units and rolls the window when it is over, without waiting and without the
  // consumers' turn: for a meter, whose callers are never held back, on any thread.
  void measure(std::uint64_t n);

  FileTime window_start() const { return start_.get(); }
  double bytes_per_second() const { return bytes_per_second_.get(); }
  std::uint64_t byte_count() const { return byte_count_.get(); }
  double max_bytes_per_time_span() const { return max_bytes_per_time_span_.get(); }
  // Takes effect at the next consume.
  void set_max_bytes_per_time_span(double value) { max_bytes_per_time_span_.set(value); }
  std::uint64_t time_span() const { return time_span_.get(); }
  // The rate of the last window, or 0 when the current window began more than 2000 ms ago:
  // a limiter nobody fed lately reports no speed rather than its last one.
  double current_speed() const;
  std::string diagnostic() const;

 private:
  FileTime now() const { return file_time_from_system(clock_->now()); }
  // Sets the rate from the count once more than a span has passed since the window's start.
  void roll(FileTime now_t, std::uint64_t count);

  Guarded<double> max_bytes_per_time_span_;
  Guarded<std::uint64_t> byte_count_;
  Guarded<FileTime> start_;
  Guarded<double> bytes_per_second_;
  Guarded<std::uint64_t> time_span_;
  // Held by one consumer from its count to its window roll, its wait included.
  AsyncMutex consume_lock_;
  std::shared_ptr<const AsyncClock> clock_;
};

inline boost::asio::awaitable<void> throttler_consume(Throttler& limiter, std::uint64_t n) {
  return limiter.consume(n);
}
inline FileTime throttler_window_start(const Throttler& limiter) { return limiter.window_start(); }
inline double current_download_speed(const Throttler& limiter) { return limiter.current_speed(); }

// The wait, in whole milliseconds, that count units need at max per span after elapsed_ms;
// 0 when no wait is due.
std::uint64_t throttle_wait_ms(double max, std::uint64_t span_secs, std::uint64_t count,
                               double elapsed_ms);

// Whole Unix seconds of a point in time; 0 before 1970.
std::uint64_t unix_secs(FileTime t);
std::uint64_t now_unix_secs();

}  // namespace qv
