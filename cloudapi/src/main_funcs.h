// The life of the service between the process entry and the orderly shutdown.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "core/error.h"
#include "core/globalvars.h"

namespace qv {

// Brings the service up (data directory, start options, logging, config.toml, global state,
// mount points, run-after-start), runs the main loop until a shutdown is requested, then stops
// the web servers and returns.
boost::asio::awaitable<Result<void>> start_system_with_options(StartOptions options,
                                                               bool init_logging);

// One step of a start-up: its name, the file whose content can stop it (for the error line;
// none when no file can) and the work.
struct StartupStep {
  std::string_view name;
  std::function<std::filesystem::path()> file;
  std::function<boost::asio::awaitable<Result<void>>()> run;
};

// Steps run in order by attempts until all have succeeded. An attempt begins at the step that
// stopped the one before, so a step that succeeded (and what it started) runs once.
class StartupSequence {
 public:
  explicit StartupSequence(std::vector<StartupStep> steps);
  // The failure of the step that stopped this attempt; success once every step has run.
  boost::asio::awaitable<Result<void>> attempt();
  // The file of the step that stopped the last attempt (empty when none or none named).
  const std::filesystem::path& failed_file() const { return failed_file_; }

 private:
  std::vector<StartupStep> steps_;
  std::size_t next_ = 0;
  std::filesystem::path failed_file_;
};

// Brings the process-wide state from empty to configured; retried by the start-up until it
// succeeds, each attempt going on from the step that stopped the one before.
boost::asio::awaitable<Result<void>> globals_init();

// Registers accounts that no account file holds (the providers a test build adds). The
// start-up runs it after the saved accounts are loaded and before the upload tasks come back,
// so a restored task finds its account; a failure fails the attempt, and the next one runs it
// again.
using ExtraAccountsFn = std::function<boost::asio::awaitable<Result<void>>()>;
void set_extra_accounts_function(ExtraAccountsFn fn);

// The end of the process, run once however many callers race to it (a restart from the API
// while the main loop ends after a shutdown request): the first caller runs the steps and ends
// the process with its code; a caller that comes later waits for that end.
struct DisposeSteps {
  std::function<void()> drain;
  std::function<void(int exit_code)> end;
  std::function<void()> wait_for_end;
};
class Disposal {
 public:
  explicit Disposal(DisposeSteps steps) : steps_(std::move(steps)) {}
  // Returns only when the steps' end or wait returns.
  void dispose(int exit_code);

 private:
  DisposeSteps steps_;
  std::atomic<bool> disposing_{false};
};

// Ends the service process in order with the given exit code; never returns.
[[noreturn]] void dispose_system(int exit_code);

struct ShutdownSignal;
// A shutdown signal after the first. SIGTERM from the housekeeper that started this service
// only passes on a shutdown the service has heard of already (a Ctrl-C in a terminal reaches
// both), so the orderly shutdown goes on: false. Any other ends the service at once, after it
// has taken its mounts out of the mount table: true.
bool on_further_shutdown_signal(const ShutdownSignal& signal);

// Mounts one configured mount point; the FUSE mount unless another function is installed.
using MountVolumeFn = std::function<Result<std::shared_ptr<MountHost>>(const MountOptions&)>;
void set_mount_volume_function(MountVolumeFn fn);

// Splits the run-after-start command at Unicode white space (no quoting) and starts it with
// the service's standard streams, without waiting for it. Nothing happens for an empty text;
// a start failure is ignored.
void run_after_start_command(const std::string& command);

}  // namespace qv
