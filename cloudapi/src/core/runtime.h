// Asynchronous runtimes: an io_context run by a fixed set of named worker threads, with a
// bounded pool of threads for blocking work, plus task handles, block_on and the small
// waiting machinery the channels and locks are built on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv {

// Thread name of runtimes built without a name of their own.
inline constexpr std::string_view DEFAULT_RUNTIME_THREAD_NAME = "qv-worker";
// Blocking-thread limit of the main and the WinFsp-callback runtime.
inline constexpr std::size_t DEFAULT_MAX_BLOCKING_THREADS = 512;
// Blocking-thread limit of runtimes made by create_runtime.
inline constexpr std::size_t CREATED_RUNTIME_MAX_BLOCKING_THREADS = 256;

// Number of processors this process may run on (at least 1).
std::size_t processor_count();

// Writes the message to standard error and ends the process with a failure code.
[[noreturn]] void fatal_error(std::string_view message);

namespace detail {
class BlockingPool;
}  // namespace detail

// One multi-threaded runtime: an io_context run by exactly `workers` threads, kept running by a
// work guard, and a pool of at most `max_blocking_threads` threads for blocking work, started
// on demand. Every thread carries `thread_name` (cut to the 15 bytes the system keeps).
class Runtime {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  // Throws std::invalid_argument for a worker or blocking count of 0 and std::system_error
  // when a thread cannot be started.
  Runtime(std::string thread_name, std::size_t workers, std::size_t max_blocking_threads);
  // Stops the io_context, joins the workers and waits for running blocking work; tasks still
  // pending are dropped and their handles report them aborted. Must not run on a worker.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  executor_type get_executor() noexcept { return context_.get_executor(); }
  boost::asio::io_context& context() noexcept { return context_; }
  const std::string& thread_name() const noexcept { return name_; }
  std::size_t worker_count() const noexcept { return workers_.size(); }
  std::size_t max_blocking_threads() const noexcept;

  // True when called on one of this runtime's worker threads.
  bool is_worker_thread() const noexcept;
  // The runtime whose worker or blocking thread is calling, null elsewhere.
  static Runtime* current() noexcept;
  // The runtime that owns the executor's io_context, null when it belongs to none.
  static Runtime* of(const boost::asio::any_io_executor& ex);

  detail::BlockingPool& blocking_pool() noexcept { return *pool_; }

  // Runs f on one of the blocking threads and resumes the caller on its own executor with
  // f's result (or f's exception).
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F f);

 private:
  void worker_main();

  std::string name_;
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<executor_type>> guard_;
  std::vector<std::thread> workers_;
  std::unique_ptr<detail::BlockingPool> pool_;
};

// Builds a runtime with exactly `workers` worker threads, all threads named `thread_name`, at
// most 256 blocking threads. A failure ends the process with a fatal error.
std::unique_ptr<Runtime> create_runtime(std::string_view thread_name, std::size_t workers);

// The main runtime of the process entry: one worker per processor, the default thread name,
// at most 512 blocking threads. A failure ends the process ("Failed building the Runtime").
std::unique_ptr<Runtime> build_main_runtime();

// Process-wide runtimes, built on first use and never shut down.
Runtime& WINFSP_CALLBACK_RUNTIME();
Runtime& BACKUP_RUNTIME();
Runtime& TRANSFER_RUNTIME();

// ---- blocking work -----------------------------------------------------------------------

