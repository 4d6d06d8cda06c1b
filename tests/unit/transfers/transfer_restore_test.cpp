// Tasks across a restart (rows back into tasks and entries, rows whose destination is not
// found, the legacy file, the backup cap, the junk clean), and many files through the real
// local-folder provider.
#include <sys/stat.h>

#include <random>

#include <fmt/format.h>

#include "entry/entry_listing.h"
#include "support/legacy_task_file.h"
#include "support/test_support.h"
#include "support/write_fixture.h"
#include "transfers/transfer_support.h"

namespace qv {
namespace {

using test::TransferFixture;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Adds two scripted answers to the base fixture: docs_found decides whether "/docs" can be found,
// and gone lists the folders whose account is reported gone for good. Tests change them between
// restarts and steps to walk a task through retry, keep and drop. The hooks capture this, so they
// must not outlive the fixture; the base TearDown clears both sets.
class TransferRestore : public TransferFixture {
 protected:
  void SetUp() override {
    TransferFixture::SetUp();
    TransferFsHooks hooks;
    // Only "/docs" resolves, and only while docs_found is set; other paths fail with NotFound,
    // whose text "no <path>" shows up in the task's error status. The path is taken by value
    // because a coroutine's reference parameter could dangle before the body runs.
    hooks.find_by_path = [this](std::string path) -> ApiTask<EntryHandle> {
      if (slash_paths_equal(path, "/docs") && docs_found.load()) co_return EntryHandle(folder);
      co_return fail(ErrorKind::NotFound, "no " + path);
    };
    set_transfer_fs_hooks(hooks);
    // The account registry's answer: the accounts of these folders are gone for good.
    TransferServiceHooks service;
    // Runs on the runtime's threads while set_gone may write from the test's thread, hence the
    // mutex on both sides.
    service.account_folder_gone = [this](const std::string& path) {
      std::lock_guard lock(gone_mutex);
      return std::any_of(gone.begin(), gone.end(), [&](const std::string& g) { return path_starts_with(path, g); });
    };
    set_transfer_service_hooks(service);
  }
  void set_gone(std::vector<std::string> folders) {
    std::lock_guard lock(gone_mutex);
    gone = std::move(folders);
  }
  // Kept files mirror the destination below this folder: a task for "/gone/lost" ends up at
  // data/unuploaded/gone/lost. It lies outside tmp_dir(), so the junk clean of the temporary
  // folder does not touch it.
  std::filesystem::path kept_dir() const { return dir.path() / "data" / "unuploaded"; }
  static std::string contents(const std::filesystem::path& p) {
    return test::file_content(p);
  }
  // A stored Upload row of a file in the temporary folder (none: no file is made).
  TaskRow file_row(const std::string& dest, const std::string& name, std::optional<std::string> content) {
    // The counter is shared with written(), but the prefixes "r" and "w" differ, so the two
    // helpers cannot produce the same file name. Without content the path is still stored in the
    // row and names a file that does not exist.
    const auto path = tmp_dir() / ("r" + std::to_string(counter++));
    if (content) std::ofstream(path, std::ios::binary) << *content;
    UploadTaskRecord r;
    r.entry_source = make_source(SourceKind::SourcePath, path.string());
    r.dest_path = dest;
    r.filename = name;
    r.size = content ? content->size() : 0;
    // Ranges include both ends: "alpha" has 5 bytes and gives {0, 4}. Empty content is left out
    // because size() - 1 would wrap around to the largest value.
    if (content && !content->empty()) r.local_data_range = DataRanges{{0, content->size() - 1}};
    return TaskRow{dest + "/" + name, 0, TransferTaskType::Upload, r};
  }
  // Finds the text anywhere in the line, so it can match a fragment from the middle of a message,
  // such as ", will be retried".
  std::size_t logged(LogLevel level, std::string_view text) const {
    return static_cast<std::size_t>(std::count_if(logs.lines.begin(), logs.lines.end(), [&](const auto& l) {
      return l.first == level && l.second.find(text) != std::string::npos;
    }));
  }
  // The row's own order is not passed on; the manager assigns the next one. A failed ASSERT here
  // returns from this helper only, and the calling test goes on.
  void store(const TaskRow& row) { ASSERT_TRUE(persist_upload_task(*manager, row.key, row.type, row.record)); }

