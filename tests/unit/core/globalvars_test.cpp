/*
 * Tests process-wide settings: the data folder, start options, the shutdown flag, the exit code
 * and the system status. These values last as long as the process, so the tests depend on order:
 * defaults are checked before anything is applied, and the start options are put back afterwards.
 * The exit code rules run in child processes, because end_process does not return.
 */
#include "core/globalvars.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Puts an environment variable back when the test ends, even after a failed check. An unset
// variable is unset again, not left as an empty string, since the two mean different things here.
struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  explicit EnvGuard(std::string n) : name(std::move(n)) {
    // Copies the text, because a later setenv may invalidate the pointer from getenv.
    if (const char* v = std::getenv(name.c_str())) old = v;
  }
  ~EnvGuard() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

TEST(GlobalvarsTest, DefaultDataDirRules) {
  EnvGuard g1("QUORVALENT_HOME"), g2("HOME");
  struct Case {
    std::optional<std::string> qv_home, home;
    std::string want;
  };
  // A set QUORVALENT_HOME wins even when empty, but one that is not valid UTF-8 is treated as
  // unset. A slash at the end of HOME is not doubled, and with neither variable the path starts at
  // the current folder.
  const Case cases[] = {
      {"/srv/qv", "/home/u", "/srv/qv"},
      {"/srv/qv/", "/home/u", "/srv/qv/"},  // taken exactly as set
      {"", "/home/u", ""},
      {std::nullopt, "/home/u1", "/home/u1/Morvane/Quorvalent2"},
      {std::nullopt, "/home/u1/", "/home/u1/Morvane/Quorvalent2"},
      {std::nullopt, std::nullopt, "./Morvane/Quorvalent2"},
      {"\xff", "/home/u", "/home/u/Morvane/Quorvalent2"},  // not valid UTF-8
  };
  for (const auto& c : cases) {
    if (c.qv_home) ::setenv("QUORVALENT_HOME", c.qv_home->c_str(), 1);
    else ::unsetenv("QUORVALENT_HOME");
    if (c.home) ::setenv("HOME", c.home->c_str(), 1);
    else ::unsetenv("HOME");
    EXPECT_EQ(default_data_dir().string(), c.want);
  }
}

TEST(GlobalvarsTest, SetDataDirReplacesTheValue) {
  set_data_dir("/tmp/qv-a");
  EXPECT_EQ(data_dir().string(), "/tmp/qv-a");
  set_data_dir("/tmp/qv-b");
  EXPECT_EQ(data_dir_string(), "/tmp/qv-b");
}

TEST(GlobalvarsTest, StartOptionsAndFlags) {
  // Has to come before apply_start_options, which changes what these three report.
  EXPECT_TRUE(is_restart_available());
  EXPECT_TRUE(is_self_update_enabled());
  EXPECT_FALSE(is_update_watch_disabled());
  // The two true values switch off the update watch and the restart; the false leaves self-update
  // on.
  apply_start_options({std::nullopt, "/www", true, true, false});
  EXPECT_EQ(www_root_override(), std::optional<std::string>("/www"));
  EXPECT_TRUE(is_update_watch_disabled());
  EXPECT_FALSE(is_restart_available());
  EXPECT_TRUE(is_self_update_enabled());
  apply_start_options({});  // later tests (the web server's start) resolve the web root again
  EXPECT_FALSE(www_root_override().has_value());

  EXPECT_FALSE(is_shutdown_requested());
  request_shutdown();
  // A repeated request is harmless: the flag simply stays set.
  request_shutdown();
  EXPECT_TRUE(is_shutdown_requested());
}

// A restart that meets a shutdown request must not bring the service back: the housekeeper
// starts a new child on 127 only. Other codes keep their meaning.
TEST(GlobalvarsTest, ARestartEndsPlainlyOnceAShutdownIsRequested) {
  // In this style the child starts the test binary afresh and runs just this test. A plain fork
  // would inherit the shutdown request made by the test above, and the first case would then exit
  // with 0 instead of the restart code.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    bool shutdown;
    int code;
    int expected;
  };
  // A requested shutdown turns the restart code into 0 and nothing else; 1 and 126 pass through
  // unchanged.
  const Case cases[] = {
      {false, kRestartExitCode, kRestartExitCode},
      {true, kRestartExitCode, 0},
      {true, 1, 1},
      {true, 126, 126},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "shutdown " << c.shutdown << ", code " << c.code);
    EXPECT_EXIT(
        {
          if (c.shutdown) request_shutdown();
          end_process(c.code);
        },
        ::testing::ExitedWithCode(c.expected), "");
  }
}

TEST(GlobalvarsTest, SystemStatusIsReplacedWhole) {
  EXPECT_EQ(system_status_text(), SystemStatus{});
  set_system_status(false, true, "NotFound x");
  // The struct lists the text first, while the setter takes it last.
  EXPECT_EQ(system_status_text(), (SystemStatus{"NotFound x", false, true}));
  // Passing nullopt clears the earlier text instead of keeping it, so the status equals a default
  // one again.
  set_system_status(false, false, std::nullopt);
  EXPECT_EQ(system_status_text(), SystemStatus{});
}

TEST(GlobalvarsTest, RunAfterStartNeedsExactlyTrue) {
  // Read once per process: only the first value counts, so check the exact text here.
  ::setenv("ENABLE_RUN_AFTER_START", " true", 1);
  // The text is not trimmed: the leading space is enough to make it count as off.
  EXPECT_FALSE(run_after_start_enabled());
}

}  // namespace
}  // namespace qv