namespace detail {

// A pool of threads started on demand up to a limit; idle threads end after a while.
class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  BlockingPool(std::string thread_name, std::size_t max_threads, Runtime* owner,
               std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  // Lets queued and running jobs finish and waits for every thread to end.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job; fails (and drops the job) when the pool is stopping or no thread at all
  // can be started.
  std::error_code execute(Job job);

  std::size_t max_threads() const noexcept;
  // Threads alive at this moment.
  std::size_t thread_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// True while the calling thread runs work of spawn_here: it may block on a call of its own.
bool running_here() noexcept;

// Pool used for executors that belong to no Runtime (one per process, default name).
BlockingPool& fallback_blocking_pool();
BlockingPool& blocking_pool_for(const boost::asio::any_io_executor& ex);

template <class R>
struct BlockingOutcome {
  std::optional<R> value;
  std::exception_ptr error;
};
template <>
struct BlockingOutcome<void> {
  std::exception_ptr error;
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  using Outcome = BlockingOutcome<R>;
  auto init = [&pool, &f](auto handler) {
    auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    struct Job {
      decltype(handler) h;
      decltype(work) w;
      std::optional<F> fn;
      // The job and what it captured go before the caller is resumed: the caller may count on
      // them being released (an owner dropped, a file closed) once its await returns.
      void complete(Outcome out) {
        fn.reset();
        boost::asio::post(w, [h = std::move(h), out = std::move(out)]() mutable {
          std::move(h)(std::move(out));
        });
      }
    };
    auto job = std::make_shared<Job>(Job{std::move(handler), std::move(work), std::optional<F>(std::move(f))});
    std::error_code ec = pool.execute([job] {
      Outcome out;
      try {
        if constexpr (std::is_void_v<R>) {
          (*job->fn)();
        } else {
          out.value.emplace((*job->fn)());
        }
      } catch (...) {
        out.error = std::current_exception();
      }
      job->complete(std::move(out));
    });
    if (ec) {
      Outcome out;
      out.error = std::make_exception_ptr(std::system_error(ec, "no thread for blocking work"));
      job->complete(std::move(out));
    }
  };
  Outcome out = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                     void(Outcome)>(init, boost::asio::use_awaitable);
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out.value);
}

}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Runtime::spawn_blocking(F f) {
  return detail::run_blocking(*pool_, std::move(f));
}

// Runs f on the blocking threads of the caller's runtime (or a process-wide pool when the
// caller's executor belongs to no Runtime) and resumes the caller on its executor.
// With GCC 12, build a job whose lambda has init-captures as a named variable before the
// co_await and move it in: init-captures written inside a co_await expression are miscompiled
// (the moved-from source keeps its contents and both are destroyed).
//
// On a thread that runs a task of spawn_here, f runs at once on that thread, which may block.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F f) {
  if (detail::running_here()) co_return f();
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await detail::run_blocking(detail::blocking_pool_for(ex), std::move(f));
}

// ---- parking coroutines ------------------------------------------------------------------

namespace detail {

enum class WakeReason : std::uint8_t { Ready, TimedOut, Cancelled };

// Parked coroutines of one primitive; used under the primitive's own mutex.
class WaitList {
 public:
  using Wake = std::move_only_function<void(WakeReason)>;

  std::uint64_t reserve_id() noexcept { return ++next_id_; }
  void add(std::uint64_t id, Wake w) { items_.emplace_back(id, std::move(w)); }
  // The waiter with this id, or an empty function when it was woken already.
  Wake remove(std::uint64_t id) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == id) {
        Wake w = std::move(it->second);
        items_.erase(it);
        return w;
      }
    }
    return {};
  }
  Wake pop_front() {
    if (items_.empty()) return {};
    Wake w = std::move(items_.front().second);
    items_.pop_front();
    return w;
  }
  std::vector<Wake> take_all() {
    std::vector<Wake> out;
    out.reserve(items_.size());
    for (auto& item : items_) out.push_back(std::move(item.second));
    items_.clear();
    return out;
  }
  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }

 private:
  std::list<std::pair<std::uint64_t, Wake>> items_;
  std::uint64_t next_id_ = 0;
};

inline void wake_all(std::vector<WaitList::Wake>& wakes, WakeReason reason) {
  for (auto& w : wakes) w(reason);
  wakes.clear();
}

