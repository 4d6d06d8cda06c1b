/*
 * Checks what on_upload_complete does once an upload has ended: the uploaded file gets the entry's
 * name and folder, the version it replaces is deleted, the temporary file goes to the disk cache
 * and is removed, and the pending state in the entry's cells is cleared. The fixture stores the
 * upload in a memory provider as "up" under a temporary name, while the entry with that id is
 * already called report.txt. Tests set the pending cells, run the completion to its end, and then
 * look at the provider's files and calls, the cells, the log and the removed readers.
 */
#include "entry/upload_complete.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/localfs/apilocalfile.h"
#include "cache/downloader.h"
#include "cache/file_buffer_disk_cache.h"
#include "core/globalvars.h"
#include "entry/local_tmp_file.h"
#include "config/settings.h"
#include "store/dir_cache.h"
#include "support/dir_cache_fixture.h"
#include "support/memory_provider.h"
#include "support/test_support.h"

namespace qv {
namespace {

using test::RecordingReaders;

namespace fs = std::filesystem;
using test::run_sync;

// Collects provider log lines for as long as it lives. The sink is process-wide and keeps a
// pointer to this object, so the destructor must take it out, and two captures must not overlap:
// the second would replace the first, and the end of either would leave no sink.
struct LogCapture {
  std::mutex mutex;
  std::vector<std::pair<LogLevel, std::string>> lines;
  LogCapture() {
    set_provider_log_sink([this](LogLevel l, std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(l, line);
    });
  }
  ~LogCapture() { set_provider_log_sink({}); }
  // Matches the start of a line only, for messages that end in an error text the test does not
  // want to fix. Use has() where the complete line is known.
  std::size_t count(LogLevel level, std::string_view prefix) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.first == level && l.second.starts_with(prefix);
    }));
  }
  bool has(LogLevel level, std::string_view text) {
    std::lock_guard lock(mutex);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& l) { return l.first == level && l.second == text; });
  }
};

// A store that takes every file; its index is enough to see what the import did.
class AllowAllCache : public FileBufferDiskCache {
 public:
  std::string root;
  std::map<std::string, std::vector<CacheRange>> index;
  CacheIdentity rules_allow(const Entry& entry) const override { return cache_identity_of(entry, true); }
  DiskCacheSettings settings() const override { return {root, 0}; }
  // An unknown key gives nullopt, which is different from a known key with no ranges.
  std::optional<std::vector<CacheRange>> index_ranges(const std::string& key) const override {
    auto it = index.find(key);
    if (it == index.end()) return std::nullopt;
    return it->second;
  }
  // Replaces what the key held before and ignores both numbers, so the size of the index is the
  // number of different keys imported.
  void index_insert(const std::string& key, std::uint64_t, std::vector<CacheRange> ranges,
                    std::uint64_t) override {
    index[key] = std::move(ranges);
  }
  // Finishes at once, so an import never waits for another one of the same key.
  boost::asio::awaitable<void> begin_import(const std::string&) override { co_return; }
  void end_import(const std::string&) override {}
  void evict() override {}
};

// The memory account, with a rename over a taken name as the provider's own choice (kept as a
// duplicate, refused, or replacing the file there) and a look, after every change, at what the
// folder holds under one name: "old", "new", both or "-" for nothing.
class NameWatchingProvider : public test::MemoryProvider {
 public:
  // rename_file below acts on Replace alone. A test that wants Refuse also sets account().remote,
  // and Duplicate leaves the rename to the base class as it is.
  enum class TakenName { Duplicate, Refuse, Replace };
  TakenName taken = TakenName::Duplicate;
  std::string folder_id, watched_name;
  std::set<std::string> refused_ids;  // renames of these ids fail
  // Mutable because the overridden provider methods are const and still have to record each look.
  mutable std::vector<std::string> seen;
  // Called with each look's text.
  std::function<void(const std::string&)> on_look;

