// Real FUSE mounts of an in-memory view, used through ordinary system calls.
#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include "fuse/fuse_host.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fuse/fuse_prerequisites.h"
#include "support/test_support.h"
#include "fuse/memory_mount_fs.h"
#include "fuse/mount_point.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

bool mounted(const std::string& dir) {
  return mount_point_occupant(read_mountinfo(), dir) != MountPointOccupant::None;
}

std::string read_all(const std::string& path) {
  return test::file_content(path);
}

void write_all(const std::string& path, std::string_view text, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream out(path, std::ios::binary | mode);
  out << text;
}

std::set<std::string> list(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) names.insert(e->d_name);
  ::closedir(d);
  return names;
}

class FuseMount : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_FUSE();
    char tmpl[] = "/tmp/qv-fuse-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    dir_ = base_ + "/mnt";
    memory_ = std::make_shared<test::MemoryMountFs>();
  }
  void TearDown() override {
    if (base_.empty()) return;
    fuse_unmount_all();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  Result<std::shared_ptr<MountHost>> mount(bool read_only = false, std::string permission = "") {
    MountOptions options;
    options.name = "Test";
    options.source_path = "/";
    options.mount_point = dir_ + "/";
    options.read_only = read_only;
    options.permission = std::move(permission);
    return mount_fuse_volume(options, memory_);
  }
  std::string at(std::string_view rel) const { return dir_ + "/" + std::string(rel); }

  std::string base_;
  std::string dir_;
  std::shared_ptr<test::MemoryMountFs> memory_;
};

