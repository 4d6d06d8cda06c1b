// The byte budget HTTP/2 replies share (see ReplyBudget in listener.h): a counter under a mutex
// with a queue of waiters that freed bytes go to in order.
#include <algorithm>
#include <vector>

#include "server/listener.h"

namespace qv::http {

namespace {
constexpr std::size_t kProcessReplyBytes = 64ULL << 20;
}  // namespace

// A limit of zero becomes 1, so a request clamped to the limit can still ask for a byte.
ReplyBudget::ReplyBudget(std::size_t limit_bytes) : limit_(std::max<std::size_t>(1, limit_bytes)) {}

std::size_t ReplyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t ReplyBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

bool ReplyBudget::wait_held_at_most(std::size_t bytes, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested again at each give_back, the one place where held_ can fall on
  // balance.
  return released_.wait_for(lock, timeout, [&] { return held_ <= bytes; });
}

bool ReplyBudget::try_take(std::size_t n) {
  // More than the limit could never fit, so such a request counts as the whole limit.
  n = std::min(n, limit_);
  std::lock_guard lock(mutex_);
  // Refusing while others wait keeps a small request from overtaking the queue.
  if (!waiters_.empty() || held_ + n > limit_) return false;
  held_ += n;
  peak_ = std::max(peak_, held_);
  return true;
}

std::uint64_t ReplyBudget::wait(std::size_t n, std::function<void()> granted) {
  n = std::min(n, limit_);
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = ++next_ticket_;
  if (waiters_.empty() && held_ + n <= limit_) {
    held_ += n;
    peak_ = std::max(peak_, held_);
    // The callback runs unlocked so that it may call the budget again; here it runs on the
    // caller's thread, before the caller has the ticket.
    lock.unlock();
    granted();
    return ticket;
  }
  waiters_.push_back(Waiter{ticket, n, std::move(granted)});
  return ticket;
}

bool ReplyBudget::cancel(std::uint64_t ticket) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.ticket == ticket; });
    if (it == waiters_.end()) return false;
    dropped = std::move(it->granted);
    // Grants go strictly from the front, so removing a later waiter cannot let anyone in.
    const bool was_first = it == waiters_.begin();
    waiters_.erase(it);
    // The one behind a large first waiter may fit now.
    while (was_first && !waiters_.empty() && held_ + waiters_.front().bytes <= limit_) {
      held_ += waiters_.front().bytes;
      peak_ = std::max(peak_, held_);
      wakes.push_back(std::move(waiters_.front().granted));
      waiters_.pop_front();
    }
  }
  for (auto& w : wakes) w();
  return true;
}

void ReplyBudget::take_anyway(std::size_t n) {
  std::lock_guard lock(mutex_);
  // May pass the limit; grants then stop until enough bytes are returned.
  held_ += n;
  peak_ = std::max(peak_, held_);
}

void ReplyBudget::give_back(std::size_t n) {
  if (n == 0) return;
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mutex_);
    held_ -= std::min(n, held_);
    // Stops at the first waiter that does not fit, even if a later one would. With limit 100 and
    // 80 held, a front waiter for 30 also holds up one for 5 behind it.
    while (!waiters_.empty() && held_ + waiters_.front().bytes <= limit_) {
      held_ += waiters_.front().bytes;
      peak_ = std::max(peak_, held_);
      wakes.push_back(std::move(waiters_.front().granted));
      waiters_.pop_front();
    }
  }
  released_.notify_all();
  for (auto& w : wakes) w();
}

std::shared_ptr<ReplyBudget> process_reply_budget() {
  static const std::shared_ptr<ReplyBudget> budget = std::make_shared<ReplyBudget>(kProcessReplyBytes);
  return budget;
}

}  // namespace qv::http