  // A refused rename never reaches the base class, so its call is added to the log by hand. Every
  // path ends with a look, failed renames included, so seen has one item for each attempt and not
  // just for each change.
  ApiTask<void> rename_file(EntryHandle entry, std::string new_name) const override {
    const auto id = entry_id(*entry);
    // The lock is held in an inner block only, because look() takes the same mutex.
    if (refused_ids.count(id)) {
      {
        std::lock_guard lock(account().mutex);
        account().calls.push_back("rename_file " + entry_name(*entry) + " to " + new_name);
      }
      look();
      co_return fail(ErrorKind::GeneralFailure, "rename of " + id + " refused");
    }
    if (taken == TakenName::Replace) {
      std::lock_guard lock(account().mutex);
      auto it = account().files.find(id);
      if (it != account().files.end()) {
        // Removes the file that holds the name in the same folder before the base class renames,
        // so the name never has two holders. The loop must end right after the erase, which
        // invalidates its iterator.
        for (auto other = account().files.begin(); other != account().files.end(); ++other) {
          if (other->first != id && other->second.parent_id == it->second.parent_id && other->second.name == new_name) {
            account().files.erase(other);
            break;
          }
        }
      }
    }
    auto r = co_await MemoryProvider::rename_file(std::move(entry), std::move(new_name));
    look();
    co_return r;
  }
  ApiTask<void> delete_file(EntryHandle entry, bool permanently) const override {
    auto r = co_await MemoryProvider::delete_file(std::move(entry), permanently);
    look();
    co_return r;
  }
  ApiTask<void> delete_by_id(std::string id, bool permanently) const override {
    auto r = co_await MemoryProvider::delete_by_id(std::move(id), permanently);
    look();
    co_return r;
  }

 private:
  // Tells the versions apart by length alone: a file of 10 bytes is "new" and any other length is
  // "old", so tests must give the upload 10 bytes and the replaced file another size. Sorting
  // makes the text independent of the order of the ids, as in "new+old".
  void look() const {
    std::vector<std::string> held;
    {
      std::lock_guard lock(account().mutex);
      for (const auto& [id, f] : account().files) {
        if (f.parent_id == folder_id && f.name == watched_name) held.push_back(f.content.size() == 10 ? "new" : "old");
      }
    }
    std::sort(held.begin(), held.end());
    std::string text;
    for (const auto& h : held) text += (text.empty() ? "" : "+") + h;
    seen.push_back(text.empty() ? "-" : text);
    // Runs after the lock is released, because the callback may itself ask the provider for
    // entries.
    if (on_look) on_look(seen.back());
  }
};

// Gives run_sync a coroutine with a value to return. The 0 says nothing about the outcome; tests
// judge it by the effects.
boost::asio::awaitable<int> complete_task(VirtualFs& vfs, EntryHandle entry, bool success) {
  co_await on_upload_complete(vfs, std::move(entry), success);
  co_return 0;
}

// An account "Mem" below the virtual root with the folders docs and old, and a written file
// report.txt in docs whose upload is stored as the cloud file "up".
class UploadComplete : public ::testing::Test {
 protected:
  // Settings, data folder, provider registration and entry readers are shared by the whole
  // process. The old settings and data folder are saved before anything is changed, so that
  // TearDown can put them back.
  void SetUp() override {
    saved_settings = system_settings_clone();
    saved_data_dir = data_dir_string();
    set_data_dir((dir.path() / "data").string());
    auto s = system_settings_clone();
    s.temp_file_location = dir.path() / "tmp";
    fs::create_directories(dir.path() / "tmp");
    replace_system_settings(s);

    provider = std::make_shared<NameWatchingProvider>();
    registered.add(provider);
    readers = std::make_shared<RecordingReaders>();
    set_entry_readers(readers);

    root = test::make_vfs_root();
    vfs.root = root;
    account = test::mount_account(*provider, root);
    docs = folder("docs");
    old = folder("old");
    // The state at the end of an upload: the provider has the 10 bytes as "up" under the name
    // 0a1b.tmp, while the entry made below has the same id but already the final name.
    provider->add(entry_id(*docs), "0a1b.tmp", false, Bytes(10, 'n'), "up");
    provider->folder_id = entry_id(*docs);
    provider->watched_name = "report.txt";
    file = entry_new(new_entry("up", "report.txt", FileType::RegularFile, 10), *provider);
    entry_set_parent(*file, docs);
  }
  void TearDown() override {
    set_file_buffer_disk_cache(nullptr);
    set_entry_readers(nullptr);
    replace_system_settings(saved_settings);
    set_data_dir(saved_data_dir);
  }

