// FileTime conversions and the system clock behind the AsyncClock seam.
#include "core/clock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv {

namespace {

class SystemAsyncClock final : public AsyncClock {
 public:
  // Reads the wall clock, which may jump when the system time is adjusted.
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) const override {
    // The timer starts counting when it is constructed and lives in the coroutine frame until the
    // wait ends. The executor comes from the awaiting task, so it resumes where it was running.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    // With use_awaitable a cancelled wait surfaces as an exception, so code after the sleep is not
    // reached.
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

FileTime file_time_from_system(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  // The cast drops any fraction of a 100 ns tick towards zero, so 150 ns after 1970 gives 1.
  const auto ticks = duration_cast<duration<std::int64_t, std::ratio<1, 10'000'000>>>(
                         tp.time_since_epoch())
                         .count();
  // Signed arithmetic lets times before 1970 subtract from the offset. One second after 1970 gives
  // 116444736010000000.
  const auto v = static_cast<std::int64_t>(kUnixEpochIntervals) + ticks;
  // A time before 1601 has no FileTime, so it becomes 0 instead of wrapping to a huge unsigned
  // value.
  return FileTime{v < 0 ? 0 : static_cast<std::uint64_t>(v)};
}

std::chrono::system_clock::time_point file_time_to_system(FileTime t) {
  using namespace std::chrono;
  // Both sides are made signed before subtracting, so a FileTime before 1970 yields a negative
  // tick count.
  const auto ticks = static_cast<std::int64_t>(t.intervals) -
                     static_cast<std::int64_t>(kUnixEpochIntervals);
  return system_clock::time_point(duration_cast<system_clock::duration>(
      duration<std::int64_t, std::ratio<1, 10'000'000>>(ticks)));
}

FileTime file_time_now() { return file_time_from_system(std::chrono::system_clock::now()); }

std::uint64_t file_time_to_unix_secs(FileTime t) {
  // Without this check the unsigned subtraction below would wrap.
  if (t.intervals < kUnixEpochIntervals) return 0;
  return (t.intervals - kUnixEpochIntervals) / 10'000'000ULL;
}

std::shared_ptr<const AsyncClock> system_async_clock() {
  // One stateless instance is created on first use and shared by later callers.
  static const auto clock = std::make_shared<const SystemAsyncClock>();
  return clock;
}

}  // namespace qv
