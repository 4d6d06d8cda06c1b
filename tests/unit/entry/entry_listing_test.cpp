/*
 * Checks how the children of a folder are gathered from a provider, from locally pending files,
 * from the directory cache and from stored cache rows. The fixture mounts an in-memory account at
 * /Mem and replaces the log sink, the decryption function and the password lookup with its own
 * lambdas, so a test steers a listing through `passwords` and `good_password` and judges it by the
 * returned entries, the captured log lines and the provider's recorded calls. The row tests reuse
 * that setup but build entries straight from cached rows. SetUp installs the hooks through free
 * functions, and TearDown has to clear them again.
 */
#include "entry/entry_listing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "api/localfs/apilocalfile.h"
#include "store/dir_cache.h"
#include "core/globalvars.h"
#include "entry/entry_read.h"
#include "entry/local_tmp_file.h"
#include "support/memory_provider.h"
#include "support/test_support.h"
#include "transfers/transfers.h"

namespace qv {
namespace {

using test::MemoryProvider;

// One captured log call. The defaulted comparison lets a test compare a whole vector of lines, so
// an extra, missing or reordered line fails as well as a wrong text.
struct LogLine {
  LogLevel level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

// A decrypted view: the name without ".qvcrypto", opened only by the right password.
struct TestCryptLink : CryptLink {};

// Builds the view that the stubbed decryption returns. The suffix is cut by length without a
// check, so the name must end in it: "report.qvcrypto" has 15 characters, the suffix 9, and the
// first 6 give "report".
std::shared_ptr<Entry> make_view(const EntryHandle& encrypted, const std::string& password) {
  auto name = entry_name(*encrypted);
  auto attr = entry_attr_snapshot(*encrypted);
  attr.name = name.substr(0, name.size() - std::string(".qvcrypto").size());
  auto view = std::make_shared<Entry>();
  view->api_name = "CryptedAPI";
  view->api_user = "";
  view->cells().attrib.set(attr);
  auto link = std::make_shared<TestCryptLink>();
  link->password = password;
  // The view keeps the encrypted entry reachable, which is how tests get from the shown name back
  // to the stored one.
  link->underlying = encrypted;
  view->cells().crypt_link.set(link);
  return view;
}

// Folder "/Mem" of an in-memory account under a virtual root "/".
class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mem = std::make_shared<MemoryProvider>("Mem", "u1");
    providers.add(mem);
    root = test::make_vfs_root();
    folder = test::mount_account(*mem, root);
    // The sink and log_snapshot take the same mutex, so a line logged from another thread cannot
    // race with the copy a test compares.
    set_provider_log_sink([this](LogLevel level, std::string_view line) {
      std::lock_guard lock(log_mutex);
      logs.push_back({level, std::string(line)});
    });
    // The password is checked before the "~" prefix, so a hidden name opened with a wrong password
    // gives InvalidData and not the hidden-entry error. Both parameters are taken by value, so the
    // coroutine frame owns them.
    set_decrypted_view_function([this](EntryHandle e, std::string pw) -> ApiTask<EntryHandle> {
      decrypt_calls.push_back(entry_name(*e) + ":" + pw);
      if (pw != good_password) co_return fail(ErrorKind::InvalidData, "wrong password");
      if (entry_name(*e).starts_with("~")) co_return fail(hidden_entry_error());
      co_return EntryHandle(make_view(e, pw));
    });
    // Passwords are looked up by the full path of the encrypted entry, such as
    // "/Mem/report.qvcrypto"; nullopt means that none is stored, which the code logs differently
    // from a password that does not fit.
    set_file_properties_password_function([this](std::string_view path) -> std::optional<std::string> {
      auto it = passwords.find(std::string(path));
      if (it == passwords.end()) return std::nullopt;
      return it->second;
    });
  }
  // The sink, decryption and password lambdas capture this fixture, which is destroyed after the
  // test, so leaving them installed would let later code call into a dead object. The name mapping
  // is reset because one test switches it on.
  void TearDown() override {
    set_windows_name_mapping(false);
    set_provider_log_sink({});
    set_decrypted_view_function({});
    set_file_properties_password_function({});
    set_transfer_hooks({});
    fs.dir_cache.reset();
    set_system_status(false, false, std::nullopt);  // opening a cache sets the status
  }

