/*
 * Tests a directory cache that holds folder listings in memory and mirrors them into a SQLite
 * file. The fixture supplies a temporary database directory, two accounts that share a provider
 * name, and a clock, sleep, lifetime and persistence switch that a test controls. Merges, renames
 * and moves queue their database writes, so tests call flush() before they look at rows. A restart
 * is played by dropping the cache and opening another on the same directory, then seeding the root
 * listing again before loading. Background maintenance is off, so trimming, counting and the
 * periodic vacuum check run when a test calls them.
 */
#include "store/dir_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "api/api.h"
#include "api/provider_registry.h"
#include "store/core_registries.h"
#include "core/globalvars.h"
#include "store/dir_cache_internal.h"
#include "support/test_support.h"

namespace qv {
namespace {

// A provider reduced to its identity. Type and name return the same string, so two instances named
// "Drive" differ only in the user, which is what the account separation tests rely on.
class Account final : public CloudStorageApi {
 public:
  Account(std::string name, std::string user) : name_(std::move(name)), user_(std::move(user)) {}
  std::string diagnostic() const override { return "Account"; }
  CloudStorageApiHandle clone_box() const override { return std::make_shared<Account>(*this); }
  std::string api_name() const override { return name_; }
  std::string api_type() const override { return name_; }
  std::string api_user() const override { return user_; }
  std::string nick_name() const override { return {}; }
  std::string root_id() const override { return "0"; }
  DataSourceType data_source_type() const override { return DataSourceType::HttpUrl; }
  std::optional<HashType> hash_type() const override { return std::nullopt; }
  Capabilities capabilities() const override { return {}; }
  ApiTask<void> delete_by_id(std::string, bool) const override { co_return Result<void>{}; }

 private:
  std::string name_, user_;
};

using Clock = std::chrono::system_clock;

// The id "x" is what the busy-write test later counts in the files table to prove that the row
// arrived.
EntryCacheRow blocked_row() {
  EntryCacheRow row;
  row.id = "x";
  row.name = "x";
  return row;
}

// A one-way flag between threads: wait() returns once raise() has been called.
struct Signal {
  // The mutex guards raised. Because wait() checks the flag as its predicate, a raise() that comes
  // before the wait is not lost, and spurious wake-ups do not end the wait.
  std::mutex mutex;
  std::condition_variable cv;
  // Nothing sets this back to false, so once raised, later waits return at once. A callback that
  // waits on the signal therefore blocks only until the first raise().
  bool raised = false;
  void raise() {
    {
      std::lock_guard lock(mutex);
      raised = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return raised; });
  }
};

// Shared setup for tests that need a real cache. The cache reads time, lifetime and persistence
// through callbacks into this object, so it must not outlive the fixture.
class DirCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Same provider name, different users: rows and ids have to be told apart by the user as well
    // as by the name.
    drive = std::make_shared<Account>("Drive", "u1");
    other = std::make_shared<Account>("Drive", "u2");
    table = std::make_shared<ProviderTable>();
    table->add(drive);
    table->add(other);
    set_provider_lookup(table);
    // A fixed start time makes expected timestamps exact. Time stands still until a test moves it.
    now = Clock::time_point(std::chrono::seconds(1'700'000'000));
    root = entry_default();
    attr_set_name(root->cells().attrib, "/");
    // The root carries the name "/" and the root flag, so that paths built from the parent chain
    // come out as "/A/sub/leaf".
    root->is_root = true;
  }
  void TearDown() override {
    // The cache goes first, while the provider lookup and the fixture members used by its
    // callbacks still exist.
    cache.reset();
    set_provider_lookup(nullptr);
    set_system_status(false, false, std::nullopt);  // schema start-up sets the status
  }

  // Opens a cache on the fixture's database directory. Calling it again reaches the same file,
  // which is how tests see rows left by an earlier cache. A failed creation is recorded as a test
  // failure and returns null.
  std::shared_ptr<DirCache> open(std::uint64_t max_entries = 200000,
                                 const std::function<void(DirCacheOptions&)>& adjust = {}) {
    DirCacheOptions o;
    o.db_dir = dir.path() / "db";
    // Read on demand instead of copied, so a test can switch persistence on or off while the cache
    // is open.
    o.persistence = [this] { return persist.load(); };
    o.now = [this] { return Clock::time_point(now.load()); };
    // Yields instead of waiting for the requested time, so pauses in retries and vacuums do not
    // slow the tests down.
    o.sleep = [](std::chrono::milliseconds) { std::this_thread::yield(); };
    o.lifetime_secs = [this](const std::string&) { return lifetime.load(); };
    o.max_entries = max_entries;
    // With maintenance off, no background pass can evict folders or start a vacuum between a
    // test's steps.
    o.start_maintenance = false;
    // Runs after the defaults are filled in, so a test can replace one of them, such as the
    // database directory or the sleep function.
    if (adjust) adjust(o);
    auto c = DirCache::create(std::move(o));
    EXPECT_TRUE(c.has_value());
    return c ? *c : nullptr;
  }

  // Builds an entry of size 10 that belongs to drive unless another account is given. Without an
  // id it gets one from its name: "src" becomes "id-src", the id the deep rename test passes on. A
  // null parent leaves the entry unattached.
  std::shared_ptr<Entry> make(const std::string& name, FileType type, EntryHandle parent,
                              std::string id = {}, const Account* api = nullptr) {
    auto e = entry_new(new_entry(id.empty() ? "id-" + name : id, name, type, 10,
                                 FileTime{kUnixEpochIntervals}, FileTime{kUnixEpochIntervals},
                                 FileTime{kUnixEpochIntervals + 10000000ULL}),
                       api ? *api : *drive);
    if (parent) entry_set_parent(*e, parent);
    return e;
  }

  // "/" holds the account folder "A"; the listing of /A is merged.
  std::shared_ptr<Entry> seed_account() {
    auto a = make("A", FileType::Directory, root, "acct");
    // The root listing is stamped with the test clock and adds no row to the files table, as the
    // total of four rows in the in-place merge test shows. Loading from the database starts at
    // this in-memory listing, so it has to be seeded again after a reopen.
    cache->put_folder("/", CachedFolder{{a}, file_time_from_system(Clock::time_point(now.load()))});
    return a;
  }

  // Reads through a pooled connection and sees only what has been written, so queued operations
  // need a flush() first.
  std::vector<std::string> db_paths() {
    auto conn = cache->pool()->get();
    std::vector<std::string> out;
    auto st = conn->get().prepare("SELECT path FROM cached_item ORDER BY path");
    while (st->step().value() == sqlite::Step::Row) out.push_back(st->column_text(0));
    return out;
  }
  // Returns the first column of the first row, so it serves for single values such as a timestamp
  // as well as for counts. A query that yields no row is recorded as a failure.
  std::int64_t db_count(sqlite::Sql sql) {
    auto conn = cache->pool()->get();
    auto st = conn->get().prepare(sql);
    EXPECT_EQ(st->step().value(), sqlite::Step::Row);
    return st->column_int64(0);
  }

  test::TempDir dir;
  std::shared_ptr<Account> drive, other;
  std::shared_ptr<ProviderTable> table;
  std::shared_ptr<Entry> root;
  // Atomic because the option callbacks can run on the cache's own threads while the test body
  // changes these values.
  std::atomic<bool> persist{true};
  std::atomic<Clock::time_point> now;
  std::atomic<std::uint64_t> lifetime{40};
  // Declared last and so destroyed first, before the directory and the atomics that its callbacks
  // refer to.
  std::shared_ptr<DirCache> cache;
};

TEST(DirCachePaths, PrefixHelpersAreComponentWise) {
  using namespace dir_cache_detail;
  // "/ab" is not below "/a" although the text matches, because a prefix has to end at a slash or
  // at the end of the key. "/" already ends in one, so "/x" is below it. A key equal to its prefix
  // counts, and case matters.
  struct Case {
    const char* key;
    const char* prefix;
    bool below;
  } cases[] = {{"/a/b", "/a", true},   {"/a", "/a", true},      {"/ab", "/a", false},
               {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false}, {"/x", "/", true},
               {"/A/b", "/a", false}};
  for (const auto& c : cases) EXPECT_EQ(key_at_or_below(c.key, c.prefix), c.below) << c.key;
  // The matched prefix is cut off and the rest is kept: "/a/b/c" loses "/a/b" and gains "/y/b",
  // giving "/y/b/c". A key equal to the prefix becomes the new prefix itself, with no trailing
  // slash.
  EXPECT_EQ(rebase_key("/a/b/c", "/a/b", "/y/b"), "/y/b/c");
  EXPECT_EQ(rebase_key("/a/b", "/a/b", "/y"), "/y");
}

// Text that is not entirely a number falls back to 200000, including "5k" and a lone "+". Zero is
// a real value and is kept. The twenty-digit number exceeds the 64-bit range and gives the default
// too, not the largest possible value.
TEST(DirCachePaths, MaxEntriesParsing) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t value;
  } cases[] = {{"+500", 500},     {"-5", 200000}, {"", 200000},  {"abc", 200000},
               {"5k", 200000},    {"+", 200000},  {"0", 0},      {std::nullopt, 200000},
               {"99999999999999999999", 200000}};
  for (const auto& c : cases) EXPECT_EQ(parse_max_entries(c.text), c.value);
}

