// Stopping a mount and interrupting its reads while the view never answers them: real FUSE
// mounts of an in-memory view whose reads of "stall" files wait until they are cancelled.
#include "fuse/fuse_host.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "fuse/fuse_prerequisites.h"
#include "fuse/memory_mount_fs.h"
#include "fuse/mount_point.h"
#include "housekeeper.h"

namespace qv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// What the issue allows for a reader killed while its read waits.
constexpr auto kReapLimit = std::chrono::seconds(1);
// Bound of the waits for events that come at once when all is well.
constexpr auto kEventLimit = std::chrono::seconds(10);

// Reads of files whose name holds "stall" wait until they are cancelled (or released by the
// test). With fail_first, the first read of such a file fails at once instead: the kernel then
// reads the page again with a request of its own, which a signal to the reader interrupts
// (the read-ahead request it sends first is never interrupted).
class StallingMountFs : public test::MemoryMountFs {
 public:
  void fail_first(bool on) {
    std::lock_guard lock(mutex_);
    fail_first_ = on;
  }
  bool wait_waiting(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kEventLimit, [&] { return waiting_ >= n; });
  }
  // Waits until n stalled reads ended by their cancellation.
  bool wait_cancelled(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kEventLimit, [&] { return cancelled_ >= n; });
  }
  // Ends every stalled read with a failure: lets a test that failed clean up.
  void release_all() {
    std::lock_guard lock(mutex_);
    released_ = true;
    for (const auto& timer : timers_) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }

  Task<std::uint64_t> open_path(std::string path, std::uint32_t flags, Requester who) override {
    Result<std::uint64_t> fh = co_await MemoryMountFs::open_path(path, flags, who);
    if (fh && path.find("stall") != std::string::npos) {
      std::lock_guard lock(mutex_);
      stalling_.insert(*fh);
    }
    co_return fh;
  }
  Task<Bytes> read(std::uint64_t fh, std::uint64_t offset, std::uint64_t length) override {
    enum class Way { Plain, FailAtOnce, Stall } way = Way::Plain;
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::hours(24 * 365));
    {
      std::lock_guard lock(mutex_);
      if (stalling_.contains(fh)) {
        way = released_ || (fail_first_ && failed_.insert(fh).second) ? Way::FailAtOnce : Way::Stall;
      }
      if (way == Way::Stall) {
        timers_.insert(timer);
        ++waiting_;
        cv_.notify_all();
      }
    }
    if (way == Way::Plain) co_return co_await MemoryMountFs::read(fh, offset, length);
    if (way == Way::FailAtOnce) co_return fail(ErrorKind::GeneralFailure, "the read failed at once");
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(mutex_);
    timers_.erase(timer);
    --waiting_;
    if (!released_) ++cancelled_;
    cv_.notify_all();
    co_return fail(ErrorKind::Interrupted, "the stalled read ended");
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<std::uint64_t> stalling_;
  std::set<std::uint64_t> failed_;
  std::set<std::shared_ptr<asio::steady_timer>> timers_;
  bool fail_first_ = false;
  bool released_ = false;
  std::size_t waiting_ = 0;
  std::size_t cancelled_ = 0;
};

class FuseStop : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_FUSE();
    char tmpl[] = "/tmp/qv-fuse-stop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    dir_ = base_ + "/mnt";
    view_ = std::make_shared<StallingMountFs>();
    view_->put_file("/stall.bin", std::string(4096, 's'));
    view_->put_file("/plain.txt", "plain");
    MountOptions options;
    options.name = "Stop";
    options.source_path = "/";
    options.mount_point = dir_;
    ASSERT_TRUE(mount_fuse_volume(options, view_));
  }
  void TearDown() override {
    if (base_.empty()) return;
    if (view_) view_->release_all();
    fuse_unmount_all();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  bool mounted() const { return mount_point_occupant(read_mountinfo(), dir_) != MountPointOccupant::None; }
  std::string at(std::string_view rel) const { return dir_ + "/" + std::string(rel); }

  std::string base_;
  std::string dir_;
  std::shared_ptr<StallingMountFs> view_;
};