  std::shared_ptr<Entry> folder(const std::string& name) {
    const auto id = provider->add("root", name, true);
    auto e = entry_new(new_entry(id, name, FileType::Directory, 0), *provider);
    entry_set_parent(*e, account);
    return e;
  }
  void run(EntryHandle e, bool success) { run_sync(complete_task(vfs, std::move(e), success)); }
  std::vector<std::string> calls() { return provider->account().calls_snapshot(); }
  bool called(const std::string& prefix) {
    const auto c = calls();
    return std::any_of(c.begin(), c.end(), [&](const auto& s) { return s.starts_with(prefix); });
  }
  // Gives the number of calls when none matches, so a call that was not made sorts behind all
  // those that were.
  std::size_t call_index(const std::string& prefix) {
    const auto c = calls();
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (c[i].starts_with(prefix)) return i;
    }
    return c.size();
  }
  // A real temporary file of the local-folder provider, written with content and attached
  // to the file as a new file's record (no source); a handle on the file is open.
  std::string attach_temp_file(const Bytes& content) {
    const auto fh = next_fh(vfs);
    temp_fh = fh;
    // The same handle number is opened at the local provider and entered in the handle table of
    // vfs below. That is how the completion can find the open temporary file from a handle on the
    // entry.
    auto local = run_sync(local_fs_root_api_handle()->create_tmp_local_file(fh, kOpenWriteCreate));
    EXPECT_TRUE(local) << local.error().message();
    if (!local) return {};
    const auto path = entry_id(**local);
    {
      // Writes through the path instead of the open handle. The block closes the stream, so the
      // content is on disk before the record is attached.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    // With no source and no ranges the record stands for a new file that is complete in its
    // temporary file; tests that need an overlay add both afterwards.
    auto record = std::make_shared<LocalTmpFile>();
    record->local = *local;
    file->cells().local_entry.set(record);
    entry_set_known_length(file->cells().known_length, content.size());
    insert_into_fh_table(vfs, fh, {}, file);
    return path;
  }

  // Declared first and so destroyed last, after the members that may still use files in it.
  test::TempDir dir;
  SystemSettings saved_settings;
  std::string saved_data_dir;
  test::RegisteredProviders registered;
  std::shared_ptr<NameWatchingProvider> provider;
  std::shared_ptr<RecordingReaders> readers;
  VirtualFs vfs;
  std::uint64_t temp_fh = 0;
  std::shared_ptr<Entry> root, account, docs, old, file;
};

// With no record, no upload target and no replaced id there is nothing to ask of the provider, but
// the link to another entry is still cleared and the reader still removed.
TEST_F(UploadComplete, EntryWithoutPendingStateOnlyClearsItsLinkAndReader) {
  LogCapture logs;
  auto other = entry_new(new_entry("x", "x", FileType::RegularFile, 1), *provider);
  file->cells().linked_entry.set(other);
  run(file, true);
  EXPECT_FALSE(entry_linked_entry(*file));
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(logs.has(LogLevel::Debug, "/Mem/docs/report.txt on_upload_complete but no localfileentry"));
  EXPECT_EQ(readers->removed, std::vector<std::string>{"/Mem/docs/report.txt"});
}

TEST_F(UploadComplete, RenameDeletesTheFirstStaleSiblingAfterwards) {
  // Listed in id order: s1 before s2; "up" is the uploaded file itself.
  provider->add(entry_id(*docs), "report.txt", false, Bytes(3, 'o'), "s1");
  provider->add(entry_id(*docs), "report.txt", false, Bytes(3, 'o'), "s2");
  // The target lies in the entry's own folder and differs only in its name, so a rename is due and
  // a move is not.
  set_locked_optional_text(file->cells().upload_target, "/Mem/docs/0a1b.tmp");
  LogCapture logs;
  run(file, true);
  EXPECT_FALSE(provider->file("s1"));
  EXPECT_TRUE(provider->file("s2"));
  ASSERT_TRUE(provider->file("up"));
  EXPECT_EQ(provider->file("up")->name, "report.txt");
  EXPECT_EQ(provider->file("up")->parent_id, entry_id(*docs));
  // The stale file keeps the name until the upload holds it too.
  EXPECT_GT(call_index("delete_file"), call_index("rename_file"));
  EXPECT_FALSE(called("move_file"));
  EXPECT_FALSE(entry_upload_target(*file));
}