TEST(DirCacheSettings, PersistenceFolder) {
  SystemSettings s;
  s.dir_cache_persistence_location = "/some/where";
  EXPECT_EQ(dir_cache_db_dir(s), std::filesystem::path("/some/where"));
}

TEST_F(DirCacheTest, FreshDatabaseHasSchemaAndPrivateMode) {
  cache = open();
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "db" / "dir_cache.sqlite").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(db_count("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN "
                     "('schema_version','cached_item','files','metadata','entry_properties')"),
            5);
  EXPECT_EQ(db_count("SELECT MAX(version) FROM schema_version"), 1);
}

// Starts from a hand-made database whose cached_item table still has time_to_live_secs and whose
// files table is keyed by id alone. Opening the cache must change both tables and keep their rows.
TEST_F(DirCacheTest, OldSchemasAreUpgraded) {
  std::filesystem::create_directories(dir.path() / "db");
  {
    // The inner scope closes this connection before the cache opens the same file.
    auto c = sqlite::Connection::open({dir.path() / "db" / "dir_cache.sqlite"});
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec(
        "CREATE TABLE cached_item (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, path TEXT NOT "
        "NULL UNIQUE, insert_time INTEGER NOT NULL, time_to_live_secs INTEGER);"
        "INSERT INTO cached_item (id, path, insert_time, time_to_live_secs) VALUES (7, '/A', 5, 1);"
        "CREATE TABLE files (id TEXT NOT NULL, parent_id INTEGER NOT NULL, name TEXT NOT NULL, "
        "file_type INTEGER NOT NULL, size INTEGER NOT NULL, create_time INTEGER NOT NULL, "
        "access_time INTEGER NOT NULL, write_time INTEGER NOT NULL, api_name TEXT NOT NULL, "
        "api_user TEXT NOT NULL, thumbnail_url TEXT, preview_url TEXT, file_hash TEXT, "
        "custom_data TEXT, original_name TEXT NOT NULL, PRIMARY KEY (id));"
        "INSERT INTO files VALUES ('f', 7, 'f', 4, 1, 0, 0, 0, 'Drive', 'u1', NULL, NULL, '{}', "
        "NULL, 'f');"));
  }
  cache = open();
  EXPECT_EQ(db_count("SELECT COUNT(*) FROM pragma_table_info('cached_item') WHERE name = "
                     "'time_to_live_secs'"),
            0);
  // The row must keep its id 7 as well as its time, because files rows refer to their folder
  // through parent_id.
  EXPECT_EQ(db_count("SELECT insert_time FROM cached_item WHERE id = 7"), 5);
  // SQLite reports in pk the column's 1-based position within the primary key, or 0 outside it. A
  // 3 shows that api_user is now the third part of a combined key.
  EXPECT_EQ(db_count("SELECT pk FROM pragma_table_info('files') WHERE name = 'api_user'"), 3);
  EXPECT_EQ(db_count("SELECT COUNT(*) FROM files"), 1);
}