// Every coroutine parked by coroutines of one io_context. When the io_context is destroyed
// its parked coroutines are dropped too (their tasks then report aborted), so none is left
// behind to be woken into a context that no longer exists.
class ParkedRegistry : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit ParkedRegistry(boost::asio::execution_context& ctx);

  struct Entry {
    std::shared_ptr<void> keep;
    std::mutex* mutex;
    WaitList* list;
    std::uint64_t id;
  };
  // Called with the entry's mutex held.
  void add(Entry e);
  // Called by the waiter's wake, without the entry's mutex.
  void remove(const WaitList* list, std::uint64_t id);

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::map<std::pair<const WaitList*, std::uint64_t>, Entry> entries_;
};

ParkedRegistry& parked_registry(const boost::asio::any_io_executor& ex);

// Removes a parked waiter when its coroutine is cancelled; harmless once it has been woken.
struct ParkCanceller {
  std::shared_ptr<void> keep;
  std::mutex* mutex;
  WaitList* list;
  std::uint64_t id;
  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none) return;
    WaitList::Wake w;
    {
      std::lock_guard lock(*mutex);
      w = list->remove(id);
    }
    if (w) w(WakeReason::Cancelled);
  }
};

// Suspends the calling coroutine on `list` until a waker calls its entry, the deadline passes
// or the coroutine is cancelled (then it throws operation_aborted). `try_now` runs first under
// `m`; when it returns true the coroutine goes on at once with Ready. `keep` holds the state
// that owns `m` and `list` alive while the waiter is parked.
template <class TryNow>
boost::asio::awaitable<WakeReason> park(
    std::shared_ptr<void> keep, std::mutex& m, WaitList& list, TryNow try_now,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  auto init = [&](auto handler) {
    auto ex = boost::asio::get_associated_executor(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(m);
    if (try_now()) {
      lock.unlock();
      boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(WakeReason::Ready); });
      return;
    }
    auto work = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
    std::shared_ptr<boost::asio::steady_timer> timer;
    if (deadline) timer = std::make_shared<boost::asio::steady_timer>(ex, *deadline);
    ParkedRegistry* registry = &parked_registry(ex);
    const std::uint64_t id = list.reserve_id();
    // The entry owns the timer, so waking it any other way cancels the timer too.
    list.add(id, [h = std::move(handler), work, timer, registry, lp = &list, id](WakeReason reason) mutable {
      registry->remove(lp, id);
      boost::asio::post(work, [h = std::move(h), reason]() mutable { std::move(h)(reason); });
    });
    registry->add(ParkedRegistry::Entry{keep, &m, &list, id});
    if (slot.is_connected()) slot.template emplace<ParkCanceller>(keep, &m, &list, id);
    if (timer) {
      timer->async_wait([keep, mp = &m, lp = &list, id](boost::system::error_code ec) {
        if (ec) return;
        WaitList::Wake w;
        {
          std::lock_guard l(*mp);
          w = lp->remove(id);
        }
        if (w) w(WakeReason::TimedOut);
      });
    }
  };
  WakeReason reason =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(WakeReason)>(
          init, boost::asio::use_awaitable);
  if (reason == WakeReason::Cancelled) {
    throw boost::system::system_error(boost::asio::error::operation_aborted, "park");
  }
  co_return reason;
}

}  // namespace detail

// ---- tasks -------------------------------------------------------------------------------

// Why a task gave no value: it was aborted (or dropped with its runtime), or it ended with an
// exception.
struct TaskError {
  enum class Kind : std::uint8_t { Aborted, Failed };
  Kind kind = Kind::Failed;
  std::string text;
  std::exception_ptr exception;  // the exception a failed task ended with

  bool is_aborted() const noexcept { return kind == Kind::Aborted; }
  const std::string& message() const noexcept { return text; }

  static TaskError aborted();
  static TaskError failed(std::exception_ptr e);
};

template <class T>
using JoinResult = std::expected<T, TaskError>;

