/*
 * Runs the path-level operations of the virtual file system against in-memory providers: lookups,
 * listings, file handles, deletes, renames, copies, merges, space queries and upload destinations.
 * The fixture ties two accounts to one directory cache and a clock moved by hand. A test usually
 * puts items into a provider, drives a coroutine to its end with run_sync, then compares the
 * provider's files, its call log, the cache and the change records. Items put straight into a
 * provider are unknown to a listing cached earlier, so many tests list by force first. Several
 * switches are set through free functions and have to be put back.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <random>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "api/remote_rpc/remote_rpc_api.h"
#include "entry/entry_listing.h"
#include "entry/entry_read.h"
#include "entry/local_tmp_file.h"
#include "fs/copy_tasks.h"
#include "fs/fs_ops.h"
#include "fs/merge_tasks.h"
#include "fs/upload_dest.h"
#include "fs/requester.h"
#include "fs/space.h"
#include "store/dir_cache.h"
#include "support/memory_provider.h"
#include "support/test_support.h"
#include "support/dir_cache_fixture.h"
#include "support/write_fixture.h"
#include "transfers/transfers.h"

namespace qv {
namespace {

using test::MemoryProvider;

// Fixed, so that a cached listing of any age can be made by subtracting seconds from it.
constexpr auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

// A provider that runs a step after it has taken its listing and before it answers: the place
// where a local change overtakes a listing in flight.
class PausingProvider : public MemoryProvider {
 public:
  using MemoryProvider::MemoryProvider;
  // Held through a shared pointer, so a step set on the fixture's provider is seen by clones as
  // well. The same holds for the counters and settings below.
  std::shared_ptr<std::function<void()>> during_listing = std::make_shared<std::function<void()>>();
  CloudStorageApiHandle clone_box() const override { return std::make_shared<PausingProvider>(*this); }
  std::shared_ptr<std::atomic<int>> space_calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::optional<SpaceInfo>> space = std::make_shared<std::optional<SpaceInfo>>();
  // An empty space setting makes the question fail. The count goes up first, so failed questions
  // are included in it.
  ApiTask<SpaceInfo> get_space_info(EntryHandle) const override {
    ++*space_calls;
    if (!*space) co_return fail(ErrorKind::GeneralFailure, "no space");
    co_return **space;
  }
  // A provider-side copy: a new file of the same name and content under dest.
  ApiTask<void> copy_file(EntryHandle entry, EntryHandle dest) const override {
    // The source is looked up again in the provider by id, so the copy has the content stored
    // there and not something kept locally. One item is added; what lies below a folder is not
    // walked here.
    auto f = file(entry_id(*entry));
    if (!f) co_return fail(ErrorKind::NotFound, "no such file");
    add(entry_id(*dest), entry_name(*entry), f->is_dir, f->content);
    co_return Result<void>{};
  }
  // Sizes of the batches asked to delete; the batch at fail_delete_batch (counted from 0) fails.
  std::shared_ptr<std::vector<std::size_t>> delete_batches = std::make_shared<std::vector<std::size_t>>();
  std::shared_ptr<std::optional<std::size_t>> fail_delete_batch = std::make_shared<std::optional<std::size_t>>();
  ApiTask<void> delete_files(std::vector<EntryHandle> entries, bool permanently) const override {
    // The size is noted before the check, which makes size() - 1 the index of the batch in hand:
    // the first batch is compared with 0. An unset fail_delete_batch equals no index, so then
    // nothing is refused. A refused batch stays in the list of sizes.
    delete_batches->push_back(entries.size());
    if (*fail_delete_batch == delete_batches->size() - 1) co_return fail(ErrorKind::GeneralFailure, "batch refused");
    co_return co_await MemoryProvider::delete_files(std::move(entries), permanently);
  }
  ApiTask<std::vector<EntryHandle>> get_subfiles(EntryHandle folder, bool force) const override {
    auto listed = co_await MemoryProvider::get_subfiles(folder, force);
    // The listing is already taken when the step runs, so the answer is older than the change the
    // step makes. The step is moved out before it is called and therefore runs once, even if it
    // causes another listing.
    if (auto step = std::exchange(*during_listing, {})) step();
    co_return listed;
  }
};

// Copy tasks that are only recorded.
struct RecordingCopyTasks : CopyTasks {
  std::vector<CopyTaskRequest> requests;
  // Answers with a task id and copies nothing, so a test can look at the request while both
  // accounts are still as they were.
  ApiTask<std::string> add_copy_task(CopyTaskRequest request) override {
    requests.push_back(request);
    co_return std::string("task-1");
  }
};

// Holds the account of the base fixture, whose folder is shown as /docs, and a second one that a
// test mounts as /Pause when it needs two accounts. Change records and upload hand-overs are
// collected in vectors instead of going to a real client or queue.
class FsOps : public test::EntryFixture {
 protected:
  void SetUp() override {
    test::EntryFixture::SetUp();
    pausing = std::make_shared<PausingProvider>("Pause", "u2", DataSourceType::Ftp);
    providers.add(pausing);
    root = test::make_test_root(*mem);
    entry_set_parent(*folder, root);
    fs.root = root;
    // The clock and the lifetime are read through this, so a test can change now or ttl after the
    // cache was built and the next check uses the new value.
    fs.dir_cache = *DirCache::create(test::test_dir_cache_options(
        dir.path() / "db", [this] { return now; }, [this](const std::string&) { return ttl; }));
    fs.caches = std::make_shared<FsCaches>([this] { return now; });
    // The listener may run on several threads in the concurrency test, hence the lock around the
    // vector.
    set_fs_change_listener([this](FsChangeEvent e, bool) -> boost::asio::awaitable<void> {
      std::lock_guard lock(events_mutex);
      events.push_back(std::move(e));
      co_return;
    });
    TransferHooks hooks;
    // Stands in for the upload queue: it notes the path of the entry handed over and uploads
    // nothing, so a closed file does not reach the provider by itself. With queue_fails set it
    // refuses before noting anything, and a failed hand-over leaves no trace in uploads.
    hooks.add_upload_task = [this](Requester, EntryHandle e, bool) -> boost::asio::awaitable<Result<void>> {
      if (queue_fails.load()) co_return fail(ErrorKind::Other, "the task row cannot be written");
      std::lock_guard lock(events_mutex);
      uploads.push_back(entry_full_path(*e));
      co_return Result<void>{};
    };
    set_transfer_hooks(std::move(hooks));
  }
  void TearDown() override {
    // The listener captures this, so it is removed before the cache and the members it writes to
    // are gone.
    set_fs_change_listener({});
    fs.dir_cache->stop();
    fs.dir_cache.reset();
    set_system_status(false, false, std::nullopt);
    test::EntryFixture::TearDown();
  }

  // The names the provider holds under a folder id, sorted.
  std::vector<std::string> provider_names(const MemoryProvider& p, const std::string& parent_id) {
    std::vector<std::string> out;
    std::lock_guard lock(p.account().mutex);
    // The account's own root record is left out, since it is a folder but not a child.
    for (const auto& [id, f] : p.account().files)
      if (f.parent_id == parent_id && id != "root") out.push_back(f.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> sorted_names(const std::vector<EntryHandle>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(entry_name(*e));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> calls() { return mem->account().calls_snapshot(); }
  // Tests clear the log just before the step they look at, so that the comparison afterwards holds
  // only the calls of that step. The log belongs to the account and is guarded by the account's
  // mutex.
  void clear_calls() {
    std::lock_guard lock(mem->account().mutex);
    mem->account().calls.clear();
  }
  // A second account mounted under the root as /Pause.
  EntryHandle mount_pausing() {
    EXPECT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/", false, false, false)));
    auto top = pausing->entry_of("root");
    // Naming the provider's top entry Pause and placing it under the virtual root gives it the
    // full path /Pause; the cached child added next lets lookups walk down into it.
    attr_set_name(top->cells().attrib, "Pause");
    entry_set_parent(*top, root);
    fs.dir_cache->add_child_to_cache("/", top, true);
    return top;
  }

  // One step of the concurrency test: create (and stand in for the upload), delete or list.
  boost::asio::awaitable<void> random_op(int op, std::string name, std::atomic<int>& failures_unexpected) {
    // The name is a parameter taken by value, so it lives in the coroutine's frame. The loop that
    // spawns these tasks has finished before they run, and a reference into it would dangle.
    const auto path = "/docs/" + name;
    if (op == 0) {
      auto fh = co_await create_file(own_process_caller("t"), fs, path, 0);
      // A refused create is normal here, because another task may have made the same name first. A
      // close that fails after a successful create is not, and is counted.
      if (fh) {
        if (!co_await close_file(fs, *fh, 0, false)) ++failures_unexpected;
        // Stand in for the upload the queue would make: the file reaches the provider.
        {
          auto& account = mem->account();
          // The search for the name and the insertion happen under one lock. If it were released
          // between them, two tasks could each find the name absent and give the provider the same
          // file twice.
          std::lock_guard lock(account.mutex);
          bool present = false;
          for (const auto& [id, f] : account.files) present |= f.parent_id == entry_id(*folder) && f.name == name;
          if (!present) {
            const auto id = "up" + std::to_string(account.next_id++);
            account.files[id] = test::MemoryFile{id, entry_id(*folder), name, false, {}};
          }
        }
        // Removed only after the provider has the file, so at each moment the name is backed by
        // the local entry, the provider or both.
        fs.local_entries->remove(path);
      }
    } else if (op == 1) {
      auto e = co_await find_by_path(fs, path, false, false);
      if (e && !(*e)->is_root && entry_local_entry(**e) == nullptr)
        (void)co_await delete_entry(std::nullopt, fs, *e, false, false, false);
    } else if (op == 2) {
      (void)co_await read_dir(std::nullopt, fs, "/docs", true, false, false);
    } else {
      (void)co_await read_dir(std::nullopt, fs, "/docs", false, true, false);
    }
  }

  VirtualFs fs;
  EntryHandle root;
  std::shared_ptr<PausingProvider> pausing;
  std::chrono::system_clock::time_point now = kNow;
  // In seconds. Zero means that age alone does not make a listing stale.
  std::uint64_t ttl = 60;
  // Guards events and uploads, which the listener and the upload hook fill.
  std::mutex events_mutex;
  std::vector<FsChangeEvent> events;
  std::vector<std::string> uploads;
  std::atomic<bool> queue_fails{false};
};

// ---- lookups and listings ----

TEST_F(FsOps, LookupsResolveByExactNameAndRefuseBadPaths) {
  cloud_file("README.txt", test::bytes("r"));
  // GeneralFailure is used as the mark for "found", because none of these lookups is expected to
  // fail with it.
  struct Case {
    std::string path;
    ErrorKind kind;  // GeneralFailure: found
    std::string text;
  };
  // Repeated and trailing slashes are tidied before the lookup, but letter case is significant and
  // "." or ".." is refused instead of being resolved. The last path is built with its length, 9,
  // because it contains a zero byte: the seven characters of "/docs/a", the zero and "b". Without
  // the length the string would end at "/docs/a".
  const std::vector<Case> cases = {
      {"/docs/README.txt", ErrorKind::GeneralFailure, ""},
      {"/docs//README.txt/", ErrorKind::GeneralFailure, ""},
      {"/docs/readme.txt", ErrorKind::NotFound, "find by path: /docs/readme.txt not found under /docs"},
      {"/docs/..", ErrorKind::InvalidInput, ""},
      {"/docs/./README.txt", ErrorKind::InvalidInput, ""},
      {std::string("/docs/a\0b", 9), ErrorKind::InvalidInput, ""},
  };
  for (const auto& c : cases) {
    auto r = test::run_sync(find_by_path(fs, c.path, false, false));
    if (c.kind == ErrorKind::GeneralFailure) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().text();
      EXPECT_EQ(entry_name(**r), "README.txt");
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind(), c.kind) << c.path;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
  // The root needs no listing, whatever the flags.
  clear_calls();
  auto r = test::run_sync(find_by_path(fs, "/", true, true));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, root);
  EXPECT_TRUE(calls().empty());
}

TEST_F(FsOps, ReadDirWalksDownFromTheNearestCachedLevelOnce) {
  const auto a = mem->add(entry_id(*folder), "a", true);
  const auto b = mem->add(a, "b", true);
  mem->add(b, "leaf.txt", false);
  auto r = test::run_sync(read_dir(std::nullopt, fs, "/docs/a/b", false, false, false));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(sorted_names(*r), std::vector<std::string>{"leaf.txt"});
  // Nothing is cached yet, so each level is listed once from the root downwards, because a folder
  // can be listed only after its parent's listing has given its entry. The second read finds all
  // of this in the cache and asks nothing.
  EXPECT_EQ(calls(), (std::vector<std::string>{"get_subfiles /", "get_subfiles docs", "get_subfiles a",
                                               "get_subfiles b"}));
  clear_calls();
  ASSERT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/docs/a/b", false, true, false)));
  EXPECT_TRUE(calls().empty());

  // A cached parent listing without the name fails without asking the provider.
  mem->add(b, "late", true);
  auto late = test::run_sync(read_dir(std::nullopt, fs, "/docs/a/b/late", false, false, false));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "get_subfiles of /docs/a/b/late error: not found late under /docs/a/b");
  EXPECT_TRUE(calls().empty());
  // After the parent is listed again it is found.
  ASSERT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/docs/a/b", true, false, false)));
  // The forced listing of the parent has replaced the children that lacked the name, so the walk
  // down now gets past that level and can list the new folder.
  EXPECT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/docs/a/b/late", false, false, false)));
}

// A folder whose listings no cache keeps is asked for the one name a lookup wants, not listed
// (a listing costs as much as the folder is large), and the answer is what its listing would
// show: fresh from the provider every time, and from the listing itself where the listing
// could show something else under the name (a pending local item, a name that is not plain
// ASCII, the Windows name mapping).
TEST_F(FsOps, AnUncachedFolderIsAskedForTheOneNameAndAgreesWithItsListing) {
  // The two settings together make the lookup ask by name: the cache is bypassed for this
  // provider, and the provider can answer a question for a single name.
  mem->caps.bypass_dir_cache = true;
  mem->finds_by_name = true;
  cloud_file("a.txt", test::bytes("abc"));
  cloud_file("日本.txt", test::bytes("n"));
  for (int i = 0; i < 20; ++i) cloud_file(fmt::format("f{}", i), {});
  // Looks for a listing of docs itself. The listing of the root is needed in either case and does
  // not count.
  const auto listed = [&] {
    const auto made = calls();
    return std::count(made.begin(), made.end(), "get_subfiles docs") > 0;
  };
  clear_calls();
  auto a = test::run_sync(find_by_path(fs, "/docs/a.txt", false, true));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(entry_full_path(**a), "/docs/a.txt");
  EXPECT_EQ(entry_size(**a), 3u);
  // The root is listed to find the account's folder, and from there one question names the wanted
  // file. The twenty other files are not fetched.
  EXPECT_EQ(calls(), (std::vector<std::string>{"get_subfiles /", "find_subfiles docs a.txt"}));
  auto none = test::run_sync(find_by_path(fs, "/docs/none.txt", false, false));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(none.error().text(), "find by path: /docs/none.txt not found under /docs");
  cloud_file("late.txt", {});
  EXPECT_TRUE(test::run_sync(find_by_path(fs, "/docs/late.txt", false, false)));
  // Several levels in one question; a file on the way or a missing folder is left to the
  // listings, which tell what is wrong.
  const auto sub = mem->add(entry_id(*folder), "sub", true);
  // The inner add returns the id of the new folder deeper, which becomes the parent of leaf.txt.
  mem->add(mem->add(sub, "deeper", true), "leaf.txt", false, test::bytes("leaf"));
  clear_calls();
  auto leaf = test::run_sync(find_by_path(fs, "/docs/sub/deeper/leaf.txt", false, false));
  ASSERT_TRUE(leaf) << leaf.error().text();
  EXPECT_EQ(entry_full_path(**leaf), "/docs/sub/deeper/leaf.txt");
  EXPECT_EQ(entry_size(**leaf), 4u);
  // Three levels below docs are settled by one question that names them all in order.
  EXPECT_EQ(calls(), (std::vector<std::string>{"get_subfiles /", "find_subfiles docs sub deeper leaf.txt"}));
  EXPECT_EQ(test::run_sync(find_by_path(fs, "/docs/sub/deeper/none", false, false)).error().text(),
            "find by path: /docs/sub/deeper/none not found under /docs/sub/deeper");
  EXPECT_FALSE(listed());
  // An empty answer to the question by name cannot tell a file in the middle of the path from a
  // folder that does not exist. The listings can, which is why the kinds differ here and why docs
  // has been listed by the end.
  EXPECT_EQ(test::run_sync(find_by_path(fs, "/docs/a.txt/x", false, false)).error().kind(), ErrorKind::NotADirectory);
  EXPECT_EQ(test::run_sync(find_by_path(fs, "/docs/gone/x", false, false)).error().kind(), ErrorKind::NotFound);
  EXPECT_TRUE(listed());

  clear_calls();
  auto nihon = test::run_sync(find_by_path(fs, "/docs/日本.txt", false, false));
  ASSERT_TRUE(nihon) << nihon.error().text();
  EXPECT_TRUE(listed());

  set_windows_name_mapping(true);
  clear_calls();
  EXPECT_TRUE(test::run_sync(find_by_path(fs, "/docs/a.txt", false, false)));
  EXPECT_TRUE(listed());
  // The mapping is not part of the fixture, so it is switched back before the next part of the
  // test.
  set_windows_name_mapping(false);

  // A local item waiting for its upload is shown by the listing only.
  auto pending = entry_new(new_entry("p1", "pending.txt", FileType::RegularFile, 7), *mem);
  entry_set_parent(*pending, folder);
  fs.local_entries->insert("/docs/pending.txt", pending);
  clear_calls();
  auto found = test::run_sync(find_by_path(fs, "/docs/pending.txt", false, false));
  ASSERT_TRUE(found) << found.error().text();
  // The very entry that was put into the local entries comes back, not another one made from a
  // provider answer.
  EXPECT_EQ(*found, pending);
  EXPECT_TRUE(listed());
  fs.local_entries->remove("/docs/pending.txt");
}

TEST_F(FsOps, CachedListingFreshnessFollowsTheLifetime) {
  cloud_file("x.txt", {});
  struct Case {
    std::int64_t age_secs;
    std::uint64_t ttl;
    bool check_expires;
    bool listed_again;
  };
  // With a lifetime of 60 s a listing aged exactly 60 s still serves and one aged 61 s does not.
  // One stored 30 s in the future counts as fresh. Age is ignored when the caller does not ask for
  // the check, and also when the lifetime is 0, even at 9999 s.
  const std::vector<Case> cases = {
      {60, 60, true, false}, {61, 60, true, true},     {-30, 60, true, false},
      {9999, 60, false, false}, {9999, 0, true, false},
  };
  for (const auto& c : cases) {
    ttl = c.ttl;
    const auto inserted = kNow - std::chrono::seconds(c.age_secs);
    // Replaces the listing with an empty one of the wanted age, so each case starts from its own
    // stamp and not from what the case before left.
    fs.dir_cache->put_folder("/docs", CachedFolder{{}, file_time_from_system(inserted)});
    clear_calls();
    auto r = test::run_sync(read_dir(std::nullopt, fs, "/docs", false, c.check_expires, false));
    ASSERT_TRUE(r);
    EXPECT_EQ(!calls().empty(), c.listed_again) << c.age_secs << " " << c.ttl;
  }
  // Lifetime 0: only a force-expired listing is listed again.
  ttl = 0;
  // A forced expiry is a separate mark from age, so it still works with a lifetime of 0, where age
  // alone would keep the listing for good.
  ASSERT_TRUE(fs.dir_cache->expire_cached_folder("/docs"));
  clear_calls();
  ASSERT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/docs", false, true, false)));
  EXPECT_EQ(calls(), std::vector<std::string>{"get_subfiles docs"});
}

TEST_F(FsOps, ListingThroughHandlesLeavesNoHandle) {
  cloud_file("f.txt", {});
  auto r = test::run_sync(open_dir(own_process_caller("GRPC Client"), fs, "/docs", false, false, false));
  ASSERT_TRUE(r);
  EXPECT_EQ(sorted_names(*r), std::vector<std::string>{"f.txt"});
  auto file = test::run_sync(open_dir(own_process_caller("GRPC Client"), fs, "/docs/f.txt", false, false, false));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), ErrorKind::NotADirectory);
  EXPECT_EQ(file.error().text(), "can't open a file as directory: /docs/f.txt");
  // Neither the listing that worked nor the refusal of a file leaves an entry in the handle table.
  // A caller of open_dir gets the children and has nothing to close.
  EXPECT_EQ(fs.fh_table->size(), 0u);
  auto unknown = test::run_sync(read_dir_by_fh(fs, 7, false, false, false));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "read_dir fh 7 not found in fh_table");
}

TEST_F(FsOps, EntryPollUsesTheLayersListing) {
  cloud_file("p.txt", {});
  // The cached listing serves whatever its age; nothing cached, the folder is located and listed.
  auto r = test::run_sync(entry_read_dir_poll(fs, folder, false));
  ASSERT_TRUE(r);
  EXPECT_EQ(sorted_names(*r), std::vector<std::string>{"p.txt"});
  // The poll of an entry leaves its listing in the layer's own cache, under the entry's full path,
  // and the second poll is answered from there.
  EXPECT_TRUE(fs.dir_cache->contains("/docs"));
  // Far beyond the fixture's lifetime of 60 s, and still no call reaches the provider.
  now += std::chrono::hours(10);
  clear_calls();
  ASSERT_TRUE(test::run_sync(entry_read_dir_poll(fs, folder, false)));
  EXPECT_TRUE(calls().empty());
}

TEST(FsPaths, MappingIndexesAndParents) {
  struct Case {
    bool windows;
    std::string path;
    std::optional<std::string> mapped;
  };
  // An empty result means that the path is kept as it is, so a caller can tell "unchanged" from a
  // new name. With the mapping on, the colon becomes its full-width form, the three bytes EF BC
  // 9A, and a trailing dot and space are cut off: "/a/b. " gives "/a/b".
  const std::vector<Case> cases = {
      {true, "/a/b.txt", std::nullopt},
      {true, "/a/x:y", "/a/x\xef\xbc\x9ay"},
      {true, "/a/b. ", "/a/b"},
      {true, "/", std::nullopt},
      // Without the Windows mapping every name is stored as written.
      {false, "/a/x:y", std::nullopt},
      {false, "/a/k?", std::nullopt},
      {false, "/a/b. ", std::nullopt},
      {false, "/a/line\nbreak", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    set_windows_name_mapping(c.windows);
    EXPECT_EQ(map_entry_name(c.path), c.mapped);
  }
  set_windows_name_mapping(false);
  EXPECT_EQ(parent_path_or_error("/a/b").value(), "/a");
  EXPECT_EQ(parent_path_or_error("/").error().text(), "parent not found for path/");
  // The index uses the last component as its key, so two paths with the same name share a slot and
  // the later one stays: "/a/x" is replaced by "/c/x".
  auto index = index_paths_by_name({"/a/x", "/b/y", "/c/x"});
  EXPECT_EQ(index, (std::map<std::string, std::string>{{"x", "/c/x"}, {"y", "/b/y"}}));
  std::map<std::string, int> other{{"x", 1}, {"z", 2}};
  // The result takes its paths from the first map; the second only decides which names remain. "y"
  // and "z" are each in one map and drop out.
  EXPECT_EQ(names_in_both(index, other), (std::map<std::string, std::string>{{"x", "/c/x"}}));
  const auto a = own_process_caller("Backup");
  EXPECT_EQ(a, own_process_caller("Backup"));
  EXPECT_EQ(a.process_id, static_cast<std::uint32_t>(::getpid()));
}

TEST(FsRequester, ExecutableOfARunningProcessAndNothingForAGoneOne) {
  ProcessNames names(2);
  const auto self = static_cast<std::uint32_t>(::getpid());
  // The expected name is read from the kernel's link to the running program, so the test works
  // whatever the test binary is called.
  EXPECT_EQ(names.describe(self), std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_TRUE(process_start_time(self).has_value());
  // Pid numbers above the kernel's limit never belong to a process.
  EXPECT_EQ(names.describe(0x7fffffff), "");
  EXPECT_EQ(requester_of_pid(self).process_id, self);
  EXPECT_FALSE(requester_of_pid(self).process_name.value_or("").empty());
}

// The cached name of a pid holds only while its process runs: once it has ended the pid
// names nothing (or another program) and is read again.
TEST(FsRequester, AnEndedProcessIsNotDescribedByItsCachedName) {
  // The child is a cat that reads this pipe and so runs for as long as the write end is open.
  // O_CLOEXEC keeps the write end out of the child: if cat inherited it, cat would hold its own
  // input open, see no end of file after the close below, and waitpid would hang. The copy made as
  // standard input by dup2 does not have the flag.
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  // argv needs pointers to writable characters, which a string literal does not give.
  char cat_arg[] = "cat";
  char* argv[] = {cat_arg, nullptr};
  pid_t child = 0;
  // posix_spawn returns once the child runs the new program.
  const int spawned = ::posix_spawn(&child, "/bin/cat", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ASSERT_EQ(spawned, 0);
  const auto pid = static_cast<std::uint32_t>(child);
  // /bin may itself be a link, and the kernel reports the resolved file, so the expected path is
  // resolved as well.
  const std::string cat = std::filesystem::canonical("/bin/cat").string();
  ProcessNames names(4);
  EXPECT_EQ(names.describe(pid), cat);
  // Asked twice while the child runs: the second question can be answered from the remembered
  // name.
  EXPECT_EQ(names.describe(pid), cat);
  ::close(input[1]);
  int status = 0;
  // Waiting collects the child. Until then its pid is still held by the ended process; afterwards
  // the system may give the number to another one. That is why the check below asks for "not cat"
  // and not for an empty name.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_NE(names.describe(pid), cat);
  // The others stay right.
  const auto self = static_cast<std::uint32_t>(::getpid());
  EXPECT_EQ(names.describe(self), std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST(FsRequester, AThreadIsNamedByItsProcess) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::uint32_t tid = 0;
  // The thread has been joined before its id is asked about, so this is the case of an id that may
  // have no thread behind it any more.
  std::thread([&] { tid = static_cast<std::uint32_t>(::gettid()); }).join();
  ASSERT_NE(tid, self);
  // A finished thread's id may be gone: it is then given back as it is.
  EXPECT_TRUE(process_of_thread(tid) == self || process_of_thread(tid) == tid);
  std::uint32_t running = 0;
  std::promise<void> asked;
  std::thread worker([&] {
    // The worker asks about its own id while it is running, so here the answer has to be the
    // process and cannot fall back to the id itself.
    running = process_of_thread(static_cast<std::uint32_t>(::gettid()));
    asked.set_value();
  });
  asked.get_future().wait();
  worker.join();
  EXPECT_EQ(running, self);
  // On Linux the main thread's id equals the process id, so a process id passes through unchanged.
  // An id that belongs to nothing also comes back as it was given.
  EXPECT_EQ(process_of_thread(self), self);
  EXPECT_EQ(process_of_thread(0x7fffffff), 0x7fffffffu);
}

// ---- folders and deletion ----

TEST_F(FsOps, MkdirCreatesMissingLevelsAndReusesExistingOnes) {
  auto made = test::run_sync(mkdir(own_process_caller("GRPC Client"), fs, "/docs/a/b", true));
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(entry_full_path(**made), "/docs/a/b");
  const auto a = test::run_sync(find_by_path(fs, "/docs/a", false, false));
  ASSERT_TRUE(a);
  EXPECT_EQ(provider_names(*mem, entry_id(*folder)), std::vector<std::string>{"a"});
  EXPECT_EQ(provider_names(*mem, entry_id(**a)), std::vector<std::string>{"b"});
  // One record for each level that was made, the parent before its child, both marked as folders.
  // /docs existed already and has none.
  EXPECT_EQ(events, (std::vector<FsChangeEvent>{{FsChangeEvent::Kind::Created, "/docs/a", {}, true},
                                                {FsChangeEvent::Kind::Created, "/docs/a/b", {}, true}}));
  events.clear();
  auto again = test::run_sync(mkdir(std::nullopt, fs, "/docs/a/b", true));
  ASSERT_TRUE(again);
  // The second call gives back the same entry and announces nothing, so making a folder that is
  // already there has no side effect a client could see.
  EXPECT_EQ(*again, *made);
  EXPECT_TRUE(events.empty());

  cloud_file("f.txt", {});
  // f.txt was put straight into the provider after /docs had been cached. Without this listing the
  // cases below would meet an unknown name instead of a file.
  ASSERT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/docs", true, false, false)));
  struct Case {
    std::string path;
    ErrorKind kind;
    std::string text;
  };
  // A file as the last component and a file on the way down fail differently: the first is
  // IsARegularFile, the second NotADirectory.
  for (const auto& c : std::vector<Case>{
           {"/docs/f.txt", ErrorKind::IsARegularFile, "create dir /docs/f.txt, it exitsts and is a regular file"},
           {"/docs/f.txt/sub", ErrorKind::NotADirectory, ""},
           {"/docs/../x", ErrorKind::InvalidInput, ""}}) {
    auto r = test::run_sync(mkdir(std::nullopt, fs, c.path, false));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind(), c.kind) << c.path;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
}

TEST_F(FsOps, DeleteRemovesFromProviderCacheAndAnnounces) {
  cloud_file("gone.txt", {});
  cloud_file("kept.txt", {});
  auto gone = test::run_sync(find_by_path(fs, "/docs/gone.txt", false, false));
  ASSERT_TRUE(gone);
  ASSERT_TRUE(test::run_sync(delete_entry(std::nullopt, fs, *gone, false, true, false)));
  // A delete has to show in three places: the provider's files, the cached listing and the change
  // record. The next lines check them one by one.
  EXPECT_EQ(provider_names(*mem, entry_id(*folder)), std::vector<std::string>{"kept.txt"});
  EXPECT_EQ(sorted_names(fs.dir_cache->get_folder("/docs")->children), std::vector<std::string>{"kept.txt"});
  EXPECT_EQ(events, (std::vector<FsChangeEvent>{{FsChangeEvent::Kind::Deleted, "/docs/gone.txt", {}, false}}));

  // A provider failure changes nothing.
  mem->account().failing.insert("delete_file");
  auto kept = test::run_sync(find_by_path(fs, "/docs/kept.txt", false, false));
  // The provider is asked first. When it refuses, the cached listing keeps the name, so the layer
  // does not hide a file that still exists. The root cannot be deleted at all.
  ASSERT_FALSE(test::run_sync(delete_entry(std::nullopt, fs, *kept, false, true, false)));
  EXPECT_EQ(sorted_names(fs.dir_cache->get_folder("/docs")->children), std::vector<std::string>{"kept.txt"});
  EXPECT_FALSE(test::run_sync(delete_entry(std::nullopt, fs, root, false, true, false)));
}

TEST_F(FsOps, BatchDeleteGroupsByAccountAndReportsMissingPaths) {
  auto top = mount_pausing();
  cloud_file("m1.txt", {});
  cloud_file("m2.txt", {});
  pausing->add("root", "p1.txt", false);
  // All paths are resolved before anything is deleted. The second is missing, so m1.txt stays
  // although it comes first in the list.
  auto missing = test::run_sync(delete_paths(std::nullopt, fs, {"/docs/m1.txt", "/Pause/none.txt"}, false, false));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(provider_names(*mem, entry_id(*folder)), (std::vector<std::string>{"m1.txt", "m2.txt"}));

  clear_calls();
  ASSERT_TRUE(test::run_sync(
      delete_paths(std::nullopt, fs, {"/docs/m1.txt", "/Pause/p1.txt", "/docs/m2.txt"}, false, false)));
  EXPECT_TRUE(provider_names(*mem, entry_id(*folder)).empty());
  EXPECT_TRUE(provider_names(*pausing, "root").empty());
  // Each account was asked only about its own files.
  for (const auto& call : calls()) EXPECT_EQ(call.find("p1.txt"), std::string::npos) << call;
  for (const auto& call : pausing->account().calls_snapshot()) {
    EXPECT_EQ(call.find("m1.txt"), std::string::npos) << call;
    EXPECT_EQ(call.find("m2.txt"), std::string::npos) << call;
  }
}

// A large batch goes to the provider 1000 entries at a time; a refused chunk is reported, its
// entries stay, and the chunks after it are still deleted.
TEST_F(FsOps, BatchDeleteSendsChunksAndGoesOnAfterAFailedOne) {
  auto top = mount_pausing();
  std::vector<std::string> paths;
  // 2500 names make two full batches and a rest of 500. The four-digit padding makes the sorted
  // order equal to the order of creation, so the batch with index 1 is exactly f1000.txt to
  // f1999.txt.
  for (int i = 0; i < 2500; ++i) {
    const auto name = fmt::format("f{:04}.txt", i);
    pausing->add("root", name, false);
    paths.push_back("/Pause/" + name);
  }
  *pausing->fail_delete_batch = 1;
  auto r = test::run_sync(delete_paths(std::nullopt, fs, paths, false, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "batch refused");
  // The third size proves that the batch after the refused one was still sent.
  EXPECT_EQ(*pausing->delete_batches, (std::vector<std::size_t>{1000, 1000, 500}));
  // Only the refused chunk's files are left, at the provider and in the cached listing.
  const auto left = provider_names(*pausing, "root");
  ASSERT_EQ(left.size(), 1000u);
  EXPECT_EQ(left.front(), "f1000.txt");
  EXPECT_EQ(left.back(), "f1999.txt");
  // The cache follows what was really deleted: the 1500 files of the two accepted batches are gone
  // from the listing and the refused 1000 are still in it.
  EXPECT_EQ(fs.dir_cache->get_folder("/Pause")->children.size(), 1000u);
}

// ---- files ----

TEST_F(FsOps, CreateWriteCloseHandsOneUploadToTheQueue) {
  const auto requester = own_process_caller("GRPC Client");
  auto fh = test::run_sync(create_file(requester, fs, "/docs/new.txt", kOpenWriteCreate));
  ASSERT_TRUE(fh) << fh.error().text();
  auto handle = find_entry_by_fh(fs, *fh);
  ASSERT_TRUE(handle);
  EXPECT_EQ(entry_full_path(*handle->entry), "/docs/new.txt");
  auto written = test::run_sync(entry_write(handle->entry, *fh, test::bytes("hello"), 0));
  ASSERT_TRUE(written) << written.error().diagnostic();
  // A second handle that only reads.
  auto second = test::run_sync(open_path(requester, fs, "/docs/new.txt", 0));
  ASSERT_TRUE(second) << second.error().text();
  // Both handles lead to the same entry object, so the reader sees what the writer has written.
  EXPECT_EQ(second->second, handle->entry);

  auto closed = test::run_sync(close_file(fs, *fh, 0, false));
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_TRUE(*closed);
  ASSERT_TRUE(test::run_sync(close_file(fs, second->first, 0, false)));
  // Two closes, one upload: the close of the writer hands the file over, and the close of the
  // reading handle afterwards does not repeat it.
  EXPECT_EQ(uploads, std::vector<std::string>{"/docs/new.txt"});
  EXPECT_EQ(fs.fh_table->size(), 0u);
  // Closing a number that is no longer in the table is not an error; the call succeeds and answers
  // false.
  EXPECT_FALSE(*test::run_sync(close_file(fs, *fh, 0, false)));
  // The content can still be read through the entry after both handles are closed, although the
  // recorded upload has not brought it to the provider.
  auto read = test::run_sync(entry_lazy_read(handle->entry, 0, 5));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, test::bytes("hello"));

  auto dup = test::run_sync(create_file(requester, fs, "/docs/new.txt", 0));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "create file /docs/new.txt already exists");
  // The root itself, a path with a ".." component and a path whose parent folder does not exist.
  for (const auto* bad : {"/", "/docs/..", "/docs/missing/x.txt"})
    EXPECT_FALSE(test::run_sync(create_file(requester, fs, bad, 0))) << bad;
  mem->caps.is_read_only = true;
  auto ro = test::run_sync(create_file(requester, fs, "/docs/ro.txt", 0));
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().text(), "create_file /docs/ro.txt: the destination cloud is read-only");
}

// A new name is asked of the folder the create found, not resolved from the root once more;
// where the folder's listing could show something else under it (a pending local item) the
// listing answers, and a name already there is refused either way.
TEST_F(FsOps, ACreateAsksForTheNewNameBelowTheFolderItFound) {
  mem->caps.bypass_dir_cache = true;
  mem->finds_by_name = true;
  const auto sub = mem->add(entry_id(*folder), "sub", true);
  mem->add(sub, "taken.txt", false, test::bytes("t"));
  const auto requester = own_process_caller("t");
  // Keeps the questions about names and listings and drops the rest of the log, so other calls
  // made by a create do not disturb the comparison.
  const auto lookups = [&] {
    std::vector<std::string> out;
    for (const auto& c : calls())
      if (c.starts_with("get_subfiles") || c.starts_with("find_subfiles")) out.push_back(c);
    return out;
  };
  clear_calls();
  auto taken = test::run_sync(create_file(requester, fs, "/docs/sub/taken.txt", 0));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "create file /docs/sub/taken.txt already exists");
  // The first question by name finds the folder from docs. The second starts at sub itself and
  // asks only for the new name, so the way down is not walked twice.
  EXPECT_EQ(lookups(), (std::vector<std::string>{"get_subfiles /", "find_subfiles docs sub",
                                                 "find_subfiles sub taken.txt"}));
  clear_calls();
  auto fh = test::run_sync(create_file(requester, fs, "/docs/sub/new.txt", kOpenWriteCreate));
  ASSERT_TRUE(fh) << fh.error().text();
  EXPECT_EQ(lookups(), (std::vector<std::string>{"get_subfiles /", "find_subfiles docs sub",
                                                 "find_subfiles sub new.txt"}));
  ASSERT_TRUE(test::run_sync(close_file(fs, *fh, 0, false)));

  auto pending = entry_new(new_entry("p1", "pending.txt", FileType::RegularFile, 7), *mem);
  entry_set_parent(*pending, folder);
  fs.local_entries->insert("/docs/pending.txt", pending);
  auto shadowed = test::run_sync(create_file(requester, fs, "/docs/pending.txt", 0));
  // The provider has no file of this name; the refusal comes from the local item alone. Once that
  // item is removed the same create succeeds.
  ASSERT_FALSE(shadowed);
  EXPECT_EQ(shadowed.error().kind(), ErrorKind::AlreadyExists);
  fs.local_entries->remove("/docs/pending.txt");
  EXPECT_TRUE(test::run_sync(create_file(requester, fs, "/docs/pending.txt", 0)));
}

// A provider that writes in place (a local folder) has the content already when the file
// closes: nothing is handed to the upload queue, whose ERROR "localentry is none" is for an
// entry that should have had content to upload.
TEST_F(FsOps, AFileWrittenInPlaceIsNotQueuedForUpload) {
  struct Case {
    bool direct_write;
    std::string path;
    std::vector<std::string> uploads;
  };
  // The two rows differ in one setting: with writing in place no upload is expected, without it
  // exactly the path of the file. Each row has its own file, so content left by the first cannot
  // affect the second.
  const std::vector<Case> cases = {{true, "w1.txt", {}}, {false, "w2.txt", {"/docs/w2.txt"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    mem->caps.support_direct_write = c.direct_write;
    uploads.clear();
    cloud_file(c.path, test::bytes("old"));
    // The file was added to the provider directly, so the cached listing is refreshed before the
    // file is opened by path.
    ASSERT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/docs", true, false, false)));
    auto opened = test::run_sync(open_path(own_process_caller("t"), fs, "/docs/" + c.path, 2));
    ASSERT_TRUE(opened) << opened.error().text();
    const auto fh = opened->first;
    ASSERT_TRUE(test::run_sync(fs_write(fs, fh, 0, test::bytes("in place"))));
    auto closed = test::run_sync(close_file(fs, fh, 0, false));
    ASSERT_TRUE(closed) << closed.error().text();
    EXPECT_EQ(uploads, c.uploads);
  }
}

// Without the Windows mapping a name is stored as written, and names that the mapping would
// merge stay two files.
TEST_F(FsOps, NamesAreStoredAsWrittenWithoutTheWindowsMapping) {
  set_windows_name_mapping(false);
  const auto requester = own_process_caller("t");
  // The list holds pairs that have to stay apart: "k?" and "k" with the full-width question mark
  // (EF BC 9F), and a line break against a space in the same place. "q:1" is used for the rename
  // below.
  const std::vector<std::string> names = {"q:1", "k?", "k\xEF\xBC\x9F", "line\nbreak", "line break", "dot."};
  for (const auto& n : names) {
    auto fh = test::run_sync(create_file(requester, fs, "/docs/" + n, kOpenWriteCreate));
    ASSERT_TRUE(fh) << n << ": " << fh.error().text();
    ASSERT_TRUE(test::run_sync(close_file(fs, *fh, 0, false)));
  }
  ASSERT_TRUE(test::run_sync(mkdir(std::nullopt, fs, "/docs/d*r", false)));
  ASSERT_TRUE(test::run_sync(rename_path(requester, fs, "/docs/q:1", "/docs/r|2", true)));
  auto listed = test::run_sync(read_dir(std::nullopt, fs, "/docs", true, false, false));
  ASSERT_TRUE(listed);
  // The order is by byte value: the line break (0x0A) sorts before the space (0x20), and "k?"
  // before the name that goes on with 0xEF. "q:1" is missing because it is now "r|2".
  EXPECT_EQ(sorted_names(*listed), (std::vector<std::string>{"d*r", "dot.", "k?", "k\xEF\xBC\x9F", "line\nbreak",
                                                             "line break", "r|2"}));
  for (const auto& n : {"k?", "k\xEF\xBC\x9F", "r|2", "d*r"})
    EXPECT_TRUE(test::run_sync(find_by_path(fs, std::string("/docs/") + n, false, false))) << n;
}

TEST_F(FsOps, AFailedFlushIsReportedAndLeavesNothingOpen) {
  cloud_file("c.txt", test::bytes("abc"));
  auto opened = test::run_sync(open_path(own_process_caller("GRPC Client"), fs, "/docs/c.txt", 2));
  ASSERT_TRUE(opened) << opened.error().text();
  // The write state is set by hand and no byte is written. The close then meets the failing flush,
  // whose error is what the caller must see.
  opened->second->cells().write_state.set(1);
  mem->account().failing.insert("flush");
  clear_calls();
  auto closed = test::run_sync(close_file(fs, opened->first, 0, false));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "flush of c.txt failed");
  EXPECT_EQ(fs.fh_table->size(), 0u);
  const auto c = calls();
  // The provider's own close was still called for this handle after the flush had failed. Together
  // with the empty table this means that nothing is left open on either side, while no upload is
  // queued for content that was not flushed.
  EXPECT_NE(std::find(c.begin(), c.end(), "close_file c.txt fh " + std::to_string(opened->first)), c.end());
  EXPECT_TRUE(uploads.empty());
  auto dir = test::run_sync(open_path(own_process_caller("GRPC Client"), fs, "/docs", 0));
  ASSERT_TRUE(dir);
  EXPECT_TRUE(*test::run_sync(close_file(fs, dir->first, 0, false)));
}

TEST_F(FsOps, AFailedQueueingIsReportedAndTheContentStaysWritten) {
  const auto requester = own_process_caller("GRPC Client");
  auto fh = test::run_sync(create_file(requester, fs, "/docs/q.txt", kOpenWriteCreate));
  ASSERT_TRUE(fh) << fh.error().text();
  auto entry = find_entry_by_fh(fs, *fh)->entry;
  ASSERT_TRUE(test::run_sync(entry_write(entry, *fh, test::bytes("data"), 0)));
  // Kept open over the failed close, so that there is a later close of the same file which can
  // hand the content over again.
  auto second = test::run_sync(open_path(requester, fs, "/docs/q.txt", 0));
  ASSERT_TRUE(second);
  queue_fails = true;
  auto closed = test::run_sync(close_file(fs, *fh, 0, false));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "the task row cannot be written");
  // The failed close has given up its own handle; the one that remains is the second. A caller
  // cannot repeat the close with the same number.
  EXPECT_EQ(fs.fh_table->size(), 1u);
  // The next close of the file queues it.
  queue_fails = false;
  ASSERT_TRUE(test::run_sync(close_file(fs, second->first, 0, false)));
  // The second handle was opened for reading only, yet its close queues the upload, because the
  // content was still marked as written after the first attempt failed.
  EXPECT_EQ(uploads, std::vector<std::string>{"/docs/q.txt"});
}

// ---- rename and move ----

TEST_F(FsOps, RenameAndMoveWithinAnAccountFollowTheProvider) {
  cloud_file("a.txt", test::bytes("A"));
  cloud_file("taken.txt", {});
  const auto sub = mem->add(entry_id(*folder), "sub", true);
  mem->add(sub, "inner.txt", false);
  // Puts the listing of /docs/sub into the cache, so the folder rename further down has a cached
  // subtree to carry along.
  ASSERT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/docs/sub", false, false, false)));
  const auto requester = own_process_caller("GRPC Client");

  ASSERT_TRUE(test::run_sync(rename_path(requester, fs, "/docs/a.txt", "/docs/b.txt", true)));
  EXPECT_EQ(provider_names(*mem, entry_id(*folder)), (std::vector<std::string>{"b.txt", "sub", "taken.txt"}));
  EXPECT_TRUE(test::run_sync(find_by_path(fs, "/docs/b.txt", false, false)));
  EXPECT_EQ(events.back(), (FsChangeEvent{FsChangeEvent::Kind::Renamed, "/docs/a.txt", "/docs/b.txt", false}));

  // Into a folder of the same account.
  ASSERT_TRUE(test::run_sync(rename_path(requester, fs, "/docs/b.txt", "/docs/sub/c.txt", true)));
  EXPECT_EQ(provider_names(*mem, sub), (std::vector<std::string>{"c.txt", "inner.txt"}));
  auto moved = test::run_sync(find_by_path(fs, "/docs/sub/c.txt", false, false));
  ASSERT_TRUE(moved);
  // The entry reports the new place itself, so its parent and its name were changed and not only
  // the cached listings.
  EXPECT_EQ(entry_full_path(**moved), "/docs/sub/c.txt");
  EXPECT_FALSE(test::run_sync(find_by_path(fs, "/docs/b.txt", false, false)));

  // A folder takes its cached subtree along.
  ASSERT_TRUE(test::run_sync(rename_path(requester, fs, "/docs/sub", "/docs/sub2", true)));
  // The listing is found under the new path and is gone from the old one; a listing left behind
  // would keep answering for a folder that no longer exists.
  EXPECT_TRUE(fs.dir_cache->contains("/docs/sub2"));
  EXPECT_FALSE(fs.dir_cache->contains("/docs/sub"));
  EXPECT_TRUE(test::run_sync(find_by_path(fs, "/docs/sub2/inner.txt", false, false)));
  // A folder cannot be moved below itself.
  EXPECT_FALSE(test::run_sync(rename_path(requester, fs, "/docs/sub2", "/docs/sub2/deeper/x", true)));
}

TEST_F(FsOps, RenameRefusalsLeaveEverythingInPlace) {
  cloud_file("a.txt", {});
  cloud_file("taken.txt", {});
  struct Case {
    std::string from, to;
    ErrorKind kind;
    std::string text;
  };
  // With "/" as the source the old parent is missing, with "/" as the target the new one, and the
  // two texts say which. The last target is given with its length, 9, because a zero byte stands
  // between "/docs/x" and "y".
  const std::vector<Case> cases = {
      {"/docs/a.txt", "/docs/taken.txt", ErrorKind::AlreadyExists, "rename error: taken.txt already exists in \"/docs\""},
      {"/", "/x", ErrorKind::NotFound, "rename \"/\" error: old parent path not found"},
      {"/docs/a.txt", "/", ErrorKind::NotFound, "rename \"/\" error: new parent path not found"},
      {"/docs/a.txt", "/docs/../a.txt", ErrorKind::InvalidInput, ""},
      {"/docs/a.txt", std::string("/docs/x\0y", 9), ErrorKind::InvalidInput, ""},
  };
  for (const auto& c : cases) {
    auto r = test::run_sync(rename_path(std::nullopt, fs, c.from, c.to, false));
    ASSERT_FALSE(r) << c.from << " -> " << c.to;
    EXPECT_EQ(r.error().kind(), c.kind) << c.to;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
  // Checked once after all the cases: none of the refusals has left a half-done rename at the
  // provider.
  EXPECT_EQ(provider_names(*mem, entry_id(*folder)), (std::vector<std::string>{"a.txt", "taken.txt"}));
  // Renaming to the same path does nothing.
  clear_calls();
  // The two paths are equal once the doubled slash is removed, so the call succeeds without asking
  // the provider.
  EXPECT_TRUE(test::run_sync(rename_path(std::nullopt, fs, "/docs/a.txt", "/docs//a.txt", false)));
  EXPECT_TRUE(calls().empty());
  auto by_fh = test::run_sync(rename_by_handle(fs, 17, "/docs/z.txt"));
  ASSERT_FALSE(by_fh);
  EXPECT_EQ(by_fh.error().text(), "fh 17 not found");
}

TEST_F(FsOps, AFailedMoveOrCrossAccountMoveRestoresTheOldName) {
  cloud_file("a.txt", {});
  mem->add(entry_id(*folder), "sub", true);
  mount_pausing();
  // The new folder and the new name need two provider steps. The item is first renamed to b.txt
  // where it is, then moved, which is why the error speaks of b.txt. When the move is refused the
  // rename has to be undone, and the listing below shows a.txt again.
  mem->account().failing.insert("move_file");
  auto r = test::run_sync(rename_path(std::nullopt, fs, "/docs/a.txt", "/docs/sub/b.txt", false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "move_file of b.txt failed");
  EXPECT_EQ(provider_names(*mem, entry_id(*folder)), (std::vector<std::string>{"a.txt", "sub"}));
  EXPECT_TRUE(test::run_sync(find_by_path(fs, "/docs/a.txt", false, false)));

  // Without the copy-task service a move to another account fails and changes nothing.
  auto cross = test::run_sync(rename_path(std::nullopt, fs, "/docs/a.txt", "/Pause/b.txt", false));
  ASSERT_FALSE(cross);
  // The item gets its new name before the copy task is asked for, so this failure has to take the
  // name back too.
  EXPECT_EQ(cross.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(cross.error().text(), "copy tasks are not available in this build");
  EXPECT_EQ(provider_names(*mem, entry_id(*folder)), (std::vector<std::string>{"a.txt", "sub"}));
  EXPECT_TRUE(provider_names(*pausing, "root").empty());

  // With it, the task gets the item under its new name.
  auto recorder = std::make_shared<RecordingCopyTasks>();
  set_copy_tasks(recorder);
  ASSERT_TRUE(test::run_sync(rename_path(std::nullopt, fs, "/docs/a.txt", "/Pause/b.txt", false)));
  set_copy_tasks(nullptr);
  ASSERT_EQ(recorder->requests.size(), 1u);
  EXPECT_EQ(recorder->requests[0].mode, CopyTaskMode::Move);
  // The request names /docs/b.txt and not a.txt, because the rename was made at the source account
  // before the task was added. The task then has just the folder to change.
  EXPECT_EQ(recorder->requests[0].items, (std::vector<CopyTaskItem>{{"/docs/b.txt", 0, false}}));
  EXPECT_EQ(recorder->requests[0].dest_folder, "/Pause");
}

TEST_F(FsOps, AMoveUnderANewNameNeedsThatNameFreeOnlyInTheNewFolder) {
  // Each case in its own folder holding a.txt, b.txt and sub; a.txt moves to sub/b.txt.
  const struct {
    // In the error texts {0} stands for the folder of the case and is filled in when the text is
    // compared.
    const char* what;
    std::vector<std::string> in_sub;
    std::vector<std::string> failing;
    std::string error;  // empty: the move succeeds
    std::vector<std::string> top_after, sub_after;
    std::string found_at;
  } cases[] = {
      {"its own folder holds the new name", {}, {}, "", {"b.txt", "sub"}, {"b.txt"}, "sub/b.txt"},
      {"and the new folder holds its old name", {"a.txt"}, {}, "", {"b.txt", "sub"}, {"a.txt", "b.txt"}, "sub/b.txt"},
      {"the rename in the new folder fails: it moves back", {}, {"rename_file a.txt"}, "rename_file of a.txt failed",
       {"a.txt", "b.txt", "sub"}, {}, "a.txt"},
      {"the way back fails too: the error says where it stays", {"a.txt"}, {"rename_file b.txt.tmp~1"},
       "rename {0}/a.txt to {0}/sub/b.txt failed (GeneralFailure rename_file of b.txt.tmp~1 failed) and the item could not "
       "be put back: it stays at {0}/b.txt.tmp~1 (GeneralFailure rename_file of b.txt.tmp~1 failed)",
       {"b.txt", "b.txt.tmp~1", "sub"}, {"a.txt"}, "b.txt.tmp~1"},
  };
  // In the first case mvN/b.txt blocks a rename in place, so the item is moved as a.txt and
  // renamed in sub. In the second, sub also holds an a.txt, so neither name will do and the item
  // travels as b.txt.tmp~1. In the last, that temporary name cannot be changed any more: the final
  // rename fails, the item is moved back, the rename there fails as well, and it stays in the old
  // folder under the temporary name.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const auto name = fmt::format("mv{}", i);
    const auto top = mem->add(entry_id(*folder), name, true);
    // Different contents, so the read at the end of the loop shows that the item found is the
    // moved one and not the b.txt that was there before.
    mem->add(top, "a.txt", false, test::bytes("A"));
    mem->add(top, "b.txt", false, test::bytes("B"));
    const auto sub = mem->add(top, "sub", true);
    for (const auto& n : c.in_sub) mem->add(sub, n, false);
    const auto path = "/docs/" + name;
    ASSERT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/docs", true, false, false)));
    ASSERT_TRUE(test::run_sync(read_dir(std::nullopt, fs, path + "/sub", true, false, false)));
    for (const auto& op : c.failing) mem->account().failing.insert(op);

    auto r = test::run_sync(rename_path(std::nullopt, fs, path + "/a.txt", path + "/sub/b.txt", false));
    // The failures are lifted before the checks and the next case, since they belong to the
    // account and not to a single call.
    for (const auto& op : c.failing) mem->account().failing.erase(op);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      // The text comes from the table and is known only at run time; fmt::runtime tells fmt not to
      // expect a constant format string.
      EXPECT_EQ(r.error().text(), fmt::format(fmt::runtime(c.error), path));
    }
    EXPECT_EQ(provider_names(*mem, top), c.top_after);
    EXPECT_EQ(provider_names(*mem, sub), c.sub_after);
    // The layer shows the item where the provider holds it.
    auto found = test::run_sync(find_by_path(fs, path + "/" + c.found_at, false, false));
    ASSERT_TRUE(found) << c.found_at;
    EXPECT_EQ(entry_full_path(**found), path + "/" + c.found_at);
    EXPECT_EQ(test::run_sync(entry_lazy_read(*found, 0, 10)).value_or(Bytes{}), test::bytes("A"));
  }
}

// ---- copy ----

TEST_F(FsOps, CopyWithinAnAccountSettlesClashesByPolicy) {
  mount_pausing();
  pausing->caps.support_server_side_copy = true;
  const auto sub = pausing->add("root", "sub", true);
  pausing->add("root", "x.txt", false, test::bytes("src"));
  pausing->add(sub, "x.txt", false, test::bytes("old"));
  // Maps names to contents under one folder id, so a test can tell a replaced file from one that
  // was merely left there.
  const auto content_under = [&](const std::string& parent) {
    std::map<std::string, std::string> out;
    std::lock_guard lock(pausing->account().mutex);
    for (const auto& [id, f] : pausing->account().files)
      if (f.parent_id == parent) out[f.name] = std::string(f.content.begin(), f.content.end());
    return out;
  };
  auto none = test::run_sync(copy_entries(fs, own_process_caller("GRPC Client"), {"/Pause/x.txt"}, "/Pause/sub",
                                          false, false, std::nullopt));
  ASSERT_FALSE(none);
  // Without a policy a clash is an error, and the text lists the clashing names.
  EXPECT_EQ(none.error().text(), "copy_entries error: [\"x.txt\"] already exists in /Pause/sub");

  struct Case {
    ConflictPolicy policy;
    std::map<std::string, std::string> after;
  };
  // The cases share one folder, so each starts from the result of the one before. Skip changes
  // nothing, Rename adds x(1).txt beside the old file, and Overwrite then replaces x.txt while
  // x(1).txt from the previous case is still there.
  const std::vector<Case> cases = {
      {ConflictPolicy::Skip, {{"x.txt", "old"}}},
      {ConflictPolicy::Rename, {{"x.txt", "old"}, {"x(1).txt", "src"}}},
      {ConflictPolicy::Overwrite, {{"x(1).txt", "src"}, {"x.txt", "src"}}},
  };
  for (const auto& c : cases) {
    auto r = test::run_sync(copy_entries(fs, own_process_caller("GRPC Client"), {"/Pause/x.txt"}, "/Pause/sub",
                                         false, false, c.policy));
    ASSERT_TRUE(r) << static_cast<int>(c.policy) << ": " << r.error().text();
    EXPECT_EQ(content_under(sub), c.after) << static_cast<int>(c.policy);
    // A copy leaves its source in place, whatever the policy.
    EXPECT_EQ(content_under("root").count("x.txt"), 1u);
  }
}

TEST_F(FsOps, CopyNeverReportsACopyThatWasNotMade) {
  mount_pausing();
  cloud_file("a.txt", test::bytes("A"));
  // Another account and no copy-task service: an error, not a success.
  auto cross = test::run_sync(copy_entries(fs, own_process_caller("t"), {"/docs/a.txt"}, "/Pause", false, false, std::nullopt));
  ASSERT_FALSE(cross);
  EXPECT_EQ(cross.error().text(), "copy tasks are not available in this build");
  // A written file that is not uploaded yet is not copied from the provider's older content.
  mem->caps.support_server_side_copy = true;
  auto fh = test::run_sync(create_file(own_process_caller("t"), fs, "/docs/w.txt", 0));
  ASSERT_TRUE(fh);
  // The fixture's hook only notes the upload, so w.txt exists locally and the provider does not
  // have it. That is the state the copy below has to refuse.
  ASSERT_TRUE(test::run_sync(close_file(fs, *fh, 0, false)));
  mem->add(entry_id(*folder), "target", true);
  ASSERT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/docs", true, false, false)));
  auto pending = test::run_sync(copy_entries(fs, own_process_caller("t"), {"/docs/w.txt"}, "/docs/target", false, false, std::nullopt));
  ASSERT_FALSE(pending);
  // The kind is WouldBlock and not NotFound, which lets a caller tell "not uploaded yet" from the
  // missing source checked next.
  EXPECT_EQ(pending.error().kind(), ErrorKind::WouldBlock);
  // A missing source is reported.
  auto missing = test::run_sync(copy_entries(fs, own_process_caller("t"), {"/docs/none.txt"}, "/docs/target", false, false, std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST_F(FsOps, OverwritingAFolderByACopyTaskKeepsTheDestinationUntilTheCopyIsInPlace) {
  mount_pausing();
  const auto source = mem->add(entry_id(*folder), "album", true);
  mem->add(source, "new.jpg", false, test::bytes("new"));
  const auto dest = pausing->add("root", "album", true);
  pausing->add(dest, "old.jpg", false, test::bytes("old"));
  // True only while the destination still has the one folder album with its old file in it, at the
  // provider and not just in the cache.
  const auto dest_holds_its_files = [&] {
    return provider_names(*pausing, "root") == std::vector<std::string>{"album"} &&
           provider_names(*pausing, dest) == std::vector<std::string>{"old.jpg"};
  };
  ASSERT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/docs", true, false, false)));

  // No copy-task service: the copy fails and the destination is as it was.
  auto failed = test::run_sync(copy_entries(fs, own_process_caller("t"), {"/docs/album"}, "/Pause", false, false,
                                            ConflictPolicy::Overwrite));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "copy tasks are not available in this build");
  EXPECT_TRUE(dest_holds_its_files());
  // Looked up by force, so the cached view is compared with the provider again after the failed
  // copy.
  EXPECT_TRUE(test::run_sync(find_by_path(fs, "/Pause/album/old.jpg", true, false)));

  // With it, the task carries the policy and settles the clash when its copy is made.
  auto recorder = std::make_shared<RecordingCopyTasks>();
  set_copy_tasks(recorder);
  auto queued = test::run_sync(copy_entries(fs, own_process_caller("t"), {"/docs/album"}, "/Pause", false, false,
                                            ConflictPolicy::Overwrite));
  // The service is taken out again before the checks, so a failing assertion does not leave the
  // recorder in place for later tests.
  set_copy_tasks(nullptr);
  ASSERT_TRUE(queued) << queued.error().text();
  ASSERT_EQ(recorder->requests.size(), 1u);
  EXPECT_EQ(recorder->requests[0].items, (std::vector<CopyTaskItem>{{"/docs/album", 0, true}}));
  // The policy travels inside the request. Settling the clash here, before the copy exists, would
  // remove the destination's files with nothing yet to replace them.
  EXPECT_EQ(recorder->requests[0].conflict_policy, ConflictPolicy::Overwrite);
  EXPECT_FALSE(recorder->requests[0].root_name_override);
  EXPECT_TRUE(dest_holds_its_files());
}

// ---- replacing existing items ----

TEST_F(FsOps, ReplacingMovesTheOldItemAsideAndNeverLosesIt) {
  cloud_file("new.txt", test::bytes("new"));
  cloud_file("old.txt", test::bytes("old"));
  cloud_file("old.txt.tmp~1", {});  // a leftover: the next free number is used
  // The old file is renamed to old.txt.tmp~2, because ~1 is taken, then new.txt becomes old.txt,
  // and the file set aside is deleted. The leftover ~1 belongs to nobody here and is not touched.
  ASSERT_TRUE(test::run_sync(move_over_existing(std::nullopt, fs, "/docs/old.txt", "/docs/new.txt", "/docs/old.txt", false)));
  EXPECT_EQ(provider_names(*mem, entry_id(*folder)), (std::vector<std::string>{"old.txt", "old.txt.tmp~1"}));
  auto now_old = test::run_sync(find_by_path(fs, "/docs/old.txt", false, false));
  ASSERT_TRUE(now_old);
  EXPECT_EQ(*test::run_sync(entry_lazy_read(*now_old, 0, 10)), test::bytes("new"));

  // The move fails: the existing item gets its name back.
  cloud_file("b.txt", {});
  ASSERT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/docs", true, false, false)));
  // The failure is bound to one operation on one name. Setting old.txt aside still works, and just
  // the step that would put b.txt in its place fails.
  mem->account().failing.insert("rename_file b.txt");
  auto failed = test::run_sync(move_over_existing(std::nullopt, fs, "/docs/old.txt", "/docs/b.txt", "/docs/old.txt", false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "rename_file of b.txt failed");
  EXPECT_EQ(provider_names(*mem, entry_id(*folder)), (std::vector<std::string>{"b.txt", "old.txt", "old.txt.tmp~1"}));

  // A provider-side copy that fails restores the name too.
  auto existing = test::run_sync(find_by_path(fs, "/docs/old.txt", false, false));
  auto source = test::run_sync(find_by_path(fs, "/docs/b.txt", false, false));
  // This account makes no copy of its own, so the call fails after the existing item was set
  // aside, and the listing below shows the item back under its name.
  auto copy = test::run_sync(copy_over_existing(std::nullopt, fs, *existing, *source, folder));
  ASSERT_FALSE(copy);
  EXPECT_EQ(provider_names(*mem, entry_id(*folder)), (std::vector<std::string>{"b.txt", "old.txt", "old.txt.tmp~1"}));

  // When the name cannot be restored, the error says where the old item is.
  mem->account().failing.insert("rename_file old.txt.tmp~2");
  // Two failures are active now: b.txt cannot be renamed, and old.txt.tmp~2 cannot be renamed
  // back. The old item therefore stays under the temporary name, and that path has to be in the
  // error, as the caller has no other way to find it.
  auto stuck = test::run_sync(move_over_existing(std::nullopt, fs, "/docs/old.txt", "/docs/b.txt", "/docs/old.txt", false));
  ASSERT_FALSE(stuck);
  EXPECT_NE(stuck.error().text().find("the replaced item stays at /docs/old.txt.tmp~2"), std::string::npos)
      << stuck.error().text();
  EXPECT_EQ(provider_names(*mem, entry_id(*folder)), (std::vector<std::string>{"b.txt", "old.txt.tmp~1", "old.txt.tmp~2"}));
}

// ---- cloud root folders ----

TEST_F(FsOps, CloudRootFoldersAreNamedAddedAndRemoved) {
  ASSERT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/", false, false, false)));
  CloudStorageApiHandle p = pausing;
  // Gives the path an account's folder has or would get. The answer is the same before and after
  // the folder is made, so asking again for a mounted account does not produce a second name.
  EXPECT_EQ(test::run_sync(find_cloud_root_folder(fs, p)), "/Pause");
  auto made = test::run_sync(create_dir_with_api(fs, "/Pause", p));
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(entry_full_path(**made), "/Pause");
  EXPECT_EQ(test::run_sync(find_cloud_root_folder(fs, p)), "/Pause");
  auto other = std::make_shared<MemoryProvider>("Pause", "u9");
  // The other account has the same name but another user, so the user is added in brackets to keep
  // the two folders apart.
  EXPECT_EQ(test::run_sync(find_cloud_root_folder(fs, other)), "/Pause(u9)");
  // Added again, the root listing holds it once.
  ASSERT_TRUE(test::run_sync(create_dir_with_api(fs, "/Pause", p)));
  pausing->add("root", "in.txt", false);
  // Lists /Pause so that it has a cached listing of its own, which the removal further down has to
  // drop together with the folder's place in the root.
  ASSERT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/Pause", false, false, false)));
  const auto root_names = sorted_names(fs.dir_cache->get_folder("/")->children);
  EXPECT_EQ(root_names, (std::vector<std::string>{"Pause", "docs"}));
  // An account cannot be mounted on the root itself.
  EXPECT_FALSE(test::run_sync(create_dir_with_api(fs, "/", p)));

  test::run_sync(remove_cloud_root_folder(fs, "/", "Pause"));
  EXPECT_FALSE(fs.dir_cache->contains("/Pause"));
  // The other account's folder is still in the root listing; just the named one was taken out.
  EXPECT_EQ(sorted_names(fs.dir_cache->get_folder("/")->children), std::vector<std::string>{"docs"});
  EXPECT_FALSE(test::run_sync(find_by_path(fs, "/Pause", false, false)));
}

// ---- space ----

TEST_F(FsOps, SpaceAnswersAreKeptPerAccountAndRefreshedInTheBackground) {
  mount_pausing();
  pausing->add("root", "a", true);
  *pausing->space = SpaceInfo{100, 40, 60};
  // The path is a folder inside the account, but the answer is kept for the account as a whole, so
  // the next query for /Pause finds it without another question.
  auto first = test::run_sync(get_space_info_cached(fs, std::nullopt, "/Pause/a", false));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (SpaceInfo{100, 40, 60}));
  // /Pause and /Pause/a share one answer.
  *pausing->space = SpaceInfo{100, 50, 50};
  EXPECT_EQ(*test::run_sync(get_space_info_cached(fs, std::nullopt, "/Pause", false)), (SpaceInfo{100, 40, 60}));
  EXPECT_EQ(pausing->space_calls->load(), 1);
  // Expired: the old answer now, the new one after the background refresh.
  now += std::chrono::seconds(121);
  // The caller gets the old numbers and does not wait for the provider. The counter shows that the
  // refresh was made all the same, and the following query returns its result.
  EXPECT_EQ(*test::run_sync(get_space_info_cached(fs, std::nullopt, "/Pause", false)), (SpaceInfo{100, 40, 60}));
  EXPECT_EQ(pausing->space_calls->load(), 2);
  EXPECT_EQ(*test::run_sync(get_space_info_cached(fs, std::nullopt, "/Pause", false)), (SpaceInfo{100, 50, 50}));
  // A forced query asks the provider; a failing first query gives zeros, kept.
  *pausing->space = SpaceInfo{1, 1, 0};
  EXPECT_EQ(*test::run_sync(get_space_info_cached(fs, std::nullopt, "/Pause", true)), (SpaceInfo{1, 1, 0}));
  pausing->space->reset();
  // /docs belongs to the other account, which has no answer yet, so nothing older can be returned
  // in place of the failure. Zeros come back as a success.
  auto zero = test::run_sync(get_space_info_cached(fs, std::nullopt, "/docs", false));
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, SpaceInfo{});
  // A path that belongs to no account is an error, unlike an account that cannot tell its space.
  EXPECT_FALSE(test::run_sync(get_space_info_cached(fs, std::nullopt, "/nothing", false)));
}

TEST(PathTtlCache, FreshUntilTheLifetimeAndAFutureStoreIsFresh) {
  auto now = kNow;
  PathTtlCache<int> cache(std::chrono::seconds(120), [&] { return now; });
  EXPECT_FALSE(cache.lookup("/a"));
  // The key is tidied on storing and on looking up: "/a/", "//a" and "/a" are one record.
  cache.refresh("/a/", 1);
  EXPECT_EQ(cache.lookup("//a")->state, PathTtlCache<int>::State::Fresh);
  now += std::chrono::seconds(120);
  // An age equal to the lifetime is still fresh; one second more makes the record expired. An
  // expired record is still returned, with its state, so the caller can decide whether to use it.
  EXPECT_EQ(cache.lookup("/a")->state, PathTtlCache<int>::State::Fresh);
  now += std::chrono::seconds(1);
  EXPECT_EQ(cache.lookup("/a")->state, PathTtlCache<int>::State::Expired);
  cache.refresh("/a", 2);
  // The record now lies an hour in the future, as after a clock that was set back. It counts as
  // fresh, so such a change does not expire the whole cache at once.
  now -= std::chrono::hours(1);
  auto hit = cache.lookup("/a");
  EXPECT_EQ(hit->state, PathTtlCache<int>::State::Fresh);
  EXPECT_EQ(*hit->value, 2);
}

// ---- listings overtaken by local changes ----

TEST(DirCacheStamp, AListingTakenBeforeALocalChangeDoesNotUndoIt) {
  test::TempDir dir;
  DirCacheOptions o;
  o.db_dir = dir.path();
  o.persistence = [] { return false; };
  o.now = [] { return kNow; };
  o.sleep = [](std::chrono::milliseconds) {};
  // Without the maintenance work and with a sleep that returns at once, nothing but the calls in
  // this test changes the cache.
  o.start_maintenance = false;
  auto cache = *DirCache::create(std::move(o));
  MemoryProvider p;
  // Makes a new entry object on each call. Listings come with new objects too, so the merge has to
  // match items by id and name and cannot rely on pointers.
  auto file = [&](const std::string& id, const std::string& name) {
    return EntryHandle(entry_new(new_entry(id, name, FileType::RegularFile, 0), p));
  };
  auto a = file("1", "a"), b = file("2", "b"), c = file("3", "c");
  cache->put_folder("/f", CachedFolder{{a, b}, file_time_from_system(kNow)});

  // Taken where a real listing would start. What happens between here and the merge is newer than
  // the listing's content.
  const auto stamp = cache->change_stamp();
  cache->add_child_to_cache("/f", c, true);              // created here meanwhile
  cache->remove_child_from_cache("/f", "a", false, true);  // deleted here meanwhile
  // The listing still has a and lacks c. Taken literally it would bring the deleted a back and
  // drop the new c; with the stamp both local changes win, and b and c remain.
  EXPECT_TRUE(cache->merge_listing_into_cache("/f", {file("1", "a"), file("2", "b")}, true, false, stamp));
  auto names = [&] {
    std::vector<std::string> out;
    const auto folder = cache->get_folder("/f");
    for (const auto& e : folder->children) out.push_back(entry_name(*e));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "c"}));
  // A listing taken after the changes is merged as it is.
  EXPECT_TRUE(cache->merge_listing_into_cache("/f", {file("2", "b")}, true, false, cache->change_stamp()));
  // With a current stamp the listing is the newest knowledge, so c, which it does not have, is
  // removed.
  EXPECT_EQ(names(), std::vector<std::string>{"b"});
  // Too many changes since the stamp to know them all: the listing is not merged.
  const auto old = cache->change_stamp();
  for (int i = 0; i < 300; ++i) cache->add_child_to_cache("/f", file(fmt::format("x{}", i), fmt::format("x{}", i)), true);
  // The empty listing is refused and the cache stays as it was. The 301 children are b and the 300
  // just added; a merge would have removed them all.
  EXPECT_FALSE(cache->merge_listing_into_cache("/f", {}, true, false, old));
  EXPECT_EQ(cache->get_folder("/f")->children.size(), 301u);
  cache->stop();
}

TEST_F(FsOps, ADeleteDuringAProviderListingStaysDeleted) {
  auto top = mount_pausing();
  pausing->add("root", "stay.txt", false);
  pausing->add("root", "drop.txt", false);
  // Fills the cache before the delete, so that the listing made later meets a known folder and not
  // an empty cache.
  ASSERT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/Pause", false, false, false)));
  auto drop = test::run_sync(find_by_path(fs, "/Pause/drop.txt", false, false));
  ASSERT_TRUE(drop);
  *pausing->during_listing = [&] {
    // Runs inside the forced listing below, after the provider's answer was taken with drop.txt in
    // it. The outer listing goes on when this delete is complete.
    ASSERT_TRUE(test::run_sync(delete_entry(std::nullopt, fs, *drop, false, false, false)));
  };
  auto listed = test::run_sync(read_dir(std::nullopt, fs, "/Pause", true, false, false));
  ASSERT_TRUE(listed);
  // The answer that arrives last still names drop.txt, but the delete is newer than the listing,
  // so the cached folder must not get it back.
  EXPECT_EQ(sorted_names(fs.dir_cache->get_folder("/Pause")->children), std::vector<std::string>{"stay.txt"});
}

TEST_F(FsOps, ManyTasksOnOneFolderEndWithTheProvidersContent) {
  for (int i = 0; i < 8; ++i) cloud_file("seed" + std::to_string(i) + ".txt", {});
  // The fixture's line recorder is for one thread; these lines go to the service's log.
  set_provider_log_sink({});
  boost::asio::io_context io;
  // The seed fixes the operations and their names. The way they interleave on the threads still
  // differs between runs.
  std::mt19937 rng(1234);
  std::atomic<int> failures_unexpected{0};
  for (int i = 0; i < 200; ++i) {
    const int op = static_cast<int>(rng() % 4);
    // 200 operations share 24 names, so creates, deletes and listings of one file meet often.
    const auto name = fmt::format("f{}.txt", rng() % 24);
    // All tasks are queued before a thread calls run(), so the four threads begin with a full
    // queue and none returns early.
    boost::asio::co_spawn(io, random_op(op, name, failures_unexpected), boost::asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures_unexpected.load(), 0);
  EXPECT_EQ(fs.fh_table->size(), 0u);
  // Not forced: it is the cached view, as all the tasks have left it, that must equal the
  // provider's files. A forced listing would repair a wrong cache and hide the error.
  auto final_listing = test::run_sync(read_dir(std::nullopt, fs, "/docs", false, false, false));
  ASSERT_TRUE(final_listing);
  EXPECT_EQ(sorted_names(*final_listing), provider_names(*mem, entry_id(*folder)));
}

// ---- upload destinations ----

TEST_F(FsOps, UploadDestinationsAreMadeBoundAndShownByTheirSource) {
  const auto existing = cloud_file("there.txt", test::bytes("x"));
  const auto local = dir.path() / "ten.bin";
  test::put_file(local, test::bytes("0123456789"));
  // listed says whether the new entry appears among the local entries and in the folder's listing;
  // size is what the entry reports after the call, which is not the task's size in each case.
  struct Case {
    const char* name;
    std::string folder, file;
    TransferSource source;
    std::optional<std::string> replaced_id;
    std::uint64_t size;  // the entry's size afterwards
    bool listed;
    ErrorKind failure;  // GeneralFailure: none
  };
  // The sizes come from different places: 10 is the length of the local file and 1 that of the
  // linked there.txt. Content of three bytes reports 0 as a new file, and the task's 77 when it
  // replaces an older version.
  const std::vector<Case> cases = {
      {"a local file", "/docs", "ten.bin", {TransferSource::SourcePath{local.string()}}, std::nullopt, 10, true,
       ErrorKind::GeneralFailure},
      {"content keeps size 0", "/docs/new/deep", "c.bin", {TransferSource::SourceContent{{1, 2, 3}}}, std::nullopt, 0,
       true, ErrorKind::GeneralFailure},
      {"content replacing a version takes the task's size", "/docs", "r.bin",
       {TransferSource::SourceContent{{1, 2, 3}}}, std::string("old-id"), 77, true, ErrorKind::GeneralFailure},
      {"a remote path is linked, not listed", "/docs", "copy.txt", {TransferSource::RemotePath{"/docs/there.txt"}},
       std::nullopt, 1, false, ErrorKind::GeneralFailure},
      {"an unlisted name", "/docs", "report.vrlnfile", {TransferSource::SourceContent{{}}}, std::nullopt, 0, false,
       ErrorKind::GeneralFailure},
      {"a missing remote path", "/docs", "gone.txt", {TransferSource::RemotePath{"/docs/none"}}, std::nullopt, 0, false,
       ErrorKind::NotFound},
      {"a remote session nobody started", "/docs", "s.bin", {TransferSource::RemoteGrpc{"session"}}, std::nullopt, 0, false,
       ErrorKind::NotFound},
      {"a bad name", "/docs", "..", {TransferSource::SourceContent{{}}}, std::nullopt, 0, false, ErrorKind::InvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadDestination d;
    d.folder = c.folder;
    d.file_name = c.file;
    d.source = c.source;
    // Different from each real length in the table, so an entry that shows 77 can have it from the
    // task alone.
    d.size = 77;
    d.replaced_id = c.replaced_id;
    d.upload_target = "target";
    d.written_ranges = std::vector<ByteRange>{{0, 4}};
    auto made = test::run_sync(prepare_upload_destination(own_process_caller("upload"), fs, d));
    const auto path = join_path(c.folder, c.file);
    if (c.failure != ErrorKind::GeneralFailure) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().kind(), c.failure);
      // A refused destination leaves no local entry behind, so the name is not shown for an upload
      // that will not come.
      EXPECT_FALSE(fs.local_entries->find(path));
      continue;
    }
    ASSERT_TRUE(made) << made.error().text();
    const auto& e = *made;
    EXPECT_EQ(entry_full_path(*e), path);
    EXPECT_EQ(entry_size(*e), c.size);
    EXPECT_EQ(entry_upload_target(*e), std::optional<std::string>("target"));
    EXPECT_EQ(entry_replaced_id(*e), c.replaced_id);
    // Compares the entry itself and not its name: the object in the local entries, and the one in
    // the cached listing below, must be the one the upload will use.
    EXPECT_EQ(fs.local_entries->find(path) == e, c.listed);
    auto cached = get_cached_listing(fs, c.folder, false, false);
    const bool in_listing =
        cached && std::any_of(cached->children.begin(), cached->children.end(), [&](const auto& x) { return x == e; });
    EXPECT_EQ(in_listing, c.listed);
  }
  // The local file's ranges and the remote link.
  auto ten = fs.local_entries->find("/docs/ten.bin");
  ASSERT_TRUE(ten && entry_local_entry(*ten));
  EXPECT_EQ(written_ranges_copy(*entry_local_entry(*ten)), (std::vector<ByteRange>{{0, 4}}));
  // The provider got the folder new, which was needed for /docs/new/deep, but none of the files:
  // preparing a destination uploads nothing.
  EXPECT_TRUE(provider_names(*mem, entry_id(*folder)) ==
              (std::vector<std::string>{"new", "there.txt"}));
  // An existing target comes back as it is, not rebound.
  UploadDestination again;
  again.folder = "/docs";
  again.file_name = "there.txt";
  again.source = {TransferSource::SourceContent{{9}}};
  auto same = test::run_sync(prepare_upload_destination(own_process_caller("upload"), fs, again));
  ASSERT_TRUE(same);
  EXPECT_EQ(entry_id(**same), entry_id(*existing));
  // The listed file came back without the content that was offered, so its existing content is not
  // silently replaced.
  EXPECT_EQ((*same)->inline_content, nullptr);
}

// Content another instance sends for a file that exists replaces it: the upload gets an entry
// of its own bound to that content (not the listed file, which would upload itself unchanged),
// and the listed file stays as it is until the upload is complete.
TEST_F(FsOps, ContentPulledForAnExistingFileGetsAnEntryOfItsOwn) {
  (void)cloud_file("there.txt", test::bytes("x"));
  auto session = std::make_shared<RemoteUploadTask>();
  session->target_path = "/docs/there.txt";
  session->file_size = 5;
  // The session is put into the shared table under the id that the source names. The earlier table
  // shows the other case, where an id nobody has entered gives NotFound.
  REMOTE_UPLOAD_TASKS().insert("pulled", session);
  UploadDestination d;
  d.folder = "/docs";
  d.file_name = "there.txt";
  d.source = {TransferSource::RemoteGrpc{"pulled"}};
  auto made = test::run_sync(prepare_upload_destination(own_process_caller("upload"), fs, d));
  // Taken out before the first assertion, because a failed ASSERT leaves the test at once and the
  // session would stay in the table for the tests after it.
  REMOTE_UPLOAD_TASKS().remove("pulled");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(entry_full_path(**made), "/docs/there.txt");
  auto linked = entry_linked_entry(**made);
  ASSERT_TRUE(linked) << "the upload must read the pulled content";
  EXPECT_EQ(entry_id(*linked), "pulled");
  // Five is the size the session announced; the listed file has one byte, so the two entries
  // cannot be confused.
  EXPECT_EQ(entry_size(**made), 5u);
  auto listed = test::run_sync(find_by_path(fs, "/docs/there.txt", false, false));
  ASSERT_TRUE(listed);
  // Two entries now have the same path. Lookups still give the old one, without a link and with
  // its old size, until an upload is complete.
  EXPECT_NE(*listed, *made);
  EXPECT_FALSE(entry_linked_entry(**listed));
  EXPECT_EQ(entry_size(**listed), 1u);
}

// ---- moving lists of items and merging folders ----

// Every item below a folder id of the provider: relative path -> content ("<dir>" for folders).
std::map<std::string, std::string> provider_tree(const MemoryProvider& p, const std::string& id,
                                                 const std::string& prefix = "") {
  std::vector<test::MemoryFile> children;
  {
    // The children are copied out under the lock and the lock is released before the recursion,
    // since each deeper call takes the same mutex.
    std::lock_guard lock(p.account().mutex);
    for (const auto& [fid, f] : p.account().files)
      if (f.parent_id == id && fid != "root") children.push_back(f);
  }
  std::map<std::string, std::string> out;
  for (const auto& f : children) {
    const auto path = prefix + f.name;
    if (!f.is_dir) {
      out[path] = std::string(f.content.begin(), f.content.end());
      continue;
    }
    out[path] = "<dir>";
    for (auto& [k, v] : provider_tree(p, f.id, path + "/")) out[k] = v;
  }
  return out;
}

using Tree = std::map<std::string, std::string>;

// Builds the items of a tree (folders as "<dir>") under a folder id.
void add_tree(const MemoryProvider& p, const std::string& id, const Tree& tree) {
  // Relies on the order of the map: a folder's path is a prefix of its children's paths and sorts
  // before them, so "sub" has an id when "sub/in.txt" asks for its parent. The empty path stands
  // for the starting folder. A tree that leaves out a parent folder makes ids.at throw.
  std::map<std::string, std::string> ids{{"", id}};
  for (const auto& [path, content] : tree) {
    const auto slash = path.rfind('/');
    const auto parent = slash == std::string::npos ? "" : path.substr(0, slash);
    const auto name = slash == std::string::npos ? path : path.substr(slash + 1);
    const bool dir = content == "<dir>";
    ids[path] = p.add(ids.at(parent), name, dir, dir ? Bytes{} : test::bytes(content));
  }
}

TEST_F(FsOps, MovingAListSettlesClashesByPolicyAgainstTheProvidersContent) {
  const Tree src = {{"a.txt", "new a"}, {"b.txt", "b"}, {"README", "new readme"}, {"sub", "<dir>"},
                    {"sub/in.txt", "in"}};
  const Tree dst = {{"a.txt", "old a"}, {"a(1).txt", "taken"}, {"README", "old readme"}, {"sub", "<dir>"},
                    {"sub/other.txt", "o"}};
  // Just the top level is moved by name; sub brings its content along.
  const std::vector<std::string> names = {"a.txt", "b.txt", "README", "sub"};
  struct Case {
    const char* name;
    std::optional<ConflictPolicy> policy;
    bool recursive;
    Tree src_after, dst_after;
  };
  // With Rename, a.txt becomes a(2).txt because a(1).txt is taken, and README, having no
  // extension, gets the number at its end. With Overwrite the recursive flag decides about
  // folders: off, the new sub replaces the old one and other.txt is lost with it; on, the two are
  // merged and other.txt stays. Under Skip a clashing folder stays behind with the flag off and is
  // emptied into the other with it on.
  const std::vector<Case> cases = {
      {"skip keeps clashing items where they are", ConflictPolicy::Skip, false,
       {{"a.txt", "new a"}, {"README", "new readme"}, {"sub", "<dir>"}, {"sub/in.txt", "in"}},
       {{"a.txt", "old a"}, {"a(1).txt", "taken"}, {"README", "old readme"}, {"b.txt", "b"}, {"sub", "<dir>"},
        {"sub/other.txt", "o"}}},
      {"skip merges clashing folders", ConflictPolicy::Skip, true,
       {{"a.txt", "new a"}, {"README", "new readme"}},
       {{"a.txt", "old a"}, {"a(1).txt", "taken"}, {"README", "old readme"}, {"b.txt", "b"}, {"sub", "<dir>"},
        {"sub/other.txt", "o"}, {"sub/in.txt", "in"}}},
      {"rename takes the next free number", ConflictPolicy::Rename, false,
       {},
       {{"a.txt", "old a"}, {"a(1).txt", "taken"}, {"a(2).txt", "new a"}, {"README", "old readme"},
        {"README(1)", "new readme"}, {"b.txt", "b"}, {"sub", "<dir>"}, {"sub/other.txt", "o"}, {"sub(1)", "<dir>"},
        {"sub(1)/in.txt", "in"}}},
      {"overwrite replaces and leaves no backup", ConflictPolicy::Overwrite, false,
       {},
       {{"a.txt", "new a"}, {"a(1).txt", "taken"}, {"README", "new readme"}, {"b.txt", "b"}, {"sub", "<dir>"},
        {"sub/in.txt", "in"}}},
      {"overwrite merges clashing folders", ConflictPolicy::Overwrite, true,
       {},
       {{"a.txt", "new a"}, {"a(1).txt", "taken"}, {"README", "new readme"}, {"b.txt", "b"}, {"sub", "<dir>"},
        {"sub/in.txt", "in"}, {"sub/other.txt", "o"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own pair of folders, so the results do not build on each other.
    const auto s = "s" + std::to_string(n);
    const auto d = "d" + std::to_string(n++);
    const auto s_id = mem->add(entry_id(*folder), s, true);
    const auto d_id = mem->add(entry_id(*folder), d, true);
    add_tree(*mem, s_id, src);
    add_tree(*mem, d_id, dst);
    ASSERT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/docs", true, false, false)));
    std::vector<std::string> sources;
    for (const auto& name : names) sources.push_back("/docs/" + s + "/" + name);
    auto r = test::run_sync(move_entries(own_process_caller("GRPC Client"), fs, sources, "/docs/" + d, true,
                                         c.policy, c.recursive, false));
    ASSERT_TRUE(r) << r.error().text();
    // Both sides are compared in full, so an item that was copied where it should have moved, or
    // lost on the way, is noticed as well.
    EXPECT_EQ(provider_tree(*mem, s_id), c.src_after);
    EXPECT_EQ(provider_tree(*mem, d_id), c.dst_after);
    // The layer's view agrees with the provider.
    for (const auto& [path, _] : c.dst_after)
      EXPECT_TRUE(test::run_sync(find_by_path(fs, "/docs/" + d + "/" + path, false, false))) << path;
  }
}

TEST_F(FsOps, MovingAListRefusesBadRequestsAndReportsFailuresWithoutMovingAnything) {
  cloud_file("a.txt", test::bytes("a"));
  cloud_file("b.txt", {});
  const auto target = mem->add(entry_id(*folder), "t", true);
  mem->add(target, "a.txt", false);
  const auto sub = mem->add(entry_id(*folder), "s", true);
  mem->add(sub, "y", false);
  mount_pausing();
  const auto requester = own_process_caller("GRPC Client");
  struct Case {
    std::vector<std::string> sources;
    std::string dest;
    ErrorKind kind;
    std::string text;
  };
  // The sources of one call must share a parent, and the destination must be a folder. In the
  // clash case only a.txt exists in the destination, yet b.txt is not moved either: the clash is
  // found before anything starts.
  const std::vector<Case> cases = {
      {{"/docs/a.txt", "/docs/s/y"}, "/docs/t", ErrorKind::InvalidData,
       "move_entries error: [\"/docs/a.txt\", \"/docs/s/y\"] are not in the same parent"},
      {{"/docs/a.txt"}, "/docs/b.txt", ErrorKind::NotADirectory, "move_entries error: /docs/b.txt is not a directory"},
      {{"/docs/a.txt", "/docs/b.txt"}, "/docs/t", ErrorKind::AlreadyExists,
       "move_entries error: [\"a.txt\"] already exists in /docs/t"},
      {{"/docs/none"}, "/docs/t", ErrorKind::NotFound, ""},
      // Another account: what the copy answers.
      {{"/docs/b.txt"}, "/Pause", ErrorKind::Unsupported, "copy tasks are not available in this build"},
  };
  for (const auto& c : cases) {
    auto r = test::run_sync(move_entries(requester, fs, c.sources, c.dest, true, std::nullopt, false, true));
    ASSERT_FALSE(r) << c.dest;
    EXPECT_EQ(r.error().kind(), c.kind) << c.dest;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
  EXPECT_EQ(provider_names(*mem, entry_id(*folder)), (std::vector<std::string>{"a.txt", "b.txt", "s", "t"}));
  // An empty list is a success and not a bad request.
  EXPECT_TRUE(test::run_sync(move_entries(requester, fs, {}, "/docs/t", true, std::nullopt, false, false)));

  // The provider refuses the batch: nothing changes parent and nothing is announced.
  events.clear();
  mem->account().failing.insert("move_file");
  auto refused = test::run_sync(move_entries(requester, fs, {"/docs/b.txt"}, "/docs/t", true, std::nullopt, false, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "move_file of b.txt failed");
  EXPECT_TRUE(test::run_sync(find_by_path(fs, "/docs/b.txt", false, false)));
  // Records are sent only for moves the provider has accepted; a listener told earlier would show
  // the file in a place it did not reach.
  EXPECT_TRUE(events.empty());
  mem->account().failing.clear();

  // Accepted: the entries follow, the cache follows, one Renamed record per item.
  ASSERT_TRUE(test::run_sync(move_entries(requester, fs, {"/docs/b.txt"}, "/docs/t", true, std::nullopt, false, false)));
  EXPECT_EQ(provider_names(*mem, target), (std::vector<std::string>{"a.txt", "b.txt"}));
  auto moved = test::run_sync(find_by_path(fs, "/docs/t/b.txt", false, false));
  ASSERT_TRUE(moved);
  EXPECT_EQ(entry_full_path(**moved), "/docs/t/b.txt");
  EXPECT_FALSE(test::run_sync(find_by_path(fs, "/docs/b.txt", false, false)));
  // One record with the old and the new path, not a delete and a create.
  EXPECT_EQ(events, (std::vector<FsChangeEvent>{{FsChangeEvent::Kind::Renamed, "/docs/b.txt", "/docs/t/b.txt", false}}));
}

TEST_F(FsOps, AWrittenFileNotUploadedYetMovesOnItsOwn) {
  auto fh = test::run_sync(create_file(own_process_caller("t"), fs, "/docs/w.txt", 0));
  ASSERT_TRUE(fh);
  // The close hands the file to the recording hook, so the provider does not know w.txt and cannot
  // move it. c.txt is an ordinary file of the provider, and the two go in the same call.
  ASSERT_TRUE(test::run_sync(close_file(fs, *fh, 0, false)));
  cloud_file("c.txt", {});
  mem->add(entry_id(*folder), "t", true);
  ASSERT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/docs", true, false, false)));
  clear_calls();
  ASSERT_TRUE(test::run_sync(
      move_entries(own_process_caller("t"), fs, {"/docs/w.txt", "/docs/c.txt"}, "/docs/t", false, std::nullopt, false, false)));
  EXPECT_TRUE(test::run_sync(find_by_path(fs, "/docs/t/w.txt", false, false)));
  EXPECT_TRUE(test::run_sync(find_by_path(fs, "/docs/t/c.txt", false, false)));
  // The local entry is filed by path, so it has to change its key with the move. Left under the
  // old path, it would keep showing w.txt in /docs.
  EXPECT_FALSE(fs.local_entries->find("/docs/w.txt"));
  EXPECT_TRUE(fs.local_entries->find("/docs/t/w.txt"));
}

TEST_F(FsOps, CopyMergesPutEachItemIntoTheExistingFolder) {
  mount_pausing();
  pausing->caps.support_server_side_copy = true;
  struct Case {
    ConflictPolicy policy;
    Tree dest_after;
    std::uint64_t files;
  };
  // The destination has f and f(1). Skip copies g alone, one file; Rename puts f beside them as
  // f(2) and Overwrite replaces f, two files each. The last number of each row is what the task
  // must report, so skipped files are not counted.
  const std::vector<Case> cases = {
      {ConflictPolicy::Skip, {{"x", "<dir>"}, {"x/f", "old"}, {"x/g", "g"}, {"x/f(1)", "taken"}}, 1},
      {ConflictPolicy::Rename, {{"x", "<dir>"}, {"x/f", "old"}, {"x/g", "g"}, {"x/f(1)", "taken"}, {"x/f(2)", "new"}}, 2},
      {ConflictPolicy::Overwrite, {{"x", "<dir>"}, {"x/f", "new"}, {"x/g", "g"}, {"x/f(1)", "taken"}}, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    // New folder names in each round also give a new task key, so the status read below is that of
    // this round.
    const auto a = "A" + std::to_string(n);
    const auto b = "B" + std::to_string(n++);
    const auto a_id = pausing->add("root", a, true);
    const auto b_id = pausing->add("root", b, true);
    add_tree(*pausing, a_id, {{"x", "<dir>"}, {"x/f", "new"}, {"x/g", "g"}});
    add_tree(*pausing, b_id, {{"x", "<dir>"}, {"x/f", "old"}, {"x/f(1)", "taken"}});
    ASSERT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/Pause", true, false, false)));
    auto r = test::run_sync(copy_entries(fs, own_process_caller("GRPC Client"), {"/Pause/" + a + "/x"},
                                         "/Pause/" + b, false, true, c.policy));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(provider_tree(*pausing, b_id), c.dest_after);
    // A copy merge leaves the source tree complete, unlike the move merge in the next test.
    EXPECT_EQ(provider_tree(*pausing, a_id), (Tree{{"x", "<dir>"}, {"x/f", "new"}, {"x/g", "g"}}));
    // A merge task is filed under its source and destination folder together, and the destination
    // is the existing folder x, not the parent given to the copy. It stays in the table after it
    // has ended, which is how its outcome can be read here.
    auto task = MERGE_TASKS().get(merge_task_key("/Pause/" + a + "/x", "/Pause/" + b + "/x"));
    ASSERT_TRUE(task && *task);
    const auto info = merge_task_info(**task);
    EXPECT_EQ(info.status, static_cast<std::int32_t>(MergeTaskStatus::Completed));
    EXPECT_EQ(info.processed_files, c.files);
    EXPECT_EQ(info.is_copy, 1);
    EXPECT_TRUE(info.finished_at.has_value());
  }
}

TEST_F(FsOps, AMoveMergeDeletesOnlyTheFoldersItEmptied) {
  add_tree(*mem, entry_id(*folder), {{"A", "<dir>"}, {"A/x", "<dir>"}, {"A/x/f", "new"}, {"A/x/s", "<dir>"},
                                     {"A/x/s/h", "h"}, {"B", "<dir>"}, {"B/x", "<dir>"}, {"B/x/f", "old"},
                                     {"B/x/s", "<dir>"}});
  ASSERT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/docs", true, false, false)));
  ASSERT_TRUE(test::run_sync(move_entries(own_process_caller("t"), fs, {"/docs/A/x"}, "/docs/B", false,
                                          ConflictPolicy::Skip, true, false)));
  // The skipped f stays in A/x, so A/x stays; A/x/s was emptied and goes.
  EXPECT_EQ(provider_tree(*mem, entry_id(*folder)),
            (Tree{{"A", "<dir>"}, {"A/x", "<dir>"}, {"A/x/f", "new"}, {"B", "<dir>"}, {"B/x", "<dir>"},
                  {"B/x/f", "old"}, {"B/x/s", "<dir>"}, {"B/x/s/h", "h"}}));
  auto task = MERGE_TASKS().get(merge_task_key("/docs/A/x", "/docs/B/x"));
  ASSERT_TRUE(task && *task);
  // Completed although A/x still exists: leaving a skipped file where it is belongs to the policy
  // and is not a failure.
  EXPECT_EQ(merge_task_info(**task).status, static_cast<std::int32_t>(MergeTaskStatus::Completed));

  // With Overwrite everything moves and the source folders go.
  ASSERT_TRUE(test::run_sync(move_entries(own_process_caller("t"), fs, {"/docs/A/x"}, "/docs/B", false,
                                          ConflictPolicy::Overwrite, true, false)));
  // f now replaces the old one, which empties A/x, so it is removed. A is empty too but stays,
  // since the merge was asked for A/x and not for its parent.
  EXPECT_EQ(provider_tree(*mem, entry_id(*folder)),
            (Tree{{"A", "<dir>"}, {"B", "<dir>"}, {"B/x", "<dir>"}, {"B/x/f", "new"}, {"B/x/s", "<dir>"},
                  {"B/x/s/h", "h"}}));
}

TEST_F(FsOps, MergeTasksEndFailedOrCancelledAndAreListed) {
  add_tree(*mem, entry_id(*folder), {{"f", "x"}, {"D", "<dir>"}, {"D/a", "a"}, {"E", "<dir>"}});
  ASSERT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/docs", true, false, false)));
  // The source is captured by copy for the coroutine. The start returns before the first item is
  // moved, so a cancel placed right after it still comes in time.
  auto run = [&](std::string source, bool cancel) {
    return test::run_sync([&, source]() -> boost::asio::awaitable<bool> {
      co_await start_move_merge_task(fs, MERGE_TASKS(), source, "/docs/E", ConflictPolicy::Skip, false,
                                     own_process_caller("t"));
      if (cancel) cancel_merge_task(MERGE_TASKS(), source, "/docs/E");
      co_return true;
    }());
  };
  run("/docs/f", false);
  auto failed = merge_task_info(**MERGE_TASKS().get(merge_task_key("/docs/f", "/docs/E")));
  EXPECT_EQ(failed.status, static_cast<std::int32_t>(MergeTaskStatus::Failed));
  // The source is a file. The task is created all the same and ends as Failed, and the reason is
  // found in its record and not in an error from the start.
  EXPECT_EQ(failed.error_message, std::optional<std::string>("merge_directories_recursive expects directories"));
  // Cancelled before its first item: nothing moves, no error text.
  run("/docs/D", true);
  auto cancelled = merge_task_info(**MERGE_TASKS().get(merge_task_key("/docs/D", "/docs/E")));
  EXPECT_EQ(cancelled.status, static_cast<std::int32_t>(MergeTaskStatus::Cancelled));
  EXPECT_EQ(cancelled.error_message, std::nullopt);
  // D/a is still in its place, so the cancel took effect before the first item, and the failed
  // merge of f has changed nothing either.
  EXPECT_EQ(provider_tree(*mem, entry_id(*folder)), (Tree{{"f", "x"}, {"D", "<dir>"}, {"D/a", "a"}, {"E", "<dir>"}}));
  const auto listed = list_merge_tasks(MERGE_TASKS());
  // Tasks that have ended are part of the list too, here the cancelled one.
  EXPECT_TRUE(std::find(listed.begin(), listed.end(), cancelled) != listed.end());
  // Cancelling an unknown pair does nothing.
  cancel_merge_task(MERGE_TASKS(), "/nowhere", "/docs/E");
}

}  // namespace
}  // namespace qv
