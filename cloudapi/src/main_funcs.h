// The life of the service between the process entry and the orderly shutdown.
#pragma once

#include <functional>
#include <string>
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

// Brings the process-wide state from empty to configured; retried by the start-up until it
// succeeds, so every step tolerates being run again.
boost::asio::awaitable<Result<void>> globals_init();

// Registers accounts that no account file holds (the providers a test build adds). Every
// start-up attempt runs it after the saved accounts are loaded and before the upload tasks
// come back, so a restored task finds its account; a failure fails the attempt.
using ExtraAccountsFn = std::function<boost::asio::awaitable<Result<void>>()>;
void set_extra_accounts_function(ExtraAccountsFn fn);

// Ends the service process in order with the given exit code; never returns.
[[noreturn]] void dispose_system(int exit_code);

// Mounts one configured mount point; the FUSE mount unless another function is installed.
using MountVolumeFn = std::function<Result<std::shared_ptr<MountHost>>(const MountOptions&)>;
void set_mount_volume_function(MountVolumeFn fn);

// Splits the run-after-start command at Unicode white space (no quoting) and starts it with
// the service's standard streams, without waiting for it. Nothing happens for an empty text;
// a start failure is ignored.
void run_after_start_command(const std::string& command);

}  // namespace qv
