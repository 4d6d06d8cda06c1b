// The folder walk on a small tree behind a listing function: its counts, the first listing
// error ending it, and the stop test that ends it between listings.
#include "grpc/cloud_event_handlers.h"

#include <map>

#include <gtest/gtest.h>

#include "api/provider_registry.h"
#include "support/test_support.h"

namespace qv::grpc {
namespace {

// / holds a/ and ten.bin (10 bytes); a/ holds b/ and twenty.bin (20); b/ holds five.bin (5).
struct Tree {
  std::map<std::string, std::vector<EntryHandle>> listings;
  std::vector<std::string> listed;
  EntryHandle root = [] {
    auto r = entry_default();
    attr_set_name(r->cells().attrib, "/");
    r->is_root = true;
    return r;
  }();

  EntryHandle add(const std::string& folder, const EntryHandle& parent, std::string name, FileType type,
                  std::uint64_t size = 0) {
    auto e = entry_new(new_entry(std::nullopt, std::move(name), type, size), *get_base_fs_api());
    entry_set_parent(*e, parent);
    listings[folder].push_back(e);
    return e;
  }
  Tree() {
    listings["/"];
    const EntryHandle a = add("/", root, "a", FileType::Directory);
    add("/", root, "ten.bin", FileType::RegularFile, 10);
    const EntryHandle b = add("/a", a, "b", FileType::Directory);
    add("/a", a, "twenty.bin", FileType::RegularFile, 20);
    add("/a/b", b, "five.bin", FileType::RegularFile, 5);
    listings["/a/b"];
  }
  FolderLister lister(std::optional<std::string> failing = std::nullopt) {
    return [this, failing](const std::string& path) -> boost::asio::awaitable<Result<std::vector<EntryHandle>>> {
      listed.push_back(path);
      if (failing && path == *failing) co_return fail(ErrorKind::NotFound, "gone: " + path);
      co_return listings.at(path);
    };
  }
};

TEST(FolderWalk, CountsStopsAndErrors) {
  {
    Tree t;
    const Result<WalkCounts> all = test::run_sync(walk_folder_tree("/", t.lister(), nullptr));
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ((std::tuple{all->files, all->folders, all->bytes}), (std::tuple{3u, 2u, 35u}));
    EXPECT_EQ(t.listed.size(), 3u);
  }
  {
    Tree t;
    const Result<WalkCounts> sub = test::run_sync(walk_folder_tree("/a/b", t.lister(), nullptr));
    ASSERT_TRUE(sub);
    EXPECT_EQ((std::tuple{sub->files, sub->folders, sub->bytes}), (std::tuple{1u, 0u, 5u}));
  }
  {
    Tree t;
    const Result<WalkCounts> failed = test::run_sync(walk_folder_tree("/", t.lister("/a"), nullptr));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "gone: /a");
    EXPECT_EQ(t.listed, (std::vector<std::string>{"/", "/a"}));
  }
  {
    // The caller goes away after the first listing: nothing more is listed.
    Tree t;
    auto gone = [&t] { return !t.listed.empty(); };
    const Result<WalkCounts> stopped = test::run_sync(walk_folder_tree("/", t.lister(), gone));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), ErrorKind::Interrupted);
    EXPECT_EQ(t.listed, (std::vector<std::string>{"/"}));
  }
}

}  // namespace
}  // namespace qv::grpc
