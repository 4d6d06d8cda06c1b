/*
 * Exercises the primitives that tasks use to talk and to wait: bounded and unbounded queues,
 * broadcast, a latest-value cell, a semaphore and a mutex. Simple cases call the non-waiting
 * functions on the test thread; waiting ones are spawned as coroutines on the fixture's runtime
 * and joined through their handles, or driven to the end by run(). Several tests destroy or close
 * one side on purpose, since that is how the other side learns of the end. Where the order of
 * events matters, a test spins on a counter or waits for a reported value instead of sleeping.
 */
#include "core/channels.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.h"

namespace qv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class ChannelsTest : public ::testing::Test {
 protected:
  // Google Test builds a new fixture for each test, so no task or thread is shared between tests.
  // The runtime also outlives the locals of the test body.
  Runtime rt{"chan-test", 4, 8};

  template <class T>
  T run(asio::awaitable<T> op) {
    // Blocks the test thread until the operation completes, so a wake-up that gets lost shows as a
    // hanging test, not as a failed check.
    return block_on(rt, std::move(op));
  }
};

// Puts the rest of the caller at the back of its own executor, which gives other ready tasks a
// chance to run. The tests call it while holding a permit or lock to provoke overlap.
asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// ---- queues ------------------------------------------------------------------------------

TEST_F(ChannelsTest, BoundedQueueReportsFullAndClosed) {
  auto [tx, rx] = make_channel<std::string>(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(tx.try_send(std::move(a)), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(std::move(b)), SendStatus::Sent);
  // std::move merely offers the value. A Full result must leave c untouched, because the same
  // string is sent again below.
  EXPECT_EQ(tx.try_send(std::move(c)), SendStatus::Full);
  EXPECT_EQ(c, "c") << "a refused value stays with the caller";

  EXPECT_EQ(rx.try_receive(), "a");
  EXPECT_EQ(tx.try_send(std::move(c)), SendStatus::Sent);
  EXPECT_EQ(rx.size(), 2u);

  // Closing refuses new values but lets the receiver drain the queue.
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(std::string("d")), SendStatus::Closed);
  // "a" was taken out and "c" got its slot, so "b" and "c" are left; after them the closed queue
  // yields nullopt instead of waiting.
  EXPECT_EQ(run(rx.receive()), "b");
  EXPECT_EQ(run(rx.receive()), "c");
  EXPECT_EQ(run(rx.receive()), std::nullopt);
  EXPECT_TRUE(rx.is_finished());
}

TEST_F(ChannelsTest, QueueEndsWhenEitherSideIsGone) {
  {
    // Receiver dropped: senders learn it at the next send.
    auto [tx, rx] = make_channel<int>(4);
    // Both handles are checked, as each copy has to notice the loss of the receiver.
    Sender<int> second = tx;
    EXPECT_EQ(tx.try_send(1), SendStatus::Sent);
    { Receiver<int> gone = std::move(rx); }
    EXPECT_EQ(tx.try_send(2), SendStatus::Closed);
    EXPECT_EQ(second.try_send(3), SendStatus::Closed);
  }
  {
    // Every sender dropped: the receiver gets what is left, then the end.
    auto [tx, rx] = make_channel<int>(4);
    Sender<int> second = tx;
    EXPECT_EQ(second.try_send(1), SendStatus::Sent);
    { Sender<int> gone = std::move(tx); }
    EXPECT_FALSE(rx.is_finished()) << "one sender is still there";
    { Sender<int> gone = std::move(second); }
    EXPECT_EQ(run(rx.receive()), 1);
    EXPECT_EQ(run(rx.receive()), std::nullopt);
  }
}