// Each item of seen is what report.txt holds after one attempt. When a taken name is refused these
// are: the upload's rename fails ("old"), v1 moves aside ("-"), the upload takes the name ("new"),
// v1 is deleted ("new"). If the upload is refused the second time too, v1 is renamed back, giving
// "old", "-", "-", "old".
TEST_F(UploadComplete, TheNameHoldsAFileAtEveryStepAndTheOldOneGoesOnlyOnceTheNewOneHasIt) {
  using Taken = NameWatchingProvider::TakenName;
  struct Case {
    const char* what;
    Taken taken;
    std::set<std::string> refused;
    bool replaced_known;  // the replaced version's id is remembered (else it is found listed)
    std::vector<std::string> seen;  // after each rename or delete, what the name holds
    const char* held;               // at the end
    bool upload_renamed;
  };
  const std::vector<Case> cases = {
      {"rename keeps both until the delete", Taken::Duplicate, {}, true, {"new+old", "new"}, "new", true},
      {"rename replaces", Taken::Replace, {}, true, {"new", "new"}, "new", true},
      {"taken name refused: old aside, new in, old deleted", Taken::Refuse, {}, true, {"old", "-", "new", "new"}, "new", true},
      {"the same for a listed stale file", Taken::Refuse, {}, false, {"old", "-", "new", "new"}, "new", true},
      {"new file cannot take the name: the old one comes back", Taken::Refuse, {"up"}, true, {"old", "-", "-", "old"},
       "old", false},
      {"old file cannot move aside: nothing changes", Taken::Refuse, {"v1"}, true, {"old", "old"}, "old", false},
  };
  // Each pass starts from the same state: "up" under its upload name, a fresh v1 of 3 bytes
  // holding report.txt, and empty records of calls and looks.
  for (const auto& c : cases) {
    {
      std::lock_guard lock(provider->account().mutex);
      provider->account().files.erase("v1");
      provider->account().files["up"].name = "0a1b.tmp";
      // This flag goes with Refuse; without it the provider would accept a name that is taken.
      provider->account().remote = c.taken == Taken::Refuse;
      provider->account().calls.clear();
    }
    entry_set_id(*file, "up");
    provider->add(entry_id(*docs), "report.txt", false, Bytes(3, 'o'), "v1");
    provider->taken = c.taken;
    provider->refused_ids = c.refused;
    // Cleared last before the run, so that seen holds only the looks of the completion itself.
    provider->seen.clear();
    file->cells().replaced_id.set(c.replaced_known ? std::optional<std::string>("v1") : std::nullopt);
    set_locked_optional_text(file->cells().upload_target, "/Mem/docs/0a1b.tmp");
    LogCapture logs;
    run(file, true);
    EXPECT_EQ(provider->seen, c.seen) << c.what;
    const auto holder = provider->child_named(entry_id(*docs), "report.txt");
    ASSERT_TRUE(holder) << c.what;
    EXPECT_EQ(provider->file(*holder)->content.size(), std::string(c.held) == "new" ? 10u : 3u) << c.what;
    EXPECT_EQ(provider->file("up")->name == "report.txt", c.upload_renamed) << c.what;
    // Nothing is left under a hidden name, whatever happened.
    std::size_t files_in_docs = 0;
    {
      std::lock_guard lock(provider->account().mutex);
      for (const auto& [id, f] : provider->account().files) files_in_docs += f.parent_id == entry_id(*docs) ? 1 : 0;
    }
    // A successful rename leaves the upload alone in the folder. After a failed one both files
    // stay: the old one under report.txt and the upload under 0a1b.tmp, so no data is lost.
    EXPECT_EQ(files_in_docs, c.upload_renamed ? 1u : 2u) << c.what;
    EXPECT_EQ(logs.count(LogLevel::Error, "rename uploadfile failed "), c.upload_renamed ? 0u : 1u) << c.what;
  }
}

TEST_F(UploadComplete, ARedoneCompletionRemovesTheOldFileAnEarlierRunSetAside) {
  // An earlier run was killed with the old file under its aside name and the name free; the
  // restarted upload completes again. Ids are paths on most providers, so the replaced
  // version may not be known by an id of its own.
  for (const bool replaced_known : {true, false}) {
    // The aside name is a fixed prefix followed by the upload's own name. With the target 0a1b.tmp
    // the completion can therefore recognise v1 even when no replaced id is known, and can tell it
    // from v2, which belongs to other.tmp.
    provider->add(entry_id(*docs), ".qv-replaced-0a1b.tmp", false, Bytes(3, 'o'), "v1");
    provider->add(entry_id(*docs), ".qv-replaced-other.tmp", false, Bytes(3, 'o'), "v2");
    file->cells().replaced_id.set(replaced_known ? std::optional<std::string>("v1") : std::nullopt);
    set_locked_optional_text(file->cells().upload_target, "/Mem/docs/0a1b.tmp");
    run(file, true);
    EXPECT_EQ(provider->file("up")->name, "report.txt") << replaced_known;
    EXPECT_FALSE(provider->file("v1")) << replaced_known;
    // Another upload's aside is that upload's to clear.
    EXPECT_TRUE(provider->file("v2")) << replaced_known;
    // Puts the account back for the second pass, in which v1 has to be found by its name alone.
    std::lock_guard lock(provider->account().mutex);
    provider->account().files.erase("v2");
    provider->account().files["up"].name = "0a1b.tmp";
  }
}

