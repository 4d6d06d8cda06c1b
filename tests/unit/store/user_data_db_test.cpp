/*
 * Checks how the user data database is opened and shared: file modes, WAL journal, connection
 * count, retries while another process holds the lock, the search for a legacy database, and the
 * process-wide pool. LockHolder supplies the foreign lock from a forked child, and
 * UserDataDbTuning lets tests shorten the timeouts and replace the sleep and log functions, so the
 * retries take no real time. The concurrency tests take their connections from a pool built by
 * build_user_data_db_pool and rely on WAL letting readers run beside a writer. The tests that end
 * a process or build the global pool do so in a child.
 */
#include "store/user_data_db.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

#include "core/fs_util.h"
#include "core/globalvars.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Another process that opens the database in exclusive locking mode and writes to it, so it
// holds the exclusive lock until released.
class LockHolder {
 public:
  // Blocks until the child has sent one byte, 'L' for locked or 'E' for error, so the lock is
  // settled when the constructor returns. Built before a pool in these tests, since fork copies
  // only the calling thread.
  explicit LockHolder(const fs::path& db) {
    int to_child[2];
    int to_parent[2];
    if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) return;
    pid_ = ::fork();
    // The child drops the parent's pipe ends first. If it kept its copy of to_child's write end,
    // its read below would never see the end of the pipe.
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(to_parent[0]);
      auto conn = sqlite::Connection::open(sqlite::OpenParams{db});
      // Exclusive locking mode keeps a lock once it has been taken, so the insert is what acquires
      // it. conn stays open until the child exits, and the lock goes with the process.
      const bool ok = conn && conn->exec("PRAGMA locking_mode = EXCLUSIVE;"
                                         "CREATE TABLE IF NOT EXISTS held(x);"
                                         "INSERT INTO held VALUES (1);");
      char c = ok ? 'L' : 'E';
      (void)!::write(to_parent[1], &c, 1);
      (void)!::read(to_child[0], &c, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    release_fd_ = to_child[1];
    char c = 0;
    // If the child dies without writing, the read returns 0, because the parent has closed its own
    // copy of the write end, and locked_ becomes false.
    locked_ = ::read(to_parent[0], &c, 1) == 1 && c == 'L';
    ::close(to_parent[0]);
  }
  // A copy would close the same descriptor and wait for the same child a second time.
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { release(); }

