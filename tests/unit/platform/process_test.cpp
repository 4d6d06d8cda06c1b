/*
 * Starts real child processes and checks what the parent learns about them and what they inherit:
 * exit codes, signals, arguments, standard input and the signal mask. A test spawns a child, may
 * kill or interrupt it, then drives its asynchronous wait to the end on a private io_context and
 * compares the code. Children report on themselves through files or a fifo. The last tests cover
 * splitting and reading a command line.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/child_report.h"

namespace qv {
namespace {

namespace asio = boost::asio;

// Blocks until the child has ended: run returns once the coroutine has stored its result, which is
// why out can be read without a check.
Result<std::int32_t> wait_for(Child& child) {
  asio::io_context ctx;
  std::optional<Result<std::int32_t>> out;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { out = co_await child.wait(); }, asio::detached);
  ctx.run();
  return *out;
}

// A failed spawn comes back as an error of the same type as a failed wait, so the caller has one
// result to test.
Result<std::int32_t> run_sh(const std::string& script) {
  auto child = ChildProcess::spawn("/bin/sh", {"-c", script});
  if (!child) return fail(child.error());
  return wait_for(**child);
}

class ChildProcessFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running side by side apart; a folder left under the
    // same name is cleared first.
    dir_ = std::filesystem::temp_directory_path() /
           ("qv_process_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string slurp(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
};

TEST(ChildProcess, ExitCodes) {
  struct Case {
    const char* script;
    std::int32_t code;
  };
  // An end by signal is reported as 128 plus its number, as shells do: SIGTERM is 15 and gives
  // 143.
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},
      // A SIGKILL that is not ours is an ordinary signal end.
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto code = run_sh(c.script);
    ASSERT_TRUE(code) << code.error().diagnostic();
    EXPECT_EQ(*code, c.code);
  }
}

TEST(ChildProcess, ForcedEndCountsAsOne) {
  auto child = ChildProcess::spawn("/bin/sleep", {"30"});
  ASSERT_TRUE(child);
  (*child)->kill();
  auto code = wait_for(**child);
  ASSERT_TRUE(code);
  // A child ended through kill() gives 1, whereas a SIGKILL from elsewhere gives 137, as in
  // ExitCodes.
  EXPECT_EQ(*code, 1);
  // After the reap the pidfd still names the dead child: a second kill reaches nothing.
  (*child)->kill();
}

// The end is seen without reaping: the wait still gives the status of the interrupt.
TEST(ChildProcess, InterruptEndsItAndTheEndIsSeenBeforeTheWait) {
  auto child = ChildProcess::spawn("/bin/sleep", {"30"});
  ASSERT_TRUE(child);
  // A limit of 0 only looks and does not wait; the child still has its 30 seconds of sleep ahead.
  EXPECT_FALSE((*child)->ended_within(std::chrono::milliseconds(0)));
  (*child)->interrupt();
  EXPECT_TRUE((*child)->ended_within(std::chrono::seconds(30)));
  auto code = wait_for(**child);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128 + SIGINT);
  // Reaped, it still counts as ended.
  EXPECT_TRUE((*child)->ended_within(std::chrono::milliseconds(0)));
}

TEST_F(ChildProcessFiles, ArgumentsIdAndStandardInput) {
  // With sh -c the first argument after the script becomes $0, so "$@" begins at Start-Service.
  // One argument per line shows that "a b" arrives unsplit.
  const std::string script =
      "printf '%s\\n' \"$@\" > args; echo $$ > pid; readlink /proc/$$/fd/0 > stdin";
  auto child = ChildProcess::spawn("/bin/sh", {"-c", "cd '" + dir_.string() + "' && " + script,
                                               "sh", "Start-Service", "a b"});
  ASSERT_TRUE(child) << child.error().diagnostic();
  auto code = wait_for(**child);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(slurp("args"), "Start-Service\na b\n");
  EXPECT_EQ(slurp("pid"), std::to_string((*child)->id()) + "\n");
  EXPECT_EQ(slurp("stdin"), "/dev/null\n");
}

// Our threads block SIGINT and SIGTERM; the child must start with every standard signal
// deliverable and none ignored.
TEST_F(ChildProcessFiles, ChildDoesNotInheritBlockedOrIgnoredSignals) {
  test::FifoReader status(dir_ / "status");
  ASSERT_TRUE(status.ok());
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A signal mask is inherited across fork and exec, and so is an ignored signal, so both are set
  // up before the spawn.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &saved);
  auto child = ChildProcess::spawn("/bin/cp", {"/proc/self/status", status.path().string()});
  ::sigaction(SIGPIPE, &saved, nullptr);
  // Both settings are restored before the first assertion, since a failing ASSERT leaves the test
  // at once.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(child) << child.error().diagnostic();
  auto code = wait_for(**child);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  // The kernel lists SigBlk and SigIgn before SigCgt, so reading up to that label has both lines
  // in the report.
  const std::string report = status.read_until("SigCgt:");
  EXPECT_EQ(test::standard_signals(report, "SigBlk:"), 0u) << report;
  EXPECT_EQ(test::standard_signals(report, "SigIgn:"), 0u) << report;
}

TEST(ChildProcess, ProgramLookup) {
  // No slash: looked up in PATH.
  auto found = ChildProcess::spawn("sh", {"-c", "exit 4"});
  ASSERT_TRUE(found) << found.error().diagnostic();
  auto code = wait_for(**found);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 4);

  // One name goes through PATH and one is a path. In both cases the spawn itself reports the
  // error, not an exit code later on.
  for (const char* missing : {"qv-no-such-program", "/nonexistent/qv-no-such-program"}) {
    SCOPED_TRACE(missing);
    auto spawned = ChildProcess::spawn(missing, {});
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().kind(), ErrorKind::Io);
    EXPECT_EQ(spawned.error().os_code(), ENOENT);
  }
}

TEST(CommandLine, SplitAtNul) {
  using V = std::vector<std::string>;
  // The length is given because a NUL would end a C string early; 21 bytes stop right after "42".
  // The literal is split before 42 because "\042" would be read as one octal escape.
  EXPECT_EQ(split_cmdline(std::string_view("prog\0Start-Service\0" "42\0", 21)),
            (V{"prog", "Start-Service", "42"}));
  // The first NUL ends "prog" and the second ends an empty argument, which is kept.
  EXPECT_EQ(split_cmdline(std::string_view("prog\0\0", 6)), (V{"prog", ""}));
  EXPECT_EQ(split_cmdline("prog"), (V{"prog"}));
  EXPECT_EQ(split_cmdline(""), V{});
}

TEST(CommandLine, ReadsOwnCommandLine) {
  auto args = command_line();
  ASSERT_FALSE(args.empty());
  // Depends on the test program's file name, so renaming the binary means changing this text.
  EXPECT_NE(args[0].find("unit_tests"), std::string::npos);
}

}  // namespace
}  // namespace qv
