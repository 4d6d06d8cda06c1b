#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace qv {

namespace {

sigset_t shutdown_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void signal_thread_main(std::function<void()> handler) {
  sigset_t set = shutdown_signals();
  // Blocked here too, in case the caller's thread had not blocked them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  if (handler) handler();

  // From now on the system's default handling applies. Every other thread keeps the signals
  // blocked, so this thread stays alive with them unblocked to take the next one (a signal
  // already pending is delivered as soon as the mask is lifted).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGINT, &dfl, nullptr);
  sigaction(SIGTERM, &dfl, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  for (;;) ::pause();
}

}  // namespace

void block_shutdown_signals() {
  sigset_t set = shutdown_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblock_shutdown_signals() {
  sigset_t set = shutdown_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool start_signal_thread(std::function<void()> handler) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return true;
  try {
    std::thread(signal_thread_main, std::move(handler)).detach();
  } catch (const std::system_error&) {
    started.store(false);
    return false;
  }
  return true;
}

}  // namespace qv
