/*
 * Runs run_housekeeper, handle_ctrl_c and end_child_before_housekeeper with replaced dependencies,
 * mostly on fake children whose exits are scripted. The exit table feeds its steps through
 * Supervised, which turns prints, logs, pauses, records and starts into one transcript, so a
 * comparison checks the order of the actions as well as their content. The Ctrl-C tests put a
 * child into a guarded record, call the handler and then read the counters and call list of that
 * child. HeldActions keeps the scheduled forced end for the test to run by hand, so no grace time
 * has to pass. One test sends the signal to a real /bin/sleep process instead.
 */
#include "housekeeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

namespace qv {
namespace {

namespace asio = boost::asio;

// A step for a start that fails: it still uses up an id and writes its "start N" line, but no
// child comes of it.
struct StartError {};
// A step for a child that starts and is recorded, but whose wait gives an error instead of an exit
// code.
struct WaitError {};
using Step = std::variant<std::int32_t, StartError, WaitError>;

// A child whose exit is scripted; records a forced end.
class FakeChild final : public Child {
 public:
  FakeChild(std::uint32_t id, Result<std::int32_t> exit) : id_(id), exit_(std::move(exit)) {}
  std::uint32_t id() const override { return id_; }
  // The exit is known from the start, so this finishes without suspending. Neither kill nor
  // terminate changes what it gives.
  asio::awaitable<Result<std::int32_t>> wait() override { co_return exit_; }
  // Kept both as a count and in calls, because the order of interrupt, waits and kill matters in
  // the last test.
  void kill() override {
    ++kills;
    calls.push_back("kill");
  }
  // Only counted; a comparison of calls therefore says nothing about it.
  void terminate() override { ++terminates; }
  void interrupt() override { calls.push_back("interrupt"); }
  // Notes the limit it was asked for and answers at once from the front of ends. With ends {false,
  // true} the first call gives false, the second true and a third false again.
  bool ended_within(std::chrono::milliseconds within) override {
    calls.push_back(fmt::format("wait {}", within.count()));
    const bool ended = !ends.empty() && ends.front();
    if (!ends.empty()) ends.pop_front();
    return ended;
  }
  int kills = 0;
  int terminates = 0;
  // What ended_within answers, one per call (false once used up).
  std::deque<bool> ends;
  std::vector<std::string> calls;

 private:
  std::uint32_t id_;
  Result<std::int32_t> exit_;
};

// The input of one Supervised run: what becomes of each child in turn, and when the shutdown flag
// turns true.
struct Script {
  // The default of -1 never equals the number of starts, which begins at 0 and only grows, so such
  // a script ends by its exit codes. A value of 0 means that shutdown is requested before the
  // first start.
  explicit Script(std::vector<Step> s, int shutdown_after = -1, std::uint64_t start_delay = 0,
                  bool shutdown_in_delay = false)
      : steps(std::move(s)),
        shutdown_after_starts(shutdown_after),
        delay(start_delay),
        shutdown_during_delay(shutdown_in_delay) {}
  std::vector<Step> steps;
  // The shutdown flag turns true once this many starts have been attempted.
  int shutdown_after_starts;
  // Seconds that the housekeeper is told to wait before its first child; 5 shows up as "pause 5"
  // in the transcript.
  std::uint64_t delay;
  // Sets the flag inside the replaced sleep, so the request arrives while the housekeeper is
  // pausing.
  bool shutdown_during_delay;
};

// Runs the housekeeper on a scripted sequence of children and records everything it did, in
// order: printed lines as they are, log events as "log: ...", pauses as "pause N", starts as
// "start N".
struct Supervised {
  std::vector<std::string> transcript;
  // True when the loop asked for more children than the script holds.
  bool overrun = false;