namespace detail {

// The task's end, shared by its handle and the running coroutine.
class TaskCoreBase {
 public:
  explicit TaskCoreBase(boost::asio::strand<boost::asio::any_io_executor> strand)
      : strand_(std::move(strand)) {}
  virtual ~TaskCoreBase() = default;

  bool is_finished() const noexcept { return done_.load(std::memory_order_acquire); }
  bool abort_requested() const noexcept { return abort_.load(std::memory_order_acquire); }
  // Asks the task to stop at its next suspension point.
  void request_abort(const std::shared_ptr<TaskCoreBase>& self);
  // Blocks until the task has ended or the time is up; true when it has ended.
  bool wait_blocking(std::optional<std::chrono::steady_clock::duration> timeout);

  boost::asio::cancellation_slot cancel_slot() { return signal_.slot(); }

  std::mutex mutex_;
  WaitList joiners_;

 protected:
  // Call with mutex_ held, once the outcome is stored: marks the end and wakes every waiter.
  void mark_finished(std::unique_lock<std::mutex>& lock);
  bool finished_locked_ = false;

 private:
  // Dropped at the end (under mutex_): a strand must not outlive its io_context, while a
  // handle may.
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;
  boost::asio::cancellation_signal signal_;  // used only on the strand
  std::condition_variable cv_;
  std::atomic<bool> done_{false};
  std::atomic<bool> abort_{false};
};

template <class T>
class TaskCore final : public TaskCoreBase {
 public:
  using TaskCoreBase::TaskCoreBase;

  // Stores the outcome unless the task has ended already.
  void finish(JoinResult<T> outcome) {
    std::unique_lock lock(mutex_);
    if (finished_locked_) return;
    outcome_.emplace(std::move(outcome));
    mark_finished(lock);
  }
  bool finished_locked() const { return finished_locked_; }
  // Hands the outcome out once.
  JoinResult<T> take() {
    std::lock_guard lock(mutex_);
    if (!outcome_) {
      TaskError e;
      e.text = finished_locked_ ? "task result already taken" : "task has not ended";
      return std::unexpected(std::move(e));
    }
    JoinResult<T> out = std::move(*outcome_);
    outcome_.reset();
    return out;
  }

 private:
  std::optional<JoinResult<T>> outcome_;
};

// Lives in the task coroutine's frame: a frame destroyed before the task ended (the runtime
// went away) reports the task aborted.
template <class T>
struct TaskFinisher {
  std::shared_ptr<TaskCore<T>> core;
  explicit TaskFinisher(std::shared_ptr<TaskCore<T>> c) : core(std::move(c)) {}
  TaskFinisher(TaskFinisher&& o) noexcept : core(std::move(o.core)) {}
  TaskFinisher(const TaskFinisher&) = delete;
  ~TaskFinisher() {
    if (core) core->finish(std::unexpected(TaskError::aborted()));
  }
};

TaskError task_error_from(std::exception_ptr e, bool abort_requested);

template <class T>
boost::asio::awaitable<void> run_task(TaskFinisher<T> guard, boost::asio::awaitable<T> task) {
  TaskCore<T>& core = *guard.core;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      core.finish(JoinResult<T>{});
    } else {
      core.finish(JoinResult<T>(std::in_place, co_await std::move(task)));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) core.finish(std::unexpected(task_error_from(error, core.abort_requested())));
  // A cancellation that arrived meanwhile must not hit the spawn machinery's last steps.
  co_await boost::asio::this_coro::reset_cancellation_state();
}

// Completion of the spawned coroutine; carries the abort signal's slot. It names no executor
// on purpose, so the spawn machinery keeps none inside the signal (which outlives the
// runtime when a handle does).
struct TaskDone {
  std::shared_ptr<TaskCoreBase> core;
  using cancellation_slot_type = boost::asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return core->cancel_slot(); }
  void operator()(std::exception_ptr) const {}
};