  bool locked() const { return locked_; }
  // Closing the pipe ends the child's read, and waitpid returns once the child is gone, so the
  // lock is free on return. Setting pid_ to -1 makes a later call, such as the destructor's, do
  // nothing.
  void release() {
    if (pid_ <= 0) return;
    ::close(release_fd_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool locked_ = false;
};

// Masks off the file type bits, so a regular file stored as 0100600 compares equal to 0600. A file
// that cannot be read gives 0.
mode_t file_mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Failures come back as text too, so a mismatch in the caller's EXPECT_EQ shows the reason.
std::string query_text(sqlite::Connection& conn, sqlite::Sql sql) {
  auto st = conn.prepare(sql);
  if (!st) return "error: " + st.error().message();
  auto step = st->step();
  if (!step || *step != sqlite::Step::Row) return "no row";
  return st->column_text(0);
}

// Hands errors to the caller, so reader threads can count them. The step is not checked for a row
// because count(*) without GROUP BY always gives one.
Result<std::int64_t> count_rows(sqlite::Connection& conn) {
  auto st = conn.prepare("SELECT count(*) FROM t");
  if (!st) return fail(st.error());
  auto step = st->step();
  if (!step) return fail(step.error());
  return st->column_int64(0);
}

class UserDataDbTest : public ::testing::Test {
 protected:
  fs::path db_path() const { return dir_ / "quorvalent_data.sqlite"; }

  test::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST_F(UserDataDbTest, FreshDataDirectoryGetsAPrivateWalDatabaseWithFourConnections) {
  // With this umask SQLite's default would leave the file at 0644, so a mode of 0600 has to come
  // from the code under test.
  const mode_t old_umask = ::umask(022);
  auto pool = build_user_data_db_pool(dir_);
  ::umask(old_umask);
  ASSERT_TRUE(pool) << pool.error().message();
  EXPECT_EQ((*pool)->state().connections, 4u);
  EXPECT_EQ((*pool)->state().idle, 4u);

  ASSERT_TRUE(fs::exists(db_path()));
  EXPECT_EQ(file_mode(db_path()), 0600u);
  {
    auto c = (*pool)->get().value();
    EXPECT_EQ(query_text(*c, "PRAGMA busy_timeout"), "5000");
    ASSERT_TRUE(c->exec("CREATE TABLE t(x)"));
  }
  // SQLite gives the side files the mode of the main file. They are removed when the last
  // connection closes, so the pool has to be alive here.
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path side = db_path().string() + suffix;
    ASSERT_TRUE(fs::exists(side)) << suffix;
    EXPECT_EQ(file_mode(side), 0600u) << suffix;
  }
  // The journal mode is stored in the file: a connection of its own sees it too.
  auto own = sqlite::Connection::open(sqlite::OpenParams{db_path()}).value();
  EXPECT_EQ(query_text(own, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(legacy_transfers_db_path(dir_), std::nullopt);
}

TEST_F(UserDataDbTest, ReaderKeepsItsSnapshotWhileTheWriterCommits) {
  auto pool = build_user_data_db_pool(dir_).value();
  auto writer = pool->get().value();
  ASSERT_TRUE(writer->exec("CREATE TABLE t(x)"));
  auto reader = pool->get().value();
  auto read_tx = sqlite::Transaction::begin(*reader).value();
  // A deferred transaction takes its snapshot at the first read, which is this one. Without it the
  // snapshot would start after the insert and the next count would be 2.
  EXPECT_EQ(count_rows(*reader).value(), 0);
  // With a rollback journal this commit would wait for the reader's lock and fail.
  ASSERT_TRUE(writer->exec("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);"));
  EXPECT_EQ(count_rows(*reader).value(), 0);
  ASSERT_TRUE(read_tx.commit());
  EXPECT_EQ(count_rows(*reader).value(), 2);
}

TEST_F(UserDataDbTest, ReadersRunDuringOneWriterAndSeeWholeTransactions) {
  constexpr int kBatches = 60;
  constexpr int kBatchRows = 10;
  // Its four connections are just enough for the writer and the three readers, which each keep one
  // for their whole run.
  auto pool = build_user_data_db_pool(dir_).value();
  ASSERT_TRUE(pool->get().value()->exec("CREATE TABLE t(x)"));

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    auto c = pool->get().value();
    // Declared after c, so the statement is destroyed before its connection goes back to the pool.
    auto insert = c->prepare("INSERT INTO t VALUES (?)").value();
    for (int b = 0; b < kBatches; ++b) {
      auto tx = sqlite::Transaction::begin(*c, sqlite::TransactionMode::Immediate);
      if (!tx) {
        ++failures;
        continue;
      }
      for (int i = 0; i < kBatchRows; ++i) {
        if (!insert.bind_int64(1, i) || !insert.run()) ++failures;
        insert.reset();
      }
      if (!tx->commit()) ++failures;
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      auto c = pool->get().value();
      std::int64_t last = 0;
      bool finished = false;
      while (!finished) {
        // Read before counting: if the writer was done by then, this count must include the last
        // batch, 600 rows in all. Read afterwards, the loop could end on an older count such as
        // 590.
        finished = done.load();
        auto n = count_rows(*c);
        // A count that is no multiple of 10 would expose part of a transaction, and a smaller one
        // than before would mean a step back in time.
        if (!n || *n % kBatchRows != 0 || *n < last) {
          ++failures;
          return;
        }
        last = *n;
      }
      if (last != kBatches * kBatchRows) ++failures;
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures, 0);
}

TEST_F(UserDataDbTest, DatabaseLockedByAnotherProcessFailsThePoolAfterFiveAttempts) {
  LockHolder holder(db_path());
  ASSERT_TRUE(holder.locked());
  std::vector<std::chrono::milliseconds> waits;
  UserDataDbTuning tuning;
  tuning.busy_timeout = 0ms;
  // Together with the zero busy timeout this lets each step fail at once and leaves pool creation
  // a single attempt.
  tuning.pool_wait = 0ms;
  tuning.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d); };
  std::string err;
  tuning.log_error = [&](const std::string& line) { err += line + "\n"; };

  auto pool = build_user_data_db_pool(dir_, tuning);

  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().kind(), ErrorKind::ConnectionPoolError);
  EXPECT_EQ(pool.error().text(), "timed out waiting for connection: sqlite error database is locked");
  // Five waits of 200ms were asked for, one second in all if they had been slept.
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(5, 200ms));
  // The failure is logged once, after the retries, and not for each attempt.
  EXPECT_EQ(err, "quorvalent_data PRAGMA journal_mode = WAL failed: database is locked\n");
}