  // Runs the whole loop before it returns, so the transcript is complete once the object exists.
  // Several lambdas refer to locals of this constructor, which is why the io_context has to be run
  // to its end here.
  explicit Supervised(const Script& script) {
    const std::uint64_t delay = script.delay;
    const int shutdown_after_starts = script.shutdown_after_starts;
    const bool shutdown_during_delay = script.shutdown_during_delay;
    std::deque<Step> steps(script.steps.begin(), script.steps.end());
    int starts = 0;
    bool shutdown = false;
    // An id is used up by a failed start too: after a StartError on 1000 the next child is 1001.
    std::uint32_t next_id = 1000;
    HousekeeperDeps deps;
    deps.start_delay = [delay] { return delay; };
    deps.print_line = [this](std::string_view l) { transcript.emplace_back(l); };
    deps.log = [this](LogLevel, std::string_view l) { transcript.push_back("log: " + std::string(l)); };
    // Writes the pause down and completes without any time passing. A coroutine lambda reads its
    // captures through the closure object, so deps.sleep has to stay alive until the awaitable has
    // finished.
    deps.sleep = [this, &shutdown, shutdown_during_delay](std::chrono::seconds s) -> asio::awaitable<void> {
      transcript.push_back(fmt::format("pause {}", s.count()));
      if (shutdown_during_delay) shutdown = true;
      co_return;
    };
    // For Script({1, 0}, 1) this is true from the first start on. The child's exit is still
    // reported and followed by a pause, and the second step is never used.
    deps.shutdown_requested = [&] { return shutdown || starts == shutdown_after_starts; };
    // Each call begins with an empty record, so a line appears only when the step leaves a child
    // in it; a step that clears the record leaves no trace.
    deps.with_child_record = [this](const std::function<void(std::optional<ChildRecord>&)>& step) {
      std::optional<ChildRecord> record;
      step(record);
      if (record) transcript.push_back(fmt::format("record {}", record->pid));
    };
    deps.start_child = [&]() -> Result<std::shared_ptr<Child>> {
      ++starts;
      // Turning shutdown on as well lets a loop that restarts too often come to an end, so the
      // test fails on overrun instead of running forever.
      if (steps.empty()) {
        overrun = true;
        shutdown = true;
        return fail(ErrorKind::Other, "script exhausted");
      }
      Step step = steps.front();
      steps.pop_front();
      const std::uint32_t id = next_id++;
      // Written before the step is looked at, so that a failed start has its line too.
      transcript.push_back(fmt::format("start {}", id));
      if (std::holds_alternative<StartError>(step)) return fail(ErrorKind::Other, "no exec");
      Result<std::int32_t> exit = std::holds_alternative<WaitError>(step)
                                      ? Result<std::int32_t>(fail(ErrorKind::Other, "lost it"))
                                      : Result<std::int32_t>(std::get<std::int32_t>(step));
      return std::make_shared<FakeChild>(id, exit);
    };
    asio::io_context ctx;
    asio::co_spawn(ctx, run_housekeeper("/opt/qv/quorvalent", std::move(deps)), asio::detached);
    // Returns when the context has no work left, which is after the housekeeper coroutine has
    // finished.
    ctx.run();
  }
};

// The lines of one child from its start to its exit status; the verdict on it follows.
std::vector<std::string> ran(std::uint32_t id, std::uint32_t status) {
  // The status is unsigned here, as in the printed line. ran(1001, 126) gives the start, the
  // record, the log line with Some(1001) and the status 126.
  return {fmt::format("start {}", id), fmt::format("record {}", id),
          fmt::format("log: handle Some({})", id),
          fmt::format("Child process exited with status: ExitStatus(ExitStatus({}))", status)};
}

const std::string kNormalEnd = "Child process exited normally with code 0";
// Followed by a pause after the first four exits with 126; the fifth ends the loop without one.
const std::string kFatal = "restart with exitcode 126(Fatal)";
// No pause follows this line in the table, unlike the restarts after other codes.
const std::string kRestart = "restart with exitcode 127(Restart)";
const std::string kPause = "pause 2";

// Puts the opening line first, as the housekeeper prints it even when it starts nothing.
// concat({}) is thus the full transcript of a run with shutdown requested beforehand.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out = {"housekeeping /opt/qv/quorvalent"};
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Case {
  const char* name;
  Script script;
  std::vector<std::string> expected;
};

TEST(Housekeeper, ExitCodeTable) {
  // Built from the same kind and text as the scripted failure, so the table doesn't depend on how
  // AppError words its message.
  const std::string start_error = AppError(ErrorKind::Other, "no exec").message();
  const std::string wait_error = AppError(ErrorKind::Other, "lost it").message();
  // The value is too large for a signed 32-bit integer. Its bits read as signed give -1073741819,
  // and as unsigned 3221225477; the table expects the unsigned form in the status line and the
  // signed one in the restart line.
  const std::int32_t windows_status = static_cast<std::int32_t>(0xC0000005u);
  // In the mixed row the exits with 126 are children 1000, 1001, 1003, 1004 and 1005. The 127 of
  // child 1002 neither adds to their count nor resets it, so child 1005 is the fifth and ends the
  // loop.
  std::vector<Case> cases = {
      {"normal end", Script({0}), concat({ran(1000, 0), {kNormalEnd}})},
      {"126 five times ends after the fifth",
       Script({126, 126, 126, 126, 126}),
       concat({ran(1000, 126), {kFatal, kPause}, ran(1001, 126), {kFatal, kPause},
               ran(1002, 126), {kFatal, kPause}, ran(1003, 126), {kFatal, kPause},
               ran(1004, 126), {kFatal}})},
      {"127 restarts at once and leaves the 126 count alone",
       Script({126, 126, 127, 126, 126, 126}),
       concat({ran(1000, 126), {kFatal, kPause}, ran(1001, 126), {kFatal, kPause},
               ran(1002, 127), {kRestart}, ran(1003, 126), {kFatal, kPause},
               ran(1004, 126), {kFatal, kPause}, ran(1005, 126), {kFatal}})},
      {"other codes pause and restart",
       Script({1, 3, 0}),
       concat({ran(1000, 1), {"restart with exitcode Some(1)", kPause}, ran(1001, 3),
               {"restart with exitcode Some(3)", kPause}, ran(1002, 0), {kNormalEnd}})},
      {"high bit unsigned in status, signed in restart line",
       Script({windows_status, 0}),
       concat({{"start 1000", "record 1000", "log: handle Some(1000)",
                "Child process exited with status: ExitStatus(ExitStatus(3221225477))",
                "restart with exitcode Some(-1073741819)", kPause},
               ran(1001, 0), {kNormalEnd}})},
      {"failed start is logged, paused and retried",
       Script({StartError{}, 0}),
       concat({{"start 1000", "log: spawn child process error " + start_error, kPause},
               ran(1001, 0), {kNormalEnd}})},
      {"failed wait is printed, paused and a new child started",
       Script({WaitError{}, 0}),
       concat({{"start 1000", "record 1000", "log: handle Some(1000)",
                "wait for child process error " + wait_error, kPause},
               ran(1001, 0), {kNormalEnd}})},
      {"shutdown seen at the top of the loop after a pause",
       Script({1, 0}, 1),
       concat({ran(1000, 1), {"restart with exitcode Some(1)", kPause}})},
      {"shutdown seen after an immediate 127 restart",
       Script({127, 0}, 1),
       concat({ran(1000, 127), {kRestart}})},
      {"shutdown before the first start",
       Script({0}, 0),
       concat({})},
      {"start delay", Script({0}, -1, 5),
       {"housekeeping /opt/qv/quorvalent", "waiting 5 seconds before starting housekeeper...",
        "pause 5", "housekeeper delay completed, starting now", "start 1000", "record 1000",
        "log: handle Some(1000)", "Child process exited with status: ExitStatus(ExitStatus(0))",
        "Child process exited normally with code 0"}},
      {"shutdown during the delay: the delay ends, no child starts",
       Script({0}, -1, 3, true),
       {"housekeeping /opt/qv/quorvalent", "waiting 3 seconds before starting housekeeper...",
        "pause 3", "housekeeper delay completed, starting now"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Supervised run(c.script);
    // An expectation rather than an assertion, so that the transcript is still compared and shows
    // where the loop went on too long.
    EXPECT_FALSE(run.overrun);
    EXPECT_EQ(run.transcript, c.expected);
  }
}

// A schedule that keeps the actions for the test to run.
struct HeldActions {
  std::vector<std::pair<std::chrono::seconds, std::function<void()>>> held;
  // The returned function holds a pointer to this object, which therefore has to stay in place for
  // as long as the function may be called.
  ScheduleAfter schedule() {
    return [this](std::chrono::seconds after, std::function<void()> action) {
      held.emplace_back(after, std::move(action));
    };
  }
};

TEST(HousekeeperCtrlC, PassesSigtermOnAndKillsOnlyAfterTheGraceTime) {
  Guarded<std::optional<ChildRecord>> slot;
  auto child = std::make_shared<FakeChild>(77, 0);
  // The record shares the child with the test, so the counters can be read after the handler has
  // used it.
  slot.set(ChildRecord{77, child});
  bool requested = false;
  int requests = 0;
  auto is_requested = [&] { return requested; };
  auto request = [&] {
    requested = true;
    ++requests;
  };
  HeldActions later;
  handle_ctrl_c(is_requested, request, slot, later.schedule());
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(child->terminates, 1);
  EXPECT_EQ(child->kills, 0);
  ASSERT_EQ(later.held.size(), 1u);
  EXPECT_EQ(later.held[0].first, std::chrono::seconds(10));
  // Running the held action stands for the ten seconds having passed with the child still there.
  later.held[0].second();
  EXPECT_EQ(child->kills, 1);
  // Shutdown already requested: nothing more happens.
  handle_ctrl_c(is_requested, request, slot, later.schedule());
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(child->terminates, 1);
  EXPECT_EQ(later.held.size(), 1u);
}

// Without a child the request is still made, but no forced end is scheduled.
TEST(HousekeeperCtrlC, NoRecordedChild) {
  Guarded<std::optional<ChildRecord>> slot;
  bool requested = false;
  HeldActions later;
  handle_ctrl_c([&] { return requested; }, [&] { requested = true; }, slot, later.schedule());
  EXPECT_TRUE(requested);
  EXPECT_TRUE(later.held.empty());
}

// The real child through the real record: SIGTERM ends it with its own status (128 + 15);
// the forced end scheduled for later then hits nothing.
TEST(HousekeeperCtrlC, RealChildEndsOnThePassedOnSigterm) {
  // Thirty seconds is far longer than the test needs, so the sleep ends by the signal and not by
  // itself.
  auto spawned = ChildProcess::spawn("/bin/sleep", {"30"});
  ASSERT_TRUE(spawned) << spawned.error().diagnostic();
  std::shared_ptr<Child> child = *spawned;
  Guarded<std::optional<ChildRecord>> slot;
  slot.set(ChildRecord{child->id(), child});
  bool requested = false;
  HeldActions later;
  // The signal is sent before anything waits for the child; the wait below then has to report the
  // exit all the same.
  handle_ctrl_c([&] { return requested; }, [&] { requested = true; }, slot, later.schedule());

  asio::io_context ctx;
  std::optional<Result<std::int32_t>> code;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { code = co_await child->wait(); }, asio::detached);
  ctx.run();
  // The outer optional is filled once the coroutine has run, the inner Result holds a code once
  // the wait has succeeded.
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 128 + 15);
  ASSERT_EQ(later.held.size(), 1u);
  later.held[0].second();
}

// The first Ctrl-C while a child is being started, after the loop's look at the shutdown flag:
// the handler reads the record only once the new child is in it, so that child is told to
// end, and the loop starts no other.
TEST(HousekeeperCtrlC, ACtrlCDuringAStartReachesTheNewChild) {
  Guarded<std::optional<ChildRecord>> slot;
  // Atomic because the handler's thread sets it while the loop's thread reads it.
  std::atomic<bool> requested{false};
  std::promise<void> request_made;
  HeldActions later;
  std::thread handler;
  std::vector<std::shared_ptr<FakeChild>> started;
  HousekeeperDeps deps;
  deps.start_delay = [] { return std::uint64_t{0}; };
  deps.print_line = [](std::string_view) {};
  deps.log = [](LogLevel, std::string_view) {};
  deps.sleep = [](std::chrono::seconds) -> asio::awaitable<void> { co_return; };
  deps.shutdown_requested = [&] { return requested.load(); };
  // The loop writes through the same guarded slot that the handler is given, which is what puts
  // the two in order.
  deps.with_child_record = [&](const std::function<void(std::optional<ChildRecord>&)>& step) {
    slot.write(step);
  };
  deps.start_child = [&]() -> Result<std::shared_ptr<Child>> {
    // Each child asks for a restart: only the shutdown can end the loop.
    auto child = std::make_shared<FakeChild>(static_cast<std::uint32_t>(1000 + started.size()), 127);
    started.push_back(child);
    // Only the first start launches the handler. Assigning to a std::thread that is still joinable
    // would end the process, and a promise can be fulfilled only once.
    if (started.size() == 1) {
      handler = std::thread([&] {
        handle_ctrl_c([&] { return requested.load(); },
                      [&] {
                        requested = true;
                        request_made.set_value();
                      },
                      slot, later.schedule());
      });
      // Waits for the request alone, not for the handler to finish: the handler goes on to the
      // record, which gets this child only after start_child has returned.
      request_made.get_future().wait();
    }
    return child;
  };
  asio::io_context ctx;
  asio::co_spawn(ctx, run_housekeeper("/opt/qv/quorvalent", std::move(deps)), asio::detached);
  ctx.run();
  // The handler's thread writes to the child's counters and to later without a lock, so it must be
  // finished before they are read.
  handler.join();
  // The child exits with 127, which would bring a restart; a single start shows that the shutdown
  // request ended the loop.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]->terminates, 1);
  EXPECT_EQ(later.held.size(), 1u);
}

// A further Ctrl-C ends the housekeeper only after its child: told to end at once, and killed
// when it has not ended within the grace time.
TEST(HousekeeperCtrlC, AFurtherCtrlCEndsTheChildFirst) {
  struct Case {
    const char* name;
    std::deque<bool> ends;
    std::vector<std::string> calls;
  };
  // In the second row the first wait answers false, so a kill follows, and then another wait of
  // the full 2000 ms that answers true.
  const std::vector<Case> cases = {
      {"ends on the interrupt", {true}, {"interrupt", "wait 2000"}},
      {"killed after the grace time", {false, true}, {"interrupt", "wait 2000", "kill", "wait 2000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = std::make_shared<FakeChild>(77, 0);
    child->ends = c.ends;
    Guarded<std::optional<ChildRecord>> slot;
    slot.set(ChildRecord{77, child});
    // True in both rows: what counts is that the child has ended, not whether it took a kill.
    EXPECT_TRUE(end_child_before_housekeeper(slot, std::chrono::milliseconds(2000)));
    EXPECT_EQ(child->calls, c.calls);
  }
  // With no child recorded there is nothing to wait for, and the answer is true as well.
  Guarded<std::optional<ChildRecord>> none;
  EXPECT_TRUE(end_child_before_housekeeper(none, std::chrono::milliseconds(2000)));
}

}  // namespace
}  // namespace qv
