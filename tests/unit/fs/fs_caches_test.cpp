// The path-keyed answer caches of the file-system layer (detail properties, memberships), the
// ordered delivery of change records, and the background tasks of listings.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "fs/fs_ops.h"
#include "fs/fs_tasks.h"
#include "fs/space.h"
#include "store/dir_cache.h"
#include "support/memory_provider.h"
#include "support/test_support.h"
#include "support/dir_cache_fixture.h"
#include "support/write_fixture.h"

namespace qv {
namespace {

using test::MemoryProvider;

// A fixed moment keeps the tests off the real clock: ages are made by adding seconds to a member,
// so a lifetime of 120 s is crossed without waiting.
constexpr auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

// Answers detail properties (original path: the item's path inside the account) and
// memberships, counting the questions; either can be made to fail.
class DetailProvider : public MemoryProvider {
 public:
  using MemoryProvider::MemoryProvider;
  // The counters and the failure flag are shared pointers, and copying the provider copies the
  // pointers, not the numbers. A question asked through a clone therefore counts into the same
  // total the test reads from det, and switching the flag reaches the clones too. Plain members
  // would split the count between copies.
  CloudStorageApiHandle clone_box() const override { return std::make_shared<DetailProvider>(*this); }
  std::shared_ptr<std::atomic<int>> detail_calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> membership_calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> failing = std::make_shared<std::atomic<bool>>(false);
  // The number is taken before the failure check, so a refused question counts as well. It is then
  // written into total_file_count, which lets a test tell a new answer from a repeated one even
  // when the path is the same.
  ApiTask<FileDetailProperties> get_file_detail_properties(EntryHandle entry) const override {
    const int n = ++*detail_calls;
    if (*failing) co_return fail(ErrorKind::GeneralFailure, "provider down");
    const auto full = entry_full_path(*entry);
    FileDetailProperties p;
    // The search starts at position 1 to step over the leading slash; a path with no second slash,
    // such as "/Det", is returned whole.
    const auto inside = full.find('/', 1);  // "/Det/sub/a.txt" -> "/sub/a.txt"
    p.original_path = inside == std::string::npos ? full : full.substr(inside);
    p.total_file_count = static_cast<std::uint64_t>(n);
    co_return p;
  }
  // The answer carries the number of its question: the first gives "VIP1", the second "VIP2". A
  // failed question uses up its number as well, so gaps in the names show how often the provider
  // refused.
  ApiTask<std::vector<CloudMembershipInfo>> get_cloud_memberships() const override {
    const int n = ++*membership_calls;
    if (*failing) co_return fail(ErrorKind::GeneralFailure, "provider down");
    co_return std::vector<CloudMembershipInfo>{{"VIP" + std::to_string(n), std::nullopt, std::nullopt}};
  }
};

// Puts the counting provider into the virtual tree as /Det, beside the base fixture's own account,
// with a directory cache and the answer caches reading one clock. A test moves now to age both at
// once.
class FsCachesTest : public test::EntryFixture {
 protected:
  void SetUp() override {
    test::EntryFixture::SetUp();
    det = std::make_shared<DetailProvider>("Det", "u3", DataSourceType::Ftp);
    providers.add(det);
    root = test::make_test_root(*mem);
    entry_set_parent(*folder, root);
    fs.root = root;
    fs.dir_cache = make_cache();
    // The clock is a lambda over this, not a copy of the time, so a later change of now is seen by
    // the caches already built.
    fs.caches = std::make_shared<FsCaches>([this] { return now; });
    // Maps an account to the path its items are shown under. One account is known here; a name or
    // user that differs gets no path, which a later test uses to see the unregistered case.
    fs.caches->root_path_of_account = [](std::string_view name, std::string_view user) -> std::optional<std::string> {
      if (name == "Det" && user == "u3") return "/Det(u3)";
      return std::nullopt;
    };
    ASSERT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/", false, false, false)));
    // The provider calls its top folder by its own name. Giving it the name Det and the virtual
    // root as parent makes its full path /Det, which the lookups below and the cached child of "/"
    // both rely on.
    det_root = det->entry_of("root");
    attr_set_name(det_root->cells().attrib, "Det");
    entry_set_parent(*det_root, root);
    fs.dir_cache->add_child_to_cache("/", det_root, true);
  }
  void TearDown() override {
    // The listener is set through a free function and would outlive the fixture, so it is cleared
    // first. The cache is stopped and released before the base teardown because its options hold
    // lambdas that read members of this object.
    set_fs_change_listener({});
    fs.dir_cache->stop();
    fs.dir_cache.reset();
    test::EntryFixture::TearDown();
  }
  // Each call opens a cache over the same db directory. A second cache can therefore read what an
  // earlier one wrote there, which is how the restart test below works.
  std::shared_ptr<DirCache> make_cache() {
    auto o = test::test_dir_cache_options(dir.path() / "db", [this] { return now; },
                                          [](const std::string&) { return std::uint64_t{60}; });
    // Read through the member whenever the cache asks, so a test can turn persistence on or off
    // while the cache is alive.
    o.persistence = [this] { return persistence.load(); };
    return *DirCache::create(std::move(o));
  }
  std::string det_file(const std::string& name) { return det->add("root", name, false, test::bytes("x")); }
  // Sorted, so comparisons do not depend on the order in which a listing returns its children.
  static std::vector<std::string> names(const std::vector<EntryHandle>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(entry_name(*e));
    std::sort(out.begin(), out.end());
    return out;
  }