TEST_F(UserDataDbTest, WalSwitchSucceedsOnceTheLockIsReleased) {
  LockHolder holder(db_path());
  ASSERT_TRUE(holder.locked());
  int waits = 0;
  UserDataDbTuning tuning;
  tuning.busy_timeout = 0ms;
  tuning.sleep = [&](std::chrono::milliseconds) {
    // release() returns only after the lock holder has exited, so the next attempt succeeds and no
    // third wait is asked for.
    if (++waits == 2) holder.release();
  };
  // Opening works while the lock is held; the conflict first shows in the setup call, which is
  // made here without a pool around it.
  auto conn = sqlite::Connection::open(sqlite::OpenParams{db_path()}).value();
  auto r = setup_user_data_connection(conn, tuning);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(query_text(conn, "PRAGMA journal_mode"), "wal");
}

TEST_F(UserDataDbTest, LegacyTransfersDatabaseIsFoundWhenItsMetadataCanBeRead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool found;
  };
  // Whatever sits at the path counts as found, even a folder. The dangling link does not, because
  // the lookup follows it to a target that is absent.
  const std::vector<Case> cases = {
      {"absent", [](const fs::path&) {}, false},
      {"file", [](const fs::path& p) { ASSERT_TRUE(write_file_atomic(p, "old")); }, true},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, true},
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = dir_ / c.name;
    fs::create_directories(data);
    c.make(data / "quorvalent.db");
    auto found = legacy_transfers_db_path(data);
    if (c.found) {
      EXPECT_EQ(found, data / "quorvalent.db");
    } else {
      EXPECT_EQ(found, std::nullopt);
    }
  }
}

TEST_F(UserDataDbTest, ProcessEndsWhenThePoolCannotBeBuilt) {
  // This style runs the death test in a freshly executed copy of the binary, which does not
  // inherit the state of threads from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      sqlite::pool_or_exit(fail(ErrorKind::ConnectionPoolError, "timed out waiting for connection"),
                           "Failed to create quorvalent_data sqlite pool"),
      ::testing::ExitedWithCode(EXIT_FAILURE),
      "Failed to create quorvalent_data sqlite pool: connection pool error timed out waiting for "
      "connection");
}

// The data directory has to be set before the first USER_DATA_DB_POOL() call, which builds the
// pool. Equal addresses show that the second call returned the same object; a failed condition
// ends the child with status 3.
TEST_F(UserDataDbTest, ProcessWidePoolIsBuiltOnceInTheDataDirectory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in a child process so the process-wide pool of this test binary stays unbuilt.
  EXPECT_EXIT(
      {
        set_data_dir(dir_.string());
        const auto& first = USER_DATA_DB_POOL();
        const auto& second = USER_DATA_DB_POOL();
        const bool ok = first && &first == &second && first->state().connections == 4 &&
                        fs::exists(db_path());
        std::_Exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv
