#include "housekeeper.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/globalvars.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/version.h"

namespace qv {

namespace asio = boost::asio;

namespace {

constexpr std::int32_t kFatalRestartLimit = 4;
constexpr std::chrono::seconds kRestartPause{2};
// Longer start delays are cut to this (a timer cannot hold any 64-bit count of seconds).
constexpr std::uint64_t kMaxStartDelaySecs = 100ULL * 365 * 24 * 3600;

constexpr std::string_view kTarget = "quorvalent";

// The supervisor never installs log outputs, so these go nowhere there; the service's signal
// task logs through the same path once its logging is set up.
void log_housekeeper(LogLevel level, std::string_view message) {
  log_event(level, kTarget, std::string(message));
}

}  // namespace

void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

asio::awaitable<void> pause_for(std::chrono::seconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

Result<std::shared_ptr<Child>> start_service_child(const std::string& program) {
  auto child = ChildProcess::spawn(program, {"Start-Service", std::to_string(process_id())});
  if (!child) return fail(std::move(child.error()));
  return std::shared_ptr<Child>(std::move(*child));
}

HousekeeperDeps default_housekeeper_deps(std::string program,
                                         std::function<std::uint64_t()> start_delay) {
  HousekeeperDeps deps;
  deps.start_delay = std::move(start_delay);
  deps.start_child = [program = std::move(program)] { return start_service_child(program); };
  deps.sleep = pause_for;
  deps.print_line = print_line;
  deps.log = log_housekeeper;
  deps.shutdown_requested = is_shutdown_requested;
  deps.with_child_record = [](const std::function<void(std::optional<ChildRecord>&)>& step) {
    child_record().write(step);
  };
  return deps;
}

asio::awaitable<void> run_housekeeper(std::string program, HousekeeperDeps deps) {
  deps.print_line(fmt::format("housekeeping {}", to_lossy_utf8(program)));

  const std::uint64_t delay = deps.start_delay ? deps.start_delay() : 0;
  if (delay != 0) {
    deps.print_line(fmt::format("waiting {} seconds before starting housekeeper...", delay));
    co_await deps.sleep(std::chrono::seconds(std::min(delay, kMaxStartDelaySecs)));
    deps.print_line("housekeeper delay completed, starting now");
  }

  std::int32_t fatal_restarts = 0;
  for (;;) {
    // A shutdown requested after this look finds the new child recorded and ends it.
    std::optional<Result<std::shared_ptr<Child>>> started;
    deps.with_child_record([&](std::optional<ChildRecord>& record) {
      if (deps.shutdown_requested()) return;
      started = deps.start_child();
      if (*started) record = ChildRecord{(**started)->id(), **started};
    });
    if (!started) break;
    if (!*started) {
      deps.log(LogLevel::Error, fmt::format("spawn child process error {}", started->error().message()));
      co_await deps.sleep(kRestartPause);
      continue;
    }
    std::shared_ptr<Child> child = std::move(**started);
    deps.log(LogLevel::Info, fmt::format("handle {}", debug_form(std::optional<std::uint32_t>(child->id()))));

    auto exited = co_await child->wait();
    child.reset();
    if (!exited) {
      deps.print_line(fmt::format("wait for child process error {}", exited.error().message()));
      co_await deps.sleep(kRestartPause);
      continue;
    }

    const std::int32_t code = *exited;
    deps.print_line(fmt::format("Child process exited with status: ExitStatus(ExitStatus({}))",
                                static_cast<std::uint32_t>(code)));
    if (code == 126) {
      deps.print_line("restart with exitcode 126(Fatal)");
      if (fatal_restarts >= kFatalRestartLimit) break;
      ++fatal_restarts;
      co_await deps.sleep(kRestartPause);
    } else if (code == 127) {
      deps.print_line("restart with exitcode 127(Restart)");
    } else if (code == 0) {
      deps.print_line("Child process exited normally with code 0");
      break;
    } else {
      deps.print_line(
          fmt::format("restart with exitcode {}", debug_form(std::optional<std::int32_t>(code))));
      co_await deps.sleep(kRestartPause);
    }
  }
}

void handle_ctrl_c(const std::function<bool()>& shutdown_requested,
                   const std::function<void()>& request,
                   const Guarded<std::optional<ChildRecord>>& children,
                   const ScheduleAfter& schedule_after) {
  log_housekeeper(LogLevel::Info, "ctrl-c pressed, shutdown!");
  if (shutdown_requested()) return;
  request();
  // Under the read lock, so no new child can be recorded meanwhile. The child unmounts its
  // volumes and flushes queued writes on SIGTERM; the forced end only follows when it has not
  // ended within the grace time. Both go through its pidfd: an exited child is not hit again,
  // nor a process that reused its id.
  std::shared_ptr<Child> child = children.read([](const std::optional<ChildRecord>& record) {
    std::shared_ptr<Child> c = record ? record->child : nullptr;
    if (c) c->terminate();
    return c;
  });
  if (child) schedule_after(kChildStopGrace, [child] { child->kill(); });
}

void handle_ctrl_c() {
  handle_ctrl_c(is_shutdown_requested, request_shutdown, child_record(),
                [](std::chrono::seconds after, std::function<void()> action) {
                  std::thread([after, action = std::move(action)] {
                    std::this_thread::sleep_for(after);
                    action();
                  }).detach();
                });
}

bool end_child_before_housekeeper(const Guarded<std::optional<ChildRecord>>& children,
                                  std::chrono::milliseconds grace) {
  log_housekeeper(LogLevel::Info, "ctrl-c pressed again, ending the service at once");
  // No child starts after the first Ctrl-C, so the one recorded is the last one.
  std::shared_ptr<Child> child = children.read(
      [](const std::optional<ChildRecord>& record) { return record ? record->child : nullptr; });
  if (!child) return true;
  child->interrupt();
  if (!child->ended_within(grace)) {
    child->kill();
    (void)child->ended_within(grace);
  }
  return true;
}

bool end_child_before_housekeeper() { return end_child_before_housekeeper(child_record(), kChildEndNowGrace); }

}  // namespace qv
