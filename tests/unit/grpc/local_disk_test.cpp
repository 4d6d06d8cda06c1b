/*
 * Tests listing and creating folders on the local disk beneath a configured root, against a real
 * temporary directory tree. Callers pass and receive paths that begin at the root, such as
 * "/photos/new", and anything that resolves outside it is refused, whether through ".." or through
 * a symbolic link. A last test covers cutting a long list of names into messages of limited size.
 */
#include "grpc/local_disk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/test_support.h"

namespace qv::grpc {
namespace {

namespace stdfs = std::filesystem;

// root/ photos/2020/ photos/2021/ photos/a.jpg photos/link-to-2020 -> 2020, photos/out -> outside
class LocalDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first, so that a symbolic link in the temporary directory's own path can't affect
    // the checks for leaving the root.
    base = stdfs::canonical(dir.path());
    root = (base / "root").string();
    stdfs::create_directories(base / "root" / "photos" / "2020");
    stdfs::create_directories(base / "root" / "photos" / "2021");
    stdfs::create_directories(base / "outside" / "secret");
    std::ofstream(base / "root" / "photos" / "a.jpg") << "x";
    // The target is relative, so it resolves from the link's own folder, photos. The next link is
    // absolute and leads out of the root.
    stdfs::create_directory_symlink("2020", base / "root" / "photos" / "link-to-2020");
    stdfs::create_directory_symlink(base / "outside", base / "root" / "photos" / "out");
  }
  // Directory iteration has no defined order, so results are sorted before they are compared.
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  test::TempDir dir;
  stdfs::path base;
  std::string root;
};

TEST_F(LocalDisk, ListsRelativeToRoot) {
  auto all = local_sub_files(root, "/photos", false);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(sorted(*all), (std::vector<std::string>{"/photos/2020", "/photos/2021", "/photos/a.jpg",
                                                   "/photos/link-to-2020", "/photos/out"}));
  auto folders = local_sub_files(root, "/photos", true);
  ASSERT_TRUE(folders);
  // Listing only folders omits both links, even though they point to directories.
  EXPECT_EQ(sorted(*folders), (std::vector<std::string>{"/photos/2020", "/photos/2021"}));
  auto top = local_sub_files(root, "/", true);
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, std::vector<std::string>{"/photos"});
}

TEST_F(LocalDisk, PathsLeavingTheRootAreRefused) {
  struct Case {
    std::string parent;
    ErrorKind kind;
  };
  // "/photos/out" shows up as a name when its parent is listed, but can't be listed itself. A path
  // that is merely absent gives an I/O error, so callers can tell the two apart.
  const std::vector<Case> cases = {
      {"/..", ErrorKind::PermissionDenied},
      {"/photos/../../outside", ErrorKind::PermissionDenied},
      {"/photos/out", ErrorKind::PermissionDenied},
      {"/photos/out/secret", ErrorKind::PermissionDenied},
      {"/missing", ErrorKind::Io},
  };
  for (const auto& c : cases) {
    auto listed = local_sub_files(root, c.parent, false);
    ASSERT_FALSE(listed) << c.parent;
    EXPECT_EQ(listed.error().kind(), c.kind) << c.parent << ": " << listed.error().message();
  }
  // A link that stays inside the root is followed.
  auto inside = local_sub_files(root, "/photos/link-to-2020", false);
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_TRUE(inside->empty());
}

TEST_F(LocalDisk, CreateFolder) {
  auto made = local_create_folder(root, "/photos/", "new");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, "/photos/new");
  EXPECT_TRUE(stdfs::is_directory(base / "root" / "photos" / "new"));
  // Creating a folder that already exists succeeds and returns the same path, so a repeated
  // request does no harm.
  auto again = local_create_folder(root, "/photos", "new");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "/photos/new");
  // Neither "/x" nor "/x/y" exists yet; missing parents are created along the way.
  auto nested = local_create_folder(root, "/x/y", "z");
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ(*nested, "/x/y/z");

  // Both the parent and the name are checked: a name may not climb with "..", and it may not be
  // empty.
  for (const auto& [parent, name] : std::vector<std::pair<std::string, std::string>>{
           {"/photos/out", "evil"}, {"/..", "evil"}, {"/photos", "../../evil"}, {"/photos", ".."}, {"/photos", ""}}) {
    auto refused = local_create_folder(root, parent, name);
    EXPECT_FALSE(refused) << parent << " " << name;
  }
  // An error result alone wouldn't show that the disk was left untouched, so the places those
  // requests would have reached are checked too.
  EXPECT_FALSE(stdfs::exists(base / "outside" / "evil"));
  EXPECT_FALSE(stdfs::exists(base / "evil"));
  // A name the system refuses (a file in the way) is an error, not a success.
  std::ofstream(base / "root" / "file") << "x";
  EXPECT_FALSE(local_create_folder(root, "/file", "sub"));
}

TEST(LocalDiskSlices, HundredPerMessage) {
  // 250 names give slices of 100, 100 and 50, and an empty list gives no slice at all rather than
  // an empty one.
  const std::vector<std::pair<std::size_t, std::vector<std::size_t>>> cases = {
      {0, {}}, {1, {1}}, {100, {100}}, {150, {100, 50}}, {250, {100, 100, 50}}};
  for (const auto& [n, want] : cases) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < n; ++i) texts.push_back(std::to_string(i));
    const auto slices = text_slices(texts, 100);
    std::vector<std::size_t> sizes;
    std::vector<std::string> joined;
    for (const auto& s : slices) {
      sizes.push_back(s.size());
      joined.insert(joined.end(), s.begin(), s.end());
    }
    EXPECT_EQ(sizes, want) << n;
    // Joining the slices must restore the list, so no name is lost, repeated or moved at a
    // boundary.
    EXPECT_EQ(joined, texts);
  }
}

}  // namespace
}  // namespace qv::grpc