TEST_F(UploadComplete, ARedoneCompletionMovesTheNameAsideOverWhatAnEarlierRunLeftThere) {
  // An earlier run was killed after the new file took the name, with the version before it
  // still aside; the restarted task uploaded once more and completes on a provider that
  // refuses taken names.
  {
    std::lock_guard lock(provider->account().mutex);
    provider->account().remote = true;
  }
  provider->taken = NameWatchingProvider::TakenName::Refuse;
  // The 10 bytes are the upload of the earlier run, which already took the name, and v0 is the
  // version before that. The aside name that v1 needs is thus occupied by v0, and both must be
  // gone at the end.
  provider->add(entry_id(*docs), "report.txt", false, Bytes(10, 'n'), "v1");
  provider->add(entry_id(*docs), ".qv-replaced-0a1b.tmp", false, Bytes(3, 'o'), "v0");
  file->cells().replaced_id.set("v1");
  set_locked_optional_text(file->cells().upload_target, "/Mem/docs/0a1b.tmp");
  run(file, true);
  EXPECT_EQ(provider->file("up")->name, "report.txt");
  EXPECT_FALSE(provider->file("v0"));
  EXPECT_FALSE(provider->file("v1"));
  std::size_t files_in_docs = 0;
  {
    std::lock_guard lock(provider->account().mutex);
    for (const auto& [id, f] : provider->account().files) files_in_docs += f.parent_id == entry_id(*docs) ? 1 : 0;
  }
  EXPECT_EQ(files_in_docs, 1u);
}

TEST_F(UploadComplete, DeletingTheStaleSiblingLeavesTheUploadedFilesHandlesAlone) {
  // The sibling has the entry's path; the handle open on the entry stays the entry's and is
  // closed on the temporary file, not at the sibling's provider.
  provider->add(entry_id(*docs), "report.txt", false, Bytes(3, 'o'), "s1");
  const auto tmp = attach_temp_file(Bytes(10, 'n'));
  ASSERT_FALSE(tmp.empty());
  set_locked_optional_text(file->cells().upload_target, "/Mem/docs/0a1b.tmp");
  run(file, true);
  EXPECT_FALSE(provider->file("s1"));
  // The handle stays in the table of vfs, so whoever opened the file can go on using it, while its
  // counterpart on the temporary file is closed.
  EXPECT_TRUE(vfs.fh_table->find(temp_fh));
  EXPECT_FALSE(LOCAL_FS_ROOT_API()->openfile_table().get(temp_fh));
  EXPECT_FALSE(called("close_file"));
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(UploadComplete, ChildWithTheSameIdIsNotAStaleSibling) {
  // The listing shows the uploaded file under the entry's name already.
  {
    std::lock_guard lock(provider->account().mutex);
    provider->account().files["up"].name = "report.txt";
  }
  set_locked_optional_text(file->cells().upload_target, "/Mem/docs/0a1b.tmp");
  run(file, true);
  // The folder is listed and the child found there, but its id equals the entry's, so deleting it
  // would delete the upload itself. The rename is still sent because the stored target name,
  // 0a1b.tmp, differs from report.txt.
  EXPECT_TRUE(called("get_subfiles docs"));
  EXPECT_TRUE(provider->file("up"));
  EXPECT_FALSE(called("delete_file"));
  EXPECT_TRUE(called("rename_file report.txt to report.txt"));
}

TEST_F(UploadComplete, NamesTheCompletionPassesThroughLeaveTheCachedListing) {
  vfs.dir_cache = *DirCache::create(test::test_dir_cache_options(
      dir.path() / "cache-db", [] { return std::chrono::system_clock::now(); },
      [](const std::string&) { return std::uint64_t{600}; }));
  provider->add(entry_id(*docs), "notes.txt", false, Bytes(1, 'x'), "v9");
  provider->add(entry_id(*docs), "report.txt", false, Bytes(3, 'o'), "v1");
  file->cells().replaced_id.set("v1");
  set_locked_optional_text(file->cells().upload_target, "/Mem/docs/0a1b.tmp");
  // A listing as the folder's would be: the provider's files and the pending upload under its name.
  const auto cache_listing = [&] {
    // Holds the uploaded file twice, once as the pending entry under report.txt and once as the
    // provider's "up" under 0a1b.tmp, so the cache knows the temporary name before the completion
    // starts.
    std::vector<EntryHandle> listing{file};
    for (const auto& id : {"up", "v1", "v9"}) {
      if (auto e = provider->entry_of(id)) listing.push_back(e);
    }
    vfs.dir_cache->merge_listing_into_cache("/Mem/docs", listing, true, false);
  };
  // Listed while the upload stood under its own name, and (where the provider refuses a taken
  // name) once more while the old file stood aside under a hidden one.
  cache_listing();
  {
    std::lock_guard lock(provider->account().mutex);
    provider->account().remote = true;
  }
  provider->taken = NameWatchingProvider::TakenName::Refuse;
  // "-" is seen just while v1 stands aside, so this listing brings the hidden name into the cache
  // in the middle of the completion.
  provider->on_look = [&](const std::string& held) {
    if (held == "-") cache_listing();
  };
  run(file, true);
  provider->on_look = nullptr;
  // Makes sure that the run really went through the hidden name; otherwise the check of the cached
  // names would prove less.
  ASSERT_EQ(provider->seen, (std::vector<std::string>{"old", "-", "new", "new"}));
  auto cached = vfs.dir_cache->get_folder("/Mem/docs");
  ASSERT_TRUE(cached);
  std::vector<std::string> names;
  for (const auto& child : cached->children) names.push_back(entry_name(*child));
  std::sort(names.begin(), names.end());
  // The temporary and the hidden name are both gone, while notes.txt shows that only those
  // children were dropped and not the complete listing.
  EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "report.txt"}));
  // The cache is stopped and released here, before the fixture removes the folder with its
  // database.
  vfs.dir_cache->stop();
  vfs.dir_cache.reset();
}

