// Small synchronisation helpers shared by the process-wide values.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace qv {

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
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace qv