TEST_F(ChannelsTest, UnboundedQueueTakesEverythingInOrder) {
  auto [tx, rx] = make_unbounded_channel<int>();
  // Nothing is received during this loop, so the values pile up; a hidden limit would show as Full
  // and stop the test at once.
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(tx.try_send(i), SendStatus::Sent);
  std::vector<int> got;
  while (auto v = rx.try_receive()) got.push_back(*v);
  ASSERT_EQ(got.size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(got[i], i);
}

TEST_F(ChannelsTest, ReceiveWaitsForSendersOnOtherThreads) {
  auto [tx, rx] = make_channel<int>(8);
  // The lambda captures nothing and takes rx as a parameter. Parameters are kept in the coroutine
  // frame, while captures would sit in the temporary lambda object, which is gone after this
  // statement. The reference stays valid because the test waits for the consumer before rx is
  // destroyed.
  auto consumer = spawn(rt, [](Receiver<int>& rx) -> asio::awaitable<long> {
    long sum = 0;
    while (auto v = co_await rx.receive()) sum += *v;
    co_return sum;
  }(rx));
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    // Each thread owns a copy of the sender, which goes away with the thread.
    producers.emplace_back([tx = tx] {
      for (int i = 1; i <= 250; ++i) {
        while (tx.try_send(i) == SendStatus::Full) std::this_thread::yield();
      }
    });
  }
  // After the joins, tx is the last sender left. Moving it into a block that ends at once closes
  // the queue; without that the consumer would wait for ever and consumer.wait() would not return.
  for (auto& t : producers) t.join();
  { Sender<int> last = std::move(tx); }
  auto sum = consumer.wait();
  ASSERT_TRUE(sum);
  // Each producer sends 1 to 250, which adds up to 31375; four of them make 125500. A lost or
  // doubled value changes the sum.
  EXPECT_EQ(*sum, 4L * (250 * 251 / 2));
}

TEST_F(ChannelsTest, SendWaitsForRoom) {
  // With one slot and three sends, the producer cannot finish until the test has taken values out.
  auto [tx, rx] = make_channel<int>(1);
  auto producer = spawn(rt, [](Sender<int> tx) -> asio::awaitable<std::vector<SendStatus>> {
    std::vector<SendStatus> out;
    for (int i = 0; i < 3; ++i) out.push_back(co_await tx.send(i));
    co_return out;
  }(tx));
  std::vector<int> got;
  // An early end of the queue shows as -1 in the list instead of dereferencing an empty optional.
  for (int i = 0; i < 3; ++i) got.push_back(run(rx.receive()).value_or(-1));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  auto statuses = producer.wait();
  ASSERT_TRUE(statuses);
  EXPECT_EQ(*statuses, (std::vector<SendStatus>(3, SendStatus::Sent)));

  // A waiting send started from a handle that is gone at once still delivers.
  EXPECT_EQ(tx.try_send(5), SendStatus::Sent);
  auto from_temporary = spawn(rt, Sender<int>(tx).send(6));
  EXPECT_EQ(run(rx.receive()), 5);
  EXPECT_EQ(run(rx.receive()), 6);
  EXPECT_EQ(from_temporary.wait(), SendStatus::Sent);

  // A sender waiting on a full queue learns that the receiver went away.
  EXPECT_EQ(tx.try_send(7), SendStatus::Sent);
  // The task may or may not have parked when close() runs. Both orders must give Closed: a parked
  // send is woken, a late one is refused. It cannot be Sent, as 7 still fills the slot.
  auto stuck = spawn(rt, tx.send(8));
  rx.close();
  auto st = stuck.wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, SendStatus::Closed);
}

// ---- broadcast ---------------------------------------------------------------------------

template <class T>
std::vector<std::string> drain(BroadcastReceiver<T>& rx) {
  std::vector<std::string> out;
  while (auto item = rx.try_receive()) {
    // Picks the value by index, which works for whatever T is; the other alternatives have types
    // of their own.
    if (auto* v = std::get_if<0>(&*item)) {
      out.push_back(std::to_string(*v));
    } else if (auto* lag = std::get_if<Lagged>(&*item)) {
      out.push_back("lagged " + std::to_string(lag->missed));
    } else {
      out.push_back("closed");
      break;
    }
  }
  return out;
}