  std::vector<std::string> names(const std::vector<EntryHandle>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(entry_name(*e));
    return out;
  }
  std::vector<LogLine> log_snapshot() {
    std::lock_guard lock(log_mutex);
    return logs;
  }
  // Runs the listing coroutine to its end on behalf of a plain test body. `notify` becomes the
  // last argument and decides whether differences from the cached listing reach the change
  // listener.
  Result<std::vector<EntryHandle>> list(bool notify = false) {
    return test::run_sync(fetch_subfiles(fs, folder, false, notify));
  }
  // Every cache a test opens uses the same directory, so with persistence on a second cache finds
  // what the first one wrote. The clock is constant, sleeping merely yields and maintenance is not
  // started, which keeps results independent of real time.
  std::shared_ptr<DirCache> open_cache(bool persistence) {
    DirCacheOptions o;
    o.db_dir = dir.path() / "db";
    o.persistence = [persistence] { return persistence; };
    // Entries stamped with the Unix epoch are 1,700,000,000 seconds old by this clock, far beyond
    // the 60-second lifetime below; the polling tests use this to present a stale listing.
    o.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)); };
    o.sleep = [](std::chrono::milliseconds) { std::this_thread::yield(); };
    o.lifetime_secs = [](const std::string&) { return std::uint64_t{60}; };
    o.start_maintenance = false;
    auto c = DirCache::create(std::move(o));
    // ASSERT cannot be used in a function that returns a value, so a failed open is recorded here
    // and the caller gets a null pointer.
    EXPECT_TRUE(c.has_value());
    return c ? *c : nullptr;
  }
  // A local file-system entry of a temporary file holding content.
  EntryHandle temp_file(const std::string& name, const std::string& content) {
    const auto path = (dir.path() / name).string();
    // The stream is a temporary, destroyed at the end of this statement, so the content is flushed
    // and the file closed before an entry refers to it.
    std::ofstream(path, std::ios::binary) << content;
    return entry_new(new_entry(path, name, FileType::RegularFile, 0), *LOCAL_FS_ROOT_API());
  }
  // An entry of the account that exists only locally, named name, registered under /Mem.
  std::shared_ptr<Entry> local_item(const std::string& name) {
    auto item = entry_new(new_entry("local-" + name, name, FileType::RegularFile, 0), *mem);
    // The key must be the full path, because a listing of /Mem matches local items to provider
    // files by it. No replaced id or local record is set here; tests add them when the case needs
    // them.
    fs.local_entries->insert("/Mem/" + name, item);
    return item;
  }

  // Declared first and therefore destroyed last, so the directory outlives the file system object
  // and its cache.
  test::TempDir dir;
  test::RegisteredProviders providers;
  std::shared_ptr<MemoryProvider> mem;
  std::shared_ptr<Entry> root, folder;
  VirtualFs fs;
  std::mutex log_mutex;
  std::vector<LogLine> logs;
  std::vector<std::string> decrypt_calls;
  std::string good_password = "pw";
  std::map<std::string, std::string> passwords;
};