TEST_F(DirCacheTest, ListingSurvivesRestartAndLoadsTopDown) {
  cache = open();
  auto a = seed_account();
  auto sub = make("sub", FileType::Directory, a);
  auto f = make("f.txt", FileType::RegularFile, a);
  set_locked_optional_text(f->cells().thumbnail_url, std::string("thumb"));
  insert_file_hash(f->cells().hashes, HashType::Md5, "abc");
  // Mixed flags, so that properties lost or reset to one uniform value in storage would show up in
  // the comparison below.
  set_entry_properties(f->cells().properties, EntryProperties{true, false, true, false, false, true});
  cache->merge_listing_into_cache("/A", {sub, f}, false, false);
  auto leaf = make("leaf", FileType::RegularFile, sub);
  cache->merge_listing_into_cache("/A/sub", {leaf}, false, false);
  cache->flush();
  cache.reset();

  // Moving the clock shows that loading keeps the stored insert time: the check below expects
  // 1'700'000'000, not a value 100 seconds later. The gap also exceeds the lifetime of 40, and the
  // load still succeeds.
  now = now.load() + std::chrono::seconds(100);
  cache = open();
  seed_account();
  // Asking for the deepest folder also loads its ancestors, so "/A" is in memory afterwards
  // although it was not requested.
  ASSERT_TRUE(cache->load_items_from_db("/A/sub"));
  auto loaded_a = cache->get_folder("/A");
  auto loaded_sub = cache->get_folder("/A/sub");
  ASSERT_TRUE(loaded_a && loaded_sub);
  ASSERT_EQ(loaded_a->children.size(), 2u);
  EXPECT_EQ(entry_name(*loaded_a->children[0]), "f.txt");  // ordered by name
  const auto& lf = *loaded_a->children[0];
  EXPECT_EQ(entry_thumbnail_url(lf), "thumb");
  EXPECT_EQ(entry_hashes(lf).at(HashType::Md5), "abc");
  EXPECT_EQ(entry_properties(lf), (EntryProperties{true, false, true, false, false, true}));
  EXPECT_EQ(entry_attr_snapshot(lf).size, 10u);
  ASSERT_EQ(loaded_sub->children.size(), 1u);
  EXPECT_EQ(entry_full_path(*loaded_sub->children[0]), "/A/sub/leaf");
  EXPECT_EQ(file_time_to_unix_secs(loaded_sub->insert_time), 1'700'000'000u);

  // An expired listing stays expired across a restart.
  ASSERT_TRUE(cache->expire_cached_folder("/A/sub"));
  cache->flush();
  cache.reset();
  cache = open();
  seed_account();
  ASSERT_TRUE(cache->load_items_from_db("/A/sub"));
  // An expired listing has its insert time set to the Unix epoch, which is stored as 0. The parent
  // "/A" keeps its own time, so expiry here touches one folder.
  EXPECT_EQ(cache->get_folder("/A/sub")->insert_time, FileTime{kUnixEpochIntervals});
  EXPECT_NE(cache->get_folder("/A")->insert_time, FileTime{kUnixEpochIntervals});
}

TEST_F(DirCacheTest, ChildJoinsOnlyAListingAlreadyCached) {
  // A listing made of the added child alone would hide the folder's other children.
  struct Case {
    const char* what;
    bool listed;
    bool restart;  // the listing is only in the database
    bool added;
    std::vector<std::string> names;
  };
  // The two "listed" cases must end with both names, even when the old listing has to come from
  // the database first. The other two must refuse the child and leave no listing behind.
  const Case cases[] = {
      {"listing in memory", true, false, true, {"[Search]x", "keep.txt"}},
      {"listing stored only", true, true, true, {"[Search]x", "keep.txt"}},
      {"no listing", false, false, false, {}},
      {"no listing after a restart", false, true, false, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto db = dir.path() / ("case" + std::to_string(n++));
    // Each case gets its own database directory. Rows from an earlier case would otherwise make a
    // "no listing" case find a stored listing.
    auto own_db = [&](DirCacheOptions& o) { o.db_dir = db; };
    cache = open(200000, own_db);
    auto a = seed_account();
    if (c.listed) cache->merge_listing_into_cache("/A", {make("keep.txt", FileType::RegularFile, a)}, false, false);
    if (c.restart) {
      cache->flush();
      cache.reset();
      cache = open(200000, own_db);
      // The reopened cache starts without the root listing, and the added child has to hang below
      // the folder entry that the new listing holds.
      a = seed_account();
    }
    EXPECT_EQ(cache->add_child_to_cached_listing("/A", make("[Search]x", FileType::Directory, a), true), c.added);
    std::vector<std::string> names;
    if (auto folder = cache->get_folder("/A"))
      for (const auto& e : folder->children) names.push_back(entry_name(*e));
    // Order does not matter here. Sorting puts "[Search]x" before "keep.txt", because '[' precedes
    // 'k' in ASCII.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
    cache.reset();
  }
}

// Each path fails at a different step: the root has no parent to start from, "none" is missing
// from its parent's listing, and "sub" is listed but has no stored listing of its own.
TEST_F(DirCacheTest, LoadFailures) {
  cache = open();
  struct Case {
    const char* path;
    const char* message;
  } cases[] = {{"/", "parent not found for /"},
               {"/A/none", "parent entry not found for /A/none"},
               {"/A/sub", "cached_item not found for /A/sub"}};
  auto a = seed_account();
  cache->put_folder("/A", CachedFolder{{make("sub", FileType::Directory, a)}, {}});
  cache->put_folder("/ignored", {});
  for (const auto& c : cases) {
    if (std::string(c.path) == "/") {
      // Needs a cache with nothing in memory, since the root listing has already been seeded in
      // the shared one.
      auto fresh = open();
      auto r = fresh->load_items_from_db("/");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.message);
      continue;
    }
    auto r = cache->load_items_from_db(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(r.error().text(), c.message);
  }
  persist = false;
  // With persistence off the load reports success, even for the path that has just failed with
  // NotFound.
  EXPECT_TRUE(cache->load_items_from_db("/A/sub"));
}

// In a SQL LIKE pattern '_' matches one character, '%' matches any run, and ASCII case is ignored
// by default. The paths are chosen so that such a match on "/A/a_b" would also catch "/A/axb" or
// "/A/A_B/c". The operations run directly on a connection, without the write queue.
TEST_F(DirCacheTest, PrefixQueriesTreatWildcardsAndCaseExactly) {
  cache = open();
  auto conn = cache->pool()->get();
  auto& c = conn->get();
  for (const char* p : {"/A/a_b", "/A/a_b/c", "/A/axb", "/A/axb/c", "/A/a%b", "/A/A_B/c", "/A/a_bc"}) {
    // The insert time lies after the epoch, so that a stored 0 below can only come from the
    // expiry.
    ASSERT_TRUE(execute_write_op(c, dir_cache_op::AddEntry{p, EntryCacheRow{}, FileTime{kUnixEpochIntervals + 50'000'000ULL}}));
  }
  ASSERT_TRUE(execute_write_op(c, dir_cache_op::ExpireFolders{{"/A/a_b"}, true}));
  std::set<std::string> expired;
  auto st = c.prepare("SELECT path FROM cached_item WHERE insert_time = 0");
  while (st->step().value() == sqlite::Step::Row) expired.insert(st->column_text(0));
  // The folder itself and the one below it expire. "/A/a_bc" shares the text but is a separate
  // folder.
  EXPECT_EQ(expired, (std::set<std::string>{"/A/a_b", "/A/a_b/c"}));

  // Taken as a pattern, this path would also match "/A/a_b" and "/A/axb". The latter must still be
  // there at the end.
  ASSERT_TRUE(execute_write_op(c, dir_cache_op::RemoveEntry{"/A/a%b", std::nullopt, true}));
  ASSERT_TRUE(execute_write_op(c, dir_cache_op::RemoveEntry{"/A/a_b", std::nullopt, true}));
  std::set<std::string> left;
  st = c.prepare("SELECT path FROM cached_item");
  while (st->step().value() == sqlite::Step::Row) left.insert(st->column_text(0));
  EXPECT_EQ(left, (std::set<std::string>{"/A/axb", "/A/axb/c", "/A/A_B/c", "/A/a_bc"}));
}

TEST_F(DirCacheTest, IdsOfDifferentAccountsDoNotCollide) {
  cache = open();
  auto a = seed_account();
  // Both files have the id "0" and differ only in their account.
  auto mine = make("mine", FileType::RegularFile, a, "0", drive.get());
  auto theirs = make("theirs", FileType::RegularFile, a, "0", other.get());
  cache->merge_listing_into_cache("/A", {mine, theirs}, false, false);
  cache->flush();
  // Two rows with the same id can exist side by side because the user is part of the key.
  EXPECT_EQ(db_count("SELECT COUNT(*) FROM files WHERE id = '0'"), 2);
  // Only the u2 row may turn into "9". The u1 row keeps "0" until the removal below deletes it, so
  // no "0" is left.
  cache->change_entry_id({"Drive", "u2", "0"}, {"Drive", "u2", "9"});
  cache->remove_child_from_cache("/A", "mine", false, false);
  cache->flush();
  EXPECT_EQ(db_count("SELECT COUNT(*) FROM files WHERE id = '0'"), 0);
  EXPECT_EQ(db_count("SELECT COUNT(*) FROM files WHERE id = '9' AND api_user = 'u2'"), 1);
}

// Providers whose ids are paths (SFTP "/d/a", WebDAV folders "/d/a/"): after a folder moves, the
// cached entries below it, in memory and on disk, name the new place; opaque ids, ids of another
// account and ids that merely share the text ("/d/ab") stay.
TEST_F(DirCacheTest, MovedFolderRebasesPathIdsBelowIt) {
  // The cases vary the trailing slash on the folder's old and new id. In the last one "/d/a/"
  // becomes "/d/b", yet the child "/d/a/inner" must become "/d/b/inner", with the separator kept.
  struct Case {
    const char* old_id;
    const char* new_id;
    const char* child_prefix;
    const char* moved_prefix;
  } cases[] = {{"/d/a", "/d/b", "/d/a/", "/d/b/"},
               {"/d/a/", "/d/b/", "/d/a/", "/d/b/"},
               {"/d/a/", "/d/b", "/d/a/", "/d/b/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_id);
    cache.reset();
    cache = open();
    auto a = seed_account();
    auto folder = make("a", FileType::Directory, a, c.old_id);
    auto sibling = make("ab", FileType::RegularFile, a, "/d/ab");
    auto opaque = make("o", FileType::RegularFile, a, "0Bx");
    cache->merge_listing_into_cache("/A", {folder, sibling, opaque}, false, false);
    const std::string p = c.child_prefix;
    auto inner = make("inner", FileType::Directory, folder, p + "inner");
    // Its id lies below the moved folder's id and its entry below the moved folder, but it belongs
    // to the other account, so the id has to stay.
    auto theirs = make("theirs", FileType::RegularFile, folder, p + "theirs", other.get());
    cache->merge_listing_into_cache("/A/a", {inner, theirs}, false, false);
    auto file = make("n.txt", FileType::RegularFile, inner, p + "inner/n.txt");
    cache->merge_listing_into_cache("/A/a/inner", {file}, false, false);
    cache->flush();

    // The folder's own entry gets its new id and name first. change_entry_id then deals with the
    // ids, and rename_entry moves the cached paths from "/A/a" to "/A/b".
    entry_set_attr(folder->cells().attrib, new_entry(c.new_id, "b", FileType::Directory, 0));
    cache->change_entry_id({"Drive", "u1", c.old_id}, {"Drive", "u1", c.new_id});
    cache->rename_entry("/A/a", "/A/b", "b", c.new_id, "Drive", "u1", true, false);
    cache->flush();

    const std::string m = c.moved_prefix;
    EXPECT_EQ(entry_id(*inner), m + "inner");
    EXPECT_EQ(entry_id(*file), m + "inner/n.txt");
    EXPECT_EQ(entry_id(*theirs), p + "theirs");
    EXPECT_EQ(entry_id(*sibling), "/d/ab");
    EXPECT_EQ(entry_id(*opaque), "0Bx");
    // Compares the first five characters exactly, so the sibling "/d/ab" is not counted as lying
    // below "/d/a/".
    EXPECT_EQ(db_count("SELECT COUNT(*) FROM files WHERE api_user = 'u1' AND substr(id, 1, 5) = '/d/a/'"), 0);

    // After a restart the stored rows carry the new ids too.
    cache.reset();
    cache = open();
    seed_account();
    ASSERT_TRUE(cache->load_items_from_db("/A/b/inner"));
    auto stored = cache->get_folder("/A/b/inner");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->children.size(), 1u);
    EXPECT_EQ(entry_id(*stored->children[0]), m + "inner/n.txt");
    EXPECT_EQ(db_count("SELECT COUNT(*) FROM files WHERE id IN ('/d/ab', '0Bx')"), 2);
    EXPECT_EQ(db_count("SELECT COUNT(*) FROM files WHERE api_user = 'u2' AND substr(id, 1, 5) = '/d/a/'"), 1);
  }
}

// A tree /A/src/d0/d1/.../d{depth-1}, each level with `files` files, written to memory and disk.
struct Tree {
  std::vector<std::string> folders;
  std::size_t files = 0;
};

TEST_F(DirCacheTest, RenameOfDeepTreeMovesEveryRow) {
  cache = open();
  auto a = seed_account();
  auto src = make("src", FileType::Directory, a);
  cache->merge_listing_into_cache("/A", {src}, false, false);
  EntryHandle parent = src;
  std::string path = "/A/src";
  // Each round stores the listing of the current path, with one subfolder and five files, and then
  // steps into that subfolder. Listings are stored for "/A/src" down to ".../d4", six in all; d5
  // is listed as a child but has no listing of its own.
  for (int d = 0; d < 6; ++d) {
    auto next = make(fmt::format("d{}", d), FileType::Directory, parent);
    std::vector<EntryHandle> listing{next};
    for (int f = 0; f < 5; ++f)
      listing.push_back(make(fmt::format("f{}_{}", d, f), FileType::RegularFile, parent));
    cache->merge_listing_into_cache(path, listing, false, false);
    path += fmt::format("/d{}", d);
    parent = next;
  }
  cache->flush();
  const auto files_before = db_count("SELECT COUNT(*) FROM files");

  // The entry in memory takes its new name before the rename is passed to the cache, which then
  // moves the keys at and below the old path.
  attr_set_name(src->cells().attrib, "dst");
  cache->rename_entry("/A/src", "/A/dst", "dst", "id-src", "Drive", "u1", true, false);
  cache->flush();
  for (const auto& p : db_paths()) EXPECT_FALSE(p.starts_with("/A/src")) << p;
  EXPECT_EQ(db_count("SELECT COUNT(*) FROM cached_item WHERE path = '/A/dst' OR path LIKE '/A/dst/%'"), 6);
  EXPECT_EQ(db_count("SELECT COUNT(*) FROM files"), files_before);
  EXPECT_TRUE(cache->contains("/A/dst/d0/d1/d2/d3/d4"));
  EXPECT_FALSE(cache->contains("/A/src"));

  // After a restart the renamed tree loads from its new paths.
  cache.reset();
  cache = open();
  auto a2 = seed_account();
  ASSERT_TRUE(cache->load_items_from_db("/A/dst/d0/d1/d2/d3/d4"));
  // This level holds the folder d2 and the files f2_0 to f2_4, which makes six.
  EXPECT_EQ(cache->get_folder("/A/dst/d0/d1")->children.size(), 6u);
}

// Moves 40 children back and forth while a second thread reads. Neither memory nor the database
// may show a half-moved batch.
TEST_F(DirCacheTest, BatchMoveIsAtomicForConcurrentReaders) {
  cache = open();
  auto a = seed_account();
  auto s = make("s", FileType::Directory, a);
  auto t = make("t", FileType::Directory, a);
  cache->merge_listing_into_cache("/A", {s, t}, false, false);
  std::vector<EntryHandle> kids;
  std::vector<MovedItem> items;
  for (int i = 0; i < 40; ++i) {
    // Every fourth child is a folder, so 10 of the 40 are folders, and each later gets a listing
    // of its own.
    auto k = make(fmt::format("k{}", i), i % 4 == 0 ? FileType::Directory : FileType::RegularFile, s);
    kids.push_back(k);
    items.push_back({"/A/s/" + entry_name(*k), entry_internal_id(*k), entry_is_dir(*k), "Drive", "u1"});
  }
  cache->merge_listing_into_cache("/A/s", kids, false, false);
  // Stores an empty listing for the target, so that both folders are cached before the first move.
  cache->merge_listing_into_cache("/A/t", {}, false, false);
  for (int i = 0; i < 40; i += 4)
    cache->merge_listing_into_cache(fmt::format("/A/s/k{}", i),
                                    {make("inner", FileType::RegularFile, kids[static_cast<std::size_t>(i)], fmt::format("in{}", i))}, false, false);
  cache->flush();

  std::atomic<bool> done{false};
  std::atomic<int> bad_memory{0}, bad_db{0}, reads{0};
  std::thread reader([&] {
    auto conn = cache->pool()->get();
    while (!done) {
      auto sf = cache->get_folder("/A/s");
      auto tf = cache->get_folder("/A/t");
      // Each batch moves all 40 children: a listing holds none or all of them.
      for (const auto& f : {sf, tf})
        if (f && f->children.size() != 0 && f->children.size() != 40) ++bad_memory;
      if (auto tx = sqlite::Transaction::begin(conn->get())) {
        // The first number counts the children under either folder, which stays 40 wherever they
        // are. The second counts the listings of the moved folders; '_' in the pattern stands for
        // s or t, so it stays 10.
        auto st = conn->get().prepare(
            "SELECT (SELECT COUNT(*) FROM files f JOIN cached_item c ON f.parent_id = c.id "
            "WHERE c.path IN ('/A/s', '/A/t')), (SELECT COUNT(*) FROM cached_item WHERE path "
            "LIKE '/A/_/k%')");
        // A read that fails is skipped and not counted as an inconsistency.
        if (st && st->step().value_or(sqlite::Step::Done) == sqlite::Step::Row) {
          if (st->column_int64(0) != 40 || st->column_int64(1) != 10) ++bad_db;
        }
        (void)tx->commit();
      }
      ++reads;
    }
  });
  // Even rounds move to "/A/t" and odd rounds move back, so after six rounds the children are in
  // "/A/s" again, as the final checks expect.
  for (int round = 0; round < 6; ++round) {
    const bool forward = round % 2 == 0;
    std::vector<MovedItem> batch;
    for (const auto& it : items) {
      MovedItem m = it;
      // The old path has to name the folder where the child is at the start of this round, so only
      // the last component is taken from the original item.
      m.old_path = (forward ? "/A/s/" : "/A/t/") + *path_name(it.old_path);
      batch.push_back(m);
    }
    cache->batch_move_entry(batch, forward ? "/A/t" : "/A/s");
    cache->flush();
  }
  done = true;
  reader.join();
  // Without a single pass of the reader, the zero counters below would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad_memory.load(), 0);
  EXPECT_EQ(bad_db.load(), 0);
  EXPECT_EQ(cache->get_folder("/A/s")->children.size(), 40u);
  EXPECT_TRUE(cache->contains("/A/s/k8"));
  EXPECT_EQ(db_count("SELECT COUNT(*) FROM cached_item WHERE path LIKE '/A/s/k%'"), 10);
}

TEST_F(DirCacheTest, BusyWriteIsRetriedUntilWritten) {
  // Shared ownership, because the cache keeps the sleep callback until TearDown, after this
  // function's locals are gone.
  auto retried = std::make_shared<Signal>();
  // The writer pauses before each new attempt.
  cache = open(200000, [retried](DirCacheOptions& o) {
    o.sleep = [retried](std::chrono::milliseconds) {
      retried->raise();
      std::this_thread::yield();
    };
  });
  auto blocker = sqlite::Connection::open({cache->db_file()});
  ASSERT_TRUE(blocker);
  // An exclusive transaction on a second connection keeps the cache's writer from getting the
  // lock. It changes nothing itself, so the COMMIT below only releases the lock.
  ASSERT_TRUE(blocker->exec("BEGIN EXCLUSIVE"));
  // While a vacuum is seen the writer waits only 100 ms per attempt.
  auto ok = cache->enqueue(dir_cache_op::AddEntry{"/A", blocked_row(), FileTime{}});
  ASSERT_TRUE(ok);
  // Returns once the writer has failed an attempt and is pausing, so the lock is not released
  // before a retry was really needed.
  retried->wait();
  ASSERT_GT(cache->busy_retries(), 0u);
  ASSERT_TRUE(blocker->exec("COMMIT"));
  cache->flush();
  EXPECT_EQ(db_count("SELECT COUNT(*) FROM files WHERE id = 'x'"), 1);
}

TEST_F(DirCacheTest, MergeReportsAndRekeysRenamedFolders) {
  cache = open();
  std::vector<FsChangeEvent> seen;
  cache->set_change_listener([&](std::vector<FsChangeEvent> ev, bool) { seen = std::move(ev); });
  auto a = seed_account();
  auto old_dir = make("old", FileType::Directory, a, "d1");
  auto gone = make("gone", FileType::Directory, a, "g1");
  cache->merge_listing_into_cache("/A", {old_dir, gone}, false, true);
  // The first listing of a folder has no earlier one to be compared with, so it reports no
  // changes.
  EXPECT_TRUE(seen.empty());
  cache->merge_listing_into_cache("/A/old", {make("x", FileType::Directory, old_dir)}, false, false);
  cache->merge_listing_into_cache("/A/old/x", {}, false, false);
  cache->merge_listing_into_cache("/A/gone", {}, false, false);

  // The same id "d1" under another name makes this a rename. "g1" is missing from the new listing
  // and counts as deleted, while "n1" is unknown and counts as created.
  auto renamed = make("new", FileType::Directory, a, "d1");
  auto added = make("n", FileType::RegularFile, a, "n1");
  cache->merge_listing_into_cache("/A", {renamed, added}, false, true);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, FsChangeEvent::Kind::Deleted);
  EXPECT_EQ(seen[1].kind, FsChangeEvent::Kind::Created);
  EXPECT_EQ(seen[2], (FsChangeEvent{FsChangeEvent::Kind::Renamed, "/A/old", "/A/new", true}));
  // The listing below the renamed folder moves with it, while the listing of the deleted folder is
  // dropped.
  EXPECT_TRUE(cache->contains("/A/new/x"));
  EXPECT_FALSE(cache->contains("/A/old"));
  EXPECT_FALSE(cache->contains("/A/gone"));
  // The same Entry object was kept and renamed in place.
  EXPECT_EQ(cache->get_folder("/A")->children[0].get(), old_dir.get());
  cache->flush();
  auto paths = db_paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/A/new/x"), 1);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/A/gone"), 0);
}

