// The file-system layer's side of a finished upload, over an account that changes only by
// upload: from then on the provider's listing, not the layer's own record, shows the file.
#include <gtest/gtest.h>

#include "support/upload_fixture.h"

namespace qv {
namespace {

constexpr std::uint32_t kOpenForWriting = 2;

class UploadCompletion : public test::UploadFixture {
 protected:
  // Creates the file through the layer, writes it and closes it.
  void write_new(const std::string& path, const Bytes& data) {
    auto fh = run(create_file(own_process_caller("t"), *fs, path, kOpenWriteCreate));
    ASSERT_TRUE(fh) << fh.error().diagnostic();
    ASSERT_TRUE(run(fs_write(*fs, *fh, 0, data)));
    ASSERT_TRUE(run(close_file(*fs, *fh, 0, false)));
  }
  std::string provider_id_of(const std::string& name) {
    std::lock_guard lock(remote->account().mutex);
    for (const auto& [id, f] : remote->account().files)
      if (f.parent_id == docs_id && f.name == name) return id;
    return {};
  }
};

TEST_F(UploadCompletion, AFinishedUploadLeavesLocalEntriesAndTheListingFollowsTheProvider) {
  existing("old.txt", test::text("old"));
  write_new("/docs/new.txt", test::text("fresh"));
  auto opened = run(open_path(own_process_caller("t"), *fs, "/docs/old.txt", kOpenForWriting));
  ASSERT_TRUE(opened);
  ASSERT_TRUE(run(fs_write(*fs, opened->first, 3, test::text(" and new"))));
  ASSERT_TRUE(run(close_file(*fs, opened->first, 0, false)));
  EXPECT_EQ(fs->local_entries->size(), 1u);  // the new file, shown before the provider has it

  upload_all();
  EXPECT_EQ(fs->local_entries->size(), 0u);
  EXPECT_EQ(provider_files(), (std::multimap<std::string, Bytes>{{"new.txt", test::text("fresh")},
                                                                 {"old.txt", test::text("old and new")}}));
  EXPECT_EQ(listed_names(true), (std::vector<std::string>{"new.txt", "old.txt"}));
  auto listed = run(find_by_path(*fs, "/docs/new.txt", false, false));
  ASSERT_TRUE(listed);
  EXPECT_EQ(entry_id(**listed), provider_id_of("new.txt"));
  EXPECT_FALSE(entry_local_entry(**listed));

  // Gone at the provider: gone from the listing.
  const auto id = provider_id_of("new.txt");
  {
    std::lock_guard lock(remote->account().mutex);
    remote->account().files.erase(id);
  }
  EXPECT_EQ(listed_names(true), (std::vector<std::string>{"old.txt"}));
  EXPECT_FALSE(run(find_by_path(*fs, "/docs/new.txt", false, false)));
}

}  // namespace
}  // namespace qv
