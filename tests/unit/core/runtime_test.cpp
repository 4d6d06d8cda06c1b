/*
 * Drives the coroutine runtimes, their blocking pools and their task handles on real threads, and
 * checks where work runs and how it ends. A typical test builds a runtime, spawns coroutines on it
 * and blocks the test thread on the result. Thread membership is read from the kernel's per-thread
 * names under /proc, so the counting tests rely on names that no other live runtime shares. Tasks
 * often refer to locals of the test, such as promises, counters and channel ends, so a test waits
 * for such a task before those locals go away.
 */
#include "core/runtime.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/channels.h"
#include "core/error.h"

namespace qv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Drops the newline that ends a comm file. A file that can't be opened, such as that of a thread
// that has just exited, gives an empty string instead of an error.
std::string read_comm(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string name;
  std::getline(in, name);
  return name;
}

// The path resolves to whichever thread does the reading, so this has to be called inside the
// piece of work being examined.
std::string this_thread_name() { return read_comm("/proc/thread-self/comm"); }

// Each entry of /proc/self/task is one live thread. The name passed in must already be cut to the
// kernel's 15 characters, or nothing matches.
std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (read_comm(task.path() / "comm") == name) ++n;
  }
  return n;
}

// The timer lives in this coroutine's frame, which keeps it alive across the wait. It uses the
// awaiting coroutine's executor, so the sleeper resumes where it was running.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Records where a piece of a task ran.
struct Where {
  std::string name;
  // Null when the recording thread has no current runtime.
  Runtime* current = nullptr;
  bool on_worker = false;
};

// on_worker is relative to rt, while current is whatever runtime the thread reports, so the two
// can disagree when work lands on another runtime.
Where here(Runtime& rt) { return {this_thread_name(), Runtime::current(), rt.is_worker_thread()}; }

TEST(RuntimeTest, WorkerCountAndThreadNames) {
  struct Case {
    std::string name;
    std::size_t workers;
    // Linux keeps at most 15 characters of a thread name, so "rt-name-longer-than-15" shows up as
    // "rt-name-longer-".
    std::string os_name;
  };
  const Case cases[] = {
      {"rt-one", 1, "rt-one"},
      {"rt-three", 3, "rt-three"},
      {"rt-name-longer-than-15", 2, "rt-name-longer-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop body, so it is destroyed before the next case starts and before the
    // final count of leftover threads.
    Runtime rt(c.name, c.workers, 4);
    EXPECT_EQ(rt.worker_count(), c.workers);
    EXPECT_EQ(rt.thread_name(), c.name);
    // No blocking job has been submitted yet, so only the workers are expected to carry the name.
    EXPECT_EQ(threads_named(c.os_name), c.workers);

    // A blocking thread carries the same name.
    std::string blocking_name = block_on(rt, rt.spawn_blocking([] { return this_thread_name(); }));
    EXPECT_EQ(blocking_name, c.os_name);
    // The pool's own count is added instead of a fixed 1, so the check does not assume how many
    // threads the pool has started.
    EXPECT_EQ(threads_named(c.os_name), c.workers + rt.blocking_pool().thread_count());
  }
  // Destroyed runtimes leave no threads behind.
  for (const auto& c : cases) EXPECT_EQ(threads_named(c.os_name), 0u) << c.name;
}

TEST(RuntimeTest, RuntimesKeepTheirWorkToTheirOwnThreads) {
  Runtime a("indep-a", 2, 4);
  Runtime b("indep-b", 2, 4);
  // Two suspensions, one ended by a timer and one by a post, make the recorded thread the one that
  // resumes the task, not just the one that started it. The runtime comes in as a parameter, which
  // is kept in the coroutine frame.
  auto probe = [](Runtime& rt) -> asio::awaitable<Where> {
    co_await sleep_for(1ms);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return here(rt);
  };
  std::vector<TaskHandle<Where>> on_a, on_b;
  // Spawning alternately keeps both runtimes busy at the same time, so work that strayed to the
  // other one would have a chance to show.
  for (int i = 0; i < 8; ++i) {
    on_a.push_back(spawn(a, probe(a)));
    on_b.push_back(spawn(b, probe(b)));
  }
  for (auto& h : on_a) {
    auto w = h.wait();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->name, "indep-a");
    EXPECT_EQ(w->current, &a);
    EXPECT_TRUE(w->on_worker);
  }
  for (auto& h : on_b) {
    auto w = h.wait();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->name, "indep-b");
    EXPECT_EQ(w->current, &b);
  }
  // A task failing on one runtime leaves the other working.
  auto boom = spawn(a, []() -> asio::awaitable<int> {
    // The unreachable co_return is what makes this lambda a coroutine. Without it the exception
    // would leave the call itself, before spawn ever got a task.
    throw std::runtime_error("boom");
    co_return 0;
  }());
  // The handle reports the exception as a failed result; wait does not rethrow it.
  EXPECT_FALSE(boom.wait());
  EXPECT_EQ(block_on(b, []() -> asio::awaitable<int> { co_return 7; }()), 7);
}