TEST_F(DirCacheTest, MergeUpdatesChangedChildrenInPlaceAndStoresThem) {
  cache = open();
  auto a = seed_account();
  auto same = make("same", FileType::RegularFile, a, "s1");
  auto grown = make("grown", FileType::RegularFile, a, "g1");
  auto marked = make("marked", FileType::RegularFile, a, "m1");
  auto dropped = make("dropped", FileType::RegularFile, a, "d1");
  cache->merge_listing_into_cache("/A", {same, grown, marked, dropped}, false, false);

  // Fresh entries of the next listing: one equal, one larger, one with a thumbnail, one new.
  auto grown_now = make("grown", FileType::RegularFile, a, "g1");
  attr_set_size(grown_now->cells().attrib, 99);
  auto marked_now = make("marked", FileType::RegularFile, a, "m1");
  set_locked_optional_text(marked_now->cells().thumbnail_url, std::string("thumb"));
  auto same_now = make("same", FileType::RegularFile, a, "s1");
  auto added = make("new", FileType::RegularFile, a, "n1");
  cache->merge_listing_into_cache("/A", {same_now, grown_now, marked_now, added}, false, false);

  auto listed = cache->get_folder("/A")->children;
  ASSERT_EQ(listed.size(), 4u);
  // The cached entries stay (updated in place), the new one joins at the end.
  EXPECT_EQ(listed[0].get(), same.get());
  EXPECT_EQ(listed[1].get(), grown.get());
  EXPECT_EQ(listed[2].get(), marked.get());
  EXPECT_EQ(entry_name(*listed[3]), "new");
  EXPECT_EQ(entry_size(*grown), 99u);
  EXPECT_EQ(entry_thumbnail_url(*marked), "thumb");

  cache->flush();
  EXPECT_EQ(db_count("SELECT size FROM files WHERE id = 'g1'"), 99);
  EXPECT_EQ(db_count("SELECT COUNT(*) FROM files WHERE id = 'm1' AND thumbnail_url = 'thumb'"), 1);
  EXPECT_EQ(db_count("SELECT COUNT(*) FROM files WHERE id = 'd1'"), 0);
  // The rows are s1, g1, m1 and n1; the dropped file leaves none behind.
  EXPECT_EQ(db_count("SELECT COUNT(*) FROM files"), 4);
}