TEST_F(FuseMount, OrdinaryFileOperationsReachTheView) {
  memory_->put_file("/old.txt", "old content");
  ASSERT_TRUE(mount());
  ASSERT_TRUE(mounted(dir_));

  ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0);
  write_all(at("d/f.txt"), "hello");
  EXPECT_EQ(memory_->content("/d/f.txt"), "hello");
  write_all(at("d/f.txt"), " world", std::ios::app);
  EXPECT_EQ(read_all(at("d/f.txt")), "hello world");
  struct stat st {};
  ASSERT_EQ(::stat(at("d/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 11);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(list(at("d")), (std::set<std::string>{".", "..", "f.txt"}));

  // Writes at an offset past the end, then truncation.
  {
    const int fd = ::open(at("d/f.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "Z", 1, 20), 1);
    ASSERT_EQ(::close(fd), 0);
  }
  EXPECT_EQ(memory_->content("/d/f.txt")->size(), 21u);
  ASSERT_EQ(::truncate(at("d/f.txt").c_str(), 5), 0);
  EXPECT_EQ(read_all(at("d/f.txt")), "hello");

  // An editor-style save: the new file is renamed over the old one, nothing is left beside it.
  write_all(at("new.tmp"), "new content");
  ASSERT_EQ(::rename(at("new.tmp").c_str(), at("old.txt").c_str()), 0);
  EXPECT_EQ(read_all(at("old.txt")), "new content");
  EXPECT_EQ(list(dir_), (std::set<std::string>{".", "..", "d", "old.txt"}));
  EXPECT_EQ(::renameat2(AT_FDCWD, at("d/f.txt").c_str(), AT_FDCWD, at("old.txt").c_str(),
                        RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, EEXIST);

  // A folder rename keeps what is below it reachable under the new name.
  ASSERT_EQ(::rename(at("d").c_str(), at("e").c_str()), 0);
  EXPECT_EQ(read_all(at("e/f.txt")), "hello");

  struct Refusal {
    const char* what;
    std::function<int()> call;
    int expected;
  };
  const std::vector<Refusal> refusals = {
      {"rmdir of a non-empty folder", [&] { return ::rmdir(at("e").c_str()); }, ENOTEMPTY},
      {"rmdir of a file", [&] { return ::rmdir(at("old.txt").c_str()); }, ENOTDIR},
      {"unlink of a folder", [&] { return ::unlink(at("e").c_str()); }, EISDIR},
      {"a file over a folder", [&] { return ::rename(at("old.txt").c_str(), at("e").c_str()); }, EISDIR},
      {"a missing name", [&] { return ::unlink(at("nothing").c_str()); }, ENOENT},
      {"a name over 255 bytes", [&] { return ::mkdir(at(std::string(256, 'n')).c_str(), 0755); },
       ENAMETOOLONG},
  };
  for (const Refusal& r : refusals) {
    errno = 0;
    EXPECT_EQ(r.call(), -1) << r.what;
    EXPECT_EQ(errno, r.expected) << r.what;
  }
  EXPECT_EQ(memory_->content("/old.txt"), "new content");

  ASSERT_EQ(::unlink(at("e/f.txt").c_str()), 0);
  ASSERT_EQ(::rmdir(at("e").c_str()), 0);
  EXPECT_FALSE(memory_->exists("/e"));

  // chmod is kept in the view's properties and shown by stat.
  ASSERT_EQ(::chmod(at("old.txt").c_str(), 0600), 0);
  ASSERT_EQ(::stat(at("old.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  struct statvfs sv {};
  ASSERT_EQ(::statvfs(dir_.c_str(), &sv), 0);
  EXPECT_EQ(sv.f_bsize, 4096u);
  EXPECT_EQ(sv.f_blocks, (1u << 30) / 4096);
  EXPECT_EQ(memory_->open_handles(), 0u);
}

TEST_F(FuseMount, FailedFlushIsReportedAndStatfsWithoutVolumeIsEio) {
  ASSERT_TRUE(mount());
  const int fd = ::open(at("f").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  memory_->fail_flushes(true);
  EXPECT_EQ(::fsync(fd), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(::close(fd), -1);
  EXPECT_EQ(errno, EIO);
  memory_->fail_flushes(false);

  memory_->fail_space(true);
  struct statvfs sv {};
  EXPECT_EQ(::statvfs(dir_.c_str(), &sv), -1);
  EXPECT_EQ(errno, EIO);
}

// Answers reads as views of separate buffers, cut every kPiece bytes as a reader's buffer
// cuts its segments, and drops its own hold on them at once: only the answer keeps them alive
// while the mount replies. Every second read is finished on the runtime.
class SegmentedReadFs : public test::MemoryMountFs {
 public:
  static constexpr std::size_t kPiece = 40000;

  explicit SegmentedReadFs(Bytes content) : content_(std::move(content)) {}

  EntryReadNow read_now(std::uint64_t, std::uint64_t offset, std::uint64_t length) override {
    std::vector<SharedBytes> views;
    for (std::uint64_t pos = offset; pos < std::min<std::uint64_t>(content_.size(), offset + length);) {
      const std::uint64_t end = std::min<std::uint64_t>({(pos / kPiece + 1) * kPiece, content_.size(), offset + length});
      const std::uint64_t seg = pos / kPiece * kPiece;
      const std::uint64_t seg_end = std::min<std::uint64_t>(seg + kPiece, content_.size());
      auto segment = std::make_shared<const Bytes>(content_.begin() + static_cast<long>(seg),
                                                   content_.begin() + static_cast<long>(seg_end));
      views.emplace_back(std::move(segment), static_cast<std::size_t>(pos - seg), static_cast<std::size_t>(end - pos));
      pos = end;
    }
    SharedParts parts(std::move(views));
    {
      std::lock_guard lock(mutex_);
      most_parts_ = std::max(most_parts_, parts.parts.size());
    }
    if (++reads_ % 2 == 0) return EntryReadNow{Result<SharedParts>(std::move(parts)), {}};
    return EntryReadNow{std::nullopt, later(std::move(parts))};
  }
  std::size_t most_parts() {
    std::lock_guard lock(mutex_);
    return most_parts_;
  }

 private:
  static Task<SharedParts> later(SharedParts parts) { co_return parts; }

  const Bytes content_;
  std::atomic<int> reads_{0};
  std::mutex mutex_;
  std::size_t most_parts_ = 0;
};

// Reads the view answers in several parts reach the reader byte-exact, answered on the FUSE
// worker or on the runtime, at offsets on and off the parts' boundaries.
TEST_F(FuseMount, ReadsAnsweredInSeveralPartsArriveExact) {
  constexpr std::size_t kSize = 3 * 1048576 + 12345;
  std::string text(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) text[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
  auto segmented = std::make_shared<SegmentedReadFs>(Bytes(text.begin(), text.end()));
  segmented->put_file("/big.bin", text);
  memory_ = segmented;
  ASSERT_TRUE(mount(true));
  const int fd = ::open(at("big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct Case {
    std::size_t offset, len;
  };
  constexpr std::size_t P = SegmentedReadFs::kPiece;
  const Case cases[] = {
      {0, 4096},                  // inside one part
      {P - 4096, 8192},           // across one boundary
      {P - 4096, 2 * P},          // across two
      {3 * P + 512, 131072},      // off every boundary
      {1048576 - 4096, 1048576},  // a large read off the boundaries
      {kSize - 5000, 8192},       // short at the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " len " << c.len);
    std::string got(c.len, '\0');
    std::size_t done = 0;
    while (done < c.len) {
      const ssize_t n = ::pread(fd, got.data() + done, c.len - done, static_cast<off_t>(c.offset + done));
      ASSERT_GE(n, 0) << std::strerror(errno);
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    const std::size_t want = std::min(c.len, kSize - c.offset);
    ASSERT_EQ(done, want);
    EXPECT_TRUE(got.compare(0, want, text, c.offset, want) == 0);
  }
  ::close(fd);
  EXPECT_GE(segmented->most_parts(), 3u);
  EXPECT_TRUE(read_all(at("big.bin")) == text);  // 3 MiB: no dump of both on a mismatch
}

TEST_F(FuseMount, ReadOnlyVolumeRefusesChangesAndServesReads) {
  memory_->put_file("/r.txt", "data");
  ASSERT_TRUE(mount(true));
  EXPECT_EQ(read_all(at("r.txt")), "data");
  EXPECT_EQ(::open(at("r.txt").c_str(), O_WRONLY), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::mkdir(at("d").c_str(), 0755), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::unlink(at("r.txt").c_str()), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(memory_->content("/r.txt"), "data");
}

TEST_F(FuseMount, UnmountLeavesNoMountAndRefusesForeignMounts) {
  ASSERT_TRUE(mount());
  fuse_unmount(dir_);
  EXPECT_FALSE(mounted(dir_));
  fuse_unmount(dir_);  // not registered any more: only a warning

  // Someone else's file system on the directory is left alone.
  ASSERT_EQ(::mount("tmpfs", dir_.c_str(), "tmpfs", 0, nullptr), 0);
  Result<std::shared_ptr<MountHost>> refused = mount();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("already in use"), std::string::npos);
  ASSERT_EQ(::umount2(dir_.c_str(), 0), 0);

  MountOptions letter;
  letter.mount_point = "X:";
  Result<std::shared_ptr<MountHost>> drive = mount_fuse_volume(letter, memory_);
  ASSERT_FALSE(drive);
  EXPECT_NE(drive.error().text().find("drive letter"), std::string::npos);
}

TEST_F(FuseMount, CreateWhoseReplyTheKernelRefusesClosesItsHandle) {
  auto host = mount();
  ASSERT_TRUE(host);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  memory_->before_create([&entered, released] {
    entered.set_value();
    released.wait();
  });
  int open_errno = 0;
  std::thread caller([&] {
    const int fd = ::open(at("new.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    open_errno = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
  });
  entered.get_future().wait();
  // Aborting the connection ends the caller's request: the kernel no longer takes its reply.
  (void)::umount2(dir_.c_str(), MNT_FORCE);
  release.set_value();
  caller.join();
  EXPECT_NE(open_errno, 0);
  EXPECT_TRUE(memory_->wait_open_handles(0)) << memory_->open_handles() << " handles left open";
  memory_->before_create({});
  if (mounted(dir_)) (void)::umount2(dir_.c_str(), MNT_DETACH);
}

// Another server process with a mount of ours on the directory: alive (it answers requests
// until it is told to end) or, after kill -9, gone with its mount left behind.
class OtherServer {
 public:
  explicit OtherServer(const std::string& dir) : dir_(dir) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string opts = "fsname=" + mount_fsname("Other") + ",subtype=" + std::string(kMountSubtype);
      char arg0[] = "other";
      char arg1[] = "-o";
      char* argv[] = {arg0, arg1, opts.data()};
      fuse_args args = FUSE_ARGS_INIT(3, argv);
      fuse_lowlevel_ops ops{};
      fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
      const char ok = (se != nullptr && fuse_session_mount(se, dir.c_str()) == 0) ? 1 : 0;
      (void)::write(ready[1], &ok, 1);
      if (ok == 0) ::_exit(1);
      // Serves until the mount is taken away.
      fuse_session_loop(se);
      ::_exit(0);
    }
    char ok = 0;
    started_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~OtherServer() { stop(); }
  OtherServer(const OtherServer&) = delete;
  OtherServer& operator=(const OtherServer&) = delete;

  bool started() const { return started_; }
  // Taking the mount away ends the server's session loop. Not a signal: under ThreadSanitizer
  // the forked child never ran its handler.
  void stop() {
    if (pid_ <= 0) return;
    if (started_) ::umount2(dir_.c_str(), MNT_DETACH);
    else ::kill(pid_, SIGKILL);
    wait();
  }
  // Dies as after kill -9: the mount stays behind with no server.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  void wait() {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string dir_;
  pid_t pid_ = -1;
  bool started_ = false;
};

TEST_F(FuseMount, LiveMountOfAnotherServerIsRefusedAndADeadOneCleanedUp) {
  fs::create_directories(dir_);
  memory_->put_file("/mine.txt", "ours");
  {
    OtherServer live(dir_);
    ASSERT_TRUE(live.started());
    ASSERT_FALSE(mount_point_disconnected(dir_));
    Result<std::shared_ptr<MountHost>> refused = mount();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("'" + dir_ + "'"), std::string::npos) << refused.error().text();
    EXPECT_NE(refused.error().text().find("in use"), std::string::npos) << refused.error().text();
    // The other server's mount is untouched and still answers.
    EXPECT_TRUE(mounted(dir_));
    EXPECT_FALSE(mount_point_disconnected(dir_));
  }
  EXPECT_FALSE(mounted(dir_));

  // A server that mounts and dies without unmounting, as after kill -9.
  OtherServer dead(dir_);
  ASSERT_TRUE(dead.started());
  dead.kill();
  ASSERT_TRUE(mounted(dir_));
  ASSERT_TRUE(mount_point_disconnected(dir_));
  ASSERT_TRUE(mount());
  EXPECT_EQ(read_all(at("mine.txt")), "ours");
}

}  // namespace
}  // namespace qv
