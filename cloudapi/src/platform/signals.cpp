#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace qv {

namespace {

// Not SIGALRM, SIGVTALRM or SIGPROF, which libraries and profilers use as timers, nor the
// signals of faults, which must keep their default handling.
constexpr int kShutdownSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGPWR};

sigset_t shutdown_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kShutdownSignals) sigaddset(&set, sig);
  return set;
}

// Ends the process by the signal's default action.
[[noreturn]] void end_by(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  // Every other thread keeps the signal blocked; raised at this thread it is delivered here
  // as soon as the mask is lifted.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void signal_thread_main(std::function<void()> first, std::function<bool(const ShutdownSignal&)> again) {
  sigset_t set = shutdown_signals();
  // Blocked here too, in case the caller's thread had not blocked them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  bool had_first = false;
  for (;;) {
    siginfo_t info{};
    const int sig = sigwaitinfo(&set, &info);
    if (sig < 0) continue;
    // Codes up to 0 mark a signal sent by a process; the kernel's own are positive.
    const ShutdownSignal taken{sig, info.si_code <= 0 ? static_cast<std::uint32_t>(info.si_pid) : 0};
    if (!had_first) {
      had_first = true;
      if (first) first();
      continue;
    }
    if (!again || again(taken)) end_by(sig);
  }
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

bool start_signal_thread(std::function<void()> first, std::function<bool(const ShutdownSignal&)> again) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return true;
  try {
    std::thread(signal_thread_main, std::move(first), std::move(again)).detach();
  } catch (const std::system_error&) {
    started.store(false);
    return false;
  }
  return true;
}

}  // namespace qv