TEST_F(DirCacheTest, ExpirySweepUsesInjectedClockAndLifetime) {
  persist = false;
  lifetime = 10;
  cache = open();
  auto a = seed_account();
  cache->merge_listing_into_cache("/A", {make("f", FileType::RegularFile, a)}, false, false);
  auto held = make("h", FileType::RegularFile, a);
  cache->merge_listing_into_cache("/B", {held}, false, false);
  cache->flush();  // queued operations hold entry handles until written
  // The sweep interval counts from this moment, and the pass below records its own time in the
  // same state.
  DirCache::TrimState state{Clock::time_point(now.load())};
  now = now.load() + std::chrono::seconds(10);
  EXPECT_FALSE(cache->trim_pass(state));  // the 30-second sweep interval has not passed
  now = now.load() + std::chrono::seconds(20);
  EXPECT_TRUE(cache->trim_pass(state));
  // The listing is 30 seconds old with a lifetime of 10, and its child is held by nobody but the
  // cache. "/B" is just as old but stays because of the handle kept in held.
  EXPECT_FALSE(cache->contains("/A"));
  EXPECT_TRUE(cache->contains("/B"));  // a child is held elsewhere
  EXPECT_TRUE(cache->contains("/"));

  // Exactly the lifetime is not yet expired.
  cache->merge_listing_into_cache("/C", {}, false, false);
  cache->flush();
  lifetime = 30;
  now = now.load() + std::chrono::seconds(30);
  // "/C" is 30 seconds old with a lifetime of 30. The return value confirms that a sweep did run,
  // so the folder stayed because of its age and not because the pass was skipped.
  EXPECT_TRUE(cache->trim_pass(state));
  EXPECT_TRUE(cache->contains("/C"));
}

