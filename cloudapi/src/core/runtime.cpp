/*
 * Runs asynchronous work on named threads: each Runtime pairs an io_context served by a fixed set
 * of workers with a pool that grows on demand for jobs that block. A service stored in the
 * io_context leads from an executor back to its Runtime and so to its pool; executors of other
 * contexts share a fallback pool. A thread-local pointer, set by workers, pool threads and stints
 * (which run queued work on the caller's own thread), tells code which Runtime it belongs to.
 * Teardown depends on order: workers stop first, then the pool drains, while the context still
 * exists.
 */
#include "core/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <latch>
#include <map>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <fmt/format.h>

namespace qv {

namespace asio = boost::asio;

namespace {

thread_local Runtime* tl_current_runtime = nullptr;

// The system keeps 15 bytes of a thread name; cut at a UTF-8 character boundary.
std::string os_thread_name(std::string_view name) {
  // The name ends up as a C string, so anything after an embedded NUL would be lost anyway;
  // cutting here keeps the length test honest.
  if (auto nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
  if (name.size() <= 15) return std::string(name);
  // name[cut] is the first byte dropped; while it is a continuation byte, the cut moves back.
  // Fourteen ASCII letters and a two-byte character make 16 bytes: byte 15 is a continuation, so
  // the cut becomes 14 and the whole character goes.
  std::size_t cut = 15;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void name_this_thread(const std::string& os_name) {
  pthread_setname_np(pthread_self(), os_name.c_str());
}

// Links an io_context to the Runtime that runs it.
class RuntimeLink : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit RuntimeLink(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  Runtime* runtime = nullptr;

 private:
  // Nothing to release: the Runtime owns the context holding this service, not the other way
  // round.
  void shutdown() override {}
};

}  // namespace

// Counts the processors this thread may run on, not those installed: a process pinned to 2 of 8
// gets 2. If the affinity call fails, the hardware count stands in, and since that may be 0 for
// unknown, the result is kept at 1 or more, as the Runtime constructor requires.
std::size_t processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

void fatal_error(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  // _Exit need not flush open streams, so the message is pushed out here.
  std::fflush(stderr);
  // No static destructors: other threads of the process may still be running.
  std::_Exit(EXIT_FAILURE);
}

// ---- blocking pool -----------------------------------------------------------------------

namespace detail {

// Held through a shared_ptr by the pool and by each of its threads, so a detached thread can still
// release the mutex after the pool object is gone.
struct BlockingPool::State {
  std::string os_name;
  std::size_t max_threads;
  Runtime* owner;
  std::chrono::milliseconds keep_alive;

  std::mutex mutex;
  std::condition_variable work_cv;
  std::condition_variable exit_cv;
  std::deque<Job> jobs;
  // Live threads; one that ends by itself detaches and leaves, the rest are joined on stop.
  std::map<std::thread::id, std::thread> handles;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

// Takes jobs until the queue is empty, and looks at stopping after that, so jobs accepted before
// the pool's destructor still run. The lock is held except while waiting or running a job.
void blocking_thread_main(std::shared_ptr<BlockingPool::State> s) {
  name_this_thread(s->os_name);
  tl_current_runtime = s->owner;
  std::unique_lock lock(s->mutex);
  for (;;) {
    if (!s->jobs.empty()) {
      BlockingPool::Job job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // Jobs report their own failures; nothing may escape a pool thread.
      }
      // Destroys what the job captured while the mutex is free; a captured object's destructor may
      // call execute(), which takes the same mutex.
      job = nullptr;
      lock.lock();
      continue;
    }
    if (s->stopping) break;
    ++s->idle;
    // The predicate is tested again at the time-out, so a job that arrives at the last moment
    // counts as woken and is not left behind.
    const bool woken = s->work_cv.wait_for(lock, s->keep_alive,
                                           [&] { return !s->jobs.empty() || s->stopping; });
    --s->idle;
    if (!woken) {
      // Idle for the whole keep-alive and nothing queued.
      if (auto it = s->handles.find(std::this_thread::get_id()); it != s->handles.end()) {
        // Destroying a joinable std::thread ends the process, so the handle is detached before it
        // is erased.
        it->second.detach();
        s->handles.erase(it);
      }
      break;
    }
  }
  --s->threads;
  s->exit_cv.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(std::string thread_name, std::size_t max_threads, Runtime* owner,
                           std::chrono::milliseconds keep_alive)
    : state_(std::make_shared<State>()) {
  // With a limit of 0, execute() would queue jobs and start no thread for them.
  if (max_threads == 0) throw std::invalid_argument("the blocking-thread limit must be at least 1");
  state_->os_name = os_thread_name(thread_name);
  state_->max_threads = max_threads;
  state_->owner = owner;
  state_->keep_alive = keep_alive;
}

BlockingPool::~BlockingPool() {
  std::map<std::thread::id, std::thread> handles;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->work_cv.notify_all();
    handles.swap(state_->handles);
  }
  // Joined without the mutex, because the threads need it to drain the queue and leave.
  for (auto& [id, t] : handles) t.join();
  // Threads that detached themselves are on their way out already.
  std::unique_lock lock(state_->mutex);
  state_->exit_cv.wait(lock, [&] { return state_->threads == 0; });
}

std::error_code BlockingPool::execute(Job job) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return std::make_error_code(std::errc::operation_canceled);
  state_->jobs.push_back(std::move(job));
  // Compares queued jobs with idle threads, since a notified thread still counts as idle until it
  // gets the lock. With one idle thread, the first job starts no thread; a second queued before
  // that thread wakes gives 2 > 1 and starts one, if the limit allows.
  if (state_->jobs.size() > state_->idle && state_->threads < state_->max_threads) {
    try {
      std::thread t(blocking_thread_main, state_);
      const auto id = t.get_id();
      // The new thread blocks on the mutex held here, so its handle and count are in place before
      // it can look for them.
      state_->handles.emplace(id, std::move(t));
      ++state_->threads;
    } catch (const std::system_error& e) {
      // With other threads alive, a failed start is tolerated: the job stays queued and one of
      // them will take it.
      if (state_->threads == 0) {
        // Nobody would ever run it.
        state_->jobs.pop_back();
        return e.code();
      }
    }
  }
  state_->work_cv.notify_one();
  return {};
}

std::size_t BlockingPool::max_threads() const noexcept { return state_->max_threads; }

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

BlockingPool& fallback_blocking_pool() {
  // Deliberately not destroyed, so its threads can run until the process ends. The null owner
  // means Runtime::current() is null on them.
  static BlockingPool* pool =
      new BlockingPool(std::string(DEFAULT_RUNTIME_THREAD_NAME), DEFAULT_MAX_BLOCKING_THREADS, nullptr);
  return *pool;
}

BlockingPool& blocking_pool_for(const asio::any_io_executor& ex) {
  if (Runtime* rt = Runtime::of(ex)) return rt->blocking_pool();
  return fallback_blocking_pool();
}

}  // namespace detail

// ---- runtime -----------------------------------------------------------------------------

Runtime::Runtime(std::string thread_name, std::size_t workers, std::size_t max_blocking_threads)
    : name_(std::move(thread_name)), context_(static_cast<int>(workers == 0 ? 1 : workers)) {
  // The context is built before this check, which is why the initialiser replaces 0 with 1.
  if (workers == 0) throw std::invalid_argument("the worker-thread count must be at least 1");
  pool_ = std::make_unique<detail::BlockingPool>(name_, max_blocking_threads, this);
  asio::make_service<RuntimeLink>(context_).runtime = this;
  // Registered before any strand, so it is shut down after them.
  asio::use_service<detail::ParkedRegistry>(context_);
  // Keeps run() from returning while the context has no work; without it the workers would end at
  // once.
  guard_.emplace(context_.get_executor());

  std::latch named(static_cast<std::ptrdiff_t>(workers));
  const std::string os_name = os_thread_name(name_);
  try {
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      workers_.emplace_back([this, &named, &os_name] {
        name_this_thread(os_name);
        tl_current_runtime = this;
        named.count_down();
        worker_main();
      });
    }
  } catch (...) {
    // Workers already started must be joined before unwinding: they refer to the local latch and
    // name, and destroying a joinable thread ends the process.
    guard_.reset();
    context_.stop();
    for (auto& t : workers_) t.join();
    throw;
  }
  // Every worker carries its name before the runtime is handed out.
  named.wait();
}

// An exception from a handler leaves run() but does not stop the context, so the loop enters it
// again and the worker survives. A normal return means the context was stopped or ran out of work.
void Runtime::worker_main() {
  for (;;) {
    try {
      context_.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "runtime %s: a handler threw: %s\n", name_.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "runtime %s: a handler threw\n", name_.c_str());
    }
  }
}

