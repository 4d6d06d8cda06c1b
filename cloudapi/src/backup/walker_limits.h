// How many walks run at once and how far a walk may fill the upload queue.
//
// One semaphore bounds the walks; the tuning run sets its permit total to the configured
// maximum. Permits taken back while lowering are kept here, not dropped, so a later raise
// hands the same permits out again and the total always equals the recorded concurrency.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/channels.h"

namespace qv::backup {

class WalkerLimits {
 public:
  WalkerLimits();

  AsyncSemaphore& semaphore() { return semaphore_; }
  std::uint64_t concurrency() const { return concurrency_.load(); }

  // Sets the permit total to target (0 counts as 1), one run at a time. Lowering waits, in
  // line with the waiting walks, for each permit it takes back.
  boost::asio::awaitable<void> autotune(std::uint64_t target);

 private:
  AsyncSemaphore semaphore_;
  AsyncMutex tune_lock_;
  std::atomic<std::uint64_t> concurrency_{1};
  std::mutex retired_lock_;
  std::vector<SemaphorePermit> retired_;
};

// The process-wide limits (one permit until the first tuning run).
WalkerLimits& BACKUP_WALKERS();

// Tunes BACKUP_WALKERS() to QUORVALENT_MAX_CONCURRENT_WALKERS, else the setting.
boost::asio::awaitable<void> backup_walker_autotune();

// The low-water mark for high-water mark high (> 0): the configured one, else high / 2, and
// never above high - 1.
std::uint64_t low_water_mark(std::uint64_t high, std::optional<std::uint64_t> configured);

// What the back-pressure step reads and how it waits; tests move their own clock.
struct QueuePressure {
  std::function<std::optional<std::uint64_t>()> high_water;
  std::function<std::optional<std::uint64_t>()> low_water;
  std::function<std::uint64_t()> queue_length;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};

// The marks of the environment and the settings, a timer for the pause.
QueuePressure settings_queue_pressure(std::function<std::uint64_t()> queue_length);

}  // namespace qv::backup
