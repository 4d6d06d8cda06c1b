#include "core/sync.h"

#include <thread>

namespace qv {

namespace {

// Spins before sleeping: the cells hold their locks for a copy at most.
constexpr int kSpins = 64;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

bool SharedWordLock::wait_while(std::uint32_t& s, std::uint32_t busy_bits) {
  for (int i = 0; i < kSpins; ++i) {
    cpu_relax();
    s = state_.load(std::memory_order_relaxed);
    if ((s & busy_bits) == 0) return false;
  }
  if ((s & kWaiters) == 0) {
    if (!state_.compare_exchange_weak(s, s | kWaiters, std::memory_order_relaxed, std::memory_order_relaxed))
      return false;
    s |= kWaiters;
  }
  state_.wait(s, std::memory_order_relaxed);
  s = state_.load(std::memory_order_relaxed);
  return true;
}

void SharedWordLock::lock_slow() {
  std::uint32_t s = state_.load(std::memory_order_relaxed);
  for (;;) {
    if ((s & (kWriter | kReaders)) == 0) {
      if (state_.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return;
      continue;
    }
    if (!wait_while(s, kWriter | kReaders)) s = state_.load(std::memory_order_relaxed);
  }
}

void SharedWordLock::lock_shared_slow() {
  std::uint32_t s = state_.load(std::memory_order_relaxed);
  for (;;) {
    if ((s & kWriter) == 0) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
      continue;
    }
    if (!wait_while(s, kWriter)) s = state_.load(std::memory_order_relaxed);
  }
}

void SharedWordLock::wake_after_last_reader() {
  std::uint32_t s = state_.load(std::memory_order_relaxed);
  // Only while the lock is still free: a reader or writer that got in since then wakes the
  // waiters when it leaves.
  while ((s & (kWriter | kReaders)) == 0 && (s & kWaiters) != 0) {
    if (state_.compare_exchange_weak(s, s & ~kWaiters, std::memory_order_relaxed, std::memory_order_relaxed)) {
      state_.notify_all();
      return;
    }
  }
}

}  // namespace qv
