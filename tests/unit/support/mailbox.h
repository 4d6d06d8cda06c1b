// What a task on a runtime hands the test thread, one value at a time, taken with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace qv::test {

template <class T>
class Mailbox {
 public:
  void push(T value) {
    {
      std::lock_guard lock(mutex_);
      values_.push_back(std::move(value));
    }
    cv_.notify_all();
  }
  // The oldest value, waiting for one at most limit.
  std::optional<T> next(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return !values_.empty(); })) return std::nullopt;
    T out = std::move(values_.front());
    values_.pop_front();
    return out;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return values_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> values_;
};

}  // namespace qv::test