  VirtualFs fs;
  EntryHandle root;
  EntryHandle det_root;
  std::shared_ptr<DetailProvider> det;
  std::chrono::system_clock::time_point now = kNow;
  std::atomic<bool> persistence{false};
};

// ---- original paths --------------------------------------------------------------------------

TEST(OriginalPath, RewrittenUnderTheAccountRoot) {
  struct Case {
    std::string root, original, expected;
  };
  // The rows pin down how separators are joined. Doubled slashes collapse and backslashes count as
  // separators. A trailing slash is dropped from "/docs/", while a trailing backslash in "docs\\"
  // comes out as a slash. An empty root leaves no leading slash, and an empty original under a
  // real root gives the root with a slash after it.
  const std::vector<Case> cases = {
      {"/A(u1)", "/docs/a.txt", "/A(u1)/docs/a.txt"},
      {"", "/docs/a.txt", "docs/a.txt"},
      {"/A(u1)", "//docs//a.txt", "/A(u1)/docs/a.txt"},
      {"/A(u1)", "docs\\sub\\a.txt", "/A(u1)/docs/sub/a.txt"},
      {"/A(u1)", "/docs/", "/A(u1)/docs"},
      {"/A(u1)", "docs\\", "/A(u1)/docs/"},
      {"/A(u1)", "/", "/A(u1)/"},
      {"/A(u1)", "", "/A(u1)/"},
      {"", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rewrite_original_path(c.root, c.original), c.expected) << c.root << " + " << c.original;
}

// The virtual root has no first component, so it belongs to no account and the answer is empty;
// space_key still has to give it a key, and that is "/".
TEST(OriginalPath, CloudRootIsTheFirstComponent) {
  EXPECT_EQ(cloud_root_of_path("/A/b/c"), "/A");
  EXPECT_EQ(cloud_root_of_path("/"), std::nullopt);
  EXPECT_EQ(space_key("/"), "/");
}

// ---- detail properties and memberships -------------------------------------------------------

TEST_F(FsCachesTest, DetailPropertiesExpireAfterTheirLifetimeAndFailuresKeepTheOldRecord) {
  det_file("a.txt");
  struct Step {
    const char* what;
    int advance_secs;
    bool force;
    bool failing;
    bool ok;
    int calls;  // provider questions so far
  };
  // The clock adds up over the steps. The record made at 0 s is still good at exactly 120 s and
  // stale at 121 s, where the second question stores a new one. The remaining steps do not move
  // the clock, so that record and the forced one after it stay fresh. The forced failure raises
  // the count to 4, and the last step leaves it at 4 although the provider is still failing.
  const std::vector<Step> steps = {
      {"a miss asks the provider", 0, false, false, true, 1},
      {"120 s later the record is fresh", 120, false, false, true, 1},
      {"121 s later it is asked again", 1, false, false, true, 2},
      {"force_refresh asks while fresh", 0, true, false, true, 3},
      {"a failure is returned", 0, true, true, false, 4},
      {"the record before the failure stays", 0, false, true, true, 4},
  };
  std::shared_ptr<const FileDetailProperties> last;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    now += std::chrono::seconds(s.advance_secs);
    *det->failing = s.failing;
    auto r = test::run_sync(lookup_entry_original_path(fs, "/Det/a.txt", s.force));
    ASSERT_EQ(r.has_value(), s.ok);
    EXPECT_EQ(det->detail_calls->load(), s.calls);
    // A failed step leaves last alone, so the step after it is compared with the record made
    // before the failure, the one numbered 3.
    if (!r) continue;
    EXPECT_EQ((*r)->original_path, "/Det(u3)/a.txt");
    // A cached answer is the stored record itself; a new question stores a new one.
    if (last) {
      // Both sides must agree: the same pointer exactly when the question number is unchanged. In
      // the second step both numbers are 1 and the pointer is the same; in the third the number
      // goes from 1 to 2 and the pointer must differ.
      EXPECT_EQ(*r == last, (*r)->total_file_count == last->total_file_count);
    }
    last = *r;
  }
}

TEST_F(FsCachesTest, DetailPropertiesOfAnUnregisteredAccountKeepTheProvidersPath) {
  det_file("a.txt");
  // With no path for the account, the provider's "/a.txt" is rewritten against nothing and comes
  // out as "a.txt", the same form the empty root gives in the table above.
  fs.caches->root_path_of_account = [](std::string_view, std::string_view) { return std::optional<std::string>(); };
  auto r = test::run_sync(lookup_entry_original_path(fs, "/Det/a.txt", false));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->original_path, "a.txt");
  auto missing = test::run_sync(lookup_entry_original_path(fs, "/Det/none.txt", false));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  // The missing file was refused while its path was looked up, so the provider was not asked for
  // its details and the count stays at one.
  EXPECT_EQ(det->detail_calls->load(), 1);
}

// Path-keyed records follow the item only through their lifetime: the new path is asked of the
// provider for the item in its new place, and the old path stops answering once it expires.
TEST_F(FsCachesTest, DetailRecordsAfterRenameMoveAndDelete) {
  ASSERT_TRUE(test::run_sync(mkdir(std::nullopt, fs, "/Det/sub", false)));
  // Each op receives the old path and moves or removes the item; new_path is empty when nothing is
  // left to look up afterwards.
  struct Case {
    std::string name;
    std::function<Result<void>(const std::string& path)> op;
    std::optional<std::string> new_path;
    std::string new_original;
  };
  const std::vector<Case> cases = {
      {"r.txt",
       [&](const std::string& p) { return test::run_sync(rename_path(std::nullopt, fs, p, "/Det/r2.txt", false)); },
       "/Det/r2.txt", "/Det(u3)/r2.txt"},
      {"m.txt",
       [&](const std::string& p) {
         return test::run_sync(move_entries(own_process_caller("t"), fs, {p}, "/Det/sub", false, std::nullopt,
                                            false, false));
       },
       "/Det/sub/m.txt", "/Det(u3)/sub/m.txt"},
      {"d.txt", [&](const std::string& p) { return test::run_sync(delete_paths(std::nullopt, fs, {p}, false, false)); },
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    det_file(c.name);
    const auto old_path = "/Det/" + c.name;
    // The file went straight into the provider, so /Det is listed by force to make the layer know
    // it. The lookup that follows stores a record under the old path; without it there would be
    // nothing that could still answer after the operation.
    ASSERT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/Det", true, false, false)));
    ASSERT_TRUE(test::run_sync(lookup_entry_original_path(fs, old_path, false)));
    ASSERT_TRUE(c.op(old_path));
    if (c.new_path) {
      const int before = det->detail_calls->load();
      auto moved = test::run_sync(lookup_entry_original_path(fs, *c.new_path, false));
      ASSERT_TRUE(moved);
      EXPECT_EQ((*moved)->original_path, c.new_original);
      // Exactly one more question shows that the record was not carried over to the new path and
      // that the answer was made for the item in its new place.
      EXPECT_EQ(det->detail_calls->load(), before + 1);
    }
    // One second past the 120 s lifetime. Now the old path has to be resolved again, and since the
    // item has left it the answer is NotFound.
    now += std::chrono::seconds(121);
    auto gone = test::run_sync(lookup_entry_original_path(fs, old_path, false));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), ErrorKind::NotFound);
  }
}

