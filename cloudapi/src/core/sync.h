// Small synchronisation helpers shared by the process-wide values and the entries.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace qv {

// A reader-writer lock in one 32-bit word. std::shared_mutex takes 56 bytes, and every entry
// of a listing carries about ten locked cells, so a folder of 100,000 files spent most of its
// memory (and the page faults of building it) on locks. Readers are preferred, as with
// glibc's default rwlock: a reader gets in whenever no writer holds the lock, so a thread may
// take the shared lock again while it holds it, and writers wait for the readers to drain.
// Waiters spin briefly, then sleep on the word.
class SharedWordLock {
 public:
  SharedWordLock() = default;
  SharedWordLock(const SharedWordLock&) = delete;
  SharedWordLock& operator=(const SharedWordLock&) = delete;

  void lock() {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & (kWriter | kReaders)) == 0 &&
        state_.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire, std::memory_order_relaxed))
      return;
    lock_slow();
  }
  bool try_lock() {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    while ((s & (kWriter | kReaders)) == 0) {
      if (state_.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire, std::memory_order_relaxed))
        return true;
    }
    return false;
  }
  void unlock() {
    const std::uint32_t prev = state_.fetch_and(~(kWriter | kWaiters), std::memory_order_release);
    if (prev & kWaiters) state_.notify_all();
  }

  void lock_shared() {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & kWriter) == 0 &&
        state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
    lock_shared_slow();
  }
  bool try_lock_shared() {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    while ((s & kWriter) == 0) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void unlock_shared() {
    std::uint32_t prev = state_.fetch_sub(1, std::memory_order_release);
    // The last reader out wakes the writers that wait for it.
    if ((prev & kReaders) != 1 || (prev & kWaiters) == 0) return;
    wake_after_last_reader();
  }

 private:
  static constexpr std::uint32_t kWriter = 1U << 31;
  static constexpr std::uint32_t kWaiters = 1U << 30;
  static constexpr std::uint32_t kReaders = kWaiters - 1;

  void lock_slow();
  void lock_shared_slow();
  void wake_after_last_reader();
  // Marks the word as waited on (unless the lock became free meanwhile) and sleeps until it
  // changes; false when the lock may be free and the caller should try again at once.
  bool wait_while(std::uint32_t& seen, std::uint32_t busy_bits);

  std::atomic<std::uint32_t> state_{0};
};

// A value behind its own reader-writer lock: readers copy it out, writers replace it whole.
// Process-wide values are function-local statics holding one of these, which gives the
// create-once-on-first-use rule with concurrent first users waiting for the builder.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T value) {
    // The old value is released after the lock.
    [[maybe_unused]] T old;
    {
      std::unique_lock lock(mutex_);
      old = std::exchange(value_, std::move(value));
    }
  }
  // Runs f with the value under the read lock (for reading one field without a copy).
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  // Runs f with the value under the write lock.
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable SharedWordLock mutex_;
  T value_{};
};

// The object in slot, made from args by the first caller; callers that race to make it all get
// the one that was stored. The slot's owner deletes it.
template <class T, class... Args>
T& make_once(std::atomic<T*>& slot, Args&&... args) {
  T* current = slot.load(std::memory_order_acquire);
  if (current) return *current;
  auto* fresh = new T(std::forward<Args>(args)...);
  if (slot.compare_exchange_strong(current, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
    return *fresh;
  delete fresh;  // another caller made it first
  return *current;
}

// A Guarded value that takes memory only once it is written: until then readers see T{}.
// For values most holders never set (8 bytes instead of a lock and a T).
template <class T>
class LazyGuarded {
 public:
  LazyGuarded() = default;
  LazyGuarded(const LazyGuarded&) = delete;
  LazyGuarded& operator=(const LazyGuarded&) = delete;
  ~LazyGuarded() { delete cell_.load(std::memory_order_acquire); }

  T get() const {
    const Guarded<T>* c = cell_.load(std::memory_order_acquire);
    return c ? c->get() : T{};
  }
  void set(T value) { made().set(std::move(value)); }
  template <class F>
  decltype(auto) read(F&& f) const {
    const Guarded<T>* c = cell_.load(std::memory_order_acquire);
    if (c) return c->read(std::forward<F>(f));
    static const T empty{};
    return std::forward<F>(f)(empty);
  }
  template <class F>
  decltype(auto) write(F&& f) {
    return made().write(std::forward<F>(f));
  }

 private:
  Guarded<T>& made() { return make_once(cell_); }

  std::atomic<Guarded<T>*> cell_{nullptr};
};

}  // namespace qv
