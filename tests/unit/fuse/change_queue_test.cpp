/*
 * Checks the two steps that turn changes seen in a source folder into kernel cache invalidations.
 * Changes are pushed into a queue and taken out together by a drain; a separate function then maps
 * one change and the volume's source folder to the invalidations to send. The two steps are tested
 * apart and share no state.
 */
#include "fuse/change_queue.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using K = Invalidation::Kind;
using C = FileChange::Kind;

TEST(ChangeQueue, DrainTakesEverythingInOrder) {
  ChangeQueue queue;
  EXPECT_TRUE(queue.drain().empty());
  queue.push({C::Created, "/a", "", false});
  queue.push({C::Removed, "/b", "", true});
  const std::vector<FileChange> got = queue.drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/a");
  EXPECT_EQ(got[1].kind, C::Removed);
  EXPECT_TRUE(queue.drain().empty());
}

// Paths lose the source prefix and split into parent and name: "/cloud/d/f.txt" under "/cloud"
// gives "/d" and "f.txt". A removal yields one Delete, while a creation or rename yields Entry
// items plus a Folder item for each distinct parent.
TEST(ChangeQueue, ChangesBecomeKernelInvalidations) {
  struct Case {
    FileChange change;
    std::string source;
    std::vector<Invalidation> expected;
  };
  const std::vector<Case> cases = {
      {{C::Created, "/cloud/d/f.txt", "", false}, "/cloud",
       {{K::Entry, "/d", "f.txt"}, {K::Folder, "/d", ""}}},
      {{C::Created, "/f", "", false}, "/", {{K::Entry, "/", "f"}, {K::Folder, "/", ""}}},
      {{C::Removed, "/cloud/x", "", true}, "/cloud/", {{K::Delete, "/", "x"}}},
      {{C::Renamed, "/cloud/a/x", "/cloud/a/y", false}, "/cloud",
       {{K::Entry, "/a", "x"}, {K::Entry, "/a", "y"}, {K::Folder, "/a", ""}}},
      {{C::Renamed, "/cloud/a/x", "/cloud/b/x", false}, "/cloud",
       {{K::Entry, "/a", "x"}, {K::Entry, "/b", "x"}, {K::Folder, "/a", ""}, {K::Folder, "/b", ""}}},
      // Moved in from outside the volume: only the new side is seen.
      {{C::Renamed, "/other/x", "/cloud/x", false}, "/cloud",
       {{K::Entry, "/", "x"}, {K::Folder, "/", ""}}},
      // Outside the volume, a look-alike prefix, and the volume root itself.
      {{C::Created, "/other/x", "", false}, "/cloud", {}},
      {{C::Created, "/cloudy/x", "", false}, "/cloud", {}},
      {{C::Removed, "/cloud", "", true}, "/cloud", {}},
      // 255 bytes pass, 256 are skipped.
      {{C::Created, "/" + std::string(255, 'n'), "", false}, "/",
       {{K::Entry, "/", std::string(255, 'n')}, {K::Folder, "/", ""}}},
      {{C::Created, "/" + std::string(256, 'n'), "", false}, "/", {}},
  };
  for (const Case& c : cases) {
    // Vector equality makes order part of the contract: Entry items come before Folder items, old
    // side before new.
    EXPECT_EQ(invalidations_for(c.change, c.source), c.expected) << c.change.path;
  }
}

}  // namespace
}  // namespace qv
