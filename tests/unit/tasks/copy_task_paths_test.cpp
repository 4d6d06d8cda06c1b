/*
 * Checks the pure path rules of copy tasks: where an item below the source lands under the
 * destination, and how a free name is formed by adding a number. Both tests run tables of inputs
 * through functions that touch no files.
 */
#include "tasks/copy_task_paths.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(CopyTaskPaths, ItemDestinations) {
  struct Case {
    std::string_view source, dest;
    std::optional<std::string> override_name;
    std::string_view item;
    bool is_dir;
    std::optional<std::string> expected;
  };
  // The source's last name is kept: with source /A/B, the item /A/B/sub gives B/sub and so
  // /X/B/sub. An override C replaces the B for folders. No value comes back for an item outside
  // the source.
  const std::vector<Case> cases = {
      {"/A/B", "/X", std::nullopt, "/A/B/sub", true, "/X/B/sub"},
      {"/A/B", "/X", "C", "/A/B/sub", true, "/X/C/sub"},
      {"/A/B", "/X", "C", "/A/B", true, "/X/C"},
      // The override plays no part for files.
      {"/A/B", "/X", "C", "/A/B/f.txt", false, "/X/B/f.txt"},
      {"/A/B/", "/X/", std::nullopt, "/A/B/Ünï/c d", true, "/X/B/Ünï/c d"},
      {"/B", "/X", std::nullopt, "/B/s", true, "/X/B/s"},
      {"/A/B", "/", std::nullopt, "/A/B", true, "/B"},
      // Not below the base.
      {"/A/B", "/X", std::nullopt, "/AB/c", true, std::nullopt},
      {"/A/B", "/X", std::nullopt, "/A", true, std::nullopt},
      {"/", "/X", std::nullopt, "/a", true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(copy_item_destination(c.source, c.dest, c.override_name, c.item, c.is_dir), c.expected)
        << c.source << " -> " << c.dest << " item " << c.item;
  }
}

TEST(CopyTaskPaths, FreeNameCandidates) {
  struct Case {
    std::string_view name;
    std::uint32_t n;
    std::string_view expected;
  };
  // The number goes before the last dot, so a.tar.gz gives a.tar(1).gz. A leading dot starts no
  // extension, and the bare dot at the end of "a." is lost.
  for (const Case& c : {Case{"a.txt", 2, "a(2).txt"}, Case{"a.tar.gz", 1, "a.tar(1).gz"}, Case{"README", 1, "README(1)"},
                        Case{".profile", 1, ".profile(1)"}, Case{"a.", 3, "a(3)"}, Case{"Ünï.txt", 1, "Ünï(1).txt"}}) {
    EXPECT_EQ(renamed_file_candidate(c.name, c.n), c.expected) << c.name;
  }
  // Folders have no extension, so the number goes at the very end.
  EXPECT_EQ(renamed_folder_candidate("B.d", 1), "B.d(1)");
}

}  // namespace
}  // namespace qv