// The error has to come before any request: the provider's call list stays empty.
TEST_F(ListingTest, RegularFileIsNotADirectoryAndProviderIsNotAsked) {
  auto file = mem->entry_of(mem->add("root", "f.txt", false));
  // Without the parent the path in the error text could not start with "/Mem".
  entry_set_parent(*file, folder);
  auto r = test::run_sync(fetch_subfiles(fs, file, false, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::NotADirectory);
  EXPECT_EQ(r.error().text(), "/Mem/f.txt is not a directory");
  EXPECT_TRUE(mem->account().calls_snapshot().empty());
}

TEST_F(ListingTest, ShownNamesAreMappedAndMadeUniqueInProviderOrder) {
  // A duplicate gets its number before the last extension, so "archive.tar.gz" becomes
  // "archive.tar(2).gz", while ".profile" counts as having no extension. Uniqueness is judged
  // after mapping: "a?" turns into the full-width form and then collides with a file already named
  // that way. With "a(2).txt" listed first, the second "a.txt" skips the taken number and becomes
  // "a(3).txt".
  struct Case {
    bool windows;
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {true, {"a.txt", "a.txt", "a.txt"}, {"a.txt", "a(2).txt", "a(3).txt"}},
      {true, {"archive.tar.gz", "archive.tar.gz"}, {"archive.tar.gz", "archive.tar(2).gz"}},
      {true, {".profile", ".profile"}, {".profile", ".profile(2)"}},
      {true, {"..", ". .", "ok"}, {"[empty]", "[empty](2)", "ok"}},
      {true, {"a?", "a\xEF\xBC\x9F"}, {"a\xEF\xBC\x9F", "a\xEF\xBC\x9F(2)"}},
      // Candidates come from the mapped name, not from the previous candidate.
      {true, {"a(2).txt", "a.txt", "a.txt", "a.txt"}, {"a(2).txt", "a.txt", "a(3).txt", "a(4).txt"}},
      {true, {"b", "a", "c\\d"}, {"b", "a", "c\xEF\xBC\xBC" "d"}},
      // Without the Windows mapping names are shown as the provider has them; only what Linux
      // cannot hold in a name is changed.
      {false, {"k?", "k\xEF\xBC\x9F", "q:1", "a\nb", "a b", "x. "}, {"k?", "k\xEF\xBC\x9F", "q:1", "a\nb", "a b", "x. "}},
      {false, {"a/b", "a\xEF\xBC\x8F" "b", "c\\d"}, {"a\xEF\xBC\x8F" "b", "a\xEF\xBC\x8F" "b(2)", "c\\d"}},
      {false, {"..", ".", "ok", "a.txt", "a.txt"}, {"[empty]", "[empty](2)", "ok", "a.txt", "a(2).txt"}},
  };
  for (const auto& c : cases) {
    set_windows_name_mapping(c.windows);
    // Each case replaces the account with an empty one of the same name and user. The folder from
    // SetUp stays in use, and its listing is answered by the newly registered provider.
    mem = std::make_shared<MemoryProvider>("Mem", "u1");
    providers.add(mem);
    // Duplicate names need distinct ids. Counting from 10 keeps them two digits wide, so sorting
    // them as text gives the order of insertion: the longest case runs from "id10" to "id15".
    for (std::size_t i = 0; i < c.in.size(); ++i)
      mem->add("root", c.in[i], false, {}, "id" + std::to_string(10 + i));  // ids keep the order
    auto r = list();
    ASSERT_TRUE(r) << c.in[0];
    EXPECT_EQ(names(*r), c.out) << c.in[0];
    for (const auto& e : *r) EXPECT_EQ(entry_parent(*e), folder);
  }
}

// The local item has no counterpart at the provider, so it follows the provider's files. The list
// holds the very same object, not a copy, and its path resolves under /Mem.
TEST_F(ListingTest, LocallyCreatedFileIsAppended) {
  mem->add("root", "b.txt", false, {}, "1");
  auto item = local_item("new.txt");
  auto r = list();
  ASSERT_TRUE(r);
  EXPECT_EQ(names(*r), (std::vector<std::string>{"b.txt", "new.txt"}));
  EXPECT_EQ(r->back(), item);
  EXPECT_EQ(entry_full_path(*item), "/Mem/new.txt");
  EXPECT_TRUE(log_snapshot().empty());
}

TEST_F(ListingTest, LocalItemNamedLikeListedFileWithoutMatchReplacesIt) {
  // Three ways for a local item to share a listed file's name without handing its content over: no
  // replaced id, an id (999) that no listed file has, and a matching id (55) with no local record
  // behind it. The first two are warnings, the last an error. In each the local item takes the
  // listed file's place.
  struct Case {
    std::optional<std::string> replaced_id;
    bool with_record;
    LogLine line;
  } cases[] = {
      {std::nullopt, true,
       {LogLevel::Warn, "load temp files error, /Mem/doc.txt found in remote files but no shadow id"}},
      {"999", true,
       {LogLevel::Warn,
        "local temp files error, temp file /Mem/doc.txt's shadow id 999 not found in remote files"}},
      {"55", false, {LogLevel::Error, "local temp files error, shadowid found but local_file_entry not found"}},
  };
  for (const auto& c : cases) {
    mem = std::make_shared<MemoryProvider>("Mem", "u1");
    providers.add(mem);
    // A fresh registry per case, otherwise the item of the previous case would still be found
    // under /Mem/doc.txt.
    fs.local_entries = std::make_shared<LocalEntries>();
    logs.clear();
    mem->add("root", "a.txt", false, {}, "10");
    mem->add("root", "doc.txt", false, Bytes(10, 1), "55");
    mem->add("root", "z.txt", false, {}, "60");
    auto item = local_item("doc.txt");
    if (c.replaced_id) set_locked_optional_text(item->cells().replaced_id, c.replaced_id);
    if (c.with_record) {
      auto record = std::make_shared<LocalTmpFile>();
      record->local = temp_file("t.tmp", "abc");
      item->cells().local_entry.set(record);
    }
    auto r = list();
    ASSERT_TRUE(r);
    // Fatal on purpose, since the second element is indexed below.
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ(names(*r), (std::vector<std::string>{"a.txt", "doc.txt", "z.txt"}));
    EXPECT_EQ((*r)[1], item) << c.line.text;  // at the listed entry's place
    EXPECT_EQ(log_snapshot(), std::vector<LogLine>{c.line});
    EXPECT_EQ(fs.local_entries->find("/Mem/doc.txt"), item);
    if (c.with_record) {
      // 3 is the length of "abc" in the temporary file; the listed file it displaces has 10 bytes.
      EXPECT_EQ(entry_attr_snapshot(*item).size, 3u);  // synced from the local file
    }
  }
}

// Here the listed id 55 equals the item's replaced id and a local record exists, so the roles turn
// around: the provider's entry stays in the list and takes over the pending content, the shadow id
// and the upload target, and replaces the item in the registry.
TEST_F(ListingTest, ListedCloudVersionAdoptsPendingLocalContent) {
  std::vector<std::pair<std::string, std::string>> task_updates;
  TransferHooks hooks;
  // Records each rewrite of a stored upload task, so that the test can show none happened. It
  // refers to a local vector, and TearDown removes the hook.
  hooks.update_upload_info_by_key = [&](const std::string& k, const std::string& s) {
    task_updates.emplace_back(k, s);
  };
  set_transfer_hooks(hooks);

  mem->add("root", "a.txt", false, {}, "10");
  mem->add("root", "doc.txt", false, Bytes(10, 7), "55");
  auto item = local_item("doc.txt");
  set_locked_optional_text(item->cells().replaced_id, std::string("55"));
  set_locked_optional_text(item->cells().shadow_id, std::string("upload-state-1"));
  // Set as a full path but read back from the adopted entry as the last component, "5f0c.txt".
  set_locked_optional_text(item->cells().upload_target, std::string("/Mem/5f0c.txt"));
  auto record = std::make_shared<LocalTmpFile>();
  record->local = temp_file("t.tmp", "abcd");
  // Both ends of a range are inclusive: {0, 3} covers the four bytes of "abcd".
  record->written_ranges.set({{0, 3}});
  item->cells().local_entry.set(record);

  auto r = list();
  ASSERT_TRUE(r);
  ASSERT_EQ(names(*r), (std::vector<std::string>{"a.txt", "doc.txt"}));
  auto cloud = (*r)[1];
  ASSERT_NE(cloud, item);
  EXPECT_EQ(entry_id(*cloud), "55");
  auto adopted = entry_local_entry(*cloud);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->local, record->local);
  EXPECT_EQ(written_ranges_copy(*adopted), (std::vector<ByteRange>{{0, 3}}));
  ASSERT_TRUE(adopted->source);
  // The source is a different object with the same cells, so the addresses of the cells are
  // compared. It must not own them: the cells hold the record, and an owning link back would keep
  // both alive and break the expiry check at the end.
  EXPECT_EQ(&adopted->source.lock()->cells(), &cloud->cells());  // shares the cloud entry's cells
  EXPECT_EQ(entry_known_length(*adopted->source.lock()), 10u);  // the listed size
  EXPECT_EQ(entry_replaced_id(*cloud), "55");
  EXPECT_EQ(entry_upload_target(*cloud), "5f0c.txt");
  EXPECT_EQ(entry_shadow_id(*cloud), "upload-state-1");
  EXPECT_TRUE(task_updates.empty());  // the stored upload task is not rewritten
  // The shown size follows the pending content, 4 bytes, while the source above still knows the
  // cloud length of 10, which is needed to read the unmodified file.
  EXPECT_EQ(entry_attr_snapshot(*cloud).size, 4u);
  EXPECT_EQ(fs.local_entries->find("/Mem/doc.txt"), cloud);
  EXPECT_TRUE(log_snapshot().empty());

  // The next listing builds a new entry of the file; the content moves on to it.
  auto again = list();
  ASSERT_TRUE(again);
  auto next = (*again)[1];
  // Pending content must survive repeated listings although each one makes new entries, so the
  // record, size, shadow id and registry slot are checked again on the new object.
  ASSERT_NE(next, cloud);
  ASSERT_TRUE(entry_local_entry(*next));
  EXPECT_EQ(entry_local_entry(*next)->local, record->local);
  EXPECT_EQ(entry_attr_snapshot(*next).size, 4u);
  EXPECT_EQ(entry_shadow_id(*next), "upload-state-1");
  EXPECT_EQ(fs.local_entries->find("/Mem/doc.txt"), next);
  EXPECT_TRUE(log_snapshot().empty());
  // The entry the second listing replaced goes with its record once nobody holds it.
  std::weak_ptr<LocalTmpFile> replaced = adopted;
  // Drops the test's remaining references to the first cloud entry, including the one in the first
  // result. `record` and `item` are still held, so expiry also shows that adoption made a record
  // of its own and shared just the local file with the original.
  adopted.reset();
  cloud.reset();
  r->clear();
  EXPECT_TRUE(replaced.expired());
}

