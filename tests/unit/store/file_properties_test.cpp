/*
 * Exercises the file properties store, first through its free functions for path keys, rule JSON
 * and password encryption, then through a manager backed by SQLite in a temporary directory. The
 * fixture gives each manager a controllable clock, a shortened sleep and a brief busy timeout, so
 * tests can move time and watch write retries. Setters show their effect through the getters at
 * once while a writer thread carries queued changes to the database, so a test flushes before
 * checking those rows with SQL. Opening another manager on the same directory stands in for a
 * restart and shows what reached the disk.
 */
#include "store/file_properties.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "support/test_support.h"

namespace qv {
namespace {

using Clock = std::chrono::system_clock;

// Times other than atime stay unset, which the merge test needs to tell a missing mtime from a
// stored one.
FilePermissions perms(std::uint16_t mode, std::optional<std::uint32_t> uid = std::nullopt,
                      std::optional<std::int64_t> atime = std::nullopt) {
  FilePermissions p;
  p.mode = mode;
  p.uid = uid;
  p.atime = atime;
  return p;
}

// Backslashes become slashes, doubled slashes and "." segments collapse, and a trailing slash is
// dropped except for the root itself. A ".." segment is kept as it stands, not resolved.
TEST(FilePropertyPaths, KeyForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/", "/"},         {"", ""},
               {"a//b", "a/b"},    {"/x/./y/", "/x/y"},
               {"\\Drive(user)\\Movies\\", "/Drive(user)/Movies"},
               {"/Drive(user)/Movies/", "/Drive(user)/Movies"},
               {"/a/../b", "/a/../b"}};
  for (const auto& c : cases) EXPECT_EQ(normalize_property_path(c.in), c.out) << c.in;
}

TEST(FilePropertyPaths, FileKeysIncludeTheAccount) {
  EXPECT_NE(property_file_key({"Drive", "u1", "0"}), property_file_key({"Drive", "u2", "0"}));
  // Joined plainly, both would read "abc0". The account parts carry their length, so the keys are
  // "2:ab1:c0" and "1:a2:bc0" and cannot collide.
  EXPECT_NE(property_file_key({"ab", "c", "0"}), property_file_key({"a", "bc", "0"}));
}

// Text that cannot be read gives the default rules instead of an error, and an unknown member is
// ignored. A repeated member voids the whole object: with "enabled":false given twice the result
// is still the default, where enabled is true.
TEST(FilePropertyRules, JsonReading) {
  struct Case {
    const char* text;
    DiskCacheFolderSetting want;
  } cases[] = {
      {"{}", {}},
      {"not json", {}},
      {R"({"enabled":false,"extensions":["mkv"],"other":1})", {false, 0, 0, ExtensionFilterMode::Disabled, {"mkv"}}},
      {R"({"enabled":false,"enabled":false})", {}},
      {R"({"max_file_size":5,"extension_filter_mode":"Include"})", {true, 5, 0, ExtensionFilterMode::Include, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_disk_cache_rules(c.text), c.want) << c.text;
  // Each field differs from the value parsing gives when it is absent, so a field lost in the
  // round trip shows up.
  DiskCacheFolderSetting r{false, 9, 1, ExtensionFilterMode::Exclude, {"a", "b"}};
  EXPECT_EQ(parse_disk_cache_rules(disk_cache_rules_json(r)), r);
}

TEST(FilePropertyCipher, RoundTripAndRejects) {
  PasswordKey key{};
  key[0] = 7;
  auto a = encrypt_password(key, "s3cret");
  auto b = encrypt_password(key, "s3cret");
  ASSERT_TRUE(a && b);
  // Encrypting the same text twice must differ, so equal passwords cannot be recognised by
  // comparing their stored forms.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find("s3cret"), std::string::npos);
  EXPECT_EQ(decrypt_password(key, *a), "s3cret");
  EXPECT_EQ(encrypt_password(key, ""), "");
  EXPECT_EQ(decrypt_password(key, ""), "");
  PasswordKey wrong = key;
  wrong[1] = 1;
  // A wrong key has to give no value, not garbled text, so decryption must be able to detect the
  // mismatch.
  EXPECT_FALSE(decrypt_password(wrong, *a));
  // This is valid base64, 16 characters with one pad, so decoding succeeds and the refusal must
  // come from what was decoded. On the next line decoding itself fails.
  EXPECT_FALSE(decrypt_password(key, "AAAAAAAAAAAAAAA="));  // 11 bytes
  EXPECT_FALSE(decrypt_password(key, "not base64!"));
}

// The first call creates the key file and the second must read it back. A fresh key on each start
// would leave passwords from an earlier run undecryptable.
TEST(FilePropertyCipher, KeyFileIsPrivateAndStable) {
  test::TempDir dir;
  auto k1 = load_or_create_password_key(dir.path());
  auto k2 = load_or_create_password_key(dir.path());
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(*k1, *k2);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / FILE_PROPERTIES_KEY_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The callbacks built in open() capture this, so a manager must be destroyed before the fixture.
// The tests ensure that by holding managers as locals.
class FilePropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    now = Clock::time_point(std::chrono::seconds(1'700'000'000));
    // Loaded once per test and handed to each open(), so a reopened store can decrypt what an
    // earlier one wrote.
    key = *load_or_create_password_key(dir.path());
  }
  // Builds a new manager on the same directory each time. Options are taken at this point, so a
  // test that changes limit must do so before calling.
  std::unique_ptr<FilePropertiesManager> open() {
    FilePropertiesOptions o;
    o.data_dir = dir.path();
    o.password_key = key;
    // Read afresh on each call, so a test can advance time under an open manager. The value is
    // atomic because another thread may ask for it meanwhile.
    o.now = [this] { return Clock::time_point(now.load()); };
    // Ignores the requested pause and waits one millisecond, which keeps retry tests quick without
    // a busy loop.
    o.sleep = [this](std::chrono::milliseconds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      { std::lock_guard lock(pause_mutex); }
      // Must follow the brief locking of pause_mutex. A waiter that has just found its predicate
      // false holds that mutex until it blocks, so the notification cannot fall into that gap and
      // be lost.
      paused.notify_all();
    };
    o.default_ttl_secs = [] { return std::uint64_t{40}; };
    o.permissions_in_memory_limit = limit;
    // Kept short so that a locked database is reported as busy quickly and the writer moves on to
    // its next retry.
    o.writer_busy_timeout = std::chrono::milliseconds(10);
    auto m = FilePropertiesManager::create(std::move(o));
    EXPECT_TRUE(m.has_value());
    (*m)->init_sqlite();
    return std::move(*m);
  }
  // Reads the database past the manager's memory, so queued writes need a flush first. The query
  // must yield a row; yes-or-no checks are written as SQL expressions giving 1 or 0.
  std::int64_t count(FilePropertiesManager& m, sqlite::Sql sql) {
    auto c = m.pool()->get();
    auto st = c->get().prepare(sql);
    EXPECT_EQ(st->step().value(), sqlite::Step::Row);
    return st->column_int64(0);
  }

  // Waits until the writer's pauses have brought pred about.
  template <class Pred>
  void wait_for_pauses(Pred pred) {
    std::unique_lock lock(pause_mutex);
    // The predicate is checked on entry and after each wake-up. There is no timeout, so pass a
    // condition that continued pauses are bound to reach.
    paused.wait(lock, pred);
  }

  test::TempDir dir;
  PasswordKey key{};
  std::atomic<Clock::time_point> now;
  // Large enough that the small tests keep permissions in memory; the LRU test lowers it before
  // open().
  std::size_t limit = 524288;
  std::mutex pause_mutex;
  std::condition_variable paused;
};

TEST_F(FilePropertiesTest, SurvivesRestartWithEncryptedPasswordsAndPrivateFile) {
  {
    auto m = open();
    EXPECT_TRUE(m->permissions_in_memory());
    // The trailing slash is deliberate: the row is looked up below as '/D(u)/secret', so the
    // setter has to normalize its path.
    m->set_path_password("/D(u)/secret/", std::string("pw1"), true);
    m->set_path_dir_cache_secs("/D(u)", 600);
    m->set_file_permissions({"D", "u", "7"}, perms(0644, 1000, 5));
    m->set_security_descriptor({"D", "u", "7"}, {1, 2, 3});
    m->flush();
    auto c = m->pool()->get();
    auto st = c->get().prepare("SELECT encrypted_password FROM file_properties WHERE path = '/D(u)/secret'");
    ASSERT_EQ(st->step().value(), sqlite::Step::Row);
    EXPECT_EQ(st->column_text(0).find("pw1"), std::string::npos);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / FILE_PROPERTIES_DB_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto m = open();
  EXPECT_EQ(m->get_path_password("/D(u)/secret"), "pw1");
  // A password belongs to the exact path and is not inherited. The lifetime on the next line is:
  // "/D(u)/secret" has a row without one, so the search goes on to "/D(u)" and finds 600.
  EXPECT_FALSE(m->get_path_password("/D(u)/secret/below"));
  EXPECT_EQ(m->get_effective_dir_cache_time_secs("/D(u)/secret/f.txt"), 600u);
  EXPECT_EQ(m->get_effective_dir_cache_time_secs("/Other/x"), 40u);
  auto p = m->get_file_permissions({"D", "u", "7"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mode, 0644);
  EXPECT_EQ(p->atime, 5);
  EXPECT_FALSE(m->get_file_permissions({"D", "other", "7"}));
  EXPECT_EQ(m->get_security_descriptor({"D", "u", "7"}), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(FilePropertiesTest, ChildrenFollowRenameAndGoWithDelete) {
  {
    auto m = open();
    m->set_path_password("/A/dir", std::string("top"), true);
    m->set_path_password("/A/dir/sub", std::string("child"), true);
    m->set_path_password("/A/dir_x", std::string("sibling"), true);
    m->set_path_password("/B/dir/old", std::string("replaced"), true);
    // Moves the whole subtree, so "/A/dir/sub" becomes "/B/dir/sub", and clears what stood at the
    // destination, or "/B/dir/old" would appear as a child of the moved folder. "/A/dir_x" shares
    // the text but not the whole name and stays.
    m->rename_property_path("/A/dir", "/B/dir");
    EXPECT_EQ(m->get_path_password("/B/dir/sub"), "child");
    EXPECT_FALSE(m->get_path_password("/B/dir/old"));
    EXPECT_EQ(m->get_path_password("/A/dir_x"), "sibling");
    m->flush();
  }
  {
    auto m = open();
    EXPECT_EQ(m->get_path_password("/B/dir"), "top");
    EXPECT_EQ(m->get_path_password("/B/dir/sub"), "child");
    EXPECT_FALSE(m->get_path_password("/A/dir/sub"));
    EXPECT_FALSE(m->get_path_password("/B/dir/old"));
    // Forgetting a folder also drops the entries below it; the next open confirms that the
    // deletion reached the database.
    m->forget_entry_file_properties("/B/dir", {"D", "u", "1"});
    EXPECT_FALSE(m->get_path_password("/B/dir/sub"));
    m->flush();
  }
  auto m = open();
  EXPECT_FALSE(m->get_path_password("/B/dir"));
  EXPECT_FALSE(m->get_path_password("/B/dir/sub"));
  EXPECT_EQ(m->get_path_password("/A/dir_x"), "sibling");
}

// What decides whether a folder's listings may show decrypted views: a password anywhere
// below it, never one of the folder itself, of a sibling sharing its name's start, or a
// lifetime without a password.
TEST_F(FilePropertiesTest, PasswordsBelowAFolderAreFoundByPrefixOfWholeNames) {
  auto m = open();
  m->set_path_password("/A/dir", std::string("own"), false);
  m->set_path_password("/A/dir_x/inner", std::string("sibling"), false);
  m->set_path_password("/B/deep/er/x.qvcrypto", std::string("deep"), false);
  m->set_path_dir_cache_secs("/C/only/lifetime", 600);
  m->set_path_password("/D/gone", std::string("cleared"), false);
  // Clearing must undo the effect on the parent: "/D" is expected to report nothing below it.
  m->set_path_password("/D/gone", std::nullopt, false);
  // "/B/dee" is a prefix of "/B/deep" as text but not as a whole name, so it must not match. The
  // root already ends in a slash, so appending another to form a prefix would match nothing.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/A/dir", false}, {"/A", true}, {"/A/dir_x", true}, {"/B", true}, {"/B/deep/er", true},
      {"/B/deep/er/x.qvcrypto", false}, {"/B/dee", false}, {"/C/only", false}, {"/D", false},
      {"/", true}, {"/A/dir/", false}, {"/Z", false},
  };
  for (const auto& [folder, expected] : cases) EXPECT_EQ(m->has_path_password_below(folder), expected) << folder;
}

TEST_F(FilePropertiesTest, BusyWritesAreRetriedPastTenAttempts) {
  auto m = open();
  auto blocker = sqlite::Connection::open({dir.path() / FILE_PROPERTIES_DB_FILE});
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(blocker->set_busy_timeout(std::chrono::milliseconds(1)));
  // Taken before the setter runs, so the writer's first attempt already meets the lock. It is held
  // until eleven busy attempts have been counted, one more than ten.
  ASSERT_TRUE(blocker->exec("BEGIN EXCLUSIVE"));
  m->set_path_dir_cache_secs("/x", 5);
  // Each busy attempt is counted before the writer pauses.
  wait_for_pauses([&] { return m->busy_retries() >= 11; });
  ASSERT_TRUE(blocker->exec("COMMIT"));
  EXPECT_GE(m->busy_retries(), 11u);
  // With the lock released, this waits for the pending retry; the query after it proves the change
  // was not dropped along the way.
  m->flush();
  EXPECT_EQ(count(*m, "SELECT dir_cache_secs FROM file_properties WHERE path = '/x'"), 5);
}

TEST_F(FilePropertiesTest, EffectiveLifetimeWalksToTheNearestValue) {
  auto m = open();
  m->insert_path_properties("/a", {600, std::nullopt});
  m->insert_path_properties("/a/b", {std::nullopt, std::string("pw")});
  // Zero is a set value and ends the walk, so "/z/y" gives 0. An absent value does not: "/a/b" has
  // only a password, so "/a/b/c.txt" takes 600 from "/a".
  m->insert_path_properties("/z", {0, std::nullopt});
  struct Case {
    const char* path;
    std::uint64_t secs;
  } cases[] = {{"/a/b/c.txt", 600}, {"/a", 600}, {"/q/r", 40}, {"/z/y", 0}, {"/", 40}};
  for (const auto& c : cases) EXPECT_EQ(m->get_effective_dir_cache_time_secs(c.path), c.secs) << c.path;
  m->insert_path_properties("/", {300, std::nullopt});
  EXPECT_EQ(m->get_effective_dir_cache_time_secs("/q/r"), 300u);
  // A path without a leading slash still ends its walk at the root.
  EXPECT_EQ(m->get_effective_dir_cache_time_secs("rel/x"), 300u);
}

// Fields set under the new id win and the old id fills the gaps: mode stays 0644 rather than 0600,
// while mtime 77 comes over. Attributes merge by name in the same way, so "a" keeps 9 and "b" is
// added, giving two rows.
TEST_F(FilePropertiesTest, MoveInternalIdMergesNewFirst) {
  auto m = open();
  m->set_file_permissions({"D", "u", "new"}, perms(0644));
  FilePermissions old_p;
  old_p.mode = 0600;
  old_p.mtime = 77;
  m->set_file_permissions({"D", "u", "old"}, old_p);
  m->enqueue(fileprop_op::SetXattr{property_file_key({"D", "u", "old"}), "a", {1}});
  m->enqueue(fileprop_op::SetXattr{property_file_key({"D", "u", "old"}), "b", {2}});
  m->enqueue(fileprop_op::SetXattr{property_file_key({"D", "u", "new"}), "a", {9}});
  m->move_internal_id({"D", "u", "old"}, {"D", "u", "new"});
  auto p = m->get_file_permissions({"D", "u", "new"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mode, 0644);
  EXPECT_EQ(p->mtime, 77);
  m->flush();
  EXPECT_EQ(count(*m, "SELECT mtime FROM file_permissions WHERE internal_id = '1:D1:unew'"), 77);
  EXPECT_EQ(count(*m, "SELECT mode FROM file_permissions WHERE internal_id = '1:D1:unew'"), 0644);
  EXPECT_EQ(count(*m, "SELECT COUNT(*) FROM file_permissions WHERE internal_id = '1:D1:uold'"), 0);
  EXPECT_EQ(count(*m, "SELECT COUNT(*) FROM file_xattrs WHERE internal_id = '1:D1:unew'"), 2);
  // Gives 1 if the new id's value survived; the old id's value would read '01'.
  EXPECT_EQ(count(*m, "SELECT hex(value) = '09' FROM file_xattrs WHERE internal_id = '1:D1:unew' AND name = 'a'"), 1);
}

TEST_F(FilePropertiesTest, PermissionCacheSwitchesToLruAboveTheLimit) {
  limit = 2;
  auto m = open();
  EXPECT_TRUE(m->permissions_in_memory());
  for (int i = 0; i < 3; ++i) m->set_file_permissions({"D", "u", std::to_string(i)}, perms(0600));
  m->flush();
  // Moves the injected clock alone, so the lookup happens a minute later without any real waiting.
  now = now.load() + std::chrono::seconds(60);
  EXPECT_TRUE(m->get_file_permissions({"D", "u", "0"}));  // read through the database
  EXPECT_FALSE(m->permissions_in_memory());
  auto again = open();  // three rows are above the limit: nothing is preloaded
  EXPECT_FALSE(again->permissions_in_memory());
  // A miss in memory must fall back to the database, since skipping the preload may not make a
  // stored row look absent.
  EXPECT_TRUE(again->get_file_permissions({"D", "u", "2"}));
}

// The closest folder with rules decides alone: "/a/b" is switched off although "/a" is on, and
// "/a/c" has no rules of its own and follows "/a". Disabled rules come back as no value.
TEST_F(FilePropertiesTest, DiskCacheRulesNearestFolderDecides) {
  auto m = open();
  m->set_disk_cache_folder_rules("/a", DiskCacheFolderSetting{});
  DiskCacheFolderSetting off;
  off.enabled = false;
  m->set_disk_cache_folder_rules("/a/b", off);
  EXPECT_FALSE(m->effective_disk_cache_rules("/a/b/f.mkv"));
  EXPECT_TRUE(m->effective_disk_cache_rules("/a/c/f.mkv"));
  // Opened with no flush and with m still alive, so the rules must already be in the database when
  // the setter returns.
  auto again = open();
  EXPECT_FALSE(again->effective_disk_cache_rules("/a/b/f.mkv"));
  EXPECT_TRUE(again->effective_disk_cache_rules("/a/x"));
}

TEST_F(FilePropertiesTest, LegacyFileIsImportedAndRemoved) {
  // Writes eight bytes, lowest first: 300 becomes 2C 01 followed by six zero bytes.
  auto u64 = [](std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto bytes = [&](std::string& out, const std::string& b) {
    u64(out, b.size());
    out += b;
  };
  // A flag byte of 1 precedes each value that is present: the lifetime as eight bytes, then the
  // password with its length in front.
  std::string rec1;
  rec1.push_back(1);
  u64(rec1, 300);
  rec1.push_back(1);
  bytes(rec1, "pw");
  // Both flags are zero, so neither value follows. The explicit length is needed because a string
  // built from the bare literal would end at the first zero byte.
  std::string rec2("\0\0", 2);
  // Neither 0 nor 1, so it is no valid flag and the record must be refused.
  std::string bad("\2", 1);
  std::string file;
  u64(file, 3);
  bytes(file, "\\Drive(user)\\Movies\\");
  bytes(file, rec1);
  bytes(file, "/plain");
  bytes(file, rec2);
  bytes(file, "/bad");
  bytes(file, bad);
  u64(file, 0);
  // The temporary stream closes at the end of this statement, so the file is complete before
  // open() imports it.
  std::ofstream(dir.path() / FILE_PROPERTIES_LEGACY_FILE, std::ios::binary) << file;
  auto m = open();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / FILE_PROPERTIES_LEGACY_FILE));
  EXPECT_EQ(m->get_path_password("/Drive(user)/Movies"), "pw");
  EXPECT_EQ(m->lookup_path_properties("/Drive(user)/Movies")->dir_cache_secs, 300);
  // A record with no values still creates an entry, while the malformed one is left out without
  // voiding those before it.
  EXPECT_TRUE(m->lookup_path_properties("/plain"));
  EXPECT_FALSE(m->lookup_path_properties("/bad"));
}

TEST_F(FilePropertiesTest, OldPermissionTablesGainTheTimeColumns) {
  {
    auto c = sqlite::Connection::open({dir.path() / FILE_PROPERTIES_DB_FILE});
    // Builds a table with six columns and one row. The enclosing block closes this connection
    // before the manager opens the file.
    ASSERT_TRUE(c->exec(
        "CREATE TABLE file_permissions (internal_id TEXT PRIMARY KEY NOT NULL, mode INTEGER, "
        "uid INTEGER, gid INTEGER, security_descriptor BLOB, updated_at INTEGER NOT NULL);"
        "INSERT INTO file_permissions (internal_id, mode, updated_at) VALUES ('k', 420, 1);"));
  }
  auto m = open();
  // Six original columns plus five added on opening.
  EXPECT_EQ(count(*m, "SELECT COUNT(*) FROM pragma_table_info('file_permissions')"), 11);
  // Added columns must be NULL in existing rows, so an unknown time is not mistaken for time zero.
  EXPECT_EQ(count(*m, "SELECT mtime IS NULL FROM file_permissions WHERE internal_id = 'k'"), 1);
}

// Each step runs on a store seeded with properties on a small tree, then the whole tree is
// compared, before and after a restart: memory and database must agree.
TEST_F(FilePropertiesTest, DeadPropertiesFollowTheirSubtree) {
  using Tree = std::map<std::string, DeadProperties>;
  // "/ab" shares its first letters with "/a" but lies outside it, and "/d" has a child so that
  // replacing a destination subtree can be seen.
  const Tree seed = {{"/a", {{"p", "1"}}},
                     {"/a/b", {{"q", "2"}}},
                     {"/a/b/c", {{"r", "3"}}},
                     {"/ab", {{"s", "4"}}},
                     {"/d", {{"t", "5"}}},
                     {"/d/e", {{"u", "6"}}}};
  struct Case {
    const char* what;
    std::function<void(FilePropertiesManager&)> step;
    Tree want;
  };
  // Two cases depend on the order of work. Moving "/a/b" over "/a", or copying it to "/", replaces
  // a subtree that contains the source, so the source must be gathered before the destination is
  // cleared.
  const std::vector<Case> cases = {
      {"set, replace and remove in order",
       [](FilePropertiesManager& m) {
         // Changes apply in sequence: "n" is set and then removed, so it leaves no trace, while
         // "p" is replaced and "m" added.
         m.update_dead_properties("/a", {{"p", "x"}, {"n", "y"}, {"n", std::nullopt}, {"m", "z"}});
       },
       {{"/a", {{"m", "z"}, {"p", "x"}}}, {"/a/b", {{"q", "2"}}}, {"/a/b/c", {{"r", "3"}}},
        {"/ab", {{"s", "4"}}}, {"/d", {{"t", "5"}}}, {"/d/e", {{"u", "6"}}}}},
      {"removing the last property forgets the path",
       [](FilePropertiesManager& m) { m.update_dead_properties("/ab/", {{"s", std::nullopt}}); },
       {{"/a", {{"p", "1"}}}, {"/a/b", {{"q", "2"}}}, {"/a/b/c", {{"r", "3"}}}, {"/d", {{"t", "5"}}},
        {"/d/e", {{"u", "6"}}}}},
      {"delete takes the subtree but not a name sharing the prefix",
       [](FilePropertiesManager& m) { m.remove_dead_properties("/a"); },
       {{"/ab", {{"s", "4"}}}, {"/d", {{"t", "5"}}}, {"/d/e", {{"u", "6"}}}}},
      {"move replaces the destination subtree",
       [](FilePropertiesManager& m) { m.move_dead_properties("/a", "/d"); },
       {{"/ab", {{"s", "4"}}}, {"/d", {{"p", "1"}}}, {"/d/b", {{"q", "2"}}}, {"/d/b/c", {{"r", "3"}}}}},
      {"move to a new name",
       [](FilePropertiesManager& m) { m.move_dead_properties("/a/b", "/n"); },
       {{"/a", {{"p", "1"}}}, {"/ab", {{"s", "4"}}}, {"/d", {{"t", "5"}}}, {"/d/e", {{"u", "6"}}},
        {"/n", {{"q", "2"}}}, {"/n/c", {{"r", "3"}}}}},
      {"move of a folder over its own parent",
       [](FilePropertiesManager& m) { m.move_dead_properties("/a/b", "/a"); },
       {{"/a", {{"q", "2"}}}, {"/a/c", {{"r", "3"}}}, {"/ab", {{"s", "4"}}}, {"/d", {{"t", "5"}}},
        {"/d/e", {{"u", "6"}}}}},
      {"copy keeps the source and replaces the destination subtree",
       [](FilePropertiesManager& m) { m.copy_dead_properties("/a", "/d", true); },
       {{"/a", {{"p", "1"}}}, {"/a/b", {{"q", "2"}}}, {"/a/b/c", {{"r", "3"}}}, {"/ab", {{"s", "4"}}},
        {"/d", {{"p", "1"}}}, {"/d/b", {{"q", "2"}}}, {"/d/b/c", {{"r", "3"}}}}},
      {"copy without descendants takes the path's own properties only",
       [](FilePropertiesManager& m) { m.copy_dead_properties("/a", "/d", false); },
       {{"/a", {{"p", "1"}}}, {"/a/b", {{"q", "2"}}}, {"/a/b/c", {{"r", "3"}}}, {"/ab", {{"s", "4"}}},
        {"/d", {{"p", "1"}}}}},
      {"copy into the root",
       [](FilePropertiesManager& m) { m.copy_dead_properties("/a/b", "/", true); },
       {{"/", {{"q", "2"}}}, {"/c", {{"r", "3"}}}}},
  };
  // The comparison sees these paths alone. A new case that writes elsewhere must add its paths
  // here, or entries left there go unnoticed.
  const std::vector<std::string> paths = {"/",   "/a",   "/a/b",   "/a/b/c", "/a/c", "/ab", "/c",
                                          "/d", "/d/b", "/d/b/c", "/d/e",   "/n",   "/n/c"};
  auto tree_of = [&](FilePropertiesManager& m) {
    Tree tree;
    for (const auto& p : paths)
      if (auto props = m.dead_properties(p); !props.empty()) tree[p] = props;
    return tree;
  };
  for (const Case& c : cases) {
    // The cases share one directory, so each starts by deleting the database with SQLite's
    // write-ahead log and shared-memory files, which belong to the old database and must not meet
    // the new one.
    std::filesystem::remove(dir.path() / FILE_PROPERTIES_DB_FILE);
    std::filesystem::remove(dir.path() / (std::string(FILE_PROPERTIES_DB_FILE) + "-wal"));
    std::filesystem::remove(dir.path() / (std::string(FILE_PROPERTIES_DB_FILE) + "-shm"));
    {
      auto m = open();
      for (const auto& [path, props] : seed) {
        std::vector<DeadPropertyChange> changes;
        for (const auto& [name, value] : props) changes.push_back({name, value});
        m->update_dead_properties(path, changes);
      }
      c.step(*m);
      EXPECT_EQ(tree_of(*m), c.want) << c.what;
      // Queued changes must be written before the block destroys this manager and the next one
      // reads the file.
      m->flush();
    }
    auto again = open();
    EXPECT_EQ(tree_of(*again), c.want) << c.what << " (after a restart)";
  }
}

}  // namespace
}  // namespace qv