// Stores 1100 folders one second apart with a limit of 1000, so the 100 oldest, F0 to F99, have to
// go.
TEST_F(DirCacheTest, TrimByCountEvictsOldestFirst) {
  persist = false;
  cache = open(1000);
  for (int i = 0; i < 1100; ++i) {
    now = now.load() + std::chrono::seconds(1);
    std::vector<EntryHandle> one{make("f", FileType::RegularFile, nullptr, fmt::format("f{}", i))};
    cache->merge_listing_into_cache(fmt::format("/F{}", i), std::move(one), true, false);
  }
  // Starting the state at the current time keeps the expiry sweep from being due. Otherwise F100,
  // 999 seconds old against a lifetime of 40, would not survive, and the count limit could not be
  // tested alone.
  DirCache::TrimState state{Clock::time_point(now.load())};
  EXPECT_TRUE(cache->trim_pass(state));
  EXPECT_EQ(cache->folder_count(), 1000u);
  EXPECT_FALSE(cache->contains("/F99"));
  EXPECT_TRUE(cache->contains("/F100"));
}

TEST_F(DirCacheTest, PersistWholeCacheAndCount) {
  persist = false;
  cache = open();
  auto a = seed_account();
  cache->merge_listing_into_cache("/A", {make("f", FileType::RegularFile, a)}, true, false);
  cache->merge_listing_into_cache("/A/empty", {}, true, false);
  // With persistence off the call succeeds and writes nothing.
  ASSERT_TRUE(cache->persist_whole_dir_cache());
  EXPECT_EQ(db_count("SELECT COUNT(*) FROM cached_item"), 0);  // persistence off
  persist = true;
  ASSERT_TRUE(cache->persist_whole_dir_cache());
  // The three listings are "/", "/A" and "/A/empty", so an empty listing gets its row too. The two
  // files rows are the entry "A" and the file "f".
  EXPECT_EQ(db_count("SELECT COUNT(*) FROM cached_item"), 3);
  EXPECT_EQ(db_count("SELECT COUNT(*) FROM files"), 2);
  cache->count_pass();
  // Counts stored listings, not files, and is brought up to date by count_pass().
  EXPECT_EQ(cache->db_item_count(), 3u);
}