  std::atomic<bool> docs_found{true};
  std::mutex gone_mutex;
  std::vector<std::string> gone{"/gone"};
  // A second manager on the same table, as after a restart.
  TransferManagerHandle restarted(std::optional<std::filesystem::path> legacy = std::nullopt) {
    // The new manager shares the pool and the clock, so it sees the stored rows and moves with
    // clock->advance(). The helpers step(), task_of() and state_of() work on the member manager,
    // so a test that drives the restarted one must assign the result to it.
    auto m = *init_transfer_tasks_db(pool, std::move(legacy), clock);
    EXPECT_TRUE(run(init_transfers(m)));
    return m;
  }
  test::ProviderLogLines logs;
};

TEST_F(TransferRestore, RowsComeBackAsTasksAndBrokenOnesAreDropped) {
  auto a = written("a.txt", text_bytes("alpha"));
  queue(a);
  auto b = written("b.txt", text_bytes("beta"));
  // The stored resume state is what sets b apart from a: after the restart a begins again at
  // WaitingforPreprocessing, while b goes straight to Inqueue.
  set_locked_optional_text(b->cells().shadow_id, "resume-state");
  queue(b);
  auto mem = entry_new(new_entry("m", "m.txt", FileType::RegularFile, 0), *provider);
  entry_set_parent(*mem, folder);
  // The content lives in the row itself, so this task has no temporary file and adds nothing to
  // the count of files left after the clean.
  mem->inline_content = std::make_shared<const Bytes>(text_bytes("in memory"));
  queue(mem);
  // A row whose folder is gone and an upload fed by a remote client cannot be served.
  UploadTaskRecord lost;
  lost.entry_source = make_source(SourceKind::SourcePath, (tmp_dir() / "lost").string());
  lost.dest_path = "/gone";
  lost.filename = "lost";
  std::ofstream(tmp_dir() / "lost") << "x";
  ASSERT_TRUE(persist_upload_task(*manager, "/gone/lost", TransferTaskType::Upload, lost));
  UploadTaskRecord grpc = lost;
  grpc.entry_source = make_source(SourceKind::RemoteGrpc, "id");
  grpc.dest_path = "/docs";
  ASSERT_TRUE(persist_upload_task(*manager, "/docs/lost", TransferTaskType::Upload, grpc));
  std::ofstream(tmp_dir() / "junk") << "junk";

  auto m = restarted();
  const auto restored = snapshot_upload_tasks(*m);
  ASSERT_EQ(restored.size(), 3u);
  EXPECT_EQ(restored[0].first, "/docs/a.txt");
  EXPECT_EQ(upload_task_status(*restored[0].second).state, TransferState::WaitingforPreprocessing);
  EXPECT_EQ(upload_task_status(*restored[1].second).state, TransferState::Inqueue);
  EXPECT_EQ(restored[0].second->requester.process_name, "upload");
  auto entry = upload_task_entry(*restored[0].second);
  EXPECT_EQ(entry_size(*entry), 5u);
  EXPECT_EQ(*run(entry_lazy_read(entry, 0, 5)), text_bytes("alpha"));
  EXPECT_EQ(*upload_task_entry(*restored[2].second)->inline_content, text_bytes("in memory"));
  // Three queued tasks took the orders 0 to 2 and the two rows stored by hand took 3 and 4, so the
  // next is 5. Rows dropped during the restore do not give their orders back.
  EXPECT_EQ(m->next_order.get(), 5);
  EXPECT_EQ(rows().size(), 3u);
  // The clean kept the files of the restored tasks and deleted the rest; the file of the task
  // whose account is gone was kept in the data folder first.
  EXPECT_FALSE(std::filesystem::exists(tmp_dir() / "junk"));
  EXPECT_FALSE(std::filesystem::exists(tmp_dir() / "lost"));
  // The two files left are those of a.txt and b.txt.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_dir()), std::filesystem::directory_iterator()), 2);
  EXPECT_EQ(contents(kept_dir() / "gone" / "lost"), "x");
}

// For a row with a temporary file the file is what matters first: if it cannot be read as a file
// the row is dropped, whatever the account. If it is there, a gone account means Keep and anything
// else Retry. Content held in memory counts as present. A cloud source has nothing local to
// rescue, so a gone account at either end means Drop.
TEST_F(TransferRestore, FailedRestoresAreJudgedBySourceAndAccount) {
  struct Case {
    std::string name;
    TaskRow row;
    RestoreVerdict verdict;
  };
  auto with_source = [](TaskRow row, TransferSource source) {
    row.record.entry_source = std::move(source);
    return row;
  };
  // The folder must really exist; otherwise the "source is a folder" case would be dropped as an
  // absent file and would not exercise the check for a directory.
  std::filesystem::create_directories(tmp_dir() / "a-folder");
  const std::vector<Case> cases = {
      {"not loaded yet or offline", file_row("/docs", "a.txt", "alpha"), RestoreVerdict::Retry},
      {"account gone", file_row("/gone/sub", "b.txt", "beta"), RestoreVerdict::Keep},
      {"temporary file gone", file_row("/gone", "c.txt", std::nullopt), RestoreVerdict::Drop},
      {"temporary file gone, account there", file_row("/docs", "c.txt", std::nullopt), RestoreVerdict::Drop},
      {"source is a folder", with_source(file_row("/docs", "d", std::nullopt),
                                         make_source(SourceKind::SourcePath, (tmp_dir() / "a-folder").string())),
       RestoreVerdict::Drop},
      {"in memory, account gone", with_source(file_row("/gone", "m.txt", std::nullopt), make_source_content({1, 2})),
       RestoreVerdict::Keep},
      {"in memory, account there", with_source(file_row("/docs", "m.txt", std::nullopt), make_source_content({1})),
       RestoreVerdict::Retry},
      {"remote client stream", with_source(file_row("/docs", "g", std::nullopt), make_source(SourceKind::RemoteGrpc, "id")),
       RestoreVerdict::Drop},
      {"cloud source, destination gone",
       with_source(file_row("/gone", "s", std::nullopt), make_source(SourceKind::RemotePath, "/docs/s")),
       RestoreVerdict::Drop},
      {"cloud source gone", with_source(file_row("/docs", "s", std::nullopt), make_source(SourceKind::RemotePath, "/gone/s")),
       RestoreVerdict::Drop},
      {"cloud source, both there",
       with_source(file_row("/docs", "s", std::nullopt), make_source(SourceKind::RemotePath, "/docs/x/s")),
       RestoreVerdict::Retry},
      // A folder that only starts like a gone one is another account's.
      {"another account", file_row("/gone2", "e.txt", "e"), RestoreVerdict::Retry},
  };
  for (const auto& c : cases) EXPECT_EQ(run(judge_restore_failure(c.row)), c.verdict) << c.name;
  // Without the registry's answer nothing is gone for good.
  set_transfer_service_hooks({});
  // This row, with its file on disk below "/gone", was judged Keep a moment ago. With no hook to
  // ask, it falls back to Retry, so the task is not ended on a guess.
  EXPECT_EQ(run(judge_restore_failure(cases[1].row)), RestoreVerdict::Retry);
}

TEST_F(TransferRestore, AnUnfoundDestinationKeepsRowAndFileAndUploadsLater) {
  queue(written("a.txt", text_bytes("alpha")));
  // Taken before the restart, because the restored task has no entry and the test later needs the
  // path to check that this very file survived.
  const std::string source = source_text(upload_task_source(*task_of("/docs/a.txt")).entry_source);
  std::ofstream(tmp_dir() / "junk") << "junk";
  docs_found = false;  // the account is not loaded yet

  manager = restarted();
  auto t = task_of("/docs/a.txt");
  ASSERT_TRUE(t);
  EXPECT_FALSE(upload_task_entry(*t));
  EXPECT_EQ(upload_task_status(*t), TransferStatus::error("NotFound no /docs"));
  // The visible status is Error, while the retry status holds the state the task returns to after
  // its wait. This is why a retry takes two steps below: one pass to move the task back, and one
  // to start its worker.
  EXPECT_EQ(upload_task_retry_status(*t), TransferStatus(TransferState::WaitingforPreprocessing));
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(logs.count(LogLevel::Warn, "/docs/a.txt load from source "), 1u);
  EXPECT_EQ(logged(LogLevel::Warn, ", will be retried"), 1u);
  // The junk clean took the junk and left the task's file.
  EXPECT_FALSE(std::filesystem::exists(tmp_dir() / "junk"));
  EXPECT_EQ(contents(source), "alpha");

  // Still missing at the retry: counted as a failure, never a cancel.
  clock->advance(std::chrono::seconds(5));
  step();
  step();
  EXPECT_EQ(upload_task_status(*t).state, TransferState::Error);
  // The failed restore counted as the first error and the failed lookup at the retry as the
  // second.
  EXPECT_EQ(t->error_count.get(), 2);
  EXPECT_EQ(contents(source), "alpha");

  // The account is there now: the retry rebuilds the entry and uploads.
  docs_found = true;
  clock->advance(std::chrono::seconds(5));
  // The bound on the passes turns a task that never finishes into a failed count below instead of
  // an endless loop.
  for (int i = 0; i < 5 && upload_task_count(*manager) > 0; ++i) step();
  EXPECT_EQ(upload_task_count(*manager), 0u);
  EXPECT_TRUE(rows().empty());
  bool uploaded = false;
  for (const auto& [id, f] : provider->account().files) uploaded |= f.name == "a.txt" && f.content == text_bytes("alpha");
  EXPECT_TRUE(uploaded);
}

TEST_F(TransferRestore, AGoneDestinationEndsTheTaskAndKeepsItsFile) {
  const TaskRow file = file_row("/gone/d", "a.txt", "alpha");
  store(file);
  TaskRow memory = file_row("/gone/d", "mem.txt", std::nullopt);
  memory.record.entry_source = make_source_content(text_bytes("in memory"));
  store(memory);
  // A damaged key never places the file outside the folder.
  TaskRow climbing = file_row("/gone", "c.txt", "climb");
  // Only the key climbs out of the folder; dest_path is still "/gone" and the filename "c.txt".
  // The file is expected at gone/c.txt below the kept folder.
  climbing.key = "/gone/../../../c.txt";
  store(climbing);
  std::filesystem::create_directories(kept_dir() / "gone" / "d");
  // Occupies the name the first task would use. The older file must stay as it is, so the new one
  // has to land beside it as "a(1).txt".
  std::ofstream(kept_dir() / "gone" / "d" / "a.txt") << "kept before";

  manager = restarted();
  EXPECT_EQ(upload_task_count(*manager), 0u);
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(std::filesystem::exists(source_text(file.record.entry_source)));
  EXPECT_EQ(contents(kept_dir() / "gone" / "d" / "a.txt"), "kept before");
  EXPECT_EQ(contents(kept_dir() / "gone" / "d" / "a(1).txt"), "alpha");
  EXPECT_EQ(contents(kept_dir() / "gone" / "d" / "mem.txt"), "in memory");
  EXPECT_EQ(contents(kept_dir() / "gone" / "c.txt"), "climb");
  // One warning for each of the three rows, the in-memory one included: its content is written out
  // as a file although it had none before.
  EXPECT_EQ(logged(LogLevel::Warn, "its destination is gone for good: the file is kept at "), 3u);
}

// A plain rename fails between two file systems, so the file has to be copied and the source
// removed afterwards. The test calls keep_unuploaded_file directly, without a restart, to see the
// returned path and any error.
TEST_F(TransferRestore, AKeptFileMovesAcrossFileSystems) {
  // The temporary-file folder may be set to another file system than the data folder's.
  std::string tmpl = "/dev/shm/qv-test-XXXXXX";
  // mkdtemp replaces the six X characters in place. It therefore needs the string's own writable
  // buffer, and tmpl holds the real folder name only after the call.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path other = tmpl;
  // Removes the folder on every way out of the test, including the early return of a failed
  // ASSERT. It lies outside the fixture's temporary folder, so nothing else would clean it up.
  struct Remove {
    std::filesystem::path p;
    ~Remove() { std::filesystem::remove_all(p); }
  } remove{other};
  struct stat a {}, b {};
  ASSERT_EQ(::stat(other.c_str(), &a), 0);
  ASSERT_EQ(::stat(dir.path().c_str(), &b), 0);
  // On one device a rename would succeed and the copying path would go untested, so the test
  // insists on two different ones. It fails on a machine where the fixture's folder is itself on
  // /dev/shm's file system.
  ASSERT_NE(a.st_dev, b.st_dev);
  TaskRow row = file_row("/gone", "far.txt", std::nullopt);
  const auto source = other / "far";
  std::ofstream(source) << "far away";
  row.record.entry_source = make_source(SourceKind::SourcePath, source.string());

  auto kept = run(keep_unuploaded_file(row));
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, kept_dir() / "gone" / "far.txt");
  EXPECT_EQ(contents(*kept), "far away");
  EXPECT_FALSE(std::filesystem::exists(source));
  // Nothing of the copy is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(kept_dir() / "gone"), std::filesystem::directory_iterator()), 1);
}

TEST_F(TransferRestore, AnAccountGoneWhileTheTaskWaitsEndsItAtTheRetry) {
  queue(written("a.txt", text_bytes("alpha")));
  // The folder is first merely not found, so the restart leaves the task waiting for a retry. Had
  // "/docs" been listed as gone already, the restore itself would have ended the task, and the
  // worker's own check would not be reached.
  docs_found = false;
  manager = restarted();
  ASSERT_EQ(upload_task_count(*manager), 1u);

  set_gone({"/docs"});
  clock->advance(std::chrono::seconds(5));
  step();  // back to WaitingforPreprocessing
  step();  // the worker finds the account gone: the file is kept, the task ends
  EXPECT_EQ(state_of("/docs/a.txt"), TransferState::Cancel);
  EXPECT_EQ(contents(kept_dir() / "docs" / "a.txt"), "alpha");
  // The cancelled task is still to be taken out; this further pass removes it together with its
  // row.
  step();
  EXPECT_EQ(upload_task_count(*manager), 0u);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_dir()), std::filesystem::directory_iterator()), 0);
}