// The old file is only a leftover at this point, so a failed delete is a warning and the upload
// keeps its new name.
TEST_F(UploadComplete, FailedSiblingDeleteIsLoggedAndTheRenameStillRuns) {
  provider->add(entry_id(*docs), "report.txt", false, Bytes(3, 'o'), "s1");
  provider->account().failing.insert("delete_file");
  set_locked_optional_text(file->cells().upload_target, "/Mem/docs/0a1b.tmp");
  LogCapture logs;
  run(file, true);
  EXPECT_EQ(logs.count(LogLevel::Warn,
                       "on_upload_complete: failed to delete pre-existing sibling /Mem/docs/report.txt before rename: "),
            1u);
  EXPECT_EQ(provider->file("up")->name, "report.txt");
}

// The stored target equals the entry's path, so there is nothing to compare in the folder and
// nothing to change; only the target is cleared.
TEST_F(UploadComplete, NamesThatAlreadyMatchNeedNoListingAndNoRename) {
  set_locked_optional_text(file->cells().upload_target, "/Mem/docs/report.txt");
  run(file, true);
  EXPECT_FALSE(called("get_subfiles"));
  EXPECT_FALSE(called("rename_file"));
  EXPECT_FALSE(called("move_file"));
  EXPECT_FALSE(entry_upload_target(*file));
}

// A target without a folder is taken as relative to the entry's folder. Were it read as a path of
// its own, the folders would differ and a move would be sent.
TEST_F(UploadComplete, BareUploadNameLiesInTheEntrysFolder) {
  set_locked_optional_text(file->cells().upload_target, "0a1b.tmp");
  run(file, true);
  EXPECT_TRUE(called("rename_file report.txt to report.txt"));
  EXPECT_FALSE(called("move_file"));
}

// Name and folder are compared separately. /Mem/old/0a1b.tmp differs in both and needs a rename
// and a move, while /Mem/old/report.txt differs in the folder alone and needs just the move.
TEST_F(UploadComplete, FileMovedWhileUploadingIsMovedAfterTheRename) {
  struct Case {
    const char* target;
    bool renamed;
  };
  for (const auto& c : {Case{"/Mem/old/0a1b.tmp", true}, Case{"/Mem/old/report.txt", false}}) {
    provider->account().calls.clear();
    {
      std::lock_guard lock(provider->account().mutex);
      // The move of the previous pass left the file in docs, so it goes back to old first.
      provider->account().files["up"].parent_id = entry_id(*old);
    }
    set_locked_optional_text(file->cells().upload_target, c.target);
    run(file, true);
    EXPECT_EQ(called("rename_file"), c.renamed) << c.target;
    EXPECT_TRUE(called("move_file report.txt to docs")) << c.target;
    if (c.renamed) {
      EXPECT_LT(call_index("rename_file"), call_index("move_file")) << c.target;
    }
    EXPECT_EQ(provider->file("up")->parent_id, entry_id(*docs)) << c.target;
    EXPECT_FALSE(entry_upload_target(*file)) << c.target;
  }
}

// The target differs in name and folder and a replaced id is set, so deletion, rename and move are
// all due. One of them fails in each pass, which is logged once, and the pending fields are
// cleared all the same, so a failed step is not kept for a later completion.
TEST_F(UploadComplete, ProviderFailuresAreLoggedAndTheLaterStepsRun) {
  struct Case {
    const char* failing;
    LogLevel level;
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {"delete_by_id", LogLevel::Error, "entry report.txt on_upload_completed error in deleteing shadow file, err "},
      {"rename_file", LogLevel::Error, "rename uploadfile failed "},
      {"move_file", LogLevel::Error, "move uploadfile failed "},
  };
  for (const auto& c : cases) {
    // Assigning the set, rather than adding to it, drops the failure of the previous pass.
    provider->account().failing = {c.failing};
    readers->removed.clear();
    file->cells().replaced_id.set("v1");
    set_locked_optional_text(file->cells().upload_target, "/Mem/old/0a1b.tmp");
    LogCapture logs;
    run(file, true);
    EXPECT_EQ(logs.count(c.level, c.prefix), 1u) << c.failing;
    EXPECT_TRUE(called("move_file")) << c.failing;
    EXPECT_FALSE(entry_upload_target(*file)) << c.failing;
    EXPECT_FALSE(entry_replaced_id(*file)) << c.failing;
    EXPECT_EQ(readers->removed.size(), 1u) << c.failing;
  }
}

