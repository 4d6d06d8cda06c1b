#include "backup/walker_limits.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/settings.h"
#include "core/logging.h"
#include "core/tunables.h"

namespace qv::backup {

namespace {
constexpr const char* kTarget = "cloudapi::backup_manager";
}

WalkerLimits::WalkerLimits() : semaphore_(1) {}

boost::asio::awaitable<void> WalkerLimits::autotune(std::uint64_t target) {
  SemaphorePermit held = co_await tune_lock_.lock();
  const std::uint64_t want = target == 0 ? 1 : target;
  const std::uint64_t current = concurrency_.load();
  if (current < want) {
    std::uint64_t missing = want - current;
    std::vector<SemaphorePermit> back;
    {
      std::lock_guard lock(retired_lock_);
      while (missing > 0 && !retired_.empty()) {
        back.push_back(std::move(retired_.back()));
        retired_.pop_back();
        --missing;
      }
    }
    back.clear();  // released permits go to the waiting walks first
    if (missing > 0) semaphore_.add_permits(missing);
    concurrency_.store(want);
    QV_LOG_INFO(kTarget, "backup walker concurrency raised {} -> {}", current, want);
  } else if (current > want) {
    std::uint64_t taken = 0;
    for (std::uint64_t i = 0; i < current - want; ++i) {
      SemaphorePermit p = co_await semaphore_.acquire();
      std::lock_guard lock(retired_lock_);
      retired_.push_back(std::move(p));
      ++taken;
    }
    concurrency_.fetch_sub(taken);
    QV_LOG_INFO(kTarget, "backup walker concurrency lowered {} -> {}", current, current - taken);
  }
}

WalkerLimits& BACKUP_WALKERS() {
  static WalkerLimits limits;
  return limits;
}

boost::asio::awaitable<void> backup_walker_autotune() {
  co_await BACKUP_WALKERS().autotune(
      backup_walker_target(system_settings_clone().max_concurrent_backup_walkers));
}

std::uint64_t low_water_mark(std::uint64_t high, std::optional<std::uint64_t> configured) {
  const std::uint64_t low = configured.value_or(high / 2);
  return std::min(low, high - 1);
}

QueuePressure settings_queue_pressure(std::function<std::uint64_t()> queue_length) {
  QueuePressure p;
  p.high_water = [] { return backup_queue_high_water_or(system_settings_clone().backup_queue_high_water); };
  p.low_water = [] { return backup_queue_low_water_or(system_settings_clone().backup_queue_low_water); };
  p.queue_length = std::move(queue_length);
  p.sleep = [](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
  return p;
}

}  // namespace qv::backup