// Workers are joined before the pool goes, since their handlers may still hand it jobs; the pool
// then finishes its queue while the context exists for those jobs to post to. Must not run on one
// of these workers, which would have to join itself.
Runtime::~Runtime() {
  guard_.reset();
  context_.stop();
  for (auto& t : workers_) t.join();
  pool_.reset();
  // context_ is destroyed last: pending handlers (and the frames of unfinished tasks) go now.
}

std::size_t Runtime::max_blocking_threads() const noexcept { return pool_->max_threads(); }

// The thread-local pointer alone is not enough: this runtime's blocking threads and stints set it
// too. The executor check rules out threads that are not inside run().
bool Runtime::is_worker_thread() const noexcept {
  return tl_current_runtime == this &&
         const_cast<asio::io_context&>(context_).get_executor().running_in_this_thread();
}

Runtime* Runtime::current() noexcept { return tl_current_runtime; }

Runtime* Runtime::of(const asio::any_io_executor& ex) {
  if (!ex) return nullptr;
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  // Asking first matters, because use_service would install a link with a null runtime in a
  // foreign context.
  if (!asio::has_service<RuntimeLink>(ctx)) return nullptr;
  return asio::use_service<RuntimeLink>(ctx).runtime;
}

std::unique_ptr<Runtime> create_runtime(std::string_view thread_name, std::size_t workers) {
  try {
    return std::make_unique<Runtime>(std::string(thread_name), workers,
                                     CREATED_RUNTIME_MAX_BLOCKING_THREADS);
  } catch (const std::exception& e) {
    fatal_error(fmt::format("Failed building the Runtime: creating the runtime \"{}\" failed: {}",
                            thread_name, e.what()));
  }
}