// Counting the questions explains the names: the first gives VIP1, the forced one VIP2, the forced
// failure is the third and the failure after expiry the fourth, so the next success is VIP5. The
// calls answered from the cache take no number.
TEST_F(FsCachesTest, MembershipsAreAskedAgainWhenStaleOrForcedAndKeptOnFailure) {
  auto first = test::run_sync(get_cloud_memberships_cached(fs, "/Det", false));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->front().name, "VIP1");
  EXPECT_EQ(test::run_sync(get_cloud_memberships_cached(fs, "/Det", false))->front().name, "VIP1");
  EXPECT_EQ(test::run_sync(get_cloud_memberships_cached(fs, "/Det", true))->front().name, "VIP2");
  *det->failing = true;
  EXPECT_FALSE(test::run_sync(get_cloud_memberships_cached(fs, "/Det", true)));
  EXPECT_EQ(test::run_sync(get_cloud_memberships_cached(fs, "/Det", false))->front().name, "VIP2");
  now += std::chrono::seconds(121);
  // An expired list is not used as a fallback: VIP2 is still known here, yet the provider's
  // failure is what the caller gets.
  EXPECT_FALSE(test::run_sync(get_cloud_memberships_cached(fs, "/Det", false)));
  *det->failing = false;
  EXPECT_EQ(test::run_sync(get_cloud_memberships_cached(fs, "/Det", false))->front().name, "VIP5");
}

