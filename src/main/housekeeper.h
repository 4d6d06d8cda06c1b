// The housekeeper: the supervisor that starts the service child and restarts it by its exit
// code; and what the first Ctrl-C does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/log_level.h"
#include "platform/machine_identity.h"
#include "platform/process.h"

namespace qv {

// What the housekeeper loop works with; defaults are the real ones.
struct HousekeeperDeps {
  // Seconds to wait before the first start.
  std::function<std::uint64_t()> start_delay;
  // Starts one child.
  std::function<Result<std::shared_ptr<Child>>()> start_child;
  // A pause that suspends the task.
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
  // One line on standard output.
  std::function<void(std::string_view)> print_line;
  // Log events (info and error), which have no destination in housekeeper mode.
  std::function<void(LogLevel, std::string_view)> log;
  std::function<bool()> shutdown_requested;
  // Runs the step with CHILD_PID's record locked against the first Ctrl-C, which reads it
  // after it has requested the shutdown: the step's look at the shutdown flag, the start and
  // the record of the started child are one step to it.
  std::function<void(const std::function<void(std::optional<ChildRecord>&)>&)> with_child_record;
};

// The real dependencies for a housekeeper started as program.
HousekeeperDeps default_housekeeper_deps(std::string program,
                                         std::function<std::uint64_t()> start_delay);

// Starts program with "Start-Service" and our process id.
Result<std::shared_ptr<Child>> start_service_child(const std::string& program);

// Prints a line and flushes (standard output may be a pipe).
void print_line(std::string_view line);

// A pause on a timer of the current executor.
boost::asio::awaitable<void> pause_for(std::chrono::seconds duration);

// The supervisor loop; returns when the child exits with 0, after the fifth exit with 126,
// or when a shutdown is requested at the top of the loop.
boost::asio::awaitable<void> run_housekeeper(std::string program, HousekeeperDeps deps);

// How long the service child has after SIGTERM to unmount and flush before it is killed.
inline constexpr std::chrono::seconds kChildStopGrace{10};
// Runs the action once the time has passed, without blocking the caller.
using ScheduleAfter = std::function<void(std::chrono::seconds, std::function<void()>)>;

// The first SIGINT or SIGTERM: unless a shutdown is already requested, requests one, passes
// SIGTERM on to the recorded child and ends it by force once the grace time has passed (an
// exited child is not hit: the kill goes through its pidfd).
void handle_ctrl_c(const std::function<bool()>& shutdown_requested,
                   const std::function<void()>& request,
                   const Guarded<std::optional<ChildRecord>>& children,
                   const ScheduleAfter& schedule_after);
void handle_ctrl_c();

// How long the child has to end on a further Ctrl-C before it is killed.
inline constexpr std::chrono::milliseconds kChildEndNowGrace{2000};

// A shutdown signal after the first ends the housekeeper at once, but never before its child:
// the recorded child is told to end at once (it takes its mounts out first) and killed when
// it has not ended within the grace time. Returns true: the signal then ends the housekeeper.
bool end_child_before_housekeeper(const Guarded<std::optional<ChildRecord>>& children,
                                  std::chrono::milliseconds grace);
bool end_child_before_housekeeper();

}  // namespace qv
