// SIGINT and SIGTERM, the Linux form of the console's Ctrl-C, handled on one signal thread.
#pragma once

#include <functional>

namespace qv {

// Blocks SIGINT and SIGTERM in the calling thread. Call it in main before any other thread
// starts, so that every thread inherits the mask and only the signal thread takes them.
void block_shutdown_signals();

// Lifts that block again in the calling thread (when no signal thread could be started, so
// the system's default handling applies).
void unblock_shutdown_signals();

// Starts the signal thread (once; later calls do nothing). On the first SIGINT or SIGTERM it
// runs handler once, then restores default handling, so a further signal ends the process at
// once. Returns false when the thread cannot be started.
bool start_signal_thread(std::function<void()> handler);

}  // namespace qv
