/*
 * Exercises the two tables a VirtualFs holds in memory: open handles by number, and local entries
 * by path. A small tree of entries supplies the paths, since a file's path follows from its parent
 * links up to the root. Handles go in by number and come out by number or by path, through the
 * table itself or through free functions that take the VirtualFs. One test shares a single table
 * between threads and checks it only after they have joined.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "fs/fs.h"
#include "support/memory_provider.h"

namespace qv {
namespace {

struct Tree {
  test::MemoryProvider provider;
  std::shared_ptr<Entry> root = entry_default();
  std::shared_ptr<Entry> folder;
  Tree() {
    attr_set_name(root->cells().attrib, "/");
    root->is_root = true;
    folder = entry_new(new_entry("f", "docs", FileType::Directory, 0), provider);
    entry_set_parent(*folder, root);
  }
  std::shared_ptr<Entry> file(const std::string& name, const EntryHandle& parent) {
    auto e = entry_new(new_entry(name, name, FileType::RegularFile, 1), provider);
    entry_set_parent(*e, parent);
    return e;
  }
};

TEST(FhTable, LookupsFollowInsertAndRemove) {
  VirtualFs fs;
  Tree t;
  auto a = t.file("a.txt", t.folder);
  // The number is picked by hand here, so the lookups of 2 and 3 have known answers.
  insert_into_fh_table(fs, 2, Requester{"cat", 42}, a);
  auto found = find_entry_by_fh(fs, 2);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->entry, a);
  EXPECT_EQ(found->requester.process_id, 42u);
  auto missing = find_entry_by_fh(fs, 3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text(), "find_entry_by_fh 3 not found in fh_table");
  EXPECT_TRUE(fs.fh_table->remove(2));
  // remove reports whether the handle was present, so closing the same number twice succeeds only
  // once.
  EXPECT_FALSE(fs.fh_table->remove(2));
}

// A caller that holds some handles learns nothing of the others': numbers are not 1, 2, 3 ...,
// never repeat, never 0, and fit a JavaScript number. Two tables number differently.
TEST(FhTable, HandleNumbersAreUniqueAndNotASequence) {
  VirtualFs fs;
  VirtualFs other;
  constexpr int kCount = 20'000;
  std::set<std::uint64_t> seen;
  std::vector<std::uint64_t> order;
  for (int i = 0; i < kCount; ++i) {
    const std::uint64_t fh = next_fh(fs);
    EXPECT_NE(fh, 0u);
    // A double holds every integer up to 2^53 exactly, so numbers below 2^52 survive the trip
    // through JavaScript.
    EXPECT_LT(fh, std::uint64_t{1} << 52);
    seen.insert(fh);
    order.push_back(fh);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount)) << "a handle number was handed out twice";
  // Successive numbers are far apart and unordered: neither +1 nor any fixed step leads on.
  int small_steps = 0;
  int rising = 0;
  for (std::size_t i = 1; i < order.size(); ++i) {
    // Subtracts the smaller from the larger because unsigned subtraction wraps: 5 followed by 3
    // must count as a step of 2, not as nearly 2^64.
    const std::uint64_t step = order[i] > order[i - 1] ? order[i] - order[i - 1] : order[i - 1] - order[i];
    if (step < 1'000'000) ++small_steps;
    if (order[i] > order[i - 1]) ++rising;
  }
  EXPECT_LT(small_steps, 5);
  // Of the 19,999 steps, more than 8,000 and fewer than 12,000 must rise. A plain counter would
  // rise at all of them.
  EXPECT_GT(rising, kCount * 4 / 10);
  EXPECT_LT(rising, kCount * 6 / 10);
  // 2^48 is a sixteenth of the range and 2^51 its half, so the smallest number must lie low and
  // the largest in the upper half.
  EXPECT_LT(*seen.begin(), std::uint64_t{1} << 48) << "numbers do not spread over the range";
  EXPECT_GT(*seen.rbegin(), std::uint64_t{1} << 51);
  EXPECT_NE(next_fh(other), order.front());
}

TEST(FhTable, TakingHandlesByPathKeepsDirectoryHandles) {
  VirtualFs fs;
  Tree t;
  auto a = t.file("a.txt", t.folder);
  auto other = t.file("b.txt", t.folder);
  fs.fh_table->insert(1, {}, a);
  fs.fh_table->insert(2, {}, other);
  fs.fh_table->insert(3, {}, a);
  fs.fh_table->insert(4, {}, t.folder);
  // Handles 1 and 3 share one entry. This call only reads, so the take below still finds both.
  EXPECT_EQ(fs.fh_table->open_handles_of_path("/docs/a.txt"), (std::vector<std::uint64_t>{1, 3}));
  // The doubled slash names the same file. Taking removes the handles as it returns them, which
  // brings the table from 4 to 2.
  EXPECT_EQ(fs.fh_table->take_handles_by_path("//docs/a.txt"), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(fs.fh_table->size(), 2u);
  EXPECT_TRUE(fs.fh_table->take_handles_by_path("/docs").empty());
  EXPECT_TRUE(fs.fh_table->find(4));
}

TEST(FhTable, ConcurrentOpenAndCloseKeepEveryOtherHandle) {
  VirtualFs fs;
  Tree t;
  auto a = t.file("a.txt", t.folder);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  // Both outer vectors get their full size before any thread starts, and each thread appends only
  // to its own slot, so they need no lock.
  std::vector<std::vector<std::uint64_t>> kept(kThreads), closed(kThreads);
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < kPerThread; ++n) {
        const auto fh = next_file_handle(fs);
        insert_into_fh_table(fs, fh, {}, a);
        if (n % 2 == 0) {
          EXPECT_TRUE(fs.fh_table->remove(fh));
          closed[i].push_back(fh);
        } else {
          kept[i].push_back(fh);
        }
      }
    });
  for (auto& th : threads) th.join();
  // Each thread closes its even rounds, 250 of 500, so 4 * 250 = 1,000 handles stay open.
  EXPECT_EQ(fs.fh_table->size(), static_cast<std::size_t>(kThreads * kPerThread / 2));
  for (int i = 0; i < kThreads; ++i) {
    for (std::uint64_t fh : kept[i]) EXPECT_TRUE(fs.fh_table->find(fh)) << fh;
    for (std::uint64_t fh : closed[i]) EXPECT_FALSE(fs.fh_table->find(fh)) << fh;
  }
  EXPECT_EQ(find_fhs_by_path(fs, "/docs/a.txt").size(), fs.fh_table->size());
  EXPECT_EQ(close_handles_by_path(*fs.fh_table, "/docs/a.txt").size(), static_cast<std::size_t>(kThreads * kPerThread / 2));
  EXPECT_EQ(fs.fh_table->size(), 0u);
}

TEST(LocalEntries, KeysCompareByComponentAndChildrenAreFoundByParent) {
  VirtualFs fs;
  Tree t;
  auto a = t.file("a.txt", t.folder);
  auto b = t.file("b.txt", t.folder);
  fs.local_entries->insert("/docs/a.txt", a);
  fs.local_entries->insert("/docs//b.txt", b);
  fs.local_entries->insert("/docs/sub/c.txt", a);
  EXPECT_EQ(fs.local_entries->find("/docs/b.txt"), b);
  // Only direct children count: c.txt sits one level deeper, in /docs/sub, and is left out. The
  // key given as /docs//b.txt comes back with single slashes.
  auto under = local_entries_under(fs, "/docs/");
  ASSERT_EQ(under.size(), 2u);
  EXPECT_EQ(under[0].first, "/docs/a.txt");
  EXPECT_EQ(under[1].first, "/docs/b.txt");
  fs.local_entries->insert("/docs", t.folder);
  // Drops the file and the entry for /docs above it. Nothing was stored for /docs/sub, so four
  // entries become two, and the siblings a.txt and b.txt stay.
  fs.local_entries->remove_path_and_ancestors("/docs/sub/c.txt");
  EXPECT_EQ(fs.local_entries->find("/docs"), nullptr);
  EXPECT_EQ(fs.local_entries->find("/docs/sub/c.txt"), nullptr);
  EXPECT_EQ(fs.local_entries->size(), 2u);
}

}  // namespace
}  // namespace qv