// A temporary file over a cloud file holds the written ranges only, up to the last written
// byte: a listing keeps the content's length, which is longer.
TEST_F(ListingTest, ListingKeepsTheLengthOfContentWrittenOverACloudFile) {
  mem->add("root", "doc.txt", false, Bytes(10, 7), "55");
  auto item = local_item("doc.txt");
  // The full length of the content: the cloud file's 10 bytes with two of them overwritten. The
  // temporary file is only 5 bytes long, and syncing the size from it would cut the file in half.
  attr_set_size(item->cells().attrib, 10);
  set_locked_optional_text(item->cells().replaced_id, std::string("55"));
  auto record = std::make_shared<LocalTmpFile>();
  // The explicit length is needed because the text begins with zero bytes; built from the literal
  // alone, the string would be empty.
  record->local = temp_file("t.tmp", std::string("\0\0\0ab", 5));
  record->written_ranges.set({{3, 4}});
  // Reads outside the written range are answered from the source, so the record needs one.
  record->source = entry_clone(*item);
  item->cells().local_entry.set(record);

  auto r = list();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(entry_attr_snapshot(*item).size, 10u);
  EXPECT_EQ(entry_attr_snapshot(*r->front()).size, 10u);
  auto read = test::run_sync(entry_lazy_read(r->front(), 0, 10));
  ASSERT_TRUE(read) << read.error().diagnostic();
  // Offsets 3 and 4 come from the temporary file and the rest from the cloud file's sevens. The
  // zeros at offsets 0 to 2 of the temporary file lie outside {3, 4} and must not show through.
  EXPECT_EQ(*read, (Bytes{7, 7, 7, 'a', 'b', 7, 7, 7, 7, 7}));
}

TEST_F(ListingTest, EncryptedChildrenShowTheirDecryptedViewWhenAPasswordFits) {
  // The password of the folder's link is tried first, then the one stored for the path; a failure
  // of the first is not logged when the second fits. The suffix match is case-sensitive, and a
  // name consisting of the suffix alone is not treated as encrypted, as nothing would be left to
  // show. Both of these stay unchanged without a log line even though a fitting password exists.
  struct Case {
    const char* name;
    std::optional<std::string> folder_link;
    std::optional<std::string> stored;
    const char* shown;
    std::vector<LogLine> lines;
  } cases[] = {
      {"report.qvcrypto", "pw", std::nullopt, "report", {}},
      {"report.qvcrypto", "bad", "pw", "report", {}},  // the stored password after the link's
      {"report.qvcrypto", std::nullopt, std::nullopt, "report.qvcrypto",
       {{LogLevel::Warn, "password not found for /Mem/report.qvcrypto in fetch_subfiles of entry"}}},
      {"report.qvcrypto", std::nullopt, "bad", "report.qvcrypto",
       {{LogLevel::Warn, "failed to decrypt /Mem/report.qvcrypto in entry::fetch_subfiles"}}},
      {"REPORT.QVCRYPTO", "pw", "pw", "REPORT.QVCRYPTO", {}},
      {".qvcrypto", "pw", "pw", ".qvcrypto", {}},
  };
  for (const auto& c : cases) {
    mem = std::make_shared<MemoryProvider>("Mem", "u1");
    providers.add(mem);
    logs.clear();
    passwords.clear();
    if (c.stored) passwords["/Mem/" + std::string(c.name)] = *c.stored;
    // The folder is shared by all cases, so a link from the previous one has to be removed before
    // a case without a link runs.
    folder->cells().crypt_link.set(nullptr);
    if (c.folder_link) {
      auto link = std::make_shared<TestCryptLink>();
      link->password = *c.folder_link;
      folder->cells().crypt_link.set(link);
    }
    mem->add("root", c.name, false, {}, "7");
    auto r = list();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(entry_name(*(*r)[0]), c.shown) << c.name;
    EXPECT_EQ(log_snapshot(), c.lines) << c.name;
  }
  folder->cells().crypt_link.set(nullptr);
}