TEST_F(DirCacheTest, VacuumRunsOnceAtATime) {
  auto released = std::make_shared<Signal>();
  // The vacuum's first pause holds it in progress until the test lets it go.
  cache = open(200000, [released](DirCacheOptions& o) {
    // The signal stays raised after release, so later pauses of the same vacuum return at once.
    o.sleep = [released](std::chrono::milliseconds) { released->wait(); };
  });
  persist = false;
  EXPECT_EQ(cache->start_vacuum().error().text(), "dir cache persistence is disabled");
  persist = true;
  ASSERT_TRUE(cache->start_vacuum());
  auto second = cache->start_vacuum();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "vacuum is already in progress");
  EXPECT_TRUE(cache->vacuum_in_progress());
  EXPECT_EQ(cache->vacuum_progress().status, VacuumStatus::Running);
  released->raise();
  // Waits for the vacuum to end, so the progress read next is the final one.
  cache->join_vacuum();
  auto p = cache->vacuum_progress();
  EXPECT_EQ(p.status, VacuumStatus::Completed);
  EXPECT_GT(p.size_before, 0u);
  EXPECT_FALSE(cache->vacuum_in_progress());
}

TEST_F(DirCacheTest, VacuumWhoseThreadCannotStartEndsFailedWithItsError) {
  int attempts = 0;
  cache = open(200000, [&attempts](DirCacheOptions& o) {
    o.start_thread = [&attempts](std::function<void()>) -> std::thread {
      ++attempts;
      // Fails the way std::thread does when the system cannot provide a thread: a system_error
      // with an error code, which start_vacuum has to turn into an Io error with the same code.
      throw std::system_error(EAGAIN, std::generic_category(), "thread");
    };
  });
  auto r = cache->start_vacuum();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().os_code(), EAGAIN);
  EXPECT_FALSE(cache->vacuum_in_progress());
  auto p = cache->vacuum_progress();
  EXPECT_EQ(p.status, VacuumStatus::Failed);
  EXPECT_EQ(p.error, r.error().message());
  EXPECT_TRUE(p.end_time.has_value());
  // Nothing is left marked as running: the next start tries again.
  auto again = cache->start_vacuum();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_code(), EAGAIN);
  // Both calls reached the thread hook, so the second was not turned away as already in progress.
  EXPECT_EQ(attempts, 2);
}

TEST_F(DirCacheTest, PeriodicVacuumStartsAfterAWeekOfIdle) {
  cache = open();
  auto state = cache->periodic_vacuum_start();
  // A default time point stands for no vacuum on record, which makes the first check below start
  // one.
  EXPECT_EQ(cache->last_vacuum_time(), Clock::time_point{});
  now = now.load() + std::chrono::seconds(3600);
  cache->periodic_vacuum_check(state);
  cache->join_vacuum();
  EXPECT_EQ(cache->vacuum_progress().status, VacuumStatus::Completed);
  // The stored value is the start time of 1'700'000'000 plus the 3600 seconds the clock was moved,
  // in Unix seconds.
  EXPECT_EQ(db_count("SELECT value FROM metadata WHERE key = 'last_vacuum_time'"),
            1'700'003'600);
  // Six days later nothing starts.
  now = now.load() + std::chrono::hours(24 * 6);
  const auto before = cache->vacuum_progress().start_time;
  cache->periodic_vacuum_check(state);
  // A new run would have set another start time, as the clock has moved on by six days.
  EXPECT_EQ(cache->vacuum_progress().start_time, before);
}

}  // namespace
}  // namespace qv