TEST(RuntimeTest, SpawnBlockingRunsOffTheWorkersAndResumesOnThem) {
  Runtime a("blk-a", 2, 4);
  Runtime b("blk-b", 1, 4);
  struct Seen {
    Where job_own, job_free, job_other, after;
  };
  // A capturing lambda coroutine reads its captures through the lambda object, so body must
  // outlive the task. It does, because block_on returns only after the task has ended.
  auto body = [&]() -> asio::awaitable<Seen> {
    Seen s;
    s.job_own = co_await a.spawn_blocking([&] { return here(a); });
    // The free function names no runtime; the job is expected in the pool of the runtime that the
    // calling task runs on.
    s.job_free = co_await spawn_blocking([&] { return here(a); });
    // Another runtime's pool: the job runs there, the caller comes back to its own runtime.
    s.job_other = co_await b.spawn_blocking([&] { return here(b); });
    // Taken after the job on b, so it shows which thread the caller came back to.
    s.after = here(a);
    co_return s;
  };
  Seen s = block_on(a, body());
  for (const Where* w : {&s.job_own, &s.job_free}) {
    EXPECT_EQ(w->name, "blk-a");
    EXPECT_FALSE(w->on_worker);
    EXPECT_EQ(w->current, &a);
  }
  EXPECT_EQ(s.job_other.name, "blk-b");
  EXPECT_FALSE(s.job_other.on_worker);
  EXPECT_EQ(s.after.name, "blk-a");
  EXPECT_TRUE(s.after.on_worker);

  // The job's exception reaches the caller; void jobs work.
  auto failing = [&]() -> asio::awaitable<std::string> {
    try {
      co_await a.spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no exception");
  };
  EXPECT_EQ(block_on(a, failing()), "disk on fire");
  int hits = 0;
  // A plain int is enough for hits: the job has finished by the time block_on returns, so the read
  // below comes after the increment.
  block_on(a, a.spawn_blocking([&] { ++hits; }));
  EXPECT_EQ(hits, 1);
}

// Jobs that own their captures, built before the co_await (GCC 12 miscompiles init-captures
// written inside a co_await expression): each capture is destroyed exactly once.
TEST(RuntimeTest, SpawnBlockingJobsOwningTheirCaptures) {
  Runtime a("blk-own", 1, 2);
  auto body = [&]() -> asio::awaitable<std::size_t> {
    // Long enough to need heap storage, as is the 5000-character string below, so a capture
    // destroyed twice would free the same memory twice.
    std::string big(4096, 'x');
    auto owned = std::make_unique<std::vector<int>>(1000, 7);
    // The unique_ptr capture makes this closure move-only, so it has to be moved on every step
    // from here to the pool.
    auto job = [text = std::move(big), data = std::move(owned)] {
      return text.size() + data->size();
    };
    std::size_t n = co_await spawn_blocking(std::move(job));
    auto other = [text = std::string(5000, 'y')] { return text.size(); };
    n += co_await a.spawn_blocking(std::move(other));
    co_return n;
  };
  EXPECT_EQ(block_on(a, body()), 4096u + 1000u + 5000u);
}

// A blocking job's captures are released before its caller resumes. The capture's destructor
// runs whatever completion io already holds: a job released after its completion was posted
// resumes the caller right there, before the capture is gone.
TEST(RuntimeTest, SpawnBlockingReleasesTheJobBeforeItsCallerResumes) {
  // A bare io_context stands in for a runtime, so the test decides when completions are run: here,
  // and in the capture's destructor.
  asio::io_context io;
  struct State {
    // Atomic because it is set on the thread that destroys the job and read on the one that
    // resumes the caller.
    std::atomic<bool> released{false};
    std::promise<void> gone;
    bool resumed = false;
    bool released_at_resume = false;
  } s;
  struct Capture {
    State* s;
    asio::io_context* io;
    Capture(State* state, asio::io_context* context) : s(state), io(context) {}
    // Takes the state pointer away from the source, so moved-from copies are destroyed silently.
    // Only the last holder acts, which matters because setting the promise a second time would
    // throw.
    Capture(Capture&& o) noexcept : s(std::exchange(o.s, nullptr)), io(o.io) {}
    ~Capture() {
      if (!s) return;
      // The poll has to come before released is set. If the completion were already posted, the
      // caller would resume inside this poll and see released still false, which is what the last
      // check catches.
      io->poll();
      s->released = true;
      s->gone.set_value();
    }
  };
  auto body = [&]() -> asio::awaitable<void> {
    // Once moved into spawn_blocking, this local holds an empty Capture, so its own destruction at
    // the end of body does nothing.
    auto job = [c = Capture(&s, &io)] {};
    co_await spawn_blocking(std::move(job));
    s.resumed = true;
    s.released_at_resume = s.released;
  };
  // Only queues the coroutine; the poll that follows starts it on this thread and carries it to
  // the point where the job is handed off.
  asio::co_spawn(io, body(), asio::detached);
  io.poll();
  // From here on the capture is gone and released is set, so a resumption during the run below can
  // only see true.
  s.gone.get_future().wait();
  io.run();
  EXPECT_TRUE(s.resumed);
  EXPECT_TRUE(s.released_at_resume);
}

TEST(RuntimeTest, BlockingPoolStaysWithinItsLimit) {
  Runtime rt("blk-limit", 1, 2);
  // Guards running, most, started and open, which the jobs and the test thread share.
  std::mutex m;
  std::condition_variable cv;
  int running = 0, most = 0, started = 0;
  bool open = false;
  auto job = [&] {
    std::unique_lock lock(m);
    ++started;
    // Counts this job before comparing, so most holds the highest number of jobs that were inside
    // at once.
    most = std::max(most, ++running);
    cv.notify_all();
    // Each job holds its pool thread until open is set. With five jobs and a limit of 2, two wait
    // here and three stay queued.
    cv.wait(lock, [&] { return open; });
    --running;
  };
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 5; ++i) tasks.push_back(spawn(rt, rt.spawn_blocking(job)));
  {
    std::unique_lock lock(m);
    // The count rests at 2 while open is false, because the two started jobs occupy both threads.
    cv.wait(lock, [&] { return started == 2; });
    EXPECT_LE(rt.blocking_pool().thread_count(), 2u);
    open = true;
    cv.notify_all();
  }
  for (auto& t : tasks) EXPECT_TRUE(t.wait());
  EXPECT_EQ(started, 5);
  // Also covers the three queued jobs: they run after the gate opens and must still not push the
  // peak above 2.
  EXPECT_EQ(most, 2);
  EXPECT_LE(rt.blocking_pool().thread_count(), 2u);
}