TEST_F(UploadComplete, WithoutAParentTheMoveHasNoDestination) {
  // An entry standing for another (its target link) has no folder of its own; its path is
  // the target's.
  auto standing = entry_new(new_entry("up", "report.txt", FileType::RegularFile, 10), *provider);
  standing->cells().target_link.set(file);
  set_locked_optional_text(standing->cells().upload_target, "/Mem/old/0a1b.tmp");
  LogCapture logs;
  // The rename needs no folder and still runs. Listing for stale files and moving both need the
  // parent entry, so the first is left out and the second ends in the logged error.
  run(standing, true);
  EXPECT_TRUE(logs.has(LogLevel::Error, "move uploadfile failed: unable to find dest path"));
  EXPECT_FALSE(called("move_file"));
  EXPECT_FALSE(called("get_subfiles"));
  EXPECT_TRUE(called("rename_file"));
  EXPECT_FALSE(entry_upload_target(*standing));
}

TEST_F(UploadComplete, TargetLinkCompletesFirst) {
  auto standing = entry_new(new_entry("up2", "view.txt", FileType::RegularFile, 10), *provider);
  entry_set_parent(*standing, docs);
  standing->cells().target_link.set(file);
  file->cells().replaced_id.set("target-old");
  standing->cells().replaced_id.set("own-old");
  // The one call completes both entries, the linked target before the entry itself, and each
  // deletes its own replaced version.
  run(standing, true);
  EXPECT_LT(call_index("delete_by_id target-old permanently"), call_index("delete_by_id own-old permanently"));
  // Index 1 means that exactly one call came before, the deletion for the target, so nothing else
  // was asked in between.
  EXPECT_EQ(call_index("delete_by_id own-old"), 1u);
  EXPECT_FALSE(entry_replaced_id(*file));
  // Both remove the reader under their (shared) path.
  EXPECT_EQ(readers->removed.size(), 2u);
}

// The replaced id alone is enough for the deletion; without an upload target no rename is
// involved.
TEST_F(UploadComplete, ReplacedVersionIsDeletedPermanentlyAfterAFinishedUpload) {
  provider->add(entry_id(*docs), "report.txt", false, Bytes(3, 'o'), "v1");
  file->cells().replaced_id.set("v1");
  run(file, true);
  EXPECT_TRUE(called("delete_by_id v1 permanently"));
  EXPECT_FALSE(provider->file("v1"));
  EXPECT_FALSE(entry_replaced_id(*file));
}

TEST_F(UploadComplete, FailedUploadKeepsTheOnlyCopiesOfTheData) {
  provider->add(entry_id(*docs), "report.txt", false, Bytes(3, 'o'), "v1");
  const auto tmp = attach_temp_file(Bytes(10, 'n'));
  ASSERT_FALSE(tmp.empty());
  auto cache = std::make_shared<AllowAllCache>();
  cache->root = (dir.path() / "cache").string();
  set_file_buffer_disk_cache(cache);
  file->cells().replaced_id.set("v1");
  set_locked_optional_text(file->cells().upload_target, "/Mem/docs/0a1b.tmp");
  // Kept to show that the entry still has the very same record afterwards and not a new one.
  const auto record = entry_local_entry(*file);
  run(file, false);
  // The temporary file, its record and the replaced cloud version all stay for the retry.
  EXPECT_TRUE(fs::exists(tmp));
  EXPECT_EQ(entry_local_entry(*file), record);
  EXPECT_EQ(file->cells().known_length.get(), 10u);
  EXPECT_TRUE(provider->file("v1"));
  EXPECT_EQ(entry_replaced_id(*file), "v1");
  EXPECT_EQ(entry_upload_target(*file), "/Mem/docs/0a1b.tmp");
  // A failed upload leaves the provider alone: no rename, no move and no deletion. Of the things
  // checked here, only the reader is dropped.
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(cache->index.empty());
  EXPECT_EQ(readers->removed, std::vector<std::string>{"/Mem/docs/report.txt"});
}