// A hidden result differs from a failed decryption: the entry is dropped instead of being shown
// encrypted, and nothing is logged. This holds for provider files and local items alike.
TEST_F(ListingTest, StoredItemsTheDecryptedViewHidesAreLeftOut) {
  mem->add("root", "~left.qvcrypto", false, {}, "7");
  mem->add("root", "kept.qvcrypto", false, {}, "7");
  local_item("~local.qvcrypto");
  auto link = std::make_shared<TestCryptLink>();
  link->password = "pw";
  folder->cells().crypt_link.set(link);
  auto r = list();
  ASSERT_TRUE(r);
  EXPECT_EQ(names(*r), std::vector<std::string>{"kept"});
  // With the link gone, the same three names go through the stored passwords, the second way to a
  // decrypted view.
  folder->cells().crypt_link.set(nullptr);
  passwords["/Mem/~left.qvcrypto"] = "pw";
  passwords["/Mem/kept.qvcrypto"] = "pw";
  passwords["/Mem/~local.qvcrypto"] = "pw";
  r = list();
  ASSERT_TRUE(r);
  EXPECT_EQ(names(*r), std::vector<std::string>{"kept"});
  EXPECT_TRUE(log_snapshot().empty());
}

// With no decryption function installed, a listing falls back to the encrypted entry and logs the
// usual failure, while a direct call to encrypt_entry_name returns Unsupported to its caller.
TEST_F(ListingTest, WithoutEncryptedFolderCodeTheEncryptedEntryIsShown) {
  set_decrypted_view_function({});
  passwords["/Mem/r.qvcrypto"] = "pw";
  mem->add("root", "r.qvcrypto", false, {}, "7");
  auto r = list();
  ASSERT_TRUE(r);
  EXPECT_EQ(names(*r), std::vector<std::string>{"r.qvcrypto"});
  EXPECT_EQ(log_snapshot(),
            (std::vector<LogLine>{{LogLevel::Warn, "failed to decrypt /Mem/r.qvcrypto in entry::fetch_subfiles"}}));
  auto direct = test::run_sync(encrypt_entry_name((*r)[0], "pw"));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind(), ErrorKind::Unsupported);
}

// Local items go through their own decryption step, whose messages end in "entry2" and
// "fetch_subfiles2"; the differing texts tell which step logged.
TEST_F(ListingTest, EncryptedLocalItemUsesItsOwnTexts) {
  local_item("x.qvcrypto");
  auto r = list();
  ASSERT_TRUE(r);
  EXPECT_EQ(names(*r), std::vector<std::string>{"x.qvcrypto"});
  EXPECT_EQ(log_snapshot(),
            (std::vector<LogLine>{{LogLevel::Warn, "password not found for /Mem/x.qvcrypto in fetch_subfiles of entry2"}}));
  passwords["/Mem/x.qvcrypto"] = "bad";
  // The sink appends, so the line from the first listing must go before the exact comparison.
  logs.clear();
  ASSERT_TRUE(list());
  EXPECT_EQ(log_snapshot(),
            (std::vector<LogLine>{{LogLevel::Warn, "failed to decrypt /Mem/x.qvcrypto in entry::fetch_subfiles2"}}));
}

TEST_F(ListingTest, ListingIsStoredInTheCacheUnlessTheProviderBypassesIt) {
  // The bypass flag keeps a listing out of the cache, except when the provider is also marked as a
  // search API, where it is stored after all.
  struct Case {
    bool bypass;
    bool search;
    bool stored;
  } cases[] = {{false, false, true}, {true, false, false}, {true, true, true}};
  for (const auto& c : cases) {
    // A new cache without persistence starts empty, so a listing stored in one case cannot be
    // mistaken for the result of the next.
    fs.dir_cache = open_cache(false);
    mem = std::make_shared<MemoryProvider>("Mem", "u1");
    mem->caps.bypass_dir_cache = c.bypass;
    mem->caps.is_search_api = c.search;
    providers.add(mem);
    mem->add("root", "a.txt", false, {}, "1");
    auto r = list();
    ASSERT_TRUE(r);
    auto cached = fs.dir_cache->get_folder("/Mem");
    ASSERT_EQ(cached.has_value(), c.stored) << c.bypass << c.search;
    if (cached) {
      EXPECT_EQ(names(cached->children), std::vector<std::string>{"a.txt"});
    }
  }
}

TEST_F(ListingTest, ChangesAreReportedOnlyWhenAsked) {
  fs.dir_cache = open_cache(false);
  std::vector<FsChangeEvent> events;
  fs.dir_cache->set_change_listener([&](std::vector<FsChangeEvent> e, bool) {
    events.insert(events.end(), e.begin(), e.end());
  });
  auto a = mem->entry_of(mem->add("root", "a.txt", false, {}, "1"));
  entry_set_parent(*a, folder);
  // The cache starts out knowing a.txt alone, which gives the listings below something to differ
  // from.
  fs.dir_cache->put_folder("/Mem", CachedFolder{{a}, FileTime{kUnixEpochIntervals}});
  mem->add("root", "b.txt", false, {}, "2");
  // The silent listing still updates the cache with b.txt. That is why the later one reports c.txt
  // alone: its events are the differences from the last stored listing, not from the initial one.
  ASSERT_TRUE(list(false));
  EXPECT_TRUE(events.empty());
  mem->add("root", "c.txt", false, {}, "3");
  ASSERT_TRUE(list(true));
  EXPECT_EQ(events, (std::vector<FsChangeEvent>{{FsChangeEvent::Kind::Created, "/Mem/c.txt", {}, false}}));
}

