// The mount's file-system view writing into files of an account that changes only by upload:
// the calls the kernel makes for `>>`, `dd conv=notrunc` and an overwrite in place.
#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cache/downloader.h"
#include "fuse/fs_mount_fs.h"
#include "support/memory_provider.h"
#include "support/upload_fixture.h"

namespace qv {
namespace {

class MountWrites : public test::UploadFixture {
 protected:
  void SetUp() override {
    test::UploadFixture::SetUp();
    mount = make_fs_layer_mount_fs(*fs);
  }
  // open, write, flush (close(2)), release: no size change is asked for.
  void write_through_mount(const std::string& path, std::uint64_t offset, const Bytes& data) {
    auto fh = run(mount->open_path(path, kMountOpenReadWrite, own_process_caller("dd")));
    ASSERT_TRUE(fh) << fh.error().diagnostic();
    auto n = run(mount->write(*fh, offset, data));
    ASSERT_TRUE(n) << n.error().diagnostic();
    EXPECT_EQ(*n, data.size());
    ASSERT_TRUE(run(mount->flush(*fh)));
    ASSERT_TRUE(run(mount->close(*fh)));
  }
  // Each case into its own existing file; what the provider must hold once they are uploaded.
  std::multimap<std::string, Bytes> write_every_case() {
    std::multimap<std::string, Bytes> expected;
    for (const auto& c : test::write_cases()) {
      existing(c.name, c.before);
      write_through_mount("/docs/" + c.name, c.offset, c.data);
      expected.emplace(c.name, c.after);
    }
    return expected;
  }
  std::shared_ptr<MountFs> mount;
};

TEST_F(MountWrites, WritesIntoExistingFilesReachTheProviderByteExact) {
  const auto expected = write_every_case();
  for (const auto& c : test::write_cases()) EXPECT_TRUE(task_of("/docs/" + c.name)) << c.name << ": no upload queued";
  upload_all();
  EXPECT_EQ(provider_files(), expected);
}

TEST_F(MountWrites, WrittenFilesWaitingForTheirUploadSurviveARestartByteExact) {
  const auto expected = write_every_case();
  restart();
  // The junk clean of the start kept every temporary file; the restored tasks upload them, the
  // bytes nobody wrote still read from the cloud copies.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_dir()), std::filesystem::directory_iterator()),
            static_cast<std::ptrdiff_t>(test::write_cases().size()));
  EXPECT_EQ(upload_task_count(*manager), test::write_cases().size());
  upload_all();
  EXPECT_EQ(provider_files(), expected);
}

TEST_F(MountWrites, AListingBeforeTheUploadShowsAndKeepsTheWrittenContent) {
  const auto expected = write_every_case();
  // The provider still lists its old copies, under the same ids.
  EXPECT_EQ(listed_names(true).size(), test::write_cases().size());
  for (const auto& c : test::write_cases()) {
    SCOPED_TRACE(c.name);
    auto shown = run(find_by_path(*fs, "/docs/" + c.name, false, false));
    ASSERT_TRUE(shown);
    EXPECT_EQ(entry_size(**shown), c.after.size());
    auto fh = run(mount->open_path("/docs/" + c.name, kMountOpenRead, own_process_caller("cat")));
    ASSERT_TRUE(fh);
    auto read = run(mount->read(*fh, 0, 100));
    ASSERT_TRUE(read) << read.error().diagnostic();
    EXPECT_EQ(*read, c.after);
    ASSERT_TRUE(run(mount->close(*fh)));
  }
  upload_all();
  EXPECT_EQ(provider_files(), expected);
}

// Mount reads are ordinary reads of the downloaders. As background reads (priority 0) the
// range that serves a waiting read was never recorded as handed out: read-ahead then went on
// only behind the last range it had handed out itself, so a file read once to its end was
// read again with no read-ahead at all, each block waiting for its own download.
class MountReads : public MountWrites {
 protected:
  void SetUp() override {
    MountWrites::SetUp();
    // Content through the downloaders, as a remote account's; the layer's entries copy the
    // provider, so the layer is made anew after the change.
    remote->own_reads = false;
    retired.push_back(std::move(fs));
    fs = new_layer("reads-db");
    mount = make_fs_layer_mount_fs(*fs);
    set_entry_readers(readers);
  }
  void TearDown() override {
    set_entry_readers(nullptr);
    MountWrites::TearDown();
  }
  std::shared_ptr<test::RecordingReaders> readers = std::make_shared<test::RecordingReaders>();
};

TEST_F(MountReads, BothWaysOfAReadAskTheDownloadersAsOrdinaryReads) {
  existing("film.bin", test::text("0123456789"));
  auto fh = run(mount->open_path("/docs/film.bin", kMountOpenRead, own_process_caller("cat")));
  ASSERT_TRUE(fh) << fh.error().diagnostic();
  struct Way {
    const char* what;
    std::function<Result<SharedParts>(std::uint64_t offset)> read;
  };
  const Way ways[] = {
      {"read", [&](std::uint64_t offset) -> Result<SharedParts> {
         auto bytes = run(mount->read(*fh, offset, 3));
         if (!bytes) return fail(bytes.error());
         return SharedParts(SharedBytes::of_own(std::make_shared<Bytes>(std::move(*bytes))));
       }},
      {"read begun on the worker", [&](std::uint64_t offset) -> Result<SharedParts> {
         EntryReadNow now = mount->read_now(*fh, offset, 3);
         return now.done ? std::move(*now.done) : run(std::move(now.rest));
       }},
  };
  std::uint64_t offset = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    ASSERT_TRUE(way.read(offset));
    const std::string asked = fmt::format("read film.bin {}+3 attempts none priority 1", offset);
    const auto calls = readers->calls();
    EXPECT_EQ(std::ranges::count(calls, asked), 1) << fmt::format("{}", fmt::join(calls, "; "));
    offset += 3;
  }
  ASSERT_TRUE(run(mount->close(*fh)));
}

}  // namespace
}  // namespace qv
