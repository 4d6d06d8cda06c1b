/*
 * Holds the handles of the running listener tasks and exchanges them during a restart.
 * restart_web_servers counts itself in, stops the old tasks under lock_, pauses, starts new ones
 * and stores their handles, while the two wrappers add a delay and log the outcome. mutex_ guards
 * the list, the counter and the failure flag and is held only over stretches that do not suspend.
 * The stop does suspend, which is why it has the asynchronous lock_ instead.
 */
#include "server/web_server_manager.h"

#include "core/logging.h"

namespace qv {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "cloudapi::web_server_manager";
constexpr auto kStopWait = std::chrono::seconds(2);
constexpr auto kRestartPause = std::chrono::milliseconds(500);

asio::awaitable<void> pause_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> WebServerHandles::store(std::vector<WebServerTask> tasks) {
  // Nothing is awaited while this is held, so the mutex is released on the thread that took it.
  std::lock_guard l(mutex_);
  tasks_ = std::move(tasks);
  co_return;
}

asio::awaitable<void> WebServerHandles::stop_all(std::chrono::steady_clock::duration wait) {
  std::vector<WebServerTask> taken;
  {
    std::lock_guard l(mutex_);
    // Once swapped out, the tasks belong to this call alone and can be awaited without the mutex.
    // Other callers see an empty list meanwhile.
    taken.swap(tasks_);
  }
  for (WebServerTask& t : taken) {
    t.abort();
    // The tasks are aborted and awaited in turn, so the limits add up: four listeners at 2 s each
    // can take 8 s.
    co_await t.wait_finished(wait);
  }
}

bool WebServerHandles::none_left() {
  std::vector<WebServerTask> ended;
  bool empty = false;
  {
    std::lock_guard l(mutex_);
    // Ended tasks are moved aside here and their outcomes logged after the mutex is released.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->is_finished()) {
        ended.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    // During the pause of a restart the list is empty but the counter is 1, so the answer is false
    // and the main loop does not take the gap for the end of service.
    empty = tasks_.empty() && restarts_running_ == 0 && !last_restart_failed_;
  }
  for (WebServerTask& t : ended) {
    // These tasks have finished, so a zero wait just collects the outcome. It has two layers: the
    // join can fail, or the joined task can have returned an error of its own.
    std::optional<JoinResult<Result<void>>> outcome = t.wait_for(std::chrono::seconds(0));
    if (!outcome) continue;
    if (!*outcome) {
      QV_LOG_WARN(kTarget, "http server error {}", outcome->error().message());
    } else if (!**outcome) {
      QV_LOG_WARN(kTarget, "http server error {}", (*outcome)->error().diagnostic());
    }
  }
  return empty;
}

void WebServerHandles::abort_all() {
  std::lock_guard l(mutex_);
  for (WebServerTask& t : tasks_) t.abort();
  tasks_.clear();
}

std::size_t WebServerHandles::size() {
  std::lock_guard l(mutex_);
  return tasks_.size();
}

WebServerHandles& WEB_SERVER_HANDLES() {
  static WebServerHandles handles;
  return handles;
}

asio::awaitable<Result<void>> restart_web_servers(WebServerHandles& handles, ConfigFile& config) {
  {
    // Counted before anything is stopped, so none_left cannot meet an empty list with a counter of
    // zero.
    std::lock_guard l(handles.mutex_);
    ++handles.restarts_running_;
  }
  QV_LOG_INFO(kTarget, "Restarting web servers...");
  Result<void> outcome;
  {
    SemaphorePermit permit = co_await handles.lock_.lock();
    QV_LOG_INFO(kTarget, "Stopping web servers...");
    co_await handles.stop_all(kStopWait);
    QV_LOG_INFO(kTarget, "Web servers stopped");
  }
  co_await pause_for(kRestartPause);
  QV_LOG_INFO(kTarget, "Starting web servers...");
  Result<std::vector<WebServerTask>> started = co_await start_web_server(config);
  if (started) {
    co_await handles.store(std::move(*started));
    QV_LOG_INFO(kTarget, "Web servers started successfully");
    QV_LOG_INFO(kTarget, "Web servers restarted successfully");
  } else {
    outcome = fail(started.error());
  }
  {
    // Counter and flag change under one lock, so none_left never sees the restart gone without its
    // result. A later success clears the flag again.
    std::lock_guard l(handles.mutex_);
    --handles.restarts_running_;
    handles.last_restart_failed_ = !outcome.has_value();
  }
  co_return outcome;
}

// The two flags only choose the log line. Both kinds of listener are restarted in every case.
asio::awaitable<void> restart_web_servers_for_config(ConfigFile& config, bool http_changed, bool https_changed) {
  // Adds to the pause inside restart_web_servers, so the new start begins at least 1 s after this
  // task does.
  co_await pause_for(kRestartPause);
  if (http_changed && https_changed) {
    QV_LOG_INFO(kTarget, "Restarting both HTTP and HTTPS servers with new configuration...");
  } else if (http_changed) {
    QV_LOG_INFO(kTarget, "Restarting HTTP server with new configuration...");
  } else {
    QV_LOG_INFO(kTarget, "Restarting HTTPS server with new configuration...");
  }
  Result<void> r = co_await restart_web_servers(WEB_SERVER_HANDLES(), config);
  if (r) {
    QV_LOG_INFO(kTarget, "Web servers restarted successfully");
  } else {
    QV_LOG_ERROR(kTarget, "Failed to restart web servers: {}", r.error().diagnostic());
  }
}

asio::awaitable<void> restart_web_servers_for_cert(ConfigFile& config) {
  co_await pause_for(kRestartPause);
  QV_LOG_INFO(kTarget, "Restarting web servers to apply new certificate...");
  Result<void> r = co_await restart_web_servers(WEB_SERVER_HANDLES(), config);
  if (r) {
    QV_LOG_INFO(kTarget, "Web servers restarted successfully with new certificate");
  } else {
    QV_LOG_ERROR(kTarget, "Failed to restart web servers: {}", r.error().diagnostic());
  }
}

}  // namespace qv