TEST_F(TransferRestore, EncryptedFilesGetTheirDecryptedViewBackWithTheStoredPassword) {
  std::map<std::string, std::string> passwords;
  std::vector<std::string> views;
  std::vector<EntryHandle> made_views;
  // Both functions capture locals of this test by reference and are installed globally, so they
  // must be cleared before the test returns. That is done right after the restart, ahead of the
  // first ASSERT that could leave early.
  set_file_properties_password_function([&](std::string_view path) -> std::optional<std::string> {
    for (const auto& [name, pw] : passwords) {
      if (path.ends_with("/" + name)) return pw;
    }
    return std::nullopt;
  });
  set_decrypted_view_function([&](EntryHandle e, std::string pw) -> ApiTask<EntryHandle> {
    // Recorded before the password is checked, so the refused attempt for b.qvcrypto also appears
    // in the list.
    views.push_back(entry_name(*e) + ":" + pw);
    if (pw != "good") co_return fail(ErrorKind::InvalidData, "wrong password");
    // The view is made without a parent on purpose: the check further down, that its parent is the
    // folder, then proves that the restore set it.
    auto view = entry_new(new_entry(std::nullopt, "plain.txt", FileType::RegularFile, 0), *provider);
    made_views.push_back(view);
    co_return EntryHandle(view);
  });
  passwords["a.qvcrypto"] = "good";
  passwords["b.qvcrypto"] = "bad";
  // One file for each outcome: a has the right password, b a wrong one (password error), and c
  // none (password not found). The upper-case d causes neither a view nor a warning, which shows
  // that the extension is compared with case.
  for (const char* name : {"a.qvcrypto", "b.qvcrypto", "c.qvcrypto", "d.QVCRYPTO"}) queue(written(name, text_bytes("x")));

  auto m = restarted();
  set_decrypted_view_function({});
  set_file_properties_password_function({});
  EXPECT_EQ(views, (std::vector<std::string>{"a.qvcrypto:good", "b.qvcrypto:bad"}));
  ASSERT_EQ(made_views.size(), 1u);
  EXPECT_EQ(entry_parent(*made_views[0]), folder);
  EXPECT_EQ(logs.count(LogLevel::Warn, "load_unuploaded_file: password error for "), 1u);
  EXPECT_EQ(logs.count(LogLevel::Warn, "load_unuploaded_file: password not found for "), 1u);
  // Every task keeps its own entry, whatever the view.
  const auto restored = snapshot_upload_tasks(*m);
  ASSERT_EQ(restored.size(), 4u);
  for (const auto& [key, task] : restored) EXPECT_EQ("/docs/" + entry_name(*upload_task_entry(*task)), key);
}

