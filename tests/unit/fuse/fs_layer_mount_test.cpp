// Real FUSE mounts of the file-system layer over a provider that does not write in place (the
// memory provider), used through ordinary system calls: what only shows when written content
// lives in temporary files, and the times the mount keeps in the file-property store.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fs/fs_ops.h"
#include "fuse/fs_mount_fs.h"
#include "fuse/fuse_host.h"
#include "fuse/fuse_prerequisites.h"
#include "store/dir_cache.h"
#include "store/file_properties.h"
#include "support/dir_cache_fixture.h"
#include "support/test_support.h"
#include "support/write_fixture.h"
#include "transfers/transfers.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string read_fd(int fd, std::size_t n, off_t offset) {
  std::string out(n, '\0');
  const ssize_t got = ::pread(fd, out.data(), n, offset);
  if (got < 0) return "error " + std::to_string(errno);
  out.resize(static_cast<std::size_t>(got));
  return out;
}

std::string read_all(const std::string& path) {
  return test::file_content(path);
}

class FsLayerMount : public test::EntryFixture {
 protected:
  void SetUp() override {
    QV_REQUIRE_FUSE();
    test::EntryFixture::SetUp();
    root = test::make_test_root(*mem);
    entry_set_parent(*folder, root);
    vfs.root = root;
    vfs.dir_cache = *DirCache::create(test::test_dir_cache_options(
        dir.path() / "db", [] { return std::chrono::system_clock::now(); },
        [](const std::string&) { return std::uint64_t{60}; }));
    FilePropertiesOptions options;
    options.data_dir = dir.path() / "properties";
    fs::create_directories(options.data_dir);
    properties = std::move(*FilePropertiesManager::create(std::move(options)));
    properties->init_sqlite();
    TransferHooks hooks;
    hooks.add_upload_task = [this](Requester, EntryHandle e, bool) -> boost::asio::awaitable<Result<void>> {
      std::lock_guard lock(uploads_mutex);
      uploads.push_back(entry_full_path(*e));
      co_return Result<void>{};
    };
    set_transfer_hooks(std::move(hooks));
    mnt = (dir.path() / "mnt").string();
    MountOptions mount;
    mount.name = "Mem";
    mount.source_path = "/docs";
    mount.mount_point = mnt;
    host = mount_fuse_volume(mount, make_fs_layer_mount_fs(vfs, *properties, [this] { return clock.load(); }));
    ASSERT_TRUE(host) << host.error().text();
  }
  void TearDown() override {
    if (!vfs.dir_cache) return;
    fuse_unmount_all();
    host = fail(ErrorKind::NotFound, "unmounted");
    vfs.dir_cache->stop();
    vfs.dir_cache.reset();
    properties.reset();
    test::EntryFixture::TearDown();
  }
  std::string at(std::string_view rel) const { return mnt + "/" + std::string(rel); }
  // Waits on the temporary folder's events until it holds n files; false when it does not
  // come to that in time.
  bool wait_temp_files(std::size_t n) {
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) return false;
    (void)::inotify_add_watch(watch, tmp_dir().c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (temp_files() != n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{watch, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char events[4096];
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
    ::close(watch);
    return temp_files() == n;
  }
  std::vector<std::string> queued_uploads() {
    std::lock_guard lock(uploads_mutex);
    return uploads;
  }

  VirtualFs vfs;
  EntryHandle root;
  std::unique_ptr<FilePropertiesManager> properties;
  // The clock of the times the mount stores: ahead of every time the provider or the entries
  // carry, so that a stored time shows wherever the rules let it.
  std::atomic<std::int64_t> clock{static_cast<std::int64_t>(std::time(nullptr)) + 1'000'000};
  std::string mnt;
  Result<std::shared_ptr<MountHost>> host = fail(ErrorKind::NotFound, "not mounted");
  std::mutex uploads_mutex;
  std::vector<std::string> uploads;
};

// As on a local disk: after unlink the open descriptors read, write, stat, sync and close
// the file; nothing is uploaded, and the temporary file goes with the last descriptor.
TEST_F(FsLayerMount, AFileDeletedWhileOpenKeepsWorkingThroughItsDescriptors) {
  const int writer = ::open(at("tmp.bin").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "hello", 5), 5);
  const int reader = ::open(at("tmp.bin").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::unlink(at("tmp.bin").c_str()), 0);
  struct stat st {};
  EXPECT_EQ(::stat(at("tmp.bin").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);

  // A new file of the same name is another file: renaming it leaves the deleted one alone.
  {
    std::ofstream(at("tmp.bin")) << "second";
  }
  ASSERT_EQ(::rename(at("tmp.bin").c_str(), at("renamed.bin").c_str()), 0);
  EXPECT_EQ(read_all(at("renamed.bin")), "second");

  EXPECT_EQ(::pwrite(writer, " world", 6, 5), 6);
  EXPECT_EQ(read_fd(reader, 100, 0), "hello world");
  ASSERT_EQ(::fstat(writer, &st), 0);
  EXPECT_EQ(st.st_size, 11);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(::fsync(writer), 0);
  EXPECT_EQ(::ftruncate(writer, 4), 0);
  EXPECT_EQ(::close(writer), 0);
  EXPECT_EQ(read_fd(reader, 100, 0), "hell");
  EXPECT_EQ(::close(reader), 0);

  // The release of the last descriptor reaches the mount after close(2) has returned.
  EXPECT_TRUE(wait_temp_files(1)) << temp_files();
  EXPECT_EQ(queued_uploads(), std::vector<std::string>{"/docs/tmp.bin"});
  ASSERT_EQ(::unlink(at("renamed.bin").c_str()), 0);
  EXPECT_TRUE(wait_temp_files(0)) << temp_files();
}

// The provider's copy goes at unlink. What was written through the mount stays readable; bytes
// only the provider held are gone with it (the read fails).
TEST_F(FsLayerMount, AProviderFileDeletedWhileOpenIsGoneAtTheProviderAtOnce) {
  const std::string rewritten = entry_id(*cloud_file("rewritten.txt", test::bytes("provider bytes")));
  const std::string read_only = entry_id(*cloud_file("read.txt", test::bytes("provider bytes")));
  const int fd = ::open(at("rewritten.txt").c_str(), O_RDWR | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "local", 5), 5);
  const int ro = ::open(at("read.txt").c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  ASSERT_EQ(::unlink(at("rewritten.txt").c_str()), 0);
  ASSERT_EQ(::unlink(at("read.txt").c_str()), 0);
  EXPECT_FALSE(mem->file(rewritten));
  EXPECT_FALSE(mem->file(read_only));

  EXPECT_EQ(read_fd(fd, 100, 0), "local");
  EXPECT_EQ(read_fd(ro, 100, 0), "error " + std::to_string(ENOENT));
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 5);
  ASSERT_EQ(::fstat(ro, &st), 0);
  EXPECT_EQ(st.st_size, 14);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(::fsync(fd), 0);
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(::close(ro), 0);
  EXPECT_TRUE(wait_temp_files(0)) << temp_files();
  EXPECT_TRUE(queued_uploads().empty());
}

// Each step runs at its own time of the mount's clock; then the times of the items it
// touched are what a local disk would show.
TEST_F(FsLayerMount, TimesMoveAsOnALocalDisk) {
  struct Seen {
    std::string item;  // relative to the mount; "" is its root
    std::optional<std::int64_t> mtime;  // none: not the step's time
    bool ctime;
  };
  struct Step {
    const char* what;
    std::function<int()> call;
    std::vector<Seen> seen;
  };
  const std::int64_t base = clock.load();
  const std::vector<Step> steps = {
      {"mkdir", [&] { return ::mkdir(at("d1").c_str(), 0755) | ::mkdir(at("d2").c_str(), 0755); },
       {{"", 1, true}}},
      {"create", [&] {
         const int fd = ::open(at("d1/f").c_str(), O_CREAT | O_WRONLY, 0644);
         return fd < 0 ? -1 : ::close(fd);
       },
       {{"d1", 2, true}, {"", std::nullopt, false}}},
      {"rename across folders", [&] { return ::rename(at("d1/f").c_str(), at("d2/g").c_str()); },
       {{"d1", 3, true}, {"d2", 3, true}, {"d2/g", std::nullopt, true}}},
      {"chmod", [&] { return ::chmod(at("d2/g").c_str(), 0600); }, {{"d2/g", std::nullopt, true}}},
      {"chown", [&] { return ::chown(at("d2/g").c_str(), 12, 34); }, {{"d2/g", std::nullopt, true}}},
      {"utimens", [&] {
         const struct timespec times[2] = {{500, 0}, {500, 0}};
         return ::utimensat(AT_FDCWD, at("d2/g").c_str(), times, 0);
       },
       {{"d2/g", -500, true}}},
      {"append after utimens", [&] {
         const int fd = ::open(at("d2/g").c_str(), O_WRONLY | O_APPEND);
         if (fd < 0) return -1;
         const ssize_t n = ::write(fd, "more", 4);
         return ::close(fd) | (n == 4 ? 0 : -1);
       },
       {{"d2/g", std::nullopt, true}}},
      {"unlink", [&] { return ::unlink(at("d2/g").c_str()); }, {{"d2", 8, true}}},
      {"rmdir", [&] { return ::rmdir(at("d1").c_str()); }, {{"", 9, true}, {"d2", std::nullopt, false}}},
  };
  std::int64_t step_time = base;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    step_time = base + 1000 * static_cast<std::int64_t>(i + 1);
    clock = step_time;
    ASSERT_EQ(step.call(), 0) << step.what << ": " << std::strerror(errno);
    for (const Seen& seen : step.seen) {
      struct stat st {};
      ASSERT_EQ(::stat(at(seen.item).c_str(), &st), 0) << step.what << " " << seen.item;
      const std::string where = std::string(step.what) + ", " + (seen.item.empty() ? "the root" : seen.item);
      if (seen.mtime && *seen.mtime < 0) {
        EXPECT_EQ(st.st_mtim.tv_sec, -*seen.mtime) << where;
      } else if (seen.mtime) {
        EXPECT_EQ(st.st_mtim.tv_sec, base + 1000 * *seen.mtime) << where;
      } else {
        EXPECT_NE(st.st_mtim.tv_sec, step_time) << where;
        EXPECT_NE(st.st_mtim.tv_sec, 500) << where;
      }
      if (seen.ctime) {
        EXPECT_EQ(st.st_ctim.tv_sec, step_time) << where;
      } else {
        EXPECT_LT(st.st_ctim.tv_sec, step_time) << where;
      }
    }
  }
}

TEST_F(FsLayerMount, CreatedModesFollowTheCallersUmask) {
  struct Case {
    mode_t umask;
    bool is_dir;
    mode_t requested;
    mode_t shown;
  };
  const std::vector<Case> cases = {
      {022, false, 0666, 0644}, {077, false, 0666, 0600}, {0, false, 0666, 0666},
      {027, true, 0777, 0750},  {077, true, 0777, 0700},  {0, true, 0777, 0777},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string path = at("item" + std::to_string(i));
    const mode_t old = ::umask(c.umask);
    const int rc = c.is_dir ? ::mkdir(path.c_str(), c.requested)
                            : ::close(::open(path.c_str(), O_CREAT | O_WRONLY, c.requested));
    ::umask(old);
    ASSERT_EQ(rc, 0) << i;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << i;
    EXPECT_EQ(st.st_mode & 07777, c.shown) << i;
    EXPECT_EQ(S_ISDIR(st.st_mode), c.is_dir) << i;
  }
}

}  // namespace
}  // namespace qv