// The provider's own error text reaches the caller unchanged, and a failed request must not leave
// an empty /Mem in the cache that a later poll would take for a listing.
TEST_F(ListingTest, ProviderFailureIsReturnedAndNothingIsCached) {
  fs.dir_cache = open_cache(false);
  mem->account().failing.insert("get_subfiles");
  auto r = list();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "get_subfiles of Mem failed");
  EXPECT_FALSE(fs.dir_cache->contains("/Mem"));
}

TEST_F(ListingTest, PollTakesTheCachedListingWhateverItsAge) {
  fs.dir_cache = open_cache(false);
  auto cached_child = mem->entry_of(mem->add("root", "old.txt", false));
  // Stamped with the Unix epoch, so the cached listing is long past its lifetime by the fixed
  // clock.
  fs.dir_cache->put_folder("/Mem", CachedFolder{{cached_child}, FileTime{kUnixEpochIntervals}});
  mem->add("root", "new.txt", false);
  auto r = test::run_sync(entry_read_dir_poll(fs, folder, false));
  ASSERT_TRUE(r);
  // The comparison is by pointer: the cached object itself comes back, and new.txt, known to the
  // provider alone, is absent.
  EXPECT_EQ(*r, std::vector<EntryHandle>{cached_child});
  EXPECT_TRUE(mem->account().calls_snapshot().empty());

  // A provider that bypasses the cache always lists.
  mem->caps.bypass_dir_cache = true;
  r = test::run_sync(entry_read_dir_poll(fs, folder, false));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
  // One call in total, made by the second poll; the first added none.
  EXPECT_EQ(mem->account().calls_snapshot(), std::vector<std::string>{"get_subfiles Mem"});
}