// ---- change delivery -------------------------------------------------------------------------

// Several publications at once, on four threads: each one's records reach the listener in list
// order, and a record is handed over only after the listener finished the one before it.
TEST(FsChangeDelivery, RecordsOfOnePublicationAreDeliveredOneAfterAnother) {
  constexpr int kPublications = 8;
  constexpr int kRecords = 25;
  std::mt19937 rng(20261217);
  // Filled before the threads start and afterwards only read with at(), so the listener needs no
  // lock for it. The fixed seed gives the same waits on each run.
  std::map<std::string, int> yields;  // per record: how long the listener takes
  for (int p = 0; p < kPublications; ++p)
    for (int r = 0; r < kRecords; ++r) yields[fmt::format("/p{}/{}", p, r)] = static_cast<int>(rng() % 6);

  boost::asio::io_context io;
  std::mutex mutex;
  std::map<int, std::vector<int>> order;
  std::map<int, int> in_flight;
  std::atomic<bool> overlap{false};
  std::atomic<int> flag_seen{0};
  set_fs_change_listener([&](FsChangeEvent e, bool notify) -> boost::asio::awaitable<void> {
    int p = 0, r = 0;
    // The path carries both numbers: "/p3/17" is record 17 of publication 3.
    std::sscanf(e.path.c_str(), "/p%d/%d", &p, &r);
    if (notify) ++flag_seen;
    {
      std::lock_guard lock(mutex);
      // The count is above zero only while an earlier record of the same publication is between
      // its start and its end, so a non-zero value here means two were handed over at once.
      if (in_flight[p]++ != 0) overlap = true;
    }
    // Each post gives the other tasks a chance to run while this record is unfinished. The mutex
    // is not held here: after a co_await the coroutine may go on in another thread, and a
    // std::mutex must be unlocked by the thread that locked it.
    for (int i = 0; i < yields.at(e.path); ++i) co_await boost::asio::post(io, boost::asio::use_awaitable);
    std::lock_guard lock(mutex);
    --in_flight[p];
    order[p].push_back(r);
  });
  VirtualFs fs;
  for (int p = 0; p < kPublications; ++p) {
    std::vector<FsChangeEvent> events;
    for (int r = 0; r < kRecords; ++r)
      events.push_back(FsChangeEvent{FsChangeEvent::Kind::Created, fmt::format("/p{}/{}", p, r), {}, false});
    // Posted, not called, so the publications start on the pool's threads. The handlers are queued
    // before any run() begins, which keeps run() from returning at once for lack of work.
    boost::asio::post(io, [&fs, &io, events = std::move(events)]() mutable {
      spawn_fs_task(fs, std::move(events), true, io.get_executor());
    });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  // run() returns when no work is left, so after the joins no listener is active and the results
  // can be read without the mutex.
  for (auto& t : threads) t.join();
  set_fs_change_listener({});

  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(flag_seen.load(), kPublications * kRecords);
  std::vector<int> expected(kRecords);
  for (int r = 0; r < kRecords; ++r) expected[static_cast<std::size_t>(r)] = r;
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kPublications));
  for (const auto& [p, seen] : order) EXPECT_EQ(seen, expected) << "publication " << p;
}