TEST_F(ChannelsTest, BroadcastDropsValuesNobodySubscribedTo) {
  BroadcastSender<int> tx(4);
  EXPECT_EQ(tx.receiver_count(), 0u);
  // send() returns the number of subscribers reached: 0 here, then 1, then 2 once the late one has
  // joined.
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(tx.send(2), 1u);
  // A later subscriber sees only what comes after it.
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(3), 2u);
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(drain(late), (std::vector<std::string>{"3"}));
  { auto gone = std::move(late); }
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST_F(ChannelsTest, SlowBroadcastReceiversLag) {
  struct Case {
    std::size_t slots;
    int sent;
    std::vector<std::string> seen;
  };
  // With 4 slots and 6 sends, 0 and 1 are overwritten: the receiver first gets one notice with the
  // count 2, then goes on from the oldest value still kept, which is 2.
  const Case cases[] = {
      {4, 4, {"0", "1", "2", "3"}},
      {4, 6, {"lagged 2", "2", "3", "4", "5"}},
      {1, 3, {"lagged 2", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    BroadcastSender<int> tx(c.slots);
    auto rx = tx.subscribe();
    for (int i = 0; i < c.sent; ++i) tx.send(i);
    EXPECT_EQ(drain(rx), c.seen);
  }
  // The full ring of the merge-task channel: one too many while the subscriber sleeps.
  BroadcastSender<int> tx(DEFAULT_BROADCAST_SLOTS);
  auto rx = tx.subscribe();
  for (int i = 0; i < 1025; ++i) tx.send(i);
  auto seen = drain(rx);
  // Value 0 is lost, so the list holds one lag notice plus the values 1 to 1024, again 1025
  // entries.
  ASSERT_EQ(seen.size(), 1025u);
  EXPECT_EQ(seen.front(), "lagged 1");
  EXPECT_EQ(seen[1], "1");
  EXPECT_EQ(seen.back(), "1024");
}

TEST_F(ChannelsTest, BroadcastReceiveWakesOnSendAndEndsWithTheSenders) {
  // Held by pointer so that the sender can be destroyed in mid-test while its receivers live on.
  auto tx = std::make_unique<BroadcastSender<int>>(8);
  auto a = tx->subscribe();
  // Made before the first send, so this receiver is due the same values as a.
  auto b = a.resubscribe();
  auto reader = [](BroadcastReceiver<int>& rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto item = co_await rx.receive();
      if (std::holds_alternative<BroadcastClosed>(item)) co_return out;
      // A lag notice would be skipped here, but two values cannot overrun eight slots.
      if (auto* v = std::get_if<0>(&item)) out.push_back(*v);
    }
  };
  auto ha = spawn(rt, reader(a));
  auto hb = spawn(rt, reader(b));
  tx->send(1);
  tx->send(2);
  // Values sent earlier are delivered before the end is reported, so both lists are complete even
  // if a reader starts running after this line.
  tx.reset();
  auto ra = ha.wait(), rb = hb.wait();
  ASSERT_TRUE(ra);
  ASSERT_TRUE(rb);
  EXPECT_EQ(*ra, (std::vector<int>{1, 2}));
  EXPECT_EQ(*rb, (std::vector<int>{1, 2}));
}

// ---- latest-value cell -------------------------------------------------------------------

TEST_F(ChannelsTest, WatchKeepsOnlyTheNewestValue) {
  auto [tx, first] = make_watch<std::string>("none");
  EXPECT_FALSE(first.has_changed()) << "a subscriber before any send sees no change";
  EXPECT_EQ(first.get(), "none");

  WatchReceiver<std::string> copy = first;
  // Never read from, so its position stays before both sends; a copy made from it later still has
  // a change to see.
  const WatchReceiver<std::string> pristine = first;
  tx.send("one");
  tx.send("two");
  EXPECT_TRUE(first.has_changed());
  // Completes without waiting, because a newer value is already there.
  EXPECT_TRUE(run(first.changed()));
  EXPECT_EQ(first.get(), "two");
  EXPECT_FALSE(first.has_changed()) << "two sends before the wake count as one change";

  // Copies keep their own position; a late subscriber starts at the newest value.
  EXPECT_TRUE(copy.has_changed());
  EXPECT_EQ(copy.get_and_update(), "two");
  // A subscriber made later from the untouched first receiver gets just the newest value.
  WatchReceiver<std::string> from_first = pristine;
  EXPECT_TRUE(run(from_first.changed()));
  EXPECT_EQ(from_first.get(), "two");
  EXPECT_FALSE(from_first.has_changed());
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.get(), "two");
  // The version counts the two sends; the initial value does not add to it.
  EXPECT_EQ(late.version(), 2u);
}