namespace {
std::unique_ptr<Runtime> build_default_runtime() {
  try {
    return std::make_unique<Runtime>(std::string(DEFAULT_RUNTIME_THREAD_NAME), processor_count(),
                                     DEFAULT_MAX_BLOCKING_THREADS);
  } catch (const std::exception& e) {
    fatal_error(fmt::format("Failed building the Runtime: {}", e.what()));
  }
}
}  // namespace

std::unique_ptr<Runtime> build_main_runtime() { return build_default_runtime(); }

// The globals are never destroyed: their threads run until the process ends.
Runtime& WINFSP_CALLBACK_RUNTIME() {
  // Built on the first call; concurrent first callers wait for that one construction. A failure to
  // build ends the process, so the pointer is not null.
  static Runtime* rt = build_default_runtime().release();
  return *rt;
}

Runtime& BACKUP_RUNTIME() {
  static Runtime* rt = create_runtime("backup-mgr", 2).release();
  return *rt;
}

Runtime& TRANSFER_RUNTIME() {
  static Runtime* rt = create_runtime("transfer-mgr", 2).release();
  return *rt;
}

// ---- tasks -------------------------------------------------------------------------------

TaskError TaskError::aborted() {
  TaskError e;
  e.kind = Kind::Aborted;
  e.text = "task was aborted";
  return e;
}

// Rethrows to read the message, and keeps the exception itself for the caller. The pointer must
// not be null.
TaskError TaskError::failed(std::exception_ptr ex) {
  TaskError e;
  e.kind = Kind::Failed;
  e.exception = ex;
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& what) {
    e.text = fmt::format("task failed: {}", what.what());
  } catch (...) {
    e.text = "task failed with an unknown exception";
  }
  return e;
}

