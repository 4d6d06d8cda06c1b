// The running listener tasks of the web server and their restart: a restart stops every
// listener (waiting at most 2 s for each), pauses 500 ms and starts them again from the
// current settings, so new ports, certificates or the HTTPS switch take effect without a
// service restart. The start-up enters its own listeners here too, so the first restart stops
// them as well.
#pragma once

#include <chrono>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "core/channels.h"
#include "core/error.h"
#include "server/web_server.h"

namespace qv {

class WebServerHandles {
 public:
  // Replaces the list (the old handles are released, their tasks not stopped).
  boost::asio::awaitable<void> store(std::vector<WebServerTask> tasks);
  // Takes every handle out, aborts each task and waits at most `wait` for it to end.
  boost::asio::awaitable<void> stop_all(std::chrono::steady_clock::duration wait);

  // The main loop's check: drops ended tasks, logging WARN "http server error {}" for each
  // that ended with an error; true when no task is left and no restart is under way or
  // failed (a failed restart leaves the service without listeners until the next one; that is
  // only logged).
  bool none_left();
  // Aborts every task without waiting (shutdown).
  void abort_all();

  std::size_t size();

 private:
  friend boost::asio::awaitable<Result<void>> restart_web_servers(WebServerHandles&, ConfigFile&);
  AsyncMutex lock_;  // held through a whole stop, so a second restart waits for it
  std::mutex mutex_;
  std::vector<WebServerTask> tasks_;
  int restarts_running_ = 0;
  bool last_restart_failed_ = false;
};

WebServerHandles& WEB_SERVER_HANDLES();

// Stop, 500 ms, start; the start's error when it fails.
boost::asio::awaitable<Result<void>> restart_web_servers(WebServerHandles& handles, ConfigFile& config);

// The tasks the settings and certificate handlers spawn (500 ms after their reply).
boost::asio::awaitable<void> restart_web_servers_for_config(ConfigFile& config, bool http_changed,
                                                            bool https_changed);
boost::asio::awaitable<void> restart_web_servers_for_cert(ConfigFile& config);

}  // namespace qv