// A fresh strand on the io_context behind ex (a strand given as ex is unwrapped, so a task
// spawned from a task does not share its parent's strand).
boost::asio::strand<boost::asio::any_io_executor> task_strand(const boost::asio::any_io_executor& ex);

}  // namespace detail

// Handle of a spawned task. Dropping it detaches the task, which runs on.
template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskCore<T>> core) : core_(std::move(core)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;

  bool valid() const noexcept { return core_ != nullptr; }
  // Cancels the task at its next suspension point; the join then reports it aborted (unless
  // it ended before). Callable from any thread; nothing happens once it has ended.
  void abort() {
    if (core_) core_->request_abort(core_);
  }
  bool is_finished() const noexcept { return !core_ || core_->is_finished(); }
  void detach() noexcept { core_.reset(); }

  // Waits for the end and hands out the value or the failure (once).
  boost::asio::awaitable<JoinResult<T>> join() { return join_core(core_); }
  // Waits without blocking the runtime until the task has ended or the time is up; true when
  // it has ended. Takes nothing out.
  boost::asio::awaitable<bool> wait_finished(std::chrono::steady_clock::duration timeout) {
    return wait_finished_core(core_, std::chrono::steady_clock::now() + timeout);
  }
  // For threads that are not workers of the task's runtime: blocks until the end or the
  // time-out; absent when the time ran out.
  std::optional<JoinResult<T>> wait_for(std::chrono::steady_clock::duration timeout) {
    if (!core_) return JoinResult<T>(std::unexpected(no_task()));
    if (!core_->wait_blocking(timeout)) return std::nullopt;
    return core_->take();
  }
  // Blocks the calling thread until the task has ended.
  JoinResult<T> wait() {
    if (!core_) return std::unexpected(no_task());
    core_->wait_blocking(std::nullopt);
    return core_->take();
  }

 private:
  // The waits hold the task state themselves, so the handle may go away meanwhile.
  static boost::asio::awaitable<JoinResult<T>> join_core(std::shared_ptr<detail::TaskCore<T>> core) {
    if (!core) co_return std::unexpected(no_task());
    co_await detail::park(core, core->mutex_, core->joiners_,
                          [&core] { return core->finished_locked(); });
    co_return core->take();
  }
  static boost::asio::awaitable<bool> wait_finished_core(
      std::shared_ptr<detail::TaskCore<T>> core, std::chrono::steady_clock::time_point deadline) {
    if (!core) co_return true;
    co_await detail::park(core, core->mutex_, core->joiners_,
                          [&core] { return core->finished_locked(); }, deadline);
    co_return core->is_finished();
  }
  static TaskError no_task() {
    TaskError e;
    e.text = "no task";
    return e;
  }
  std::shared_ptr<detail::TaskCore<T>> core_;
};

// Starts the task on a strand of ex's io_context. It begins later on a worker, never inside
// this call.
template <class T>
TaskHandle<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  auto strand = detail::task_strand(ex);
  auto core = std::make_shared<detail::TaskCore<T>>(strand);
  auto body = detail::run_task<T>(detail::TaskFinisher<T>(core), std::move(task));
  boost::asio::post(strand, [core, strand, body = std::move(body)]() mutable {
    boost::asio::co_spawn(strand, std::move(body), detail::TaskDone{core});
  });
  return TaskHandle<T>(std::move(core));
}

template <class T>
TaskHandle<T> spawn(Runtime& runtime, boost::asio::awaitable<T> task) {
  return spawn(boost::asio::any_io_executor(runtime.get_executor()), std::move(task));
}

// ---- tasks begun on the calling thread -------------------------------------------------

namespace detail {

using HereJob = std::move_only_function<void()>;

// The stint of the calling thread with this number is running: the job is queued for it.
bool queue_here(std::uint64_t stint, HereJob& job);

// An executor of a runtime's io_context whose work stays on the thread running its stint
// (spawn_here) while that stint lasts; work from other threads, and all work afterwards, goes
// to the runtime's workers. Never runs a job inside execute.
class StintExecutor {
 public:
  using inner_type = boost::asio::io_context::executor_type;

