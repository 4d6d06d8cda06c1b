// Channels and asynchronous locks for tasks on the runtimes: multi-producer queues (bounded
// and unbounded), a broadcast ring where slow receivers lag, a latest-value cell, and an
// asynchronous counting semaphore with a one-holder lock on top.
//
// Sends never block. Receives and waits suspend only the calling coroutine; a cancelled wait
// (an aborted task) ends with operation_aborted and takes nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/runtime.h"
#include "core/sync.h"

namespace qv {

// ---- multi-producer queue ----------------------------------------------------------------

enum class SendStatus : std::uint8_t { Sent, Full, Closed };

namespace detail {

template <class T>
struct QueueCore {
  explicit QueueCore(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool closed = false;  // no further sends (receiver closed or dropped, or every sender gone)
  WaitList receivers;   // parked receive
  WaitList senders_waiting;  // parked send on a full queue

  // With mutex held; hands back the wakes to run after unlocking.
  std::vector<WaitList::Wake> close_locked() {
    closed = true;
    auto a = receivers.take_all();
    auto b = senders_waiting.take_all();
    for (auto& w : b) a.push_back(std::move(w));
    return a;
  }
};

}  // namespace detail

template <class T>
class Receiver;

// Sending end; copies share the queue. The queue ends for the receiver (after it has taken
// what is left) when the last sender is gone.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(const Sender& o) : Sender(o.core_) {}
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { release(); }

  // Puts the value in the queue without waiting. The value is moved from only when Sent.
  template <class U>
  SendStatus try_send(U&& value) const {
    return try_send_to(core_.get(), std::forward<U>(value));
  }

  // Waits for room in a full queue; Closed when the receiver has gone. Keeps the queue alive
  // by itself, so the handle may go away meanwhile.
  boost::asio::awaitable<SendStatus> send(T value) const { return send_to(core_, std::move(value)); }

  // True once the receiver has closed the queue or gone.
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->closed;
  }
  std::size_t capacity() const { return core_ ? core_->capacity : 0; }
  bool same_channel(const Sender& o) const noexcept { return core_ == o.core_; }

 private:
  static boost::asio::awaitable<SendStatus> send_to(std::shared_ptr<detail::QueueCore<T>> core,
                                                    T value) {
    if (!core) co_return SendStatus::Closed;
    for (;;) {
      SendStatus st = try_send_to(core.get(), std::move(value));
      if (st != SendStatus::Full) co_return st;
      co_await detail::park(core, core->mutex, core->senders_waiting, [&core] {
        return core->closed || core->items.size() < core->capacity;
      });
    }
  }

  template <class U>
  static SendStatus try_send_to(detail::QueueCore<T>* core, U&& value) {
    if (!core) return SendStatus::Closed;
    detail::WaitList::Wake wake;
    {
      std::lock_guard lock(core->mutex);
      if (core->closed) return SendStatus::Closed;
      if (core->items.size() >= core->capacity) return SendStatus::Full;
      core->items.emplace_back(std::forward<U>(value));
      wake = core->receivers.pop_front();
    }
    if (wake) wake(detail::WakeReason::Ready);
    return SendStatus::Sent;
  }

  void release() {
    if (!core_) return;
    std::vector<detail::WaitList::Wake> wakes;
    {
      std::lock_guard lock(core_->mutex);
      if (--core_->senders == 0) wakes = core_->close_locked();
    }
    detail::wake_all(wakes, detail::WakeReason::Ready);
    core_.reset();
  }
  std::shared_ptr<detail::QueueCore<T>> core_;
};

// Receiving end (one per queue). Dropping it closes the queue and drops what is left.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next value; absent once the queue is closed and empty. Keeps the queue alive by
  // itself; dropping the receiver meanwhile closes the queue and ends the wait.
  boost::asio::awaitable<std::optional<T>> receive() { return receive_from(core_); }

  // The next value if one is queued now.
  std::optional<T> try_receive() {
    bool closed = false;
    return take(core_.get(), closed);
  }

  // Refuses further sends; values already queued can still be received.
  void close() {
    if (!core_) return;
    std::vector<detail::WaitList::Wake> wakes;
    {
      std::lock_guard lock(core_->mutex);
      wakes = core_->close_locked();
    }
    detail::wake_all(wakes, detail::WakeReason::Ready);
  }

  // True when closed and nothing is left to receive.
  bool is_finished() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->closed && core_->items.empty();
  }
  std::size_t size() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mutex);
    return core_->items.size();
  }

 private:
  static boost::asio::awaitable<std::optional<T>> receive_from(
      std::shared_ptr<detail::QueueCore<T>> core) {
    if (!core) co_return std::nullopt;
    for (;;) {
      bool closed = false;
      if (std::optional<T> v = take(core.get(), closed)) co_return v;
      if (closed) co_return std::nullopt;
      co_await detail::park(core, core->mutex, core->receivers,
                            [&core] { return core->closed || !core->items.empty(); });
    }
  }

  static std::optional<T> take(detail::QueueCore<T>* core, bool& closed) {
    if (!core) {
      closed = true;
      return std::nullopt;
    }
    detail::WaitList::Wake wake;
    std::optional<T> out;
    {
      std::lock_guard lock(core->mutex);
      if (!core->items.empty()) {
        out.emplace(std::move(core->items.front()));
        core->items.pop_front();
        wake = core->senders_waiting.pop_front();
      } else {
        closed = core->closed;
      }
    }
    if (wake) wake(detail::WakeReason::Ready);
    return out;
  }
  void release() {
    if (!core_) return;
    std::vector<detail::WaitList::Wake> wakes;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      wakes = core_->close_locked();
      dropped.swap(core_->items);
    }
    detail::wake_all(wakes, detail::WakeReason::Ready);
    core_.reset();
  }
  std::shared_ptr<detail::QueueCore<T>> core_;
};

