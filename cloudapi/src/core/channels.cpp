/*
 * Hands out and takes back the permits of AsyncSemaphore. The state lives in a shared
 * SemaphoreCore, so permits and suspended waits can outlast the semaphore object. A returned
 * permit goes to the longest waiter without touching the count, and wakes run after the mutex is
 * released.
 */
#include "core/channels.h"

namespace qv {

void SemaphorePermit::release() {
  if (!core_) return;
  detail::WaitList::Wake next;
  {
    std::lock_guard lock(core_->mutex);
    next = core_->waiting.pop_front();
    if (!next) ++core_->permits;
  }
  // The permit passes straight to the first waiter.
  if (next) next(detail::WakeReason::Ready);
  core_.reset();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : core_(std::make_shared<detail::SemaphoreCore>()) {
  core_->permits = permits;
}

boost::asio::awaitable<SemaphorePermit> AsyncSemaphore::acquire() {
  if (auto permit = try_acquire()) co_return std::move(*permit);
  // From here on the coroutine uses only this copy, so the semaphore may be destroyed while it
  // waits.
  auto core = core_;
  // Ready means a permit is ours: taken at once, or handed over by a release.
  co_await detail::park(core, core->mutex, core->waiting, [&core] {
    // Checked again because a permit may have come back after try_acquire failed.
    if (core->permits > 0 && core->waiting.empty()) {
      --core->permits;
      return true;
    }
    return false;
  });
  co_return SemaphorePermit(core);
}

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(core_->mutex);
  // A free permit is refused while others wait, so a newcomer cannot overtake them.
  if (core_->permits == 0 || !core_->waiting.empty()) return std::nullopt;
  --core_->permits;
  return SemaphorePermit(core_);
}

void AsyncSemaphore::add_permits(std::size_t n) {
  std::vector<detail::WaitList::Wake> wakes;
  {
    std::lock_guard lock(core_->mutex);
    while (n > 0) {
      detail::WaitList::Wake w = core_->waiting.pop_front();
      if (!w) break;
      wakes.push_back(std::move(w));
      --n;
    }
    // With two waiters and n = 3, two are woken and one permit is added.
    core_->permits += n;
  }
  detail::wake_all(wakes, detail::WakeReason::Ready);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(core_->mutex);
  return core_->permits;
}

std::size_t AsyncSemaphore::waiters() const {
  std::lock_guard lock(core_->mutex);
  return core_->waiting.size();
}

}  // namespace qv