TEST(TaskHandleTest, AbortEndsATaskAtItsNextSuspensionPoint) {
  Runtime rt("abort-rt", 2, 4);
  struct Case {
    const char* what;
    // Each body sets the promise first, so the test can tell that the task is running before it
    // aborts it.
    std::function<asio::awaitable<int>(std::promise<void>&)> body;
  };
  // idle_tx stays alive through the loop, so the receive waits for a value instead of finding the
  // channel closed.
  auto [idle_tx, idle_rx] = make_channel<int>(1);
  const Case cases[] = {
      {"sleeping on a timer",
       [](std::promise<void>& started) -> asio::awaitable<int> {
         started.set_value();
         co_await sleep_for(1h);
         co_return 1;
       }},
      {"looping on operations that ignore cancellation",
       [](std::promise<void>& started) -> asio::awaitable<int> {
         started.set_value();
         auto ex = co_await asio::this_coro::executor;
         // Has no exit of its own, so the wait in the test can end only if the abort takes hold
         // between two posts.
         for (;;) co_await asio::post(ex, asio::use_awaitable);
       }},
      {"waiting on a channel",
       [&idle_rx](std::promise<void>& started) -> asio::awaitable<int> {
         started.set_value();
         auto v = co_await idle_rx.receive();
         co_return v.value_or(-1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<void> started;
    auto h = spawn(rt, c.body(started));
    // Makes sure the abort reaches a task that has started; the next test covers one that may not
    // have.
    started.get_future().wait();
    EXPECT_FALSE(h.is_finished());
    h.abort();
    auto r = h.wait();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_aborted());
    EXPECT_EQ(r.error().message(), "task was aborted");
    EXPECT_TRUE(h.is_finished());
  }
  // The aborted receive took nothing: a value sent now is still there.
  EXPECT_EQ(idle_tx.try_send(5), SendStatus::Sent);
  // Had the aborted receive stayed registered, it could have swallowed the 5.
  EXPECT_EQ(idle_rx.try_receive(), 5);
}

TEST(TaskHandleTest, AbortBeforeTheStartAndAfterTheEnd) {
  Runtime rt("abort-edge", 1, 4);
  bool ran = false;
  // The flag is passed as a parameter, not captured, because the lambda is a temporary that dies
  // at the end of this statement while the coroutine frame lives on.
  auto early = spawn(rt, [](bool& ran) -> asio::awaitable<int> {
    // Long enough that a descheduled caller still aborts before the task could finish.
    co_await sleep_for(1h);
    ran = true;
    co_return 1;
  }(ran));
  // The single worker may or may not have begun the task by now; both orders must end as aborted.
  early.abort();
  auto r = early.wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_aborted());
  EXPECT_FALSE(ran);

  auto done = spawn(rt, []() -> asio::awaitable<int> { co_return 3; }());
  // The hour is only an upper bound; the optional is empty only if the time runs out.
  ASSERT_TRUE(done.wait_for(1h).has_value());
  done.abort();  // nothing left to cancel
  EXPECT_TRUE(done.is_finished());
  EXPECT_EQ(block_on(rt, []() -> asio::awaitable<int> { co_return 4; }()), 4);
}

TEST(TaskHandleTest, JoinHandsOutTheValueOrTheFailure) {
  Runtime rt("join-rt", 2, 4);
  // There are two layers of failure: the join result says whether the task itself ended normally,
  // and the Result inside carries what the task chose to return.
  auto ok = spawn(rt, []() -> asio::awaitable<Result<int>> {
    co_await sleep_for(1ms);
    co_return 42;
  }());
  auto err = spawn(rt, []() -> asio::awaitable<Result<int>> {
    co_return fail(ErrorKind::NotFound, "gone");
  }());
  auto thrown = spawn(rt, []() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("listener died");
  }());

  auto joiner = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    JoinResult<Result<int>> a = co_await ok.join();
    // Both layers must succeed before the value is read, giving "42".
    out.push_back(a && *a ? std::to_string(**a) : "bad");
    JoinResult<Result<int>> b = co_await err.join();
    // Returning an error is still a normal end, so the outer layer succeeds and the inner one
    // holds the error. The thrown exception below fails the outer layer instead.
    out.push_back(b && !*b ? b->error().message() : "bad");
    JoinResult<void> c = co_await thrown.join();
    out.push_back(c ? "bad" : c.error().message());
    // The value goes out once.
    JoinResult<Result<int>> again = co_await ok.join();
    out.push_back(again ? "bad" : again.error().message());
    co_return out;
  };
  auto out = block_on(rt, joiner());
  // A join started from a handle that is dropped at once.
  auto outer = spawn(rt, spawn(rt, []() -> asio::awaitable<int> {
                           co_await sleep_for(1ms);
                           co_return 5;
                         }()).join());
  // Three steps lead to the number: the outcome of the outer task, then that of the joined task,
  // then its value 5.
  auto inner = outer.wait();
  ASSERT_TRUE(inner);
  ASSERT_TRUE(*inner);
  EXPECT_EQ(**inner, 5);

  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], "42");
  // The expected text is built through AppError, so the test does not fix how a kind is rendered.
  EXPECT_EQ(out[1], AppError(ErrorKind::NotFound, "gone").message());
  EXPECT_EQ(out[2], "task failed: listener died");
  EXPECT_EQ(out[3], "task result already taken");
}

