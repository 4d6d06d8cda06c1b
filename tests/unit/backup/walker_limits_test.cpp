// The walker semaphore's tuning and the back-pressure of the upload queue, on a runtime of
// their own and a queue length the test sets.
#include "backup/walker_limits.h"

#include <gtest/gtest.h>

#include <atomic>

#include "backup/walk.h"
#include "core/runtime.h"

namespace qv::backup {
namespace {

TEST(BackupWalkerLimits, RaisingStartsEveryWaitingWalk) {
  auto rt = create_runtime("qv-walkers", 2);
  WalkerLimits limits;
  // There is one permit at the start. Holding it makes the three walks queue up, and it stays held
  // while they are let in.
  auto first = block_on(*rt, limits.semaphore().acquire());
  std::atomic<int> started{0};
  std::vector<TaskHandle<void>> walks;
  for (int i = 0; i < 3; ++i) {
    // The references are passed as parameters, which the coroutine frame keeps. Captures would
    // live in the closure, which is gone by the time the walk resumes.
    walks.push_back(spawn(*rt, [](WalkerLimits& l, std::atomic<int>& n) -> boost::asio::awaitable<void> {
      auto p = co_await l.semaphore().acquire();
      ++n;
    }(limits, started)));
  }
  while (limits.semaphore().waiters() < 3) std::this_thread::yield();
  EXPECT_EQ(started.load(), 0);
  block_on(*rt, limits.autotune(4));
  for (auto& w : walks) ASSERT_TRUE(w.wait());
  EXPECT_EQ(started.load(), 3);
  EXPECT_EQ(limits.concurrency(), 4u);
}

TEST(BackupWalkerLimits, LoweringWaitsForRunningWalks) {
  auto rt = create_runtime("qv-walkers", 2);
  WalkerLimits limits;
  block_on(*rt, limits.autotune(4));
  std::vector<SemaphorePermit> running;
  for (int i = 0; i < 4; ++i) running.push_back(*limits.semaphore().try_acquire());
  // Lowering from 4 to 2 has to collect two permits while none is free, so it queues in the
  // semaphore like a walk.
  auto lower = spawn(*rt, limits.autotune(2));
  while (limits.semaphore().waiters() < 1) std::this_thread::yield();
  running.pop_back();
  while (limits.semaphore().waiters() < 1) std::this_thread::yield();
  EXPECT_FALSE(lower.is_finished());
  // One permit is back and one is still missing: the reported limit changes only once lowering is
  // complete.
  EXPECT_EQ(limits.concurrency(), 4u);
  running.pop_back();
  ASSERT_TRUE(lower.wait());
  EXPECT_EQ(limits.concurrency(), 2u);
  // The two walks still running hold the whole total now.
  EXPECT_FALSE(limits.semaphore().try_acquire());
  running.clear();
  std::vector<SemaphorePermit> two;
  for (int i = 0; i < 2; ++i) two.push_back(*limits.semaphore().try_acquire());
  EXPECT_FALSE(limits.semaphore().try_acquire());
  two.clear();
  // Raising again hands the same permits back: four walks fit at once, not five.
  block_on(*rt, limits.autotune(0));
  // 0 is raised to 1, since without a permit no walk could start.
  EXPECT_EQ(limits.concurrency(), 1u);
  block_on(*rt, limits.autotune(4));
  std::vector<SemaphorePermit> four;
  for (int i = 0; i < 4; ++i) {
    auto p = limits.semaphore().try_acquire();
    ASSERT_TRUE(p) << i;
    four.push_back(std::move(*p));
  }
  EXPECT_FALSE(limits.semaphore().try_acquire());
}

TEST(BackupWalkerLimits, LowWaterMarks) {
  struct Case {
    std::uint64_t high;
    std::optional<std::uint64_t> low;
    std::uint64_t want;
  };
  // Without a low mark, half the high one is used, rounded down: 7 gives 3 and 1 gives 0. A low
  // mark at or above the high one becomes high minus 1, so 100 with 500 gives 99.
  for (const Case& c : std::vector<Case>{{10, std::nullopt, 5}, {1, std::nullopt, 0}, {100, 500, 99},
                                         {100, 100, 99}, {100, 20, 20}, {7, std::nullopt, 3}}) {
    EXPECT_EQ(low_water_mark(c.high, c.low), c.want) << c.high;
  }
}

TEST(BackupWalkerLimits, QueuePausesAtHighWaterAndResumesAtLow) {
  auto rt = create_runtime("qv-walkers", 1);
  BackupEnv env;
  env.registry = std::make_shared<BackupRegistry>();
  Backup b;
  b.source = "/Src";
  ASSERT_TRUE(env.registry->insert(b, {RunStateKind::Walking, "/Src"}));
  std::uint64_t queued = 12;
  std::vector<RunStateKind> seen;
  int sleeps = 0;
  env.pressure.high_water = [] { return std::optional<std::uint64_t>(10); };
  // With no low mark set, a high mark of 10 gives 5. The queue starts at 12, so the wait goes on
  // through 10, 8 and 6 and ends at 4, after four sleeps.
  env.pressure.low_water = [] { return std::optional<std::uint64_t>(); };
  env.pressure.queue_length = [&] { return queued; };
  env.pressure.sleep = [&](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
    EXPECT_EQ(d, std::chrono::seconds(1));
    // The pause can be seen only from in here: once the wait has returned, the state is Walking
    // again.
    seen.push_back(env.registry->get("/Src")->state.kind);
    ++sleeps;
    queued -= 2;  // 10, 8, 6, 4
    co_return;
  };
  block_on(*rt, wait_for_backup_queue(env, b));
  EXPECT_EQ(sleeps, 4);
  EXPECT_EQ(seen, std::vector<RunStateKind>(4, RunStateKind::Waiting));
  EXPECT_EQ(env.registry->get("/Src")->state, (BackupRunState{RunStateKind::Walking, "/Src"}));
  // Below the mark, or without one, the walk goes on at once.
  for (auto high : {std::optional<std::uint64_t>(10), std::optional<std::uint64_t>(0), std::optional<std::uint64_t>()}) {
    // A high mark of 0 counts as none; taken literally, 9 queued would be above it and the walk
    // would pause.
    queued = 9;
    env.pressure.high_water = [high] { return high; };
    block_on(*rt, wait_for_backup_queue(env, b));
  }
  EXPECT_EQ(sleeps, 4);
}

}  // namespace
}  // namespace qv::backup