// One read of the first bytes of the file: 0 when it succeeded, else its errno. With O_DIRECT
// the read bypasses the page cache and its read-ahead.
int read_errno(const std::string& path, int flags = 0) {
  const int fd = ::open(path.c_str(), O_RDONLY | flags);
  if (fd < 0) return errno;
  alignas(4096) thread_local char buf[4096];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  const int err = n < 0 ? errno : 0;
  ::close(fd);
  return err;
}

TEST_F(FuseStop, StopEndsInTimeWhileAProcessIsInsideAndAReadWaits) {
  // A process inside the mount, as a shell cd'd into it: a plain unmount is refused as busy.
  int inside = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(inside, 0);
  auto read_done = std::async(std::launch::async, [&] { return read_errno(at("stall.bin")); });
  ASSERT_TRUE(view_->wait_waiting(1));

  auto stopped = std::async(std::launch::async, [&] { fuse_unmount(dir_); });
  const bool in_time = stopped.wait_for(kChildStopGrace) == std::future_status::ready;
  if (!in_time) {
    // Free the stop, so that the test can end.
    view_->release_all();
    ::close(std::exchange(inside, -1));
  }
  EXPECT_TRUE(in_time) << "the stop waited on the mount's users";
  stopped.wait();
  EXPECT_NE(read_done.get(), 0) << "the waiting read must fail";
  EXPECT_TRUE(view_->wait_cancelled(1)) << "the read's wait must be dropped";
  EXPECT_FALSE(mounted());
  if (inside >= 0) ::close(inside);
}

TEST_F(FuseStop, ASignalToTheReaderEndsItsWaitingReadWithEintr) {
  view_->fail_first(true);
  struct sigaction wake {};
  wake.sa_handler = [](int) {};  // no SA_RESTART: the read returns with EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &wake, &old), 0);
  std::promise<int> result;
  std::thread reader([&] { result.set_value(read_errno(at("stall.bin"))); });
  std::future<int> done = result.get_future();
  ASSERT_TRUE(view_->wait_waiting(1));
  ::pthread_kill(reader.native_handle(), SIGUSR1);
  const bool ended = done.wait_for(kEventLimit) == std::future_status::ready;
  if (!ended) view_->release_all();
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(ended) << "the signal did not end the read";
  EXPECT_EQ(done.get(), EINTR);
  EXPECT_TRUE(view_->wait_cancelled(1));
  // The mount serves on.
  EXPECT_EQ(read_errno(at("plain.txt")), 0);
}

// How a killed reader read: through the page cache, whose first read (ahead) failed so the
// kernel asked for the page itself, or directly.
struct KilledReader {
  const char* name;
  int open_flags;
  bool fail_first;
};
void PrintTo(const KilledReader& reader, std::ostream* os) { *os << reader.name; }

class FuseStopKill : public FuseStop, public ::testing::WithParamInterface<KilledReader> {};

TEST_P(FuseStopKill, AReaderKilledWhileItsReadWaitsIsReapedAtOnce) {
  view_->fail_first(GetParam().fail_first);
  const std::string path = at("stall.bin");
  const int flags = GetParam().open_flags;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(read_errno(path, flags) == 0 ? 0 : 1);
  ASSERT_GT(child, 0);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_TRUE(view_->wait_waiting(1));
  ::kill(child, SIGKILL);
  pollfd exited{pidfd, POLLIN, 0};
  const bool reaped = ::poll(&exited, 1, std::chrono::milliseconds(kReapLimit).count()) == 1;
  if (!reaped) view_->release_all();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(pidfd);
  EXPECT_TRUE(reaped) << "the killed reader stayed in its read";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(view_->wait_cancelled(1));
}

INSTANTIATE_TEST_SUITE_P(Readers, FuseStopKill,
                         ::testing::Values(KilledReader{"PageCache", 0, true}, KilledReader{"Direct", O_DIRECT, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