// A queue that holds at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::QueueCore<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

// A queue without a size limit: try_send only fails once the receiver has gone.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
  auto core = std::make_shared<detail::QueueCore<T>>(std::numeric_limits<std::size_t>::max());
  return {Sender<T>(core), Receiver<T>(core)};
}

// ---- broadcast ---------------------------------------------------------------------------

// A receiver fell behind: this many values were overwritten before it read them.
struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};
// Every sender has gone and nothing is left to read.
struct BroadcastClosed {
  bool operator==(const BroadcastClosed&) const = default;
};

template <class T>
using BroadcastItem = std::variant<T, Lagged, BroadcastClosed>;

inline constexpr std::size_t DEFAULT_BROADCAST_SLOTS = 1024;

namespace detail {

template <class T>
struct BroadcastCore {
  explicit BroadcastCore(std::size_t cap) : slots(cap) {}
  std::mutex mutex;
  std::vector<std::optional<T>> slots;  // ring; value n lives at n % slots.size()
  std::uint64_t tail = 0;               // sequence number of the next value
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaitList waiting;
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

// Sending end of a broadcast ring with a fixed number of slots; copies share it.
template <class T>
class BroadcastSender {
 public:
  // A ring with `slots` slots (at least 1) and no receiver yet.
  explicit BroadcastSender(std::size_t slots = DEFAULT_BROADCAST_SLOTS)
      : core_(std::make_shared<detail::BroadcastCore<T>>(slots == 0 ? 1 : slots)) {
    core_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& o) : core_(o.core_) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  BroadcastSender(BroadcastSender&& o) noexcept : core_(std::move(o.core_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~BroadcastSender() {
    if (!core_) return;
    std::vector<detail::WaitList::Wake> wakes;
    {
      std::lock_guard lock(core_->mutex);
      if (--core_->senders == 0) wakes = core_->waiting.take_all();
    }
    detail::wake_all(wakes, detail::WakeReason::Ready);
  }

  // Writes the next slot and wakes the receivers; returns how many receivers there are. With
  // no receiver the value is dropped. Never blocks.
  std::size_t send(T value) {
    std::vector<detail::WaitList::Wake> wakes;
    std::size_t receivers = 0;
    std::optional<T> old;
    {
      std::lock_guard lock(core_->mutex);
      receivers = core_->receivers;
      if (receivers == 0) return 0;
      auto& slot = core_->slots[core_->tail % core_->slots.size()];
      old = std::exchange(slot, std::optional<T>(std::move(value)));
      ++core_->tail;
      wakes = core_->waiting.take_all();
    }
    detail::wake_all(wakes, detail::WakeReason::Ready);
    return receivers;
  }

  // A receiver that sees only values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(core_->mutex);
    return core_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

// Reading end of a broadcast ring; it must outlive its pending receive().
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core)
      : core_(std::move(core)) {
    std::lock_guard lock(core_->mutex);
    ++core_->receivers;
    next_ = core_->tail;
  }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept
      : core_(std::move(o.core_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
      next_ = o.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // A new receiver of the same ring that starts at the newest position.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(core_); }

  // The next value, a Lagged notice (the receiver then goes on with the oldest value still
  // held), or BroadcastClosed once every sender has gone and all is read.
  boost::asio::awaitable<BroadcastItem<T>> receive() {
    auto core = core_;
    if (!core) co_return BroadcastClosed{};
    for (;;) {
      if (std::optional<BroadcastItem<T>> item = try_receive()) co_return std::move(*item);
      co_await detail::park(core, core->mutex, core->waiting, [this, &core] {
        return core->senders == 0 || next_ != core->tail;
      });
    }
  }

  // Like receive but absent when nothing new is there yet.
  std::optional<BroadcastItem<T>> try_receive() {
    if (!core_) return BroadcastItem<T>(BroadcastClosed{});
    std::lock_guard lock(core_->mutex);
    const std::uint64_t size = core_->slots.size();
    const std::uint64_t oldest = core_->tail > size ? core_->tail - size : 0;
    if (next_ < oldest) {
      const std::uint64_t missed = oldest - next_;
      next_ = oldest;
      return BroadcastItem<T>(Lagged{missed});
    }
    if (next_ < core_->tail) {
      const auto& slot = core_->slots[next_ % size];
      ++next_;
      return BroadcastItem<T>(std::in_place_index<0>, *slot);
    }
    if (core_->senders == 0) return BroadcastItem<T>(BroadcastClosed{});
    return std::nullopt;
  }

 private:
  void release() {
    if (!core_) return;
    auto core = std::move(core_);
    std::lock_guard lock(core->mutex);
    --core->receivers;
  }
  std::shared_ptr<detail::BroadcastCore<T>> core_;
  std::uint64_t next_ = 0;
};

// ---- latest-value cell -------------------------------------------------------------------

namespace detail {

template <class T>
struct WatchCore {
  explicit WatchCore(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 0;
  WaitList waiting;
};

}  // namespace detail

template <class T>
class WatchReceiver;

// Writing end of a latest-value cell; each send replaces the value whole.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial = T{})
      : core_(std::make_shared<detail::WatchCore<T>>(std::move(initial))) {
    core_->senders = 1;
  }
  WatchSender(const WatchSender& o) : core_(o.core_) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  WatchSender(WatchSender&& o) noexcept : core_(std::move(o.core_)) {}
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~WatchSender() {
    if (!core_) return;
    std::vector<detail::WaitList::Wake> wakes;
    {
      std::lock_guard lock(core_->mutex);
      if (--core_->senders == 0) wakes = core_->waiting.take_all();
    }
    detail::wake_all(wakes, detail::WakeReason::Ready);
  }

  // Replaces the value, advances the version and wakes every receiver. Never fails, with or
  // without receivers.
  void send(T value) {
    std::vector<detail::WaitList::Wake> wakes;
    {
      std::lock_guard lock(core_->mutex);
      std::swap(core_->value, value);  // the old value goes after the lock
      ++core_->version;
      wakes = core_->waiting.take_all();
    }
    detail::wake_all(wakes, detail::WakeReason::Ready);
  }

  T get() const {
    std::lock_guard lock(core_->mutex);
    return core_->value;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(core_); }

 private:
  std::shared_ptr<detail::WatchCore<T>> core_;
};

// Reading end; copies keep their own seen version, so a copy of the receiver made with the
// cell (version 0) reports the newest value as a change once anything was sent, while
// subscribe() starts at the current value. A receiver must outlive its pending changed().
template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {
    std::lock_guard lock(core_->mutex);
    seen_ = core_->version;
  }

  // A copy of the newest value (does not mark it seen).
  T get() const {
    std::lock_guard lock(core_->mutex);
    return core_->value;
  }
  // A copy of the newest value, marked seen.
  T get_and_update() {
    std::lock_guard lock(core_->mutex);
    seen_ = core_->version;
    return core_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(core_->mutex);
    return core_->version != seen_;
  }
  std::uint64_t version() const {
    std::lock_guard lock(core_->mutex);
    return core_->version;
  }

  // Waits until a value newer than the last seen one is there and marks it seen: true. False
  // when every sender has gone without a newer value.
  boost::asio::awaitable<bool> changed() {
    auto core = core_;
    if (!core) co_return false;
    for (;;) {
      {
        std::lock_guard lock(core->mutex);
        if (core->version != seen_) {
          seen_ = core->version;
          co_return true;
        }
        if (core->senders == 0) co_return false;
      }
      co_await detail::park(core, core->mutex, core->waiting, [this, &core] {
        return core->version != seen_ || core->senders == 0;
      });
    }
  }

 private:
  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_ = 0;
};

// A cell holding `initial` and a receiver created with it (version 0).
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  WatchSender<T> tx(std::move(initial));
  WatchReceiver<T> rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

// ---- asynchronous semaphore and lock -----------------------------------------------------

namespace detail {

struct SemaphoreCore {
  std::mutex mutex;
  std::size_t permits = 0;
  WaitList waiting;  // first in, first served
};

}  // namespace detail

class AsyncSemaphore;

// One permit of an AsyncSemaphore, given back when destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& o) noexcept : core_(std::move(o.core_)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  bool holds() const noexcept { return core_ != nullptr; }
  void release();

 private:
  friend class AsyncSemaphore;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::SemaphoreCore> core_;
};

// A counting semaphore for coroutines: acquire suspends until a permit is free; waiters are
// served in arrival order and a freed permit goes straight to the first of them.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits);

  boost::asio::awaitable<SemaphorePermit> acquire();
  std::optional<SemaphorePermit> try_acquire();
  // Adds permits (handing them to waiters first).
  void add_permits(std::size_t n);
  std::size_t available() const;
  // Coroutines waiting for a permit.
  std::size_t waiters() const;

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
};

// An asynchronous lock with one holder: the guard is a permit of a one-permit semaphore,
// made on first use (every entry holds one, and most are never locked).
class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  // Permits still held keep the semaphore's state alive.
  ~AsyncMutex() { delete sem_.load(std::memory_order_acquire); }

  boost::asio::awaitable<SemaphorePermit> lock() { return semaphore().acquire(); }
  std::optional<SemaphorePermit> try_lock() { return semaphore().try_acquire(); }

 private:
  AsyncSemaphore& semaphore() { return make_once(sem_, std::size_t{1}); }
  std::atomic<AsyncSemaphore*> sem_{nullptr};
};

}  // namespace qv