TEST(FsChangeDelivery, WithoutAListenerNothingIsStarted) {
  set_fs_change_listener({});
  boost::asio::io_context io;
  VirtualFs fs;
  publish_fs_change(fs, FsChangeEvent{FsChangeEvent::Kind::Deleted, "/a", {}, false}, true, io.get_executor());
  // run() returns the number of handlers it executed; zero proves that nothing was put on the
  // executor.
  EXPECT_EQ(io.run(), 0u);
}

// ---- background tasks of listings ----------------------------------------------------------

TEST(OfflineFolderCheck, DelayComesFromTheRequest) {
  // No value in the request means the default of 10 s, zero means that no check is made at all,
  // and another number is taken as seconds.
  EXPECT_EQ(offline_check_delay(std::nullopt), std::chrono::seconds(10));
  EXPECT_EQ(offline_check_delay(0), std::nullopt);
  EXPECT_EQ(offline_check_delay(3), std::chrono::seconds(3));
}

TEST_F(FsCachesTest, OfflineFolderCheckListsTheFolderAgainAndAnnouncesArrivals) {
  det_file("old.txt");
  ASSERT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/Det", false, false, false)));
  std::vector<FsChangeEvent> announced;
  fs.dir_cache->set_change_listener([&](std::vector<FsChangeEvent> e, bool) {
    announced.insert(announced.end(), e.begin(), e.end());
  });
  det_file("arrived.iso");
  // The cached listing still answers until the check lists the folder again.
  EXPECT_EQ(names(get_cached_listing(fs, "/Det", false, false)->children), (std::vector<std::string>{"old.txt"}));

  std::vector<std::chrono::seconds> slept;
  // The wait is passed in as a function, so the test notes the length asked for and goes on at
  // once.
  FsSleep sleep = [&](std::chrono::seconds d) -> boost::asio::awaitable<void> {
    slept.push_back(d);
    co_return;
  };
  test::run_sync([&]() -> boost::asio::awaitable<bool> {
    co_await check_folder_after_offline_download(fs, det_root, std::chrono::seconds(10), sleep);
    co_return true;
  }());
  EXPECT_EQ(slept, (std::vector<std::chrono::seconds>{std::chrono::seconds(10)}));
  EXPECT_EQ(names(get_cached_listing(fs, "/Det", false, false)->children),
            (std::vector<std::string>{"arrived.iso", "old.txt"}));
  // old.txt is in both the cached and the new listing and gives no record; only the difference is
  // announced.
  EXPECT_EQ(announced, (std::vector<FsChangeEvent>{{FsChangeEvent::Kind::Created, "/Det/arrived.iso", {}, false}}));
}

// A listing that lived only in memory is written by the task and read back after a restart;
// with persistence off the task writes nothing.
TEST_F(FsCachesTest, WholeCachePersistenceSurvivesARestart) {
  det_file("a.txt");
  det_file("b.txt");
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "persistence on" : "persistence off");
    fs.dir_cache->stop();
    fs.dir_cache.reset();
    // The directory is emptied after the cache that used it is gone, so the round with persistence
    // off cannot read rows written by the round before.
    std::filesystem::remove_all(dir.path() / "db");
    // Off while the listing is entered, so whatever is on disk later was written by the task and
    // not by put_folder.
    persistence = false;
    fs.dir_cache = make_cache();
    fs.dir_cache->add_child_to_cache("/", det_root, true);
    auto listed = test::run_sync(det->get_subfiles(det_root, false));
    ASSERT_TRUE(listed);
    for (const auto& e : *listed) entry_set_parent(*e, det_root);
    fs.dir_cache->put_folder("/Det", CachedFolder{*listed, file_time_from_system(now)});

    persistence = on;
    test::run_sync([&]() -> boost::asio::awaitable<bool> {
      co_await persist_whole_cache_once(fs);
      co_return true;
    }());
    fs.dir_cache->stop();

    // On in both rounds, so an empty answer in the second one comes from nothing having been
    // written and not from a cache that does not read.
    persistence = true;
    VirtualFs restarted;
    restarted.root = root;
    restarted.dir_cache = make_cache();
    // As at start-up: the account folders are entered under "/" before anything is listed.
    restarted.dir_cache->add_child_to_cache("/", det_root, true);
    auto back = get_cached_listing(restarted, "/Det", false, false);
    if (on) {
      ASSERT_TRUE(back);
      EXPECT_EQ(names(back->children), (std::vector<std::string>{"a.txt", "b.txt"}));
    } else {
      EXPECT_FALSE(back);
    }
    restarted.dir_cache->stop();
  }
}

}  // namespace
}  // namespace qv