TEST(TaskHandleTest, WaitingWithATimeOut) {
  Runtime rt("wait-rt", 2, 4);
  auto [tx, rx] = make_channel<int>(1);
  // Nothing has been sent and tx stays open, so the task stays parked until the send further down.
  auto stuck = spawn(rt, [](Receiver<int>& rx) -> asio::awaitable<int> {
    auto v = co_await rx.receive();
    co_return v.value_or(-1);
  }(rx));

  // A blocking wait that runs out gives nothing and leaves the task alone.
  EXPECT_FALSE(stuck.wait_for(0ms).has_value());
  EXPECT_FALSE(stuck.is_finished());
  // The asynchronous wait runs out the same way.
  EXPECT_FALSE(block_on(rt, stuck.wait_finished(1ms)));

  // Once the task can end, both see it.
  auto waiter = spawn(rt, stuck.wait_finished(1h));
  // Lets the receiving task end, and with it the waiter, whether or not the waiter had begun
  // waiting by then.
  EXPECT_EQ(tx.try_send(9), SendStatus::Sent);
  auto ended = waiter.wait();
  ASSERT_TRUE(ended);
  // The outer layer says that the waiter task ended normally; the bool says that the watched task
  // finished in time.
  EXPECT_TRUE(*ended);
  // Waiting for the end did not use up the value, so the 9 can still be taken here.
  auto r = stuck.wait_for(1h);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, 9);
}