TEST_F(UploadComplete, FinishedUploadImportsAndDeletesTheTemporaryFile) {
  const auto tmp = attach_temp_file(Bytes(10, 'n'));
  ASSERT_FALSE(tmp.empty());
  auto cache = std::make_shared<AllowAllCache>();
  cache->root = (dir.path() / "cache").string();
  set_file_buffer_disk_cache(cache);
  // Shows that the handle is open on the temporary file beforehand, so that its absence after the
  // run is the work of the completion.
  ASSERT_TRUE(LOCAL_FS_ROOT_API()->openfile_table().get(temp_fh));
  LogCapture logs;
  run(file, true);
  EXPECT_TRUE(logs.has(LogLevel::Debug, "entry /Mem/docs/report.txt upload complete, now delete the local file"));
  // The handle still open on the path is closed on the temporary file.
  EXPECT_FALSE(LOCAL_FS_ROOT_API()->openfile_table().get(temp_fh));
  // The uploaded content went into the cache from the temporary file, which is why the import has
  // to come before the deletion.
  EXPECT_EQ(cache->index.size(), 1u);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_FALSE(entry_local_entry(*file));
  // The known length described the pending local content and goes together with the record.
  EXPECT_FALSE(file->cells().known_length.get());
  EXPECT_EQ(readers->removed, std::vector<std::string>{"/Mem/docs/report.txt"});
}

TEST_F(UploadComplete, PartlyWrittenTemporaryFileIsDeletedWithoutCaching) {
  // Made over the cloud file: only bytes 0-4 were written locally, the rest is a hole.
  const auto tmp = attach_temp_file(Bytes(10, 'n'));
  ASSERT_FALSE(tmp.empty());
  auto record = entry_local_entry(*file);
  // The source marks the record as laid over a cloud file, and then the written ranges count: 0 to
  // 4 of 10 bytes leaves 5 to 9 unwritten. Importing such a file would put the bytes of the hole
  // into the cache as if they were content.
  record->source = entry_clone(*file);
  record->written_ranges.set({ByteRange{0, 4}});
  auto cache = std::make_shared<AllowAllCache>();
  cache->root = (dir.path() / "cache").string();
  set_file_buffer_disk_cache(cache);
  run(file, true);
  EXPECT_TRUE(cache->index.empty());
  // Not even the cache folder was made, so the import was skipped before it touched the disk.
  EXPECT_FALSE(fs::exists(cache->root));
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_FALSE(entry_local_entry(*file));
  record->source.reset();
}

TEST_F(UploadComplete, FailedImportIsLoggedAndTheTemporaryFileIsDeletedAllTheSame) {
  const auto tmp = attach_temp_file(Bytes(10, 'n'));
  ASSERT_FALSE(tmp.empty());
  auto cache = std::make_shared<AllowAllCache>();
  // The root is made an ordinary file below, so no cache folder can be created under it and the
  // import has to fail.
  cache->root = (dir.path() / "not-a-folder").string();
  { std::ofstream(cache->root) << "x"; }
  set_file_buffer_disk_cache(cache);
  LogCapture logs;
  run(file, true);
  EXPECT_EQ(logs.count(LogLevel::Debug, "failed to import uploaded file to cache: "), 1u);
  // The error text in the middle of the line depends on the system, so only its beginning and the
  // path at its end are checked.
  bool names_path = false;
  {
    std::lock_guard lock(logs.mutex);
    for (const auto& [level, line] : logs.lines) names_path = names_path || line.ends_with(", path: " + tmp);
  }
  EXPECT_TRUE(names_path);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_FALSE(entry_local_entry(*file));
}

// When either path has no usable last name, as with the root or a path ending in "..", the
// completion returns before it changes anything. Target, record and reader all stay, the provider
// gets no rename and nothing is logged.
TEST_F(UploadComplete, EarlyEndsLeaveThePendingUploadInPlace) {
  struct Case {
    const char* what;
    bool detached;  // the entry has no folder: its path is the root
    const char* target;
  };
  const std::vector<Case> cases = {
      {"full path without parent", true, "/Mem/docs/0a1b.tmp"},
      {"stored path is the root", false, "/"},
      {"stored path ends in ..", false, "/Mem/docs/.."},
  };
  for (const auto& c : cases) {
    auto e = entry_new(new_entry("up", "report.txt", FileType::RegularFile, 10), *provider);
    if (!c.detached) entry_set_parent(*e, docs);
    // An empty record without a temporary file is enough here, since the test only compares the
    // pointer before and after.
    auto record = std::make_shared<LocalTmpFile>();
    e->cells().local_entry.set(record);
    set_locked_optional_text(e->cells().upload_target, c.target);
    readers->removed.clear();
    provider->account().calls.clear();
    LogCapture logs;
    run(e, true);
    EXPECT_EQ(entry_upload_target(*e), c.target) << c.what;
    EXPECT_EQ(entry_local_entry(*e), record) << c.what;
    EXPECT_TRUE(readers->removed.empty()) << c.what;
    EXPECT_FALSE(called("rename_file")) << c.what;
    EXPECT_TRUE(logs.lines.empty()) << c.what;
  }
}

}  // namespace
}  // namespace qv
