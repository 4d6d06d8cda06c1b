/*
 * Exercises renaming, moving and creating folders on entries whose account is an in-memory
 * provider that records its calls and can be told to fail chosen ones. The base fixture mounts
 * that account at /Mem, and its helpers store a file at the provider and link the matching entry
 * below the mount. Tests then compare up to four places that must agree: the entry's name or
 * parent, the provider's stored record, its call log, and the paths whose readers were dropped.
 * Account folders take another route, through a registry of folder paths that is saved instead of
 * a provider call. Name mapping, readers and registry are shared settings, so TearDown puts them
 * back after each test.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "cache/downloader.h"
#include "entry/entry_listing.h"
#include "entry/entry_read.h"
#include "entry/local_tmp_file.h"
#include "support/memory_provider.h"
#include "support/test_support.h"
#include "support/write_fixture.h"

namespace qv {
namespace {

using test::RecordingReaders;

using test::MemoryProvider;

// One account record: folder path and provider; saves are recorded and may fail.
class TestAccountFolders final : public CloudAccountFolders {
 public:
  // The callback maps the current path to the next one, and the path is replaced only if it
  // succeeds; on an error folder_path stays as it was. An unset provider, or one with another name
  // or user, counts as not found.
  Result<void> update_folder_path(
      std::string_view api_name, std::string_view api_user,
      const std::function<Result<std::string>(const std::string&, const CloudStorageApi&)>& f) override {
    if (!provider || provider->api_name() != api_name || provider->api_user() != api_user)
      return fail(ErrorKind::NotFound, "no such account");
    auto next = f(folder_path, *provider);
    if (!next) return fail(next.error());
    folder_path = *next;
    return {};
  }
  ApiTask<void> save_cloud_api_data_encrypted(bool upload) override {
    // Recorded before the error check, so saves counts attempts, failed ones included, along with
    // the upload flag of each.
    saves.push_back(upload);
    if (save_error) co_return fail(*save_error);
    co_return Result<void>{};
  }
  std::string folder_path;
  CloudStorageApiHandle provider;
  std::vector<bool> saves;
  std::optional<AppError> save_error;
};

struct TestCryptLink : CryptLink {};

class RenameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mem = std::make_shared<MemoryProvider>("Mem", "u1");
    providers.add(mem);
    root = test::make_vfs_root();
    folder = test::mount_account(*mem, root);
    readers = std::make_shared<RecordingReaders>();
    set_entry_readers(readers);
  }
  void TearDown() override {
    set_windows_name_mapping(false);
    set_entry_readers(nullptr);
    set_cloud_account_folders(nullptr);
  }

  // A stored file of the account, linked under /Mem.
  std::shared_ptr<Entry> file(const std::string& name, Bytes content = {}) {
    // add returns the id of the stored file, and entry_of builds the entry for that id. Both use
    // the current mem, which some tests replace between rounds.
    auto e = mem->entry_of(mem->add("root", name, false, std::move(content)));
    entry_set_parent(*e, folder);
    return e;
  }
  std::shared_ptr<Entry> subfolder(const std::string& name) {
    auto e = mem->entry_of(mem->add("root", name, true));
    entry_set_parent(*e, folder);
    return e;
  }
  Result<void> rename(const EntryHandle& e, const std::string& name) {
    return test::run_sync(entry_rename(fs, e, name, false));
  }
  std::vector<std::string> calls() { return mem->account().calls_snapshot(); }

  test::RegisteredProviders providers;
  std::shared_ptr<MemoryProvider> mem;
  std::shared_ptr<Entry> root, folder;
  std::shared_ptr<RecordingReaders> readers;
  VirtualFs fs;
};

// White space has to be matched as whole UTF-8 characters: U+202F is E2 80 AF and must go, while
// U+200B is E2 80 8B and must stay, though they share two bytes. Leading and inner spaces are
// kept, and a name of spaces alone becomes empty.
TEST_F(RenameTest, TrailingWhiteSpaceIsTrimmedOnlyAtTheEnd) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a.txt  ", "a.txt"},
      {"a.txt\t\r\n", "a.txt"},
      {"a.txt\xC2\xA0\xE3\x80\x80\xE2\x80\xAF", "a.txt"},  // U+00A0, U+3000, U+202F
      {"  a.txt", "  a.txt"},
      {"a b", "a b"},
      {"a\xE2\x80\x8B", "a\xE2\x80\x8B"},  // U+200B is not white space
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_trailing_white_space(c.in), c.out) << c.in;
}

TEST_F(RenameTest, SameNameIsANoOp) {
  set_windows_name_mapping(true);
  auto e = file("a.txt");
  // Drops whatever the setup caused, so that the empty log below speaks for the renames alone. Not
  // even a sibling listing may happen when the trimmed name equals the present one.
  mem->account().calls.clear();
  for (const char* name : {"a.txt", "a.txt  ", "a.txt\t"}) {
    ASSERT_TRUE(rename(e, name)) << name;
    EXPECT_EQ(entry_name(*e), "a.txt");
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(readers->removed.empty());
}

TEST_F(RenameTest, RenamesAtTheProviderAndDropsTheReaderOfTheNewPath) {
  // The Windows mapping drops trailing white space; without it the name is kept as given.
  struct Case {
    bool windows;
    std::string to, stored;
  };
  const Case cases[] = {{true, "b.txt  ", "b.txt"}, {false, "b.txt  ", "b.txt  "}};
  for (const auto& c : cases) {
    // A new provider gives each round an empty account and call log. It has the same name and user
    // as the one in SetUp, and the listing expected in its log shows that the folder mounted
    // earlier now reaches it.
    mem = std::make_shared<MemoryProvider>("Mem", "u1");
    providers.add(mem);
    readers->removed.clear();
    set_windows_name_mapping(c.windows);
    auto e = file("a.txt");
    ASSERT_TRUE(rename(e, c.to));
    EXPECT_EQ(entry_name(*e), c.stored);
    EXPECT_EQ(entry_full_path(*e), "/Mem/" + c.stored);
    EXPECT_EQ(mem->file(entry_id(*e))->name, c.stored);
    // The order matters: siblings are listed to look for a clash before the provider is asked to
    // rename.
    EXPECT_EQ(calls(), (std::vector<std::string>{"get_subfiles Mem", "rename_file a.txt to " + c.stored}));
    // A rename drops the reader of the path the file ends up with, whereas a move drops the reader
    // of the path it leaves.
    EXPECT_EQ(readers->removed, std::vector<std::string>{"/Mem/" + c.stored});
  }
}

// Letter case counts, so "A.txt" doesn't clash with the file's own old name "a.txt", nor "b.txt"
// with "B.txt". The last two cases give the same name "b.txt " and differ only in the mapping:
// trimmed it hits "b.txt", untrimmed it is a new name.
TEST_F(RenameTest, SiblingNamesCompareByteForByte) {
  struct Case {
    std::vector<std::string> siblings;
    const char* to;
    bool ok;
    bool windows = false;
  } cases[] = {
      {{}, "A.txt", true},  // only the letter case changes
      {{"B.txt"}, "b.txt", true},
      {{"A.txt"}, "A.txt", false},
      {{"b.txt"}, "b.txt ", false, true},  // the Windows mapping drops the trailing space
      {{"b.txt"}, "b.txt ", true},
  };
  for (const auto& c : cases) {
    set_windows_name_mapping(c.windows);
    mem = std::make_shared<MemoryProvider>("Mem", "u1");
    providers.add(mem);
    auto e = file("a.txt");
    for (const auto& s : c.siblings) file(s);
    auto r = rename(e, c.to);
    ASSERT_EQ(r.has_value(), c.ok) << c.to;
    if (c.ok) continue;
    EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyExists);
    // The message carries the name after trimming, "b.txt" for the case that was given "b.txt ".
    EXPECT_EQ(r.error().text(), "rename " + trim_trailing_white_space(c.to) + " failed, file name exists");
    EXPECT_EQ(entry_name(*e), "a.txt");
    // The clash is found from the listing, so rename_file is never sent.
    EXPECT_EQ(calls(), std::vector<std::string>{"get_subfiles Mem"});
  }
}

TEST_F(RenameTest, NamesThatWouldLeaveTheFolderAreRefused) {
  // "   " is nothing once the Windows mapping has trimmed it.
  set_windows_name_mapping(true);
  auto e = file("a.txt");
  mem->account().calls.clear();
  // The explicit length 3 keeps the NUL inside the last name; built from the literal alone the
  // string would end at "b", which is a valid name. Rename and mkdir must refuse the same set, and
  // the empty call log afterwards shows that they do so before listing the folder.
  for (const std::string& bad : std::vector<std::string>{"../b.txt", "x/b.txt", "..", ".", "   ", std::string("b\0c", 3)}) {
    auto r = rename(e, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput) << bad;
    auto made = test::run_sync(entry_mkdir(fs, folder, bad, false));
    ASSERT_FALSE(made) << bad;
    EXPECT_EQ(made.error().kind(), ErrorKind::InvalidInput) << bad;
  }
  EXPECT_EQ(entry_name(*e), "a.txt");
  EXPECT_TRUE(calls().empty());
}

TEST_F(RenameTest, FailuresKeepTheName) {
  auto e = file("a.txt");
  mem->account().failing.insert("rename_file");
  auto r = rename(e, "b.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "rename_file of a.txt failed");
  EXPECT_EQ(entry_name(*e), "a.txt");
  EXPECT_TRUE(readers->removed.empty());

  // A file being rewritten: the failure comes from renaming the cloud file it overlays.
  auto record = std::make_shared<LocalTmpFile>();
  // The source is a clone, not e itself, so the record doesn't own the entry that owns it, and no
  // reference cycle arises.
  record->source = entry_clone(*e);
  e->cells().local_entry.set(record);
  r = rename(e, "c.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "rename_file of a.txt failed");
  EXPECT_EQ(entry_name(*e), "a.txt");
  e->cells().local_entry.set(nullptr);

  // Assigning replaces the whole set, so rename_file works again and the error can come only from
  // listing the siblings.
  mem->account().failing = {"get_subfiles"};
  r = rename(e, "b.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "get_subfiles of Mem failed");
  EXPECT_EQ(entry_name(*e), "a.txt");
  EXPECT_TRUE(readers->removed.empty());
}

TEST_F(RenameTest, WrittenAndLinkedEntriesRenameWhereTheirContentLives) {
  // Created new: the content exists only locally.
  auto created = entry_new(new_entry("tmp-id", "new.txt", FileType::RegularFile, 0), *mem);
  entry_set_parent(*created, folder);
  // A record without a source means there is no cloud file yet, so the rename changes only the
  // entry's own name.
  created->cells().local_entry.set(std::make_shared<LocalTmpFile>());
  ASSERT_TRUE(rename(created, "renamed.txt"));
  EXPECT_EQ(entry_name(*created), "renamed.txt");

  // Rewritten: the cloud file it overlays is renamed.
  auto cloud = file("c.txt");
  auto record = std::make_shared<LocalTmpFile>();
  record->source = entry_clone(*cloud);
  cloud->cells().local_entry.set(record);
  ASSERT_TRUE(rename(cloud, "d.txt"));
  // The clone in source stands for the same stored file, so renaming through it shows up under the
  // id of cloud.
  EXPECT_EQ(mem->file(entry_id(*cloud))->name, "d.txt");

  // Linked: another entry's content.
  auto linked = entry_new(new_entry("link-id", "l.txt", FileType::RegularFile, 0), *mem);
  entry_set_parent(*linked, folder);
  // The linked file belongs to another entry and must keep its name; only l.txt itself is renamed,
  // in memory.
  linked->cells().linked_entry.set(file("source.txt"));
  ASSERT_TRUE(rename(linked, "m.txt"));
  EXPECT_EQ(entry_name(*linked), "m.txt");

  std::vector<std::string> renames;
  for (const auto& c : calls())
    if (c.starts_with("rename_file")) renames.push_back(c);
  // Three renames succeeded, but just the rewritten file has something at the provider to rename.
  // The listings in the log are filtered out above.
  EXPECT_EQ(renames, std::vector<std::string>{"rename_file c.txt to d.txt"});
  cloud->cells().local_entry.set(nullptr);
}

// Holds the entry's op_lock and starts a rename beside it. poll runs whatever is ready and returns
// without waiting, so an empty out at that point means the rename is suspended on the lock.
// Releasing the lock lets run carry it to its end.
TEST_F(RenameTest, RenameWaitsForTheEntryLock) {
  auto e = file("a.txt");
  auto held = e->cells().op_lock.try_lock();
  ASSERT_TRUE(held);
  boost::asio::io_context io;
  std::optional<Result<void>> out;
  boost::asio::co_spawn(io, entry_rename(fs, e, "b.txt", false),
                        [&](std::exception_ptr, Result<void> r) { out = r; });
  io.poll();
  EXPECT_FALSE(out);
  EXPECT_EQ(entry_name(*e), "a.txt");
  held.reset();
  io.run();
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(entry_name(*e), "b.txt");
}

class CloudFolderRenameTest : public RenameTest {
 protected:
  void SetUp() override {
    RenameTest::SetUp();
    account = entry_new_qualified(new_entry("root", "Mem(u1)", FileType::Directory, 0), *mem);
    // The registry is prepared here but not installed, because one test first checks what happens
    // when there is none.
    registry = std::make_shared<TestAccountFolders>();
    registry->folder_path = "/Mem(u1)";
    registry->provider = mem;
  }
  std::shared_ptr<Entry> account;
  std::shared_ptr<TestAccountFolders> registry;
};

TEST_F(CloudFolderRenameTest, ChangesTheRegistryAndSavesWithUploadUnlessLoginIsLocal) {
  // Each round varies two things at once. With false the name stays "Work " and the save uploads;
  // with true it becomes "Work" and the save stays local.
  for (bool local_only : {false, true}) {
    // The trailing space goes only under the Windows name mapping.
    set_windows_name_mapping(local_only);
    const std::string stored = local_only ? "Work" : "Work ";
    mem->caps.is_login_local_only = local_only;
    registry->saves.clear();
    // The previous round changed both the registry path and the entry name, so both are put back
    // before the next rename.
    registry->folder_path = "/Mem(u1)";
    attr_set_name(account->cells().attrib, "Mem(u1)");
    set_cloud_account_folders(registry);
    ASSERT_TRUE(rename(account, "Work "));
    EXPECT_EQ(registry->folder_path, "/" + stored);
    EXPECT_EQ(registry->saves, std::vector<bool>{!local_only});
    EXPECT_EQ(entry_name(*account), stored);
  }
  EXPECT_TRUE(calls().empty());  // the provider is not asked
}

TEST_F(CloudFolderRenameTest, RegistryFailures) {
  // No registry is installed yet, and this must read the same as an account the registry doesn't
  // know. For u2 below, the registry's own text "no such account" is replaced by the message of
  // rename_api.
  auto r = test::run_sync(rename_api("Mem", "u1", "Work", true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(r.error().text(), "rename_api, Mem/u1 not found");

  set_cloud_account_folders(registry);
  r = test::run_sync(rename_api("Mem", "u2", "Work", true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "rename_api, Mem/u2 not found");

  // "/" has no parent under which a new name could be put. The error arises inside the callback,
  // so the registry keeps its path and no save is attempted.
  registry->folder_path = "/";
  r = test::run_sync(rename_api("Mem", "u1", "Work", true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(r.error().text(), "rename_api, Mem/u1 parent path not found");
  EXPECT_EQ(registry->folder_path, "/");
  EXPECT_TRUE(registry->saves.empty());

  // A failed save leaves the new path in the registry and the old name on the entry.
  registry->folder_path = "/Mem(u1)";
  registry->save_error = AppError(ErrorKind::Other, "save_cloudapi_data_to_local error password is none");
  // The steps run in the order registry path, save, entry name, so an error in the second leaves
  // the first done and the third undone.
  auto renamed = rename(account, "Work");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().text(), "save_cloudapi_data_to_local error password is none");
  EXPECT_EQ(registry->folder_path, "/Work");
  EXPECT_EQ(entry_name(*account), "Mem(u1)");

  // Without saving nothing is stored.
  registry->save_error.reset();
  registry->saves.clear();
  ASSERT_TRUE(test::run_sync(rename_api("Mem", "u1", "Other", false)));
  EXPECT_EQ(registry->folder_path, "/Other");
  EXPECT_TRUE(registry->saves.empty());
}

// ---- moves ----

class MoveTest : public RenameTest {
 protected:
  void SetUp() override {
    RenameTest::SetUp();
    dest = subfolder("dest");
  }
  Result<void> move(const EntryHandle& e) { return test::run_sync(entry_move(e, dest)); }
  // Keeps only the move requests, since the log may also hold listings and other calls.
  std::vector<std::string> moves() {
    std::vector<std::string> out;
    for (const auto& c : calls())
      if (c.starts_with("move_file")) out.push_back(c);
    return out;
  }
  std::shared_ptr<Entry> dest;
};

TEST_F(MoveTest, MovesAtTheProvider) {
  auto e = file("a.txt");
  ASSERT_TRUE(move(e));
  EXPECT_EQ(entry_parent(*e), dest);
  EXPECT_EQ(entry_full_path(*e), "/Mem/dest/a.txt");
  // The provider links files to folders by id, so this checks the stored record separately from
  // the entry's parent.
  EXPECT_EQ(mem->file(entry_id(*e))->parent_id, entry_id(*dest));
  EXPECT_EQ(moves(), std::vector<std::string>{"move_file a.txt to dest"});
  EXPECT_EQ(readers->removed, std::vector<std::string>{"/Mem/a.txt"});  // the old path
}

// The reader of the old path is dropped before the provider is asked, so it is gone even if the
// move then fails.
TEST_F(MoveTest, FailureKeepsTheParentButTheReaderIsGone) {
  auto e = file("a.txt");
  mem->account().failing.insert("move_file");
  auto r = move(e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "move_file of a.txt failed");
  EXPECT_EQ(entry_parent(*e), folder);
  EXPECT_EQ(readers->removed, std::vector<std::string>{"/Mem/a.txt"});
}

TEST_F(MoveTest, WrittenEntriesMoveTheirSourceAndForgetTheUploadState) {
  struct Case {
    bool with_source;
    bool provider_fails;
  } cases[] = {{true, false}, {false, false}, {true, true}};
  // With a source the provider gets one move; without one it gets none, yet the entry still
  // changes folder and loses its shadow id. If the provider fails, both the shadow id and the old
  // parent are kept.
  for (const auto& c : cases) {
    // All rounds share one provider, so its calls and the failure set by a round must not leak
    // into the next.
    mem->account().calls.clear();
    mem->account().failing.clear();
    if (c.provider_fails) mem->account().failing.insert("move_file");
    auto e = file("w.txt");
    set_locked_optional_text(e->cells().shadow_id, std::string("upload-1"));
    auto record = std::make_shared<LocalTmpFile>();
    if (c.with_source) record->source = entry_clone(*e);
    e->cells().local_entry.set(record);
    auto r = move(e);
    EXPECT_EQ(r.has_value(), !c.provider_fails);
    // The provider logs a call even when it fails it, so the failing case counts one move too.
    EXPECT_EQ(moves().size(), c.with_source ? 1u : 0u);
    EXPECT_EQ(entry_shadow_id(*e), c.provider_fails ? std::optional<std::string>("upload-1") : std::nullopt);
    EXPECT_EQ(entry_parent(*e), c.provider_fails ? folder : dest);
    e->cells().local_entry.set(nullptr);
  }
}

// The view is tied to the underlying file by its crypt_link. That file's record has no source, so
// nothing exists at the provider to move, but both entries must change folder together and the
// shadow id is cleared on the underlying one.
TEST_F(MoveTest, UnlockedViewOfAWrittenFileMovesOnlyInMemory) {
  auto underlying = file("v.qvcrypto");
  set_locked_optional_text(underlying->cells().shadow_id, std::string("upload-2"));
  underlying->cells().local_entry.set(std::make_shared<LocalTmpFile>());
  auto view = entry_new(new_entry("v-view", "v", FileType::RegularFile, 0), *mem);
  auto link = std::make_shared<TestCryptLink>();
  link->underlying = underlying;
  view->cells().crypt_link.set(link);
  entry_set_parent(*view, folder);
  ASSERT_TRUE(move(view));
  EXPECT_TRUE(moves().empty());
  EXPECT_EQ(entry_shadow_id(*underlying), std::nullopt);
  EXPECT_EQ(entry_parent(*view), dest);
  EXPECT_EQ(entry_parent(*underlying), dest);

  auto linked = entry_new(new_entry("l", "l.txt", FileType::RegularFile, 0), *mem);
  entry_set_parent(*linked, folder);
  // A linked entry is moved in memory too; the entry it points to is not moved at the provider.
  linked->cells().linked_entry.set(file("src.txt"));
  ASSERT_TRUE(move(linked));
  EXPECT_TRUE(moves().empty());
  EXPECT_EQ(entry_parent(*linked), dest);
}

// ---- folder creation ----

TEST_F(RenameTest, MkdirReturnsAnExistingFolderOrCreatesOne) {
  // Under the mapping "docs " is trimmed to "docs" and finds the existing folder. "Docs\t" becomes
  // "Docs", which differs in letter case and is therefore created.
  set_windows_name_mapping(true);
  auto docs = subfolder("docs");
  file("notes");
  mem->account().calls.clear();

  auto found = test::run_sync(entry_mkdir(fs, folder, "docs ", false));
  ASSERT_TRUE(found);
  EXPECT_EQ(entry_id(*found->first), entry_id(*docs));
  // The second member of the result tells whether the folder was created by this call.
  EXPECT_FALSE(found->second);

  auto clash = test::run_sync(entry_mkdir(fs, folder, "notes", false));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind(), ErrorKind::NotADirectory);
  EXPECT_EQ(clash.error().text(), "notes exists but not a directory");

  auto created = test::run_sync(entry_mkdir(fs, folder, "Docs\t", false));
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->second);
  EXPECT_EQ(entry_name(*created->first), "Docs");
  EXPECT_TRUE(entry_is_dir(*created->first));
  // Each of the three calls lists the folder once, and only the last goes on to create one; a file
  // of the same name stops the second after its listing.
  EXPECT_EQ(calls(), (std::vector<std::string>{"get_subfiles Mem", "get_subfiles Mem", "get_subfiles Mem",
                                               "create_folder Docs"}));

  // Without the Windows mapping "docs " is a folder of its own.
  set_windows_name_mapping(false);
  auto spaced = test::run_sync(entry_mkdir(fs, folder, "docs ", false));
  ASSERT_TRUE(spaced);
  EXPECT_TRUE(spaced->second);
  EXPECT_EQ(entry_name(*spaced->first), "docs ");

  mem->account().failing.insert("create_folder");
  auto failed = test::run_sync(entry_mkdir(fs, folder, "x", false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "create_folder of x failed");
}

// A file being rewritten through a real temporary file keeps its content across a rename.
class WrittenRenameTest : public test::EntryFixture {};

// The first write replaces bytes 10 to 12. The second covers 98 to 101 and so lengthens the file
// from 100 to 102 bytes. Renaming in between must lose neither.
TEST_F(WrittenRenameTest, RenamingAFileBeingWrittenKeepsItsContentAndRenamesTheSource) {
  auto file = cloud_file("w.txt", test::pattern(100, 'a'));
  VirtualFs vfs;
  const std::uint64_t fh = 1;
  vfs.fh_table->insert(fh, {}, file);
  ASSERT_TRUE(test::run_sync(mark_entry_written(file)));
  ASSERT_TRUE(test::run_sync(entry_write(file, fh, test::bytes("XYZ"), 10)));
  ASSERT_TRUE(test::run_sync(entry_write(file, fh, test::bytes("tail"), 98)));
  auto expected = test::pattern(100, 'a');
  std::copy_n("XYZ", 3, expected.begin() + 10);
  // Cuts off the two old bytes that the second write replaced, so appending the four letters of
  // "tail" gives 98 + 4 = 102 bytes.
  expected.resize(98);
  for (char c : std::string("tail")) expected.push_back(static_cast<std::uint8_t>(c));
  auto record = entry_local_entry(*file);
  ASSERT_TRUE(record && record->source);
  const auto temp_path = entry_id(*record->local);

  ASSERT_TRUE(test::run_sync(entry_rename(vfs, file, "v.txt", false)));
  EXPECT_EQ(entry_name(*file), "v.txt");
  EXPECT_EQ(mem->file(entry_id(*file))->name, "v.txt");
  // The same record object must survive the rename; a new one would detach the entry from the
  // bytes already written.
  EXPECT_EQ(entry_local_entry(*file), record);
  EXPECT_EQ(entry_id(*record->local), temp_path);  // the temporary file keeps its name
  EXPECT_EQ(temp_files(), 1u);
  // Asks for 200 bytes, more than the 102 present, so that surplus content at the end would show
  // up as well.
  auto content = test::run_sync(entry_read(file, fh, 0, 200, std::nullopt, 0));
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(*content, expected);
  file->cells().local_entry.set(nullptr);
}

}  // namespace
}  // namespace qv