TEST_F(ListingTest, PollListsAndStoresWhenNothingIsCached) {
  fs.dir_cache = open_cache(false);
  mem->add("root", "a.txt", false);
  auto r = test::run_sync(entry_read_dir_poll(fs, folder, false));
  ASSERT_TRUE(r);
  EXPECT_EQ(names(*r), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(fs.dir_cache->contains("/Mem"));
  // Without a cache the provider is asked every time.
  fs.dir_cache = nullptr;
  ASSERT_TRUE(test::run_sync(entry_read_dir_poll(fs, folder, false)));
  // One call from the first poll, which filled the cache, and one from the poll after the cache
  // was removed.
  EXPECT_EQ(mem->account().calls_snapshot().size(), 2u);
}

// Simulates a restart: one cache writes the listing to the database, and a second one on the same
// directory has to answer the poll from there.
TEST_F(ListingTest, PollLoadsAStoredListingFromTheDatabase) {
  auto cache = open_cache(true);
  cache->put_folder("/", CachedFolder{{folder}, FileTime{kUnixEpochIntervals}});
  auto f = mem->entry_of(mem->add("root", "stored.txt", false, Bytes(3, 1)));
  entry_set_parent(*f, folder);
  cache->merge_listing_into_cache("/Mem", {f}, false, false);
  // Flushing comes before the first cache is released, so the rows are in the database when the
  // second one opens it.
  cache->flush();
  cache.reset();

  fs.dir_cache = open_cache(true);
  fs.dir_cache->put_folder("/", CachedFolder{{folder}, FileTime{kUnixEpochIntervals}});
  // Exists at the provider but not in the stored rows, so its absence from the result shows where
  // the listing came from.
  mem->add("root", "later.txt", false);
  auto r = test::run_sync(entry_read_dir_poll(fs, folder, false));
  ASSERT_TRUE(r);
  EXPECT_EQ(names(*r), std::vector<std::string>{"stored.txt"});
  EXPECT_EQ(entry_full_path(*(*r)[0]), "/Mem/stored.txt");
  EXPECT_TRUE(mem->account().calls_snapshot().empty());
}

// ---- entries from cached rows ----

class RowTest : public ListingTest {
 protected:
  // A valid row of the registered account, with no hashes and no optional texts. Tests override
  // single fields, so a result can be traced to the field they changed.
  EntryCacheRow row(std::string id, std::string name) {
    EntryCacheRow r;
    r.id = std::move(id);
    r.name = std::move(name);
    r.file_type = 4;
    r.size = 12;
    r.api_name = "Mem";
    r.api_user = "u1";
    r.file_hash = "{}";
    return r;
  }
};

TEST_F(RowTest, IdsLoseTheirBracedPrefix) {
  // A prefix is removed only when the id starts with a brace: everything up to the closing one
  // goes, or just the opening brace when none closes it, so "{abc" gives "abc". Braces further in
  // are left alone. The qualified flag is set only if the removed text is the row's own "Mem-u1".
  struct Case {
    const char* stored;
    const char* id;
    bool qualified;
  } cases[] = {
      {"{Mem-u1}abc", "abc", true},     // the provider's own prefix restores the flag
      {"{Other-x}abc", "abc", false},
      {"{abc", "abc", false},
      {"{prefix}", "", false},
      {"a{b}c", "a{b}c", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto e = new_from_entry_data(row(c.stored, "n"), folder);
    ASSERT_TRUE(e) << c.stored;
    // The first dereference opens the result, the second the entry pointer. The pointer can be
    // null in a successful result, which the test on hidden rows covers.
    EXPECT_EQ(entry_id(**e), c.id) << c.stored;
    EXPECT_EQ((*e)->qualified_id, c.qualified) << c.stored;
  }
}

TEST_F(RowTest, AttributesTextsAndTimes) {
  auto r = row("1", "f.bin");
  // A type number without a matching kind falls back to a regular file instead of failing the row;
  // the loop further down shows values that are kept.
  r.file_type = 9;
  r.create_time = 5;
  r.access_time = 0;
  // Converting seconds multiplies by 10,000,000, which would overflow 64 bits for this value.
  r.write_time = std::numeric_limits<std::uint64_t>::max();
  r.thumbnail_url = "thumb";
  r.custom_data = "custom";
  r.original_name = "orig";
  auto e = new_from_entry_data(r, folder);
  ASSERT_TRUE(e);
  const auto attr = entry_attr_snapshot(**e);
  EXPECT_EQ(attr.filetype, FileType::RegularFile);
  EXPECT_EQ(attr.size, 12u);
  // Rows store seconds since 1970 and entries count 100-nanosecond intervals, so 5 seconds become
  // 50,000,000 intervals past the epoch, and 0 is the epoch itself.
  EXPECT_EQ(attr.create_time, (FileTime{kUnixEpochIntervals + 50'000'000ULL}));
  EXPECT_EQ(attr.access_time, (FileTime{kUnixEpochIntervals}));
  EXPECT_GT(attr.write_time, attr.create_time);  // clamped, not wrapped
  EXPECT_EQ(entry_thumbnail_url(**e), "thumb");
  EXPECT_EQ(entry_preview_url(**e), std::nullopt);
  EXPECT_EQ(entry_custom_data(**e), "custom");
  EXPECT_EQ(entry_original_name(**e), "orig");
  EXPECT_EQ(entry_full_path(**e), "/Mem/f.bin");
  EXPECT_EQ(entry_properties(**e), std::nullopt);

  for (std::uint8_t t : {0, 3, 6}) {
    r.file_type = t;
    EXPECT_EQ(static_cast<std::uint8_t>(entry_attr_snapshot(**new_from_entry_data(r, folder)).filetype), t);
  }

  // A row whose account is not registered cannot become an entry, and the caller gets an error
  // naming account and user, unlike a hidden row, which gives a null entry.
  r.api_name = "Gone";
  auto missing = new_from_entry_data(r, folder);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text(), "api not found for Gone/u1");
}

TEST_F(RowTest, HashTextMustBeAnObjectOfKnownKinds) {
  using Hashes = std::map<HashType, std::string>;
  // The text is accepted or dropped as a whole: one unknown kind such as Crc32 discards the valid
  // Md5 next to it, and so do a value that is not a string or text after the closing brace. A
  // dropped text costs the entry its hashes but never fails the row.
  struct Case {
    const char* text;
    Hashes hashes;
  } cases[] = {
      {R"({"Md5":"abc"})", {{HashType::Md5, "abc"}}},
      {R"({"Sha1":"s","PikPakSha1":"p"})", {{HashType::Sha1, "s"}, {HashType::PikPakSha1, "p"}}},
      {R"(["Md5","abc"])", {}},
      {R"({"Crc32":"abc"})", {}},
      {R"({"Md5":"abc","Crc32":"x"})", {}},
      {R"({"Md5":1})", {}},
      {R"({"Md5":"abc"} x)", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto r = row("1", "f");
    r.file_hash = c.text;
    auto e = new_from_entry_data(r, folder);
    ASSERT_TRUE(e);
    EXPECT_EQ(entry_hashes(**e), c.hashes) << c.text;
  }
}

TEST_F(RowTest, EncryptedRowsBecomeDecryptedViews) {
  auto link = std::make_shared<TestCryptLink>();
  link->password = "pw";
  auto unlocked = mem->entry_of("root");
  attr_set_name(unlocked->cells().attrib, "Vault");
  entry_set_parent(*unlocked, folder);
  // The parent's link carries the password that opens its children, so no stored password is
  // needed for this row.
  unlocked->cells().crypt_link.set(link);

  auto view = new_from_entry_data(row("9", "r.qvcrypto"), unlocked);
  ASSERT_TRUE(view);
  EXPECT_EQ(entry_name(**view), "r");
  ASSERT_TRUE(entry_source_ref(**view));
  EXPECT_EQ(entry_name(*entry_source_ref(**view)->underlying), "r.qvcrypto");
  EXPECT_TRUE(log_snapshot().empty());

  // The same row under a parent without a link, and with none stored for its path, stays encrypted
  // and is still returned as a success.
  auto plain = new_from_entry_data(row("9", "r.qvcrypto"), folder);
  ASSERT_TRUE(plain);
  EXPECT_EQ(entry_name(**plain), "r.qvcrypto");
  EXPECT_EQ(log_snapshot(), (std::vector<LogLine>{
                                {LogLevel::Warn, "password not found for /Mem/r.qvcrypto in entry::new_from_entry_data"}}));

  logs.clear();
  passwords["/Mem/r.qvcrypto"] = "bad";
  auto r = row("9", "r.qvcrypto");
  // Shows that the row's properties are kept on the encrypted entry that is returned when
  // decryption fails.
  r.properties = EntryProperties{true, false, false, false, false, false};
  auto wrong = new_from_entry_data(r, folder);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(entry_name(**wrong), "r.qvcrypto");
  EXPECT_EQ(entry_properties(**wrong), r.properties);
  EXPECT_EQ(log_snapshot(), (std::vector<LogLine>{
                                {LogLevel::Warn, "failed to decrypt /Mem/r.qvcrypto in entry::new_from_entry_data"}}));

  logs.clear();
  // The stored password fits, yet the upper-case suffix keeps the row from being treated as
  // encrypted, the same rule the listing follows.
  passwords["/Mem/R.QVCRYPTO"] = "pw";
  auto upper = new_from_entry_data(row("9", "R.QVCRYPTO"), folder);
  ASSERT_TRUE(upper);
  EXPECT_EQ(entry_name(**upper), "R.QVCRYPTO");
  EXPECT_TRUE(log_snapshot().empty());
}

// A hidden row is a success holding a null pointer, so callers must test the pointer before they
// use the entry. It is checked once through the parent's link and once through a stored password.
TEST_F(RowTest, RowsTheDecryptedViewHidesGiveNoEntry) {
  auto link = std::make_shared<TestCryptLink>();
  link->password = "pw";
  auto unlocked = mem->entry_of("root");
  entry_set_parent(*unlocked, folder);
  unlocked->cells().crypt_link.set(link);
  auto hidden = new_from_entry_data(row("9", "~r.qvcrypto"), unlocked);
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(*hidden);
  passwords["/Mem/~r.qvcrypto"] = "pw";
  hidden = new_from_entry_data(row("9", "~r.qvcrypto"), folder);
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(*hidden);
  EXPECT_TRUE(log_snapshot().empty());
}

TEST_F(RowTest, CanLockOnlyViewsWithAStoredPassword) {
  auto plain = mem->entry_of(mem->add("root", "v.qvcrypto", false));
  entry_set_parent(*plain, folder);
  passwords["/Mem/v.qvcrypto"] = "pw";
  EXPECT_FALSE(entry_can_lock(*plain));  // no decrypted view
  auto view = make_view(plain, "pw");
  // The view has no parent of its own here; the password is found through the path of the
  // encrypted entry beneath it, "/Mem/v.qvcrypto".
  EXPECT_TRUE(entry_can_lock(*view));
  passwords.clear();
  EXPECT_FALSE(entry_can_lock(*view));
  // This entry never gets a parent, so there is no full path to look up, and neither spelling of
  // the bare name may count as a match.
  auto orphan = mem->entry_of(mem->add("root", "o.qvcrypto", false));
  passwords["o.qvcrypto"] = "pw";
  passwords["/o.qvcrypto"] = "pw";
  EXPECT_FALSE(entry_can_lock(*make_view(orphan, "pw")));
}

TEST_F(RowTest, CapabilityColumnsComeBackFromTheDatabase) {
  fs.dir_cache = open_cache(true);
  auto& cache = *fs.dir_cache;
  cache.put_folder("/", CachedFolder{{folder}, FileTime{kUnixEpochIntervals}});
  {
    // The connection lives in its own block, so it is given up before the cache loads the rows.
    auto conn = cache.pool()->get();
    auto& c = conn->get();
    // Has to come first: the file rows below find their parent_id by selecting this path.
    ASSERT_TRUE(c.exec("INSERT INTO cached_item (path, insert_time) VALUES ('/Mem', 5)"));
    ASSERT_TRUE(c.exec(
        "INSERT INTO files (id, parent_id, name, file_type, size, create_time, access_time, write_time, "
        "api_name, api_user, file_hash, original_name) VALUES "
        "('1', (SELECT id FROM cached_item WHERE path = '/Mem'), 'one', 4, 1, 0, 0, 0, 'Mem', 'u1', '{}', ''),"
        "('2', (SELECT id FROM cached_item WHERE path = '/Mem'), 'two', 4, 1, 0, 0, 0, 'Mem', 'u1', '{}', ''),"
        "('3', (SELECT id FROM cached_item WHERE path = '/Mem'), 'three', 4, 1, 0, 0, 0, 'Mem', 'u1', '{}', '')"));
    // Three situations are set up: file 1 has a properties row with one capability set, file 2 a
    // row that names none, and file 3 no row at all.
    ASSERT_TRUE(c.exec(
        "INSERT INTO entry_properties (file_id, api_name, api_user, can_search) VALUES ('1', 'Mem', 'u1', 1)"));
    ASSERT_TRUE(c.exec("INSERT INTO entry_properties (file_id, api_name, api_user) VALUES ('2', 'Mem', 'u1')"));
  }
  ASSERT_TRUE(cache.load_items_from_db("/Mem"));
  auto loaded = cache.get_folder("/Mem");
  ASSERT_TRUE(loaded);
  std::map<std::string, std::optional<EntryProperties>> by_name;
  // Collected by name, so the checks do not depend on the order in which the rows are loaded.
  for (const auto& e : loaded->children) by_name[entry_name(*e)] = entry_properties(*e);
  // As soon as one capability is set, the ones left out read as false. A row that sets none gives
  // no properties at all, the same as having no row.
  EXPECT_EQ(by_name.at("one"), (EntryProperties{true, false, false, false, false, false}));
  EXPECT_EQ(by_name.at("two"), std::nullopt);
  EXPECT_EQ(by_name.at("three"), std::nullopt);
}

}  // namespace
}  // namespace qv