TEST_F(TransferRestore, JunkCleanKeepsFilesInUse) {
  // An open temporary file of a file being written, which no task names yet.
  auto open = run(LOCAL_FS_ROOT_API()->create_tmp_local_file(77, kOpenWriteCreate));
  ASSERT_TRUE(open) << open.error().message();
  const std::string open_path = entry_id(**open);
  std::ofstream(tmp_dir() / "stale") << "x";
  // init_transfers is left out because it runs the clean itself, as the restart tests show;
  // "stale" would then be gone before the call whose result is checked.
  auto m = *init_transfer_tasks_db(pool, std::nullopt, clock);
  auto cleaned = run(clean_junk_files(m, {}));
  // Two files lie in the folder, and only "stale" is removed, hence the 1. The open one is spared
  // although no task refers to it.
  EXPECT_EQ(cleaned, std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
  EXPECT_TRUE(std::filesystem::exists(open_path));
  // The table hangs on the object behind LOCAL_FS_ROOT_API(), not on the fixture, so the entry
  // would otherwise stay behind for later tests in the process.
  LOCAL_FS_ROOT_API()->openfile_table().remove(77);
  std::filesystem::remove(open_path);
}

TEST_F(TransferRestore, LegacyFileMigratesOnceIntoAnEmptyTable) {
  using test::legacy_file;
  using test::legacy_task;
  const auto legacy = dir.path() / "quorvalent.db";
  // The middle record has the source index 5, while the reader accepts 0 to 2. It is skipped with
  // a warning, and the other two take the orders 0 and 1 without a gap.
  const auto file = legacy_file({{"/docs/1", legacy_task(1, "/C(a)/1", "/docs", "1", 1, "c")},
                                 {"/docs/bad", legacy_task(5, "/x", "/docs", "bad", 1)},
                                 {"/docs/2", legacy_task(1, "/C(a)/2", "/docs", "2", 1, "c")}});
  std::ofstream(legacy, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
  auto m = restarted(legacy);
  EXPECT_EQ(upload_task_count(*m), 2u);
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].order, 0);
  EXPECT_EQ(stored[1].order, 1);
  EXPECT_EQ(m->next_order.get(), 2);
  EXPECT_FALSE(std::filesystem::exists(legacy));
  // The old file is renamed, not deleted. With nothing left under the original name, a later start
  // finds no legacy file to import again.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "quorvalent.db.migrated"));
  EXPECT_EQ(logs.count(LogLevel::Warn, "Failed to deserialize legacy task /docs/bad: "), 1u);
}