namespace detail {

TaskError task_error_from(std::exception_ptr e, bool abort_requested) {
  // Once an abort was asked for, whatever the cancellation surfaced as ends the task aborted.
  if (abort_requested) return TaskError::aborted();
  return TaskError::failed(e);
}

// The strand is copied under the mutex because mark_finished() moves it out under the same one.
// The posted handler holds a reference to the task and checks again, as the task may finish before
// it runs.
void TaskCoreBase::request_abort(const std::shared_ptr<TaskCoreBase>& self) {
  abort_.store(true, std::memory_order_release);
  std::optional<asio::strand<asio::any_io_executor>> strand;
  {
    std::lock_guard lock(mutex_);
    if (finished_locked_) return;
    strand = strand_;
  }
  // The signal belongs to the task's strand; the start was posted there before this.
  asio::post(*strand, [self] {
    if (!self->is_finished()) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

// Returns false when the time-out passes with the task unfinished. It blocks the thread itself, so
// a worker the task needs in order to progress must not call it.
bool TaskCoreBase::wait_blocking(std::optional<std::chrono::steady_clock::duration> timeout) {
  std::unique_lock lock(mutex_);
  if (!timeout) {
    cv_.wait(lock, [&] { return finished_locked_; });
    return true;
  }
  return cv_.wait_for(lock, *timeout, [&] { return finished_locked_; });
}

// Entered with the lock held and returns with it released. The members are still used after that,
// so the caller must keep the task alive.
void TaskCoreBase::mark_finished(std::unique_lock<std::mutex>& lock) {
  finished_locked_ = true;
  done_.store(true, std::memory_order_release);
  auto wakes = joiners_.take_all();
  auto strand = std::move(strand_);
  // A moved-from optional still counts as holding a value, hence the explicit reset.
  strand_.reset();
  lock.unlock();
  strand.reset();
  cv_.notify_all();
  wake_all(wakes, WakeReason::Ready);
}

ParkedRegistry::ParkedRegistry(asio::execution_context& ctx)
    : asio::execution_context::service(ctx) {}

void ParkedRegistry::add(Entry e) {
  std::lock_guard lock(mutex_);
  const auto key = std::make_pair(static_cast<const WaitList*>(e.list), e.id);
  entries_.emplace(key, std::move(e));
}

void ParkedRegistry::remove(const WaitList* list, std::uint64_t id) {
  Entry gone;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::make_pair(list, id));
    if (it == entries_.end()) return;
    gone = std::move(it->second);
    entries_.erase(it);
  }
  // gone.keep may be the last reference to the primitive: released here, after the lock.
}

void ParkedRegistry::shutdown() {
  std::map<std::pair<const WaitList*, std::uint64_t>, Entry> entries;
  {
    std::lock_guard lock(mutex_);
    // Taken out in one step so mutex_ is free below: dropping a coroutine runs its destructors,
    // and one that calls remove() then finds no entry and returns.
    entries.swap(entries_);
  }
  for (auto& [key, e] : entries) {
    WaitList::Wake w;
    {
      std::lock_guard lock(*e.mutex);
      w = e.list->remove(e.id);
    }
    // Dropping the wake without calling it drops the parked coroutine.
    w = nullptr;
  }
}

ParkedRegistry& parked_registry(const asio::any_io_executor& ex) {
  return asio::use_service<ParkedRegistry>(asio::query(ex, asio::execution::context));
}

// Gives the task a strand of its own on the underlying executor. Stacking it on the caller's
// strand would serialise the task with its parent. The stint check follows the unwrapping, so a
// strand around a stint executor is also traced back to the runtime.
asio::strand<asio::any_io_executor> task_strand(const asio::any_io_executor& ex) {
  asio::any_io_executor base = ex;
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    base = s->get_inner_executor();
  } else if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    base = asio::any_io_executor(s->get_inner_executor());
  }
  // A task spawned from one begun on a caller's thread starts on the runtime.
  if (const auto* here = base.target<StintExecutor>()) base = asio::any_io_executor(here->inner());
  return asio::make_strand(base);
}

// ---- stints ------------------------------------------------------------------------------

namespace {
thread_local Stint* tl_stint = nullptr;
// Ids start at 1 and, unlike a Stint's address, are not reused by a later stint at the same place
// on the stack.
std::atomic<std::uint64_t> next_stint{0};
}  // namespace

bool running_here() noexcept { return tl_stint != nullptr; }

// Accepts work for the innermost stint of this thread. If stint 2 is nested in stint 1, a job for
// 1 is refused until 2 has ended. On refusal the job is left unmoved, so the caller can send it
// elsewhere.
bool queue_here(std::uint64_t stint, HereJob& job) {
  Stint* current = tl_stint;
  if (current == nullptr || current->id_ != stint) return false;
  current->jobs_.push_back(std::move(job));
  return true;
}

Stint::Stint(Runtime& runtime)
    : runtime_(runtime), id_(next_stint.fetch_add(1, std::memory_order_relaxed) + 1), outer_(tl_stint),
      outer_runtime_(tl_current_runtime) {
  tl_stint = this;
  tl_current_runtime = &runtime;
}

// After a complete run() the queue is empty and these assignments repeat what run() restored.
Stint::~Stint() {
  tl_stint = outer_;
  tl_current_runtime = outer_runtime_;
  // Work queued but not run (an exception left run early) goes to the runtime.
  for (HereJob& job : jobs_) asio::post(runtime_.get_executor(), std::move(job));
}

asio::any_io_executor Stint::executor() const {
  // Carries the id, not a pointer, so a copy may outlive the stint.
  return asio::any_io_executor(StintExecutor(runtime_.get_executor(), id_));
}

void Stint::run() {
  while (!jobs_.empty()) {
    HereJob job = std::move(jobs_.front());
    // Removed before it is called, so a job that throws is not posted again by the destructor.
    // Jobs may queue further jobs, which this loop also runs.
    jobs_.pop_front();
    job();
  }
  tl_stint = outer_;
  tl_current_runtime = outer_runtime_;
}

}  // namespace detail

}  // namespace qv
