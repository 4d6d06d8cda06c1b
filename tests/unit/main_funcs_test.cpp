#include "main_funcs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace qv