TEST_F(TransferRestore, BackupRowsBeyondTheCapArePruned) {
  settings([](SystemSettings& s) { s.backup_queue_high_water = 10; });  // below 1000: the cap is 1000
  {
    // The inner scope hands the connection back to the pool before the restart asks for one. The
    // single transaction spares a commit for each of the 1005 rows.
    auto conn = pool->get();
    auto tx = sqlite::Transaction::begin(conn->get());
    UploadTaskRecord r;
    // This source is neither found nor reported gone, so its rows are kept for a retry. The
    // restore therefore drops none of them, and the fall from 1005 to 1000 comes from the pruning
    // of 5 rows alone.
    r.entry_source = make_source(SourceKind::RemotePath, "/C(a)/f");
    r.dest_path = "/C(b)";
    r.origin = make_operator(OperatorKind::Backup, "/src", "/dst");
    for (int i = 0; i < 1005; ++i) {
      r.filename = fmt::format("f{}", i);
      ASSERT_TRUE(insert_or_replace_task_row(conn->get(), "/C(b)/" + r.filename, i, TransferTaskType::Copy, r));
    }
    ASSERT_TRUE(tx->commit());
  }
  auto m = restarted();
  EXPECT_EQ(upload_task_count(*m), 1000u);
  EXPECT_EQ(rows().size(), 1000u);
  EXPECT_EQ(logs.count(LogLevel::Info, "transfers: pruned 5 deferred backup task rows beyond the 1000"), 1u);
}

