#include "main_funcs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "support/child_report.h"
#include "support/test_support.h"

namespace qv {
namespace {

// While it lives: a file as this process's standard input, and SIGPIPE ignored, as a service
// would have them.
class ServiceLikeProcess {
 public:
  explicit ServiceLikeProcess(const std::filesystem::path& input) {
    saved_stdin_ = ::dup(STDIN_FILENO);
    const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved_pipe_);
  }
  ~ServiceLikeProcess() {
    ::dup2(saved_stdin_, STDIN_FILENO);
    ::close(saved_stdin_);
    ::sigaction(SIGPIPE, &saved_pipe_, nullptr);
  }
  ServiceLikeProcess(const ServiceLikeProcess&) = delete;
  ServiceLikeProcess& operator=(const ServiceLikeProcess&) = delete;

 private:
  int saved_stdin_ = -1;
  struct sigaction saved_pipe_ {};
};

// Runs the command from a thread that blocks the shutdown signals, as every runtime thread does.
void run_from_runtime_like_thread(const std::string& command) {
  std::thread starter([&] {
    sigset_t shutdown;
    sigemptyset(&shutdown);
    sigaddset(&shutdown, SIGINT);
    sigaddset(&shutdown, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &shutdown, nullptr);
    run_after_start_command(command);
  });
  starter.join();
}

TEST(RunAfterStart, CommandStartsWithDeliverableSignalsAndTheServiceStandardInput) {
  test::TempDir dir;
  const auto input = dir.path() / "input";
  std::ofstream(input) << "service input\n";
  test::FifoReader status(dir.path() / "status");
  test::FifoReader copied_input(dir.path() / "copied-input");
  ASSERT_TRUE(status.ok() && copied_input.ok());
  {
    ServiceLikeProcess service(input);
    // Words split at any white space.
    run_from_runtime_like_thread("  /bin/cp\t/proc/self/status   " + status.path().string() + " ");
    run_from_runtime_like_thread("/bin/cp /proc/self/fd/0 " + copied_input.path().string());
  }
  const std::string report = status.read_until("SigCgt:");
  EXPECT_EQ(test::standard_signals(report, "SigBlk:"), 0u) << report;
  EXPECT_EQ(test::standard_signals(report, "SigIgn:"), 0u) << report;
  EXPECT_EQ(copied_input.read_until("\n"), "service input\n");
}

// Steps that fail a given number of times before they succeed: each attempt goes on from the
// step that stopped the one before, so no step runs again once it has succeeded, and the
// attempt's failure names the file of the step that stopped it.
TEST(StartupSequence, AnAttemptGoesOnFromTheStepThatStoppedTheLastOne) {
  struct Plan {
    std::string_view name;
    int failures;
    std::string file;  // empty: the step names none
  };
  const std::vector<Plan> plans = {
      {"settings", 0, "settings.json"}, {"accounts", 2, "accounts.json"}, {"readers", 1, ""}, {"dav", 0, "dav.json"}};
  std::vector<int> runs(plans.size(), 0);
  std::vector<StartupStep> steps;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    std::function<std::filesystem::path()> file;
    if (!plans[i].file.empty()) file = [path = plans[i].file] { return std::filesystem::path(path); };
    steps.push_back({plans[i].name, std::move(file), [&runs, &plans, i]() -> boost::asio::awaitable<Result<void>> {
                       if (++runs[i] <= plans[i].failures) co_return fail(ErrorKind::GeneralFailure, "not yet");
                       co_return Result<void>{};
                     }});
  }
  StartupSequence sequence(std::move(steps));
  Runtime runtime("qv-startup-t", 1, 2);
  struct Attempt {
    bool succeeds;
    std::string failed_file;
  };
  const std::vector<Attempt> attempts = {
      {false, "accounts.json"}, {false, "accounts.json"}, {false, ""}, {true, ""}, {true, ""}};
  for (std::size_t n = 0; n < attempts.size(); ++n) {
    const Result<void> outcome = block_on(runtime, sequence.attempt());
    EXPECT_EQ(outcome.has_value(), attempts[n].succeeds) << "attempt " << n + 1;
    EXPECT_EQ(sequence.failed_file(), attempts[n].failed_file) << "attempt " << n + 1;
  }
  EXPECT_EQ(runs, (std::vector<int>{1, 3, 2, 1}));
}

// Restart and shutdown callers racing into the disposal (restart codes and shutdown codes
// alternating): the drain runs once, while every other caller is already inside and waiting,
// the process ends once with the first caller's code, and no later caller returns before
// that end.
TEST(Disposal, RacingCallersDrainOnceAndWaitForTheFirstCallersEnd) {
  constexpr int kCallers = 8;
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  int drains = 0;
  std::vector<int> ends;
  std::thread::id drained_by;
  std::thread::id ended_by;
  std::map<std::thread::id, int> codes;
  int returned_before_end = 0;
  // Each arrival counts and waits on the others' (no caller can run ahead of the race).
  auto arrive = [&](std::unique_lock<std::mutex>& lock) {
    ++inside;
    changed.notify_all();
    changed.wait(lock, [&] { return inside == kCallers; });
  };
  Disposal disposal(DisposeSteps{
      .drain =
          [&] {
            std::unique_lock lock(mutex);
            ++drains;
            drained_by = std::this_thread::get_id();
            arrive(lock);
          },
      .end =
          [&](int code) {
            std::lock_guard lock(mutex);
            ends.push_back(code);
            ended_by = std::this_thread::get_id();
            changed.notify_all();
          },
      .wait_for_end =
          [&] {
            std::unique_lock lock(mutex);
            arrive(lock);
            changed.wait(lock, [&] { return !ends.empty(); });
          },
  });
  std::latch start(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, code = i % 2 == 0 ? 127 : 0] {
      {
        std::lock_guard lock(mutex);
        codes[std::this_thread::get_id()] = code;
      }
      start.arrive_and_wait();
      disposal.dispose(code);
      std::lock_guard lock(mutex);
      if (ends.empty()) ++returned_before_end;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(inside, kCallers);
  EXPECT_EQ(drains, 1);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ended_by, drained_by);
  EXPECT_EQ(ends[0], codes[drained_by]);
  EXPECT_EQ(returned_before_end, 0);
}

}  // namespace
}  // namespace qv
