// Points in time as the file system records them (FileTime) and the clock seam every timed
// component reads and waits through (AsyncClock), so tests can move time themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace qv {

// 100-nanosecond intervals since 1601-01-01 00:00 UTC.
struct FileTime {
  std::uint64_t intervals = 0;
  auto operator<=>(const FileTime&) const = default;
};

inline constexpr std::uint64_t kUnixEpochIntervals = 116444736000000000ULL;

FileTime file_time_from_system(std::chrono::system_clock::time_point tp);
std::chrono::system_clock::time_point file_time_to_system(FileTime t);
FileTime file_time_now();
// Whole Unix seconds (truncated); 0 before 1970.
std::uint64_t file_time_to_unix_secs(FileTime t);

// Reads time and waits without holding a thread; tests install clocks they move themselves.
class AsyncClock {
 public:
  virtual ~AsyncClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Suspends the calling task; cancellable through the task's cancellation slot.
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) const = 0;
};
// System time, waits on an asio timer of the calling task's executor.
std::shared_ptr<const AsyncClock> system_async_clock();

}  // namespace qv
