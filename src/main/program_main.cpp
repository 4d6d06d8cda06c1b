// The program behind the executable (and behind test builds that add providers): builds the
// main runtime and picks the mode from the command line.
#include "program_main.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "core/error.h"
#include "core/globalvars.h"
#include "housekeeper.h"
#include "core/logging.h"
#include "main_funcs.h"
#include "platform/machine_identity.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "core/runtime.h"
#include "core/version.h"
#include "version_report.h"

namespace qv {

namespace asio = boost::asio;

// Reads housekeeper_start_delay_secs from systemsettings.json; 0 when unreadable.
std::uint64_t read_housekeeper_start_delay();

namespace {


asio::awaitable<Result<void>> async_main() {
  set_app_version(version());
  set_build_time(EXE_BUILD_TIME);

  const std::vector<std::string> args = command_line();
  const std::string program = args.empty() ? std::string() : args[0];

  if (args.size() <= 1) {
    co_await run_housekeeper(program,
                             default_housekeeper_deps(program, read_housekeeper_start_delay));
    co_return Result<void>{};
  }
  if (args[1] == "--version") {
    co_await print_version_report();
    co_return Result<void>{};
  }

  set_service_start_time(std::chrono::system_clock::now());
  // Logging is set up later, by the start-up, so this event reaches no output.
  QV_LOG_INFO("quorvalent", "starting...");
  print_line(fmt::format("welcome to quorvalent v{} with cloudapi v{} build {}", version(),
                         CLOUDAPI_VERSION, EXE_BUILD_TIME));
  auto started = co_await start_system_with_options(StartOptions{}, true);
  if (!started) co_return started;
  print_line("system shutdown!");
  dispose_system(0);
}

}  // namespace

int program_main() {
  // Before any other thread exists, so that only the signal thread takes them. Without a
  // signal thread the system's default handling stays, which ends the process at once.
  block_shutdown_signals();
  const std::vector<std::string> args = command_line();
  const bool service_mode = args.size() > 1 && args[1] != "--version";
  // In the housekeeper a further signal ends it at once, after its child; the service decides
  // by the sender.
  std::function<bool(const ShutdownSignal&)> again = [](const ShutdownSignal&) {
    return end_child_before_housekeeper();
  };
  if (service_mode) again = on_further_shutdown_signal;
  if (!start_signal_thread([] { handle_ctrl_c(); }, std::move(again))) unblock_shutdown_signals();
  // The service ends in order when its housekeeper has gone (a killed one too).
  if (service_mode) {
    if (const std::optional<std::uint32_t> housekeeper = housekeeper_pid()) terminate_with_parent(*housekeeper);
  }
  // A reader of our output that has gone (a closed terminal's pipe) makes writes fail instead
  // of ending the process at once.
  ::signal(SIGPIPE, SIG_IGN);
  // An ignored SIGCHLD inherited from our parent would reap our children before we wait.
  ::signal(SIGCHLD, SIG_DFL);

  std::unique_ptr<Runtime> runtime = build_main_runtime();

  std::promise<Result<void>> done;
  auto finished = done.get_future();
  asio::co_spawn(runtime->get_executor(), async_main(),
                 [&done](std::exception_ptr ep, Result<void> result) {
                   if (ep) {
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       result = fail(ErrorKind::Other, e.what());
                     } catch (...) {
                       result = fail(ErrorKind::Other, "unknown exception");
                     }
                   }
                   done.set_value(std::move(result));
                 });
  Result<void> result = finished.get();
  runtime.reset();

  if (!result) {
    std::string line = "Error: " + result.error().diagnostic() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace qv
