// A clock the test moves from its own thread; sleepers on any runtime wake when it passes
// their deadline, and the test can wait until a sleeper has parked again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.h"

namespace qv::test {

class SteppedClock final : public AsyncClock {
 public:
  std::chrono::system_clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) const override {
    auto sleeper = std::make_shared<Sleeper>(co_await boost::asio::this_coro::executor);
    {
      std::lock_guard lock(mutex_);
      sleeper->deadline = now_ + d;
      if (d <= std::chrono::milliseconds(0)) co_return;
      sleepers_.push_back(sleeper);
      ++parks_;
    }
    parked_.notify_all();
    boost::system::error_code ec;
    co_await sleeper->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    bool due = false;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(sleepers_, [&](const std::weak_ptr<Sleeper>& w) { return w.expired() || w.lock() == sleeper; });
      due = sleeper->due;
    }
    if (!due) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
    for (auto& w : sleepers_) {
      auto s = w.lock();
      if (s && s->deadline <= now_ && !s->due) {
        s->due = true;
        boost::asio::post(s->timer.get_executor(), [s] { s->timer.cancel(); });
      }
    }
  }
  std::uint64_t parks() const {
    std::lock_guard lock(mutex_);
    return parks_;
  }
  // True once more than `seen` sleeps have begun.
  bool wait_parks_above(std::uint64_t seen) const {
    std::unique_lock lock(mutex_);
    return parked_.wait_for(lock, std::chrono::seconds(10), [&] { return parks_ > seen; });
  }

 private:
  struct Sleeper {
    explicit Sleeper(boost::asio::any_io_executor ex) : timer(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer timer;
    std::chrono::system_clock::time_point deadline;
    bool due = false;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable parked_;
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1'700'000'000)};
  // Weak: a sleeper belongs to its sleeping task, which may go with its runtime.
  mutable std::vector<std::weak_ptr<Sleeper>> sleepers_;
  mutable std::uint64_t parks_ = 0;
};

}  // namespace qv::test