TEST(TaskHandleTest, DroppedHandleDetachesTheTask) {
  Runtime rt("detach-rt", 1, 4);
  auto [tx, rx] = make_channel<int>(1);
  {
    // The sender is passed by value, so the task owns one for as long as it runs. The handle dies
    // at the closing brace, normally while the task is still asleep.
    auto h = spawn(rt, [](Sender<int> tx) -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      tx.try_send(1);
    }(tx));
  }
  // A value can arrive only if the task ran on after its handle was gone.
  EXPECT_EQ(block_on(rt, rx.receive()), 1);
}

TEST(TaskHandleTest, TasksOfADestroyedRuntimeReportAborted) {
  // Primitives that outlive the runtime, with a task of the runtime parked on each.
  Runtime other("gone-other", 1, 4);
  auto [tx, rx] = make_channel<int>(1);
  WatchSender<int> cell(0);
  // Starts without permits, so an acquire has to park.
  AsyncSemaphore sem(0);
  // Runs on the other runtime, so the task that joins it is parked on something that outlives its
  // own runtime.
  auto never = spawn(other, sleep_for(1h));

  auto rt = std::make_unique<Runtime>("gone-rt", 1, 4);
  std::vector<std::pair<const char*, TaskHandle<void>>> tasks;
  // Sized once and never grown, because the tasks hold references to its elements.
  std::vector<std::promise<void>> started(5);
  // An awaitable does nothing until it is awaited, so the promise is set before the wait begins.
  // It shows that the task is running, not that it is parked yet.
  auto parked = [](std::promise<void>& started, asio::awaitable<void> wait) -> asio::awaitable<void> {
    started.set_value();
    co_await std::move(wait);
  };
  auto receive = [](Receiver<int> rx) -> asio::awaitable<void> { co_await rx.receive(); };
  auto watch = [](WatchReceiver<int> w) -> asio::awaitable<void> { co_await w.changed(); };
  auto acquire = [](AsyncSemaphore& s) -> asio::awaitable<void> { co_await s.acquire(); };
  tasks.emplace_back("timer", spawn(*rt, parked(started[0], sleep_for(1h))));
  tasks.emplace_back("channel", spawn(*rt, parked(started[1], receive(std::move(rx)))));
  tasks.emplace_back("watch", spawn(*rt, parked(started[2], watch(cell.subscribe()))));
  tasks.emplace_back("semaphore", spawn(*rt, parked(started[3], acquire(sem))));
  tasks.emplace_back("join", spawn(*rt, parked(started[4], [](TaskHandle<void>& h) -> asio::awaitable<void> {
                                                 co_await h.join();
                                               }(never))));
  for (auto& s : started) s.get_future().wait();
  while (sem.waiters() == 0) std::this_thread::yield();
  // Destroys the runtime while its tasks are suspended. The handles are held outside it and must
  // still give an answer.
  rt.reset();

  for (auto& [what, h] : tasks) {
    SCOPED_TRACE(what);
    auto r = h.wait();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_aborted());
  }
  // The dropped waiters are gone from the primitives, which still work.
  EXPECT_EQ(tx.try_send(1), SendStatus::Closed) << "the receiver went with its task";
  // The watcher is gone by now, and sending to the cell must still work.
  cell.send(1);
  sem.add_permits(1);
  // Had the dropped acquire stayed in line, the new permit would have gone to it and this would
  // read 0.
  EXPECT_EQ(sem.available(), 1u);
  // Ends the sleeper now instead of leaving an hour-long timer pending.
  never.abort();
  EXPECT_FALSE(never.wait());
}

