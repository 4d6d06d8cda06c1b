#include "main_funcs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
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

}  // namespace
}  // namespace qv
