// The mount's file-system view writing into files of an account that changes only by upload:
// the calls the kernel makes for `>>`, `dd conv=notrunc` and an overwrite in place.
#include <gtest/gtest.h>

#include "fuse/fs_mount_fs.h"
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

}  // namespace
}  // namespace qv