// block_on and block_on_here alike: both wait from any thread but the runtime's workers.
struct BlockingEntry {
  const char* name;
  // A plain function pointer to the int instantiation, so one test body can drive both entry
  // points.
  int (*run)(Runtime&, asio::awaitable<int>);
  // The exact exception text expected when the entry is called from one of the runtime's own
  // workers.
  const char* refusal;
};

class BlockOnTest : public ::testing::TestWithParam<BlockingEntry> {};

TEST_P(BlockOnTest, RunsFromForeignThreadsAndRefusesItsOwnWorkers) {
  const BlockingEntry entry = GetParam();
  Runtime rt("blockon-rt", 2, 4);
  auto add = [](int a, int b) -> asio::awaitable<int> {
    co_await sleep_for(1ms);
    co_return a + b;
  };
  // Several foreign threads at once.
  std::vector<std::future<int>> results;
  for (int i = 0; i < 4; ++i) {
    // The async policy forces a real thread per call; a deferred one would run on the test thread
    // inside get. The index is copied because the loop goes on changing it.
    results.push_back(std::async(std::launch::async, [&, i] { return entry.run(rt, add(i, 10)); }));
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i].get(), i + 10);

  // Unlike a handle's wait, these entry points rethrow the task's exception with its original
  // type.
  EXPECT_THROW(entry.run(rt,
                         []() -> asio::awaitable<int> {
                           throw std::invalid_argument("bad input");
                           co_return 0;
                         }()),
               std::invalid_argument);
  // Thrown by blocking work, which block_on_here runs on the caller.
  EXPECT_THROW(entry.run(rt,
                         []() -> asio::awaitable<int> {
                           co_return co_await spawn_blocking([]() -> int { throw std::invalid_argument("bad"); });
                         }()),
               std::invalid_argument);

  // The outer block_on puts this coroutine on a worker, where the inner call must refuse instead
  // of waiting. Catching the refusal turns it into text that can be compared.
  auto nested = [&]() -> asio::awaitable<std::string> {
    try {
      entry.run(rt, add(1, 2));
    } catch (const std::logic_error& e) {
      co_return std::string(e.what());
    }
    co_return std::string("ran");
  };
  EXPECT_EQ(block_on(rt, nested()), entry.refusal);
}

// The last argument names each case after its entry point; gtest needs these names to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Entries, BlockOnTest,
    ::testing::Values(BlockingEntry{"block_on", &block_on<int>,
                                    "block_on called on a worker thread of the same runtime"},
                      BlockingEntry{"block_on_here", &block_on_here<int>,
                                    "spawn_here called on a worker thread of the same runtime"}),
    [](const ::testing::TestParamInfo<BlockingEntry>& info) { return std::string(info.param.name); });

// Where each piece of a task begun with spawn_here ran, against the calling thread.
struct HereSeen {
  // A default-constructed id stands for no thread, so a piece that never ran can't compare equal
  // to the caller.
  std::thread::id start, blocking_job, after_wait, blocking_after_wait, spawned;
  Runtime* current_at_start = nullptr;
  bool worker_after_wait = false;
};