  StintExecutor(inner_type inner, std::uint64_t stint) noexcept : inner_(inner), stint_(stint) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return inner_.context();
  }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  StintExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const {
    HereJob job(std::forward<F>(f));
    if (queue_here(stint_, job)) return;
    boost::asio::require(inner_, boost::asio::execution::blocking.never).execute(std::move(job));
  }

  const inner_type& inner() const noexcept { return inner_; }
  bool operator==(const StintExecutor& other) const noexcept {
    return inner_ == other.inner_ && stint_ == other.stint_;
  }
  bool operator!=(const StintExecutor& other) const noexcept { return !(*this == other); }

 private:
  inner_type inner_;
  std::uint64_t stint_;
};

// The calling thread's turn at running a task begun by spawn_here. While it lasts the thread
// counts as a blocking thread of the runtime (Runtime::current) and blocking work runs on it.
class Stint {
 public:
  explicit Stint(Runtime& runtime);
  ~Stint();
  Stint(const Stint&) = delete;
  Stint& operator=(const Stint&) = delete;

  boost::asio::any_io_executor executor() const;
  // Runs the queued jobs until none is left, then ends: later work goes to the runtime.
  void run();

 private:
  friend bool queue_here(std::uint64_t stint, HereJob& job);

  Runtime& runtime_;
  const std::uint64_t id_;
  std::deque<HereJob> jobs_;
  Stint* outer_;
  Runtime* outer_runtime_;
};

}  // namespace detail

// Starts the task on the calling thread and runs it there until it waits on work of another
// thread (a lock, a timer, a network reply); it then goes on on the runtime's workers, where
// the handle reports its end. Blocking work it asks for meanwhile runs on the calling thread,
// so a task that never waits on another thread ends before this returns, without crossing
// threads. Tasks it starts with spawn begin on the runtime. For a thread that may block and is none of the
// runtime's workers (std::logic_error).
template <class T>
TaskHandle<T> spawn_here(Runtime& runtime, boost::asio::awaitable<T> task) {
  if (runtime.is_worker_thread()) {
    throw std::logic_error("spawn_here called on a worker thread of the same runtime");
  }
  detail::Stint stint(runtime);
  auto strand = boost::asio::make_strand(stint.executor());
  auto core = std::make_shared<detail::TaskCore<T>>(strand);
  auto body = detail::run_task<T>(detail::TaskFinisher<T>(core), std::move(task));
  boost::asio::post(strand, [core, strand, body = std::move(body)]() mutable {
    boost::asio::co_spawn(strand, std::move(body), detail::TaskDone{core});
  });
  stint.run();
  return TaskHandle<T>(std::move(core));
}

namespace detail {
// A joined task's value; its exception rethrown, std::runtime_error when it gave none.
template <class T>
T joined_value(JoinResult<T> r) {
  if (!r) {
    if (r.error().exception) std::rethrow_exception(r.error().exception);
    throw std::runtime_error(r.error().text);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}
}  // namespace detail

// block_on begun with spawn_here: without a wait on another thread, all on the calling thread.
template <class T>
T block_on_here(Runtime& runtime, boost::asio::awaitable<T> task) {
  return detail::joined_value(spawn_here(runtime, std::move(task)).wait());
}

// Runs the operation to completion on the runtime's workers, blocking the calling thread,
// which must not be one of those workers (std::logic_error). The operation's exception is
// rethrown here; an operation dropped with its runtime throws std::runtime_error.
template <class T>
T block_on(Runtime& runtime, boost::asio::awaitable<T> task) {
  if (runtime.is_worker_thread()) {
    throw std::logic_error("block_on called on a worker thread of the same runtime");
  }
  return detail::joined_value(spawn(runtime, std::move(task)).wait());
}

}  // namespace qv
