// The shutdown signals, the Linux form of the console's Ctrl-C, handled on one signal thread:
// those a terminal sends (SIGINT, SIGQUIT, SIGHUP when it closes), SIGTERM, and the other
// signals nothing here uses whose default action would end the process at once.
#pragma once

#include <cstdint>
#include <functional>

namespace qv {

// Blocks the shutdown signals in the calling thread. Call it in main before any other thread
// starts, so that every thread inherits the mask and only the signal thread takes them.
void block_shutdown_signals();

// Lifts that block again in the calling thread (when no signal thread could be started, so
// the system's default handling applies).
void unblock_shutdown_signals();

// One shutdown signal as the signal thread took it.
struct ShutdownSignal {
  int number = 0;
  // The process that sent it with kill(2) (or a pidfd); 0 when the kernel raised it (a
  // terminal's Ctrl-C or hang-up).
  std::uint32_t sender = 0;
};

// Starts the signal thread (once; later calls do nothing). The first shutdown signal runs
// `first` once. Every later one asks `again` whether it ends the process at once: then that
// signal's default handling ends it; without `again` every later signal does. Returns false
// when the thread cannot be started.
bool start_signal_thread(std::function<void()> first,
                         std::function<bool(const ShutdownSignal&)> again = {});

}  // namespace qv