TEST(SpawnHereTest, RunsOnTheCallerUntilItWaitsOnAnotherThreadThenOnTheRuntime) {
  Runtime rt("here-rt", 2, 4);
  const std::thread::id caller = std::this_thread::get_id();

  // Without a wait on another thread, the whole task (its blocking work included) runs here
  // and has ended when spawn_here returns.
  HereSeen quick;
  auto no_wait = [&]() -> asio::awaitable<int> {
    quick.start = std::this_thread::get_id();
    quick.current_at_start = Runtime::current();
    co_return co_await spawn_blocking([&] {
      quick.blocking_job = std::this_thread::get_id();
      return 42;
    });
  };
  TaskHandle<int> done = spawn_here(rt, no_wait());
  // Checked before any wait, so it shows that the task ended inside spawn_here itself.
  EXPECT_TRUE(done.is_finished());
  EXPECT_EQ(done.wait(), 42);
  EXPECT_EQ(quick.start, caller);
  EXPECT_EQ(quick.blocking_job, caller);
  EXPECT_EQ(quick.current_at_start, &rt);
  // The runtime is current on this thread only while the task runs here; afterwards the thread is
  // back to having none.
  EXPECT_EQ(Runtime::current(), nullptr);

  // A wait on a foreign thread (the sender below) moves the rest to the workers, and the
  // blocking work after it to the pool; a task it spawns starts on the runtime.
  auto [tx, rx] = make_channel<int>(1);
  HereSeen slow;
  auto child_body = [&]() -> asio::awaitable<void> {
    slow.spawned = std::this_thread::get_id();
    co_return;
  };
  auto waiting = [&](Receiver<int> in) -> asio::awaitable<int> {
    slow.start = std::this_thread::get_id();
    // Spawned while the parent is still on the calling thread, yet the child must start on the
    // runtime.
    auto child = spawn(co_await asio::this_coro::executor, child_body());
    // The channel is empty, so the task suspends here and spawn_here returns to the test with the
    // task unfinished.
    std::optional<int> got = co_await in.receive();
    slow.after_wait = std::this_thread::get_id();
    slow.worker_after_wait = rt.is_worker_thread();
    co_await spawn_blocking([&] { slow.blocking_after_wait = std::this_thread::get_id(); });
    // Joining the child before returning means that its write to slow is done by the time
    // pending.wait() returns.
    co_await child.join();
    co_return got.value_or(-1);
  };
  TaskHandle<int> pending = spawn_here(rt, waiting(std::move(rx)));
  EXPECT_FALSE(pending.is_finished());
  // The thread owns the sender, and joining it ensures the send is over. The lambda is mutable
  // because the sender is captured by value and try_send is called on it.
  std::thread([t = std::move(tx)]() mutable { t.try_send(7); }).join();
  EXPECT_EQ(pending.wait(), 7);
  EXPECT_EQ(slow.start, caller);
  EXPECT_NE(slow.after_wait, caller);
  EXPECT_TRUE(slow.worker_after_wait);
  EXPECT_NE(slow.blocking_after_wait, caller);
  // By now the task runs on a worker, so its blocking work must go to a separate thread.
  EXPECT_NE(slow.blocking_after_wait, slow.after_wait);
  EXPECT_NE(slow.spawned, caller);
}

TEST(GlobalRuntimeTest, ConcurrentFirstUsersShareOneRuntime) {
  std::atomic<bool> go{false};
  auto first_use = [&] {
    // Both threads spin here until go is set, so their first calls come as close together as
    // possible.
    while (!go.load()) {
    }
    // Returns the address, so that identity can be compared and not just equal settings.
    return &BACKUP_RUNTIME();
  };
  auto t1 = std::async(std::launch::async, first_use);
  auto t2 = std::async(std::launch::async, first_use);
  go = true;
  Runtime* a = t1.get();
  Runtime* b = t2.get();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, &BACKUP_RUNTIME());
  EXPECT_EQ(a->worker_count(), 2u);
  EXPECT_EQ(a->max_blocking_threads(), 256u);
  EXPECT_EQ(a->blocking_pool().max_threads(), 256u);

  Runtime& transfer = TRANSFER_RUNTIME();
  EXPECT_NE(&transfer, a);
  EXPECT_EQ(transfer.worker_count(), 2u);
  // The name has 12 characters, so the kernel keeps it whole. The pool's threads carry it too and
  // are added to the 2 workers.
  EXPECT_EQ(threads_named("transfer-mgr"),
            2u + transfer.blocking_pool().thread_count());

  Runtime& winfsp = WINFSP_CALLBACK_RUNTIME();
  // This worker count depends on the machine, so it is compared with processor_count() and not
  // with a number.
  EXPECT_EQ(winfsp.worker_count(), processor_count());
  EXPECT_EQ(winfsp.max_blocking_threads(), 512u);
  EXPECT_EQ(&winfsp, &WINFSP_CALLBACK_RUNTIME());
}

TEST(RuntimeDeathTest, ARuntimeThatCannotBeBuiltEndsTheProcess) {
  // This style runs the death test in a freshly started copy of the test binary; a plain fork
  // would carry over only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Zero workers is the input that fails. The statement runs in a child process, and both its exit
  // code and its error output have to match.
  EXPECT_EXIT(create_runtime("no-workers", 0), ::testing::ExitedWithCode(EXIT_FAILURE),
              "Failed building the Runtime: creating the runtime \"no-workers\" failed");
}

}  // namespace
}  // namespace qv