TEST_F(ChannelsTest, WatchChangedWaitsForASendAndEndsWithTheSender) {
  auto tx = std::make_unique<WatchSender<int>>(0);
  auto [report_tx, report_rx] = make_unbounded_channel<int>();
  // Receiver and report queue are passed by value, so the coroutine owns them. Its loop ends when
  // changed() yields false, after the sender is gone.
  auto waiter = spawn(rt, [](WatchReceiver<int> rx, Sender<int> report) -> asio::awaitable<void> {
    while (co_await rx.changed()) report.try_send(rx.get());
  }(tx->subscribe(), report_tx));
  // Each value is sent once the waiter has reported the previous one.
  for (int i = 1; i <= 3; ++i) {
    tx->send(i);
    // Waiting for the report is essential: the cell keeps just the newest value, so three sends in
    // a row could be seen as a single 3.
    EXPECT_EQ(run(report_rx.receive()), i);
  }
  tx.reset();
  EXPECT_TRUE(waiter.wait()) << "changed() reports the sender's end";
}

// ---- semaphore and lock ------------------------------------------------------------------

TEST_F(ChannelsTest, SemaphoreServesWaitersInArrivalOrder) {
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(sem.try_acquire());

  auto [order_tx, order_rx] = make_unbounded_channel<int>();
  std::vector<TaskHandle<void>> waiters;
  // The next waiter is spawned after the count shows this one in the queue. Without that spin the
  // runtime's threads would decide the arrival order.
  for (std::size_t i = 0; i < 3; ++i) {
    waiters.push_back(spawn(rt, [](AsyncSemaphore& sem, Sender<int> out, int id) -> asio::awaitable<void> {
      // The permit lives until the coroutine ends, so the id is reported while it is still held.
      // Yielding first would let a waiter admitted too early get its id in ahead.
      auto p = co_await sem.acquire();
      co_await yield_once();
      out.try_send(id);
    }(sem, order_tx, static_cast<int>(i))));
    while (sem.waiters() != i + 1) std::this_thread::yield();
  }
  // Gives the permit back and sets the chain going: each waiter passes it on when it finishes.
  held.reset();
  for (auto& w : waiters) EXPECT_TRUE(w.wait());
  std::vector<int> order;
  while (auto v = order_rx.try_receive()) order.push_back(*v);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST_F(ChannelsTest, AsyncMutexHasOneHolder) {
  AsyncMutex mutex;
  int inside = 0, most = 0, counter = 0;
  // The coroutines use the captures through this lambda object, so it must outlive them; it does,
  // since each task is waited for below.
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      auto guard = co_await mutex.lock();
      most = std::max(most, ++inside);
      // Reading, yielding and then writing back loses updates unless the lock is held across the
      // suspension. With it, 8 tasks of 50 rounds give exactly 400. The plain ints need no
      // atomics, as the tasks touch them under the lock.
      int seen = counter;
      co_await yield_once();  // other tasks run meanwhile
      counter = seen + 1;
      --inside;
    }
  };
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(spawn(rt, worker()));
  for (auto& t : tasks) EXPECT_TRUE(t.wait());
  EXPECT_EQ(counter, 400);
  EXPECT_EQ(most, 1);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST_F(ChannelsTest, AbortedWaiterTakesNoPermit) {
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  std::promise<void> parked;
  auto waiter = spawn(rt, [](AsyncSemaphore& sem, std::promise<void>& parked) -> asio::awaitable<void> {
    parked.set_value();
    auto p = co_await sem.acquire();
  }(sem, parked));
  // The promise shows that the coroutine has started, not that it is queued; the spin on waiters()
  // covers the gap, so that the abort hits a parked waiter.
  parked.get_future().wait();
  while (sem.waiters() != 1) std::this_thread::yield();
  waiter.abort();
  auto r = waiter.wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_aborted());
  // Released after the abort is complete. If the dead waiter were still in the queue, the permit
  // would go to it and available() would stay at 0.
  held.reset();
  EXPECT_EQ(sem.available(), 1u) << "the permit came back instead of going to the aborted waiter";
  // Permits may grow past the initial number: 1 returned plus 2 added gives 3.
  sem.add_permits(2);
  EXPECT_EQ(sem.available(), 3u);
}

}  // namespace
}  // namespace qv
