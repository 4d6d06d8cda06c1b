// The life of the service between the process entry and the orderly shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "globalvars.h"

namespace qv {

// Brings the service up (data directory, start options, logging, config.toml, ...), runs the
// main loop until a shutdown is requested, then stops the web servers and returns.
boost::asio::awaitable<Result<void>> start_system_with_options(StartOptions options,
                                                               bool init_logging);

// Ends the service process in order with the given exit code; never returns.
[[noreturn]] void dispose_system(int exit_code);

}  // namespace qv
