#include "fuse/node_table.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

constexpr std::uint64_t kRoot = NodeTable::kRootIno;

TEST(NodeTable, PathsFollowLookupsAndRenames) {
  NodeTable table;
  EXPECT_EQ(table.path_of(kRoot), "/");
  const std::uint64_t a = *table.remember(kRoot, "a");
  const std::uint64_t b = *table.remember(a, "b");
  EXPECT_EQ(table.remember(kRoot, "a"), a);  // same node, second lookup
  EXPECT_EQ(table.path_of(b), "/a/b");
  EXPECT_EQ(table.find_path("/a/b"), b);
  EXPECT_EQ(table.find_path("/"), kRoot);
  EXPECT_EQ(table.find_path("/a/c"), std::nullopt);
  EXPECT_EQ(table.remember(999, "x"), std::nullopt);

  // A folder rename moves its subtree; a file keeps its inode across folders.
  const std::uint64_t d = *table.remember(kRoot, "d");
  table.rename(kRoot, "a", d, "z");
  EXPECT_EQ(table.path_of(b), "/d/z/b");
  EXPECT_EQ(table.find(kRoot, "a"), std::nullopt);
  EXPECT_EQ(table.find(d, "z"), a);
}

TEST(NodeTable, ReplacedAndRemovedNodesLosePathButLiveUntilForgotten) {
  NodeTable table;
  const std::uint64_t old_file = *table.remember(kRoot, "f");
  const std::uint64_t tmp = *table.remember(kRoot, "f.tmp");
  table.rename(kRoot, "f.tmp", kRoot, "f");  // editor-style save
  EXPECT_EQ(table.find(kRoot, "f"), tmp);
  EXPECT_EQ(table.path_of(tmp), "/f");
  EXPECT_EQ(table.path_of(old_file), std::nullopt);
  EXPECT_EQ(table.size(), 3u);
  table.forget(old_file, 1);
  EXPECT_EQ(table.size(), 2u);

  table.remove(kRoot, "f");
  EXPECT_EQ(table.path_of(tmp), std::nullopt);
  EXPECT_EQ(table.find(kRoot, "f"), std::nullopt);
  table.forget(tmp, 1);
  EXPECT_EQ(table.size(), 1u);
}

TEST(NodeTable, ForgetCountsLookupsAndKeepsParentsOfKnownChildren) {
  NodeTable table;
  const std::uint64_t dir = *table.remember(kRoot, "dir");
  (void)table.remember(kRoot, "dir");
  const std::uint64_t child = *table.remember(dir, "c");
  table.forget(dir, 2);
  // The child still names its parent, so the parent stays.
  EXPECT_EQ(table.path_of(child), "/dir/c");
  table.forget(child, 5);  // more than were counted
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.find(kRoot, "dir"), std::nullopt);
  table.forget(kRoot, 10);
  EXPECT_EQ(table.path_of(kRoot), "/");
  // A fresh lookup gets a new number: numbers are never reused.
  EXPECT_GT(*table.remember(kRoot, "dir"), child);
}

TEST(NodeTable, OpenHandlesAnswerForANodeDeletedWhileOpen) {
  NodeTable table;
  const std::uint64_t f = *table.remember(kRoot, "f");
  EXPECT_EQ(table.open_handle(f), std::nullopt);
  table.opened(f, 7);
  table.opened(f, 9);
  table.remove(kRoot, "f");
  EXPECT_EQ(table.path_of(f), std::nullopt);
  EXPECT_EQ(table.open_handle(f), 7u);
  table.released(f, 7);
  EXPECT_EQ(table.open_handle(f), 9u);
  // Forgotten by the kernel before its last release: the node stays for that handle.
  table.forget(f, 1);
  EXPECT_EQ(table.open_handle(f), 9u);
  table.released(f, 9);
  EXPECT_EQ(table.open_handle(f), std::nullopt);
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace qv
