// The signal thread in a process of its own (a death test): the first shutdown signal starts
// the shutdown, a later one is put to the decision, and one it lets through ends the process
// by that signal.
#include "platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

// What the signal thread reported, waited on by the test's thread.
struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  int firsts = 0;
  std::vector<ShutdownSignal> later;

  template <class Pred>
  void wait(Pred pred) {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(10), pred)) std::_Exit(2);
  }
};

TEST(SignalThread, FirstStartsTheShutdownLaterOnesAreDecidedByTheirSender) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static Seen seen;
        block_shutdown_signals();
        const bool started = start_signal_thread(
            [] {
              std::lock_guard lock(seen.mutex);
              ++seen.firsts;
              seen.cv.notify_all();
            },
            [](const ShutdownSignal& s) {
              std::lock_guard lock(seen.mutex);
              seen.later.push_back(s);
              seen.cv.notify_all();
              return s.number != SIGTERM;
            });
        if (!started) std::_Exit(3);
        const auto self = static_cast<std::uint32_t>(::getpid());
        // A closed terminal's hang-up is a shutdown signal like Ctrl-C.
        ::kill(::getpid(), SIGHUP);
        seen.wait([] { return seen.firsts == 1; });
        // Kept by the decision: the process goes on.
        ::kill(::getpid(), SIGTERM);
        // Read under the lock: the signal thread writes the list again for the next signal.
        ShutdownSignal decided{};
        seen.wait([&] {
          if (seen.later.size() != 1) return false;
          decided = seen.later[0];
          return true;
        });
        if (decided.number != SIGTERM || decided.sender != self) std::_Exit(4);
        // Let through: SIGINT's default action ends the process.
        ::kill(::getpid(), SIGINT);
        seen.wait([] { return false; });
      },
      ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace qv
