// The process block list: its one rule as a table, and the upload worker refusing the upload of
// a file whose requester the rule matches (a real other process, so that its executable path
// comes from /proc as for a request through the mount).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "fs/requester.h"
#include "transfers/transfer_support.h"

extern char** environ;

namespace qv {
namespace {

TEST(BlockList, AnItemMatchesTheEndOfTheExecutablePathByWholeComponents) {
  struct Case {
    std::string_view executable, item;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/player.exe", "player.exe", true},
      {"/usr/bin/player.exe", "bin/player.exe", true},
      {"/usr/bin/player.exe", "/usr/bin/player.exe", true},
      {"/usr/bin/player.exe", "usr\\bin\\player.exe", true},
      {"C:\\Programs\\Player\\player.exe", "Player\\player.exe", true},
      {"C:\\Programs\\Player\\player.exe", "Player/player.exe", true},
      {"/usr/bin/player.exe", "player.exe/", true},
      {"/usr/bin/player.exe", "ayer.exe", false},  // part of a name
      {"/usr/bin/mytool", "tool", false},
      {"/usr/bin/player.exe", "PLAYER.EXE", false},  // exact letters
      {"/usr/bin/player.exe", "bin", false},         // a folder of the path, not its end
      {"/usr/bin/player.exe", "/opt/usr/bin/player.exe", false},
      {"/usr/bin/player.exe", "", false},
      {"/usr/bin/player.exe", "/", false},
      {"", "player.exe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(block_list_item_matches(c.executable, c.item), c.matches) << c.executable << " / " << c.item;
  }
}

// Uploads queued for a file written by another process (a sleeping child of the test).
class BlockListUpload : public test::TransferFixture {
 protected:
  void SetUp() override {
    TransferFixture::SetUp();
    char program[] = "/bin/sleep";
    char seconds[] = "600";
    char* argv[] = {program, seconds, nullptr};
    // posix_spawn returns once the child runs the program, so /proc shows its executable.
    ASSERT_EQ(::posix_spawn(&child, program, nullptr, nullptr, argv, environ), 0);
    executable = read_process_identity(static_cast<std::uint32_t>(child)).exe_path;
    ASSERT_FALSE(executable.empty());
  }
  void TearDown() override {
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    TransferFixture::TearDown();
  }
  Requester writer() const { return requester_of_pid(static_cast<std::uint32_t>(child)); }

  pid_t child = -1;
  std::string executable;  // "/usr/bin/sleep"
};

TEST_F(BlockListUpload, TheWorkerRefusesWhatTheRuleMatchesAndNothingElse) {
  ASSERT_EQ(writer().process_name, "sleep");
  struct Case {
    std::vector<std::string> list;
    bool refused;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"sleep"}, true},
      {{"other", "bin/sleep"}, true},  // a trailing part of the path the process name does not hold
      {{executable}, true},
      {{"lee"}, false},  // a piece of the name is no item
      {{"Sleep"}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.list));
    settings([&](SystemSettings& s) { s.process_black_list = c.list; });
    EXPECT_EQ(refused_by_block_list(writer()).has_value(), c.refused);
    const std::string name = "f" + std::to_string(n++) + ".txt";
    ASSERT_TRUE(run(add_upload_task(writer(), manager, written(name, Bytes{'x'}), true)));
    step();  // preprocessing
    step();  // the upload opens the file as its writer
    auto t = task_of("/docs/" + name);
    ASSERT_TRUE(t);
    const TransferStatus status = upload_task_status(*t);
    if (c.refused) {
      EXPECT_EQ(transfer_status_text(status.state), "Error");
      EXPECT_EQ(status.message, "PermissionDenied process " + executable + " is not allowed to open file");
    } else {
      EXPECT_EQ(transfer_status_text(status.state), "Finish");
    }
    run(cancel_upload_task(t));
    step();
  }
  // The service's own requests are never refused.
  settings([](SystemSettings& s) { s.process_black_list = {"unit_tests"}; });
  EXPECT_FALSE(refused_by_block_list(own_process_caller("upload")));
}

}  // namespace
}  // namespace qv