// Built on the plain fixture, so the scripted folder lookup of TransferRestore is not installed.
// The entries belong to a LocalFsAPI rooted at dest_dir, and the uploads write real files that are
// then compared byte by byte.
TEST_F(TransferFixture, HundredFilesReachALocalFolderByteExact) {
  const auto dest_dir = dir.path() / "cloud";
  std::filesystem::create_directories(dest_dir);
  auto dest = std::make_shared<LocalFsAPI>(dest_dir.string());
  providers.add(dest);
  EntryAttr root_attr;
  root_attr.id = dest_dir.string();
  root_attr.filetype = FileType::Directory;
  EntryHandle dest_root = entry_new_qualified(root_attr, *dest);
  install_localfs_upload_hooks(manager);
  settings([](SystemSettings& s) {
    s.max_preprocess_tasks = 4;
    s.max_process_tasks = 4;
  });

  // The fixed seed makes the sizes and bytes the same on every run, so a file index reported by a
  // failure can be reproduced.
  std::mt19937 rng(15);
  std::vector<Bytes> contents;
  for (int i = 0; i < 100; ++i) {
    // File 0 is empty and file 1 has a single byte, the two edges of the range handling. Files 10,
    // 20 and so on up to 90 may reach just under 3 MiB; the others stay below 40000 bytes.
    const std::size_t size = i == 0 ? 0 : (i == 1 ? 1 : rng() % (i % 10 == 0 ? 3 * 1024 * 1024 : 40000));
    Bytes data(size);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    contents.push_back(data);
    queue(written(fmt::format("f{}.bin", i), data, dest_root, dest.get()));
  }
  EXPECT_EQ(upload_task_count(*manager), 100u);
  for (int i = 0; i < 200 && upload_task_count(*manager) > 0; ++i) step();
  EXPECT_EQ(upload_task_count(*manager), 0u);
  EXPECT_TRUE(rows().empty());
  for (int i = 0; i < 100; ++i) {
    const Bytes got = test::file_content<Bytes>(dest_dir / ("f" + std::to_string(i) + ".bin"));
    ASSERT_EQ(got, contents[static_cast<std::size_t>(i)]) << i;
  }
  // The temporary files went with their uploads; nothing else was left in the cloud folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_dir()), std::filesystem::directory_iterator()), 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dest_dir), std::filesystem::directory_iterator()), 100);
  // The base TearDown does not reset these hooks, and they were installed with this test's
  // manager.
  set_localfs_upload_hooks({});
}

}  // namespace
}  // namespace qv
