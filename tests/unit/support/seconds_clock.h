// A clock that reads whole seconds the test sets, and whose sleeps move it on at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/clock.h"

namespace qv::test {

class SecondsClock final : public AsyncClock {
 public:
  explicit SecondsClock(std::uint64_t start) : secs(start) {}
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(secs.load()));
  }
  // At least one second, so that a loop of short sleeps still sees time pass.
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) const override {
    secs += static_cast<std::uint64_t>(std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    co_return;
  }
  mutable std::atomic<std::uint64_t> secs;
};

}  // namespace qv::test
