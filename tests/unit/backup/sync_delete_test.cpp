/*
 * Checks which destination names may be removed, how a notice path is brought to one form, and
 * where an item is moved so that its old version is kept. The first two are tables over plain
 * values. The last works in a temporary folder, because version_target learns from the disk which
 * version names are taken.
 */
#include "backup/sync_delete.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "core/fs_util.h"
#include "support/test_support.h"

namespace qv::backup {
namespace {

using Names = std::vector<std::string>;

TEST(SyncDelete, CandidatesNeedProof) {
  const SourceListing good{"w1", true, true, {"report.txt", "x", "photos"}};
  // Copies the good listing and changes one property, so a refusal in these cases has a single
  // cause.
  auto with = [&](auto change) {
    SourceListing s = good;
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    SourceListing source;
    std::string walk;
    Names dest;
    Names want;
  };
  // A name goes only if a fresh, complete listing of this very walk lacks it. Two empty walk ids
  // are equal but prove nothing, and neither does a listing without names, so old.doc stays in
  // both cases.
  const std::vector<Case> cases{
      {"names differ by case", good, "w1", {"Report.txt", "report.txt"}, {"Report.txt"}},
      {"folder kept for a file of the same name", good, "w1", {"x"}, {}},
      {"gone from the source", good, "w1", {"old.doc", "photos", "old2"}, {"old.doc", "old2"}},
      {"history folder is never removed", good, "w1", {".vrln_history"}, {}},
      {"unfinished copies stay", good, "w1", {"big.iso.VRLNTMP", "a.vrlntmp", "a.vrlntmp.progress"}, {}},
      {"other progress files go", good, "w1", {"a.progress"}, {"a.progress"}},
      {"cached listing", with([](SourceListing& s) { s.fresh = false; }), "w1", {"old.doc"}, {}},
      {"listing failed part way", with([](SourceListing& s) { s.complete = false; }), "w1",
       {"old.doc"}, {}},
      {"listing of another walk", good, "w2", {"old.doc"}, {}},
      {"no walk id", with([](SourceListing& s) { s.walk_id.clear(); }), "", {"old.doc"}, {}},
      {"source folder without children", with([](SourceListing& s) { s.names.clear(); }), "w1",
       {"old.doc"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sync_delete_candidates(c.source, c.walk, c.dest), c.want);
  }
}

TEST(SyncDelete, NoticePaths) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  // A .. part is refused, not resolved, and so is a path without a leading slash. Extra slashes,
  // backslashes and . parts are tidied instead.
  const std::vector<Case> cases{
      {"/src/a.txt", "/src/a.txt"},
      {"//src///a.txt/", "/src/a.txt"},
      {"\\src\\a.txt", "/src/a.txt"},
      {"/src/./a", "/src/a"},
      {"/", "/"},
      {"/src/../../x", std::nullopt},
      {"/src/..", std::nullopt},
      {"src/a", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalise_notice_path(c.in), c.want);
  }
}

// Three versions of one item taken in the same millisecond all survive on disk.
TEST(SyncDelete, VersionsInOneMillisecondAreAllKept) {
  test::TempDir dir;
  const std::string root = dir.path().string();
  // Taken once, so all three rounds ask for the same millisecond and only the exists check tells
  // them apart.
  const auto now = std::chrono::system_clock::now();
  auto exists = [](const std::string& p) { return std::filesystem::exists(p); };
  std::vector<std::string> kept;
  for (int i = 0; i < 3; ++i) {
    const std::string item = root + "/docs/a.tar.gz";
    ASSERT_TRUE(create_dirs(root + "/docs"));
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the rename.
    std::ofstream(item) << "v" << i;
    auto t = version_target(item, now, exists);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->folder, root + "/docs/.vrln_history/a.tar.gz");
    ASSERT_TRUE(create_dirs(t->folder));
    // On POSIX a rename silently replaces an existing file, so a repeated target would lose an
    // earlier version.
    std::filesystem::rename(item, t->path);
    kept.push_back(t->path);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(read_file(kept[i]).value_or(""), fmt::format("v{}", i));
    EXPECT_TRUE(kept[i].ends_with(".gz"));
  }
  EXPECT_FALSE(version_target("/", now, exists));
  EXPECT_FALSE(version_target("/d/../x", now, exists));
}

}  // namespace
}  // namespace qv::backup
