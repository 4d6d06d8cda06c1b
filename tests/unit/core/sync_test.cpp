#include "core/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `done` holds; the threads under test need a moment to reach their wait.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

// Writers keep two counters equal only while they hold the lock; readers check that they
// never see them apart, and the final count shows that no increment was lost.
TEST(SharedWordLock, WritersExcludeEveryoneUnderContention) {
  struct Case {
    int writers;
    int readers;
  };
  for (const Case c : {Case{4, 0}, Case{1, 4}, Case{4, 4}, Case{8, 2}}) {
    SCOPED_TRACE(testing::Message() << c.writers << " writers, " << c.readers << " readers");
    SharedWordLock lock;
    std::uint64_t a = 0, b = 0;
    std::atomic<bool> torn{false};
    std::atomic<int> writers_left{c.writers};
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int w = 0; w < c.writers; ++w) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          std::unique_lock guard(lock);
          ++a;
          if ((i & 63) == 0) std::this_thread::yield();
          ++b;
        }
        --writers_left;
      });
    }
    for (int r = 0; r < c.readers; ++r) {
      threads.emplace_back([&] {
        while (writers_left.load() > 0) {
          std::shared_lock guard(lock);
          if (a != b) torn = true;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(torn.load());
    EXPECT_EQ(a, static_cast<std::uint64_t>(c.writers) * kRounds);
    EXPECT_EQ(b, a);
  }
}

TEST(SharedWordLock, TryLockFollowsWhoHoldsIt) {
  enum class Held { Nothing, Reader, TwoReaders, Writer };
  struct Case {
    Held held;
    bool exclusive_ok;
    bool shared_ok;
  };
  for (const Case c : {Case{Held::Nothing, true, true}, Case{Held::Reader, false, true},
                       Case{Held::TwoReaders, false, true}, Case{Held::Writer, false, false}}) {
    SCOPED_TRACE(static_cast<int>(c.held));
    SharedWordLock lock;
    if (c.held == Held::Reader || c.held == Held::TwoReaders) lock.lock_shared();
    if (c.held == Held::TwoReaders) lock.lock_shared();
    if (c.held == Held::Writer) lock.lock();

    const bool exclusive = lock.try_lock();
    EXPECT_EQ(exclusive, c.exclusive_ok);
    if (exclusive) lock.unlock();
    const bool shared = lock.try_lock_shared();
    EXPECT_EQ(shared, c.shared_ok);
    if (shared) lock.unlock_shared();

    if (c.held == Held::Writer) lock.unlock();
    if (c.held == Held::TwoReaders) lock.unlock_shared();
    if (c.held == Held::Reader || c.held == Held::TwoReaders) lock.unlock_shared();
    // Released whole: a writer gets in again.
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
  }
}

// A thread that holds the shared lock may take it again while a writer waits (readers are
// preferred); the writer gets in once the last reader leaves, and readers that come while the
// writer holds it wait for it.
TEST(SharedWordLock, WaitersWakeWhenTheLockFrees) {
  SharedWordLock lock;
  std::atomic<int> stage{0};
  lock.lock_shared();
  std::thread writer([&] {
    std::unique_lock guard(lock);
    stage = 1;
    std::this_thread::sleep_for(20ms);
    stage = 2;
  });
  std::this_thread::sleep_for(20ms);  // the writer is waiting (spun out and asleep)
  ASSERT_TRUE(lock.try_lock_shared()) << "a second shared lock must not wait for the writer";
  lock.unlock_shared();
  EXPECT_EQ(stage.load(), 0);
  lock.unlock_shared();
  ASSERT_TRUE(eventually([&] { return stage.load() >= 1; })) << "the writer was not woken";

  std::atomic<bool> reader_saw_writer_done{false};
  std::thread reader([&] {
    std::shared_lock guard(lock);
    reader_saw_writer_done = stage.load() == 2;
  });
  writer.join();
  reader.join();
  EXPECT_TRUE(reader_saw_writer_done.load()) << "a reader got in while the writer held the lock";
}

TEST(Guarded, ReadersCopyWritersReplace) {
  Guarded<std::string> value;
  EXPECT_EQ(value.get(), "");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        value.set(std::string(64, static_cast<char>('a' + t)));
        const std::string seen = value.get();
        EXPECT_EQ(seen.find_first_not_of(seen[0]), std::string::npos) << "a torn value";
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST(LazyGuarded, UnsetReadsAsEmptyAndFirstWritersShareOneValue) {
  LazyGuarded<std::optional<std::string>> text;
  EXPECT_EQ(text.get(), std::nullopt);
  EXPECT_FALSE(text.read([](const auto& v) { return v.has_value(); }));
  text.set("kept");
  EXPECT_EQ(text.get(), "kept");
  text.set(std::nullopt);
  EXPECT_EQ(text.get(), std::nullopt);

  // Writers racing to make the value must all land in the same one: no increment is lost to a
  // value made twice.
  for (int round = 0; round < 50; ++round) {
    LazyGuarded<std::uint64_t> counter;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 100; ++i) counter.write([](std::uint64_t& v) { ++v; });
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_EQ(counter.get(), 800u) << "round " << round;
  }
}

}  // namespace
}  // namespace qv
