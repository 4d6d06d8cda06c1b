// Upload tasks end to end inside the library: the model's rules, queueing, cancelling, renames,
// the dispatcher's slots, priorities and retries on a moved clock, and the workers' outcomes.
#include "support/write_fixture.h"
#include "transfers/transfer_support.h"

namespace qv {
namespace {

using test::TransferFixture;
using test::UploadProvider;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(TransferModel, PathsAndIgnoredExtensions) {
  const std::vector<std::pair<std::string, std::string>> slash = {
      {"\\Cloud(a)\\docs\\a.txt", "/Cloud(a)/docs/a.txt"}, {"/Cloud(a)/docs/a.txt", "/Cloud(a)/docs/a.txt"},
      {"/Cloud(a)/docs/", "/Cloud(a)/docs"},             {"/", "/"},
      {"C:\\x\\y", "C:/x/y"},                           {"/a/docs\\", "/a/docs/"},
  };
  for (const auto& [in, out] : slash) EXPECT_EQ(path_to_slash_string(in), out) << in;
  EXPECT_TRUE(path_starts_with("/Cloud(a)/docs/x.txt", "/Cloud(a)/docs"));
  EXPECT_TRUE(path_starts_with("\\Cloud(a)\\docs", "/Cloud(a)/docs/"));
  EXPECT_FALSE(path_starts_with("/Cloud(a)/docs2/x.txt", "/Cloud(a)/docs"));
  EXPECT_FALSE(path_starts_with("/Cloud(a)/Docs/x.txt", "/Cloud(a)/docs"));

  auto s = system_settings_clone();
  const auto saved = s;
  struct Case {
    std::vector<std::string> listed;
    std::string name;
    bool ignored;
  };
  const std::vector<Case> cases = {{{"tmp"}, "report.TMP", true},   {{".tmp"}, "report.TMP", true},
                                   {{"TMP"}, "report.TMP", false},  {{"gz"}, "archive.tar.gz", true},
                                   {{"tar"}, "archive.tar.gz", false}, {{"README"}, "README", false},
                                   {{"gitignore"}, ".gitignore", true}};
  for (const auto& c : cases) {
    s.upload_ignored_extensions = c.listed;
    replace_system_settings(s);
    EXPECT_EQ(is_upload_ignored_extension(c.name), c.ignored) << c.name;
  }
  replace_system_settings(saved);
}

TEST_F(TransferFixture, StatusRulesPauseResumeAndInfo) {
  auto e = written("a.txt", text_bytes("hello"));
  queue(e);
  auto t = task_of("/docs/a.txt");
  ASSERT_TRUE(t);
  run([&]() -> boost::asio::awaitable<void> {
    pause_upload_task(t);
    pause_upload_task(t);  // a repeat keeps the remembered status
    co_return;
  }());
  EXPECT_EQ(t->status_before_pause.get(), TransferStatus(TransferState::WaitingforPreprocessing));
  run([&]() -> boost::asio::awaitable<void> {
    resume_upload_task(t);
    resume_upload_task(t);
    set_upload_task_status(t, TransferStatus::error("x"));
    co_return;
  }());
  auto info = upload_task_to_info(*t);
  EXPECT_EQ(info.status, "Error");
  EXPECT_EQ(info.message, "x");
  EXPECT_EQ(info.status_code, 9);
  EXPECT_EQ(info.operator_type, 0);
  EXPECT_EQ(info.total_size, 5u);
  const FileTime before = t->updated_at.get();
  clock->advance(std::chrono::seconds(1));
  run([&]() -> boost::asio::awaitable<void> {
    set_upload_task_status(t, TransferStatus::error("x"));
    co_return;
  }());
  EXPECT_GT(t->updated_at.get(), before);

  // A task that turns FatalError goes to the end of the order.
  queue(written("b.txt", text_bytes("b")));
  run([&]() -> boost::asio::awaitable<void> {
    set_upload_task_status(t, TransferStatus::fatal("bad"));
    co_return;
  }());
  EXPECT_EQ(keys(), (std::vector<std::string>{"/docs/b.txt", "/docs/a.txt"}));
}

TEST_F(TransferFixture, QueueingReplacesByEntryAndKeepsOtherAccounts) {
  auto e = written("a.txt", text_bytes("one"));
  queue(e);
  queue(written("b.txt", text_bytes("two")));
  queue(e);  // the second close of the same file: one task, at the end
  EXPECT_EQ(keys(), (std::vector<std::string>{"/docs/b.txt", "/docs/a.txt"}));
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(rows().back().record.local_data_range, (DataRanges{{0, 2}}));

  // Another account's file with the same id "0" and the same name is a different upload.
  auto other = std::make_shared<UploadProvider>("Up", "u2");
  providers.add(other);
  auto other_root = entry_new(new_entry("root", "/", FileType::Directory, 0), *other);
  other_root->is_root = true;
  auto other_folder = other->entry_of(other->add("root", "else", true));
  entry_set_parent(*other_folder, other_root);
  auto mine = entry_new(new_entry("0", "z.txt", FileType::RegularFile, 0), *provider);
  entry_set_parent(*mine, folder);
  mine->inline_content = std::make_shared<const Bytes>(text_bytes("mem"));
  auto theirs = entry_new(new_entry("0", "z.txt", FileType::RegularFile, 0), *other);
  entry_set_parent(*theirs, other_folder);
  theirs->inline_content = std::make_shared<const Bytes>(text_bytes("mem2"));
  queue(mine);
  queue(theirs);
  EXPECT_EQ(upload_task_count(*manager), 4u);
  run(remove_upload_tasks_of_entry(manager, entry_key(*mine)));
  EXPECT_TRUE(task_of("/else/z.txt"));
  EXPECT_FALSE(task_of("/docs/z.txt"));
  // In-memory content is queued with the content itself.
  EXPECT_EQ(upload_task_source(*task_of("/else/z.txt")).entry_source, make_source_content(text_bytes("mem2")));

  // No content held here (a provider that wrote in place has it), or no parent: nothing is
  // queued, and the close that asked is no failure.
  auto bare = entry_new(new_entry("9", "n.txt", FileType::RegularFile, 0), *provider);
  entry_set_parent(*bare, folder);
  EXPECT_TRUE(run(add_upload_task(own_process_caller("test"), manager, bare, true)));
  auto orphan = entry_new(new_entry("8", "o.txt", FileType::RegularFile, 0), *provider);
  orphan->inline_content = std::make_shared<const Bytes>(text_bytes("x"));
  EXPECT_TRUE(run(add_upload_task(own_process_caller("test"), manager, orphan, true)));
  EXPECT_EQ(upload_task_count(*manager), 3u);
}

TEST_F(TransferFixture, CopyTasksAndCancellation) {
  auto key = run(add_copy_upload_task(manager, make_operator(OperatorKind::User, "c1"), "/C(a)/docs/", "/C(b)/x",
                                      std::nullopt, 4, 0, false, false));
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "/C(b)/x/docs");
  auto none = run(add_copy_upload_task(manager, make_operator(OperatorKind::User, "c1"), "/", "/C(b)/x", "n", 4, 0,
                                       false, false));
  EXPECT_EQ(none.error().text(), "source file name not found");

  auto a = written("a.txt", text_bytes("a"));
  auto sub = provider->entry_of(provider->add(entry_id(*folder), "sub", true));
  entry_set_parent(*sub, folder);
  queue(a);
  queue(written("y.txt", text_bytes("y"), sub));
  auto d2 = provider->entry_of(provider->add("root", "docs2", true));
  entry_set_parent(*d2, root);
  queue(written("x.txt", text_bytes("x"), d2));
  run(on_deleted(manager, "/docs"));
  EXPECT_EQ(state_of("/docs/a.txt"), TransferState::Cancel);
  EXPECT_EQ(state_of("/docs/sub/y.txt"), TransferState::Cancel);
  EXPECT_EQ(state_of("/docs2/x.txt"), TransferState::WaitingforPreprocessing);
  // Cancelled tasks stay listed until the next pass removes them with their rows.
  EXPECT_EQ(upload_task_count(*manager), 4u);
  step();
  EXPECT_EQ(upload_task_count(*manager), 2u);
  EXPECT_EQ(rows().size(), 2u);

  // A task without entry deletes its temporary source file.
  const auto loose = tmp_dir() / "loose";
  std::ofstream(loose) << "x";
  UploadTaskRecord r;
  r.entry_source = make_source(SourceKind::SourcePath, loose.string());
  r.dest_path = "/docs";
  r.filename = "loose";
  auto bare = std::make_shared<UploadTask>(own_process_caller("t"), TransferState::Pause, TransferState::Pause, 0,
                                           TransferTaskType::Upload, r, nullptr, manager->now(), manager->now());
  run(insert_upload_task(manager, bare));
  run(cancel_upload_task(bare));
  EXPECT_FALSE(std::filesystem::exists(loose));
  EXPECT_EQ(upload_task_status(*bare).state, TransferState::Cancel);
}

TEST_F(TransferFixture, RenamesRekeyTasksAndRows) {
  auto sub = provider->entry_of(provider->add(entry_id(*folder), "x", true));
  entry_set_parent(*sub, folder);
  queue(written("a.txt", text_bytes("a")));
  queue(written("y.txt", text_bytes("y"), sub));
  queue(written("c.txt", text_bytes("c")));
  on_renamed(*manager, "/docs/a.txt", "/docs/b.txt");
  EXPECT_EQ(keys(), (std::vector<std::string>{"/docs/b.txt", "/docs/x/y.txt", "/docs/c.txt"}));
  EXPECT_EQ(upload_task_source(*task_of("/docs/b.txt")).filename, "b.txt");
  on_renamed(*manager, "/docs/x", "/old/docs/x");
  EXPECT_EQ(upload_task_source(*task_of("/old/docs/x/y.txt")).dest_path, "/old/docs/x");
  on_renamed(*manager, "/docs/c.txt", "\\docs\\c.txt");  // the same path: nothing changes
  std::vector<std::string> stored;
  for (const auto& row : rows()) stored.push_back(row.key);
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"/docs/b.txt", "/docs/c.txt", "/old/docs/x/y.txt"}));

  // A task under way remembers the path its upload started under.
  auto t = task_of("/docs/b.txt");
  t->status.set(TransferState::Transfer);
  on_renamed(*manager, "/docs/b.txt", "/docs/d.txt");
  EXPECT_EQ(entry_upload_target(*upload_task_entry(*t)), "/docs/b.txt");
  t->status.set(TransferState::WaitingforPreprocessing);

  LocalEntries table;
  auto e = entry_new(new_entry("1", "x.txt", FileType::RegularFile, 0), *provider);
  table.insert("/C(a)/docs", e);
  table.insert("/C(a)/docs/x.txt", e);
  table.insert("/C(a)/docs2", e);
  rebase_path_keyed_map(table, "/C(a)/docs", "/C(a)/old/docs");
  EXPECT_TRUE(table.find("/C(a)/old/docs/x.txt"));
  EXPECT_TRUE(table.find("/C(a)/old/docs"));
  EXPECT_TRUE(table.find("/C(a)/docs2"));
  EXPECT_FALSE(table.find("/C(a)/docs/x.txt"));
}

TEST_F(TransferFixture, DispatcherRunsTheLadderWithinSlotsAndPriority) {
  settings([](SystemSettings& s) { s.max_preprocess_tasks = 0; });
  queue(written("a.txt", text_bytes("aaa")));
  step();
  EXPECT_EQ(state_of("/docs/a.txt"), TransferState::WaitingforPreprocessing);
  settings([](SystemSettings& s) {
    s.max_preprocess_tasks = 2;
    s.max_process_tasks = 0;
  });
  step();
  EXPECT_EQ(state_of("/docs/a.txt"), TransferState::Inqueue);
  step();
  EXPECT_EQ(state_of("/docs/a.txt"), TransferState::Inqueue);
  settings([](SystemSettings& s) { s.max_process_tasks = 2; });
  auto sub = TASK_EVENT_BROADCAST().subscribe();
  (void)sub.take_changes();
  step();
  EXPECT_EQ(state_of("/docs/a.txt"), TransferState::Finish);
  step();
  EXPECT_EQ(upload_task_count(*manager), 0u);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(provider->seen_states, (std::vector<TransferState>{TransferState::Preprocessing, TransferState::Transfer}));
  bool announced = false;
  for (auto& ev : sub.take_changes()) {
    if (auto* u = std::get_if<UploadTasks>(&ev)) announced = u->count == 0 && u->tasks.size() == 1;
  }
  EXPECT_TRUE(announced);

  // Priority: with one slot, the copy task starts before the file-system upload when the list
  // puts CopyTask first (any case).
  settings([](SystemSettings& s) {
    s.max_preprocess_tasks = 1;
    s.operator_priority_order = {"copytask", "Mount"};
  });
  auto first = std::make_shared<UploadTask>(own_process_caller("t"), TransferState::WaitingforPreprocessing,
                                            TransferState::WaitingforPreprocessing, 0, TransferTaskType::Upload,
                                            UploadTaskRecord{}, nullptr, manager->now(), manager->now());
  EXPECT_EQ(upload_task_priority(*first), 1);
  first->stored.write([](UploadTask::Stored& s) { s.record.origin = make_operator(OperatorKind::User, "c"); });
  EXPECT_EQ(upload_task_priority(*first), 0);
  settings([](SystemSettings& s) { s.operator_priority_order = {"natural", "Backup"}; });
  first->stored.write([](UploadTask::Stored& s) { s.record.origin = make_operator(OperatorKind::Backup, "a", "b"); });
  EXPECT_EQ(upload_task_priority(*first), 0);
  settings([](SystemSettings& s) { s.operator_priority_order = {"Backup"}; });
  first->stored.write([](UploadTask::Stored& s) { s.record.origin.reset(); });
  EXPECT_EQ(upload_task_priority(*first), 1);
}

TEST_F(TransferFixture, DelayAndRetriesFollowTheClock) {
  settings([](SystemSettings& s) { s.upload_delay_secs = 10; });
  queue(written("a.txt", text_bytes("aaa")), false);
  clock->advance(std::chrono::milliseconds(9900));
  step();
  EXPECT_EQ(state_of("/docs/a.txt"), TransferState::WaitingforPreprocessing);
  clock->advance(std::chrono::milliseconds(100));
  step();
  EXPECT_EQ(state_of("/docs/a.txt"), TransferState::Inqueue);

  // Four failures give Error, each retried after 5 s; the fifth gives FatalError, retried
  // after 600 s with the count cleared.
  for (int i = 0; i < 5; ++i) provider->script.push_back({AppError(ErrorKind::TimedOut, "slow"), {}});
  for (int i = 0; i < 4; ++i) {
    step();
    ASSERT_EQ(state_of("/docs/a.txt"), TransferState::Error) << i;
    clock->advance(std::chrono::milliseconds(4999));
    step();
    ASSERT_EQ(state_of("/docs/a.txt"), TransferState::Error);
    clock->advance(std::chrono::milliseconds(1));
    step();  // back to Inqueue
    ASSERT_EQ(state_of("/docs/a.txt"), TransferState::Inqueue);
  }
  step();
  auto t = task_of("/docs/a.txt");
  EXPECT_EQ(upload_task_status(*t), TransferStatus::fatal("TimedOut slow"));
  clock->advance(std::chrono::seconds(599));
  step();
  EXPECT_EQ(state_of("/docs/a.txt"), TransferState::FatalError);
  clock->advance(std::chrono::seconds(1));
  step();
  EXPECT_EQ(t->error_count.get(), 0);
  EXPECT_EQ(state_of("/docs/a.txt"), TransferState::WaitingforPreprocessing);
  step();
  step();
  EXPECT_EQ(state_of("/docs/a.txt"), TransferState::Finish);
}

TEST_F(TransferFixture, WorkerOutcomes) {
  struct Case {
    std::string name;
    std::optional<AppError> rapid;
    std::optional<UploadProvider::Outcome> upload;
    TransferStatus expected;
  };
  const std::vector<Case> cases = {
      {"server.txt", AppError(RapidUploadError{RapidUploadError::Kind::Server, "busy"}), std::nullopt,
       TransferStatus::fatal("Server error busy")},
      {"exists.txt", AppError(RapidUploadError{RapidUploadError::Kind::FileNameExists, "dup"}), std::nullopt,
       TransferStatus::fatal("dup")},
      {"rapid.txt", AppError(ErrorKind::Other, "accepted"), std::nullopt, TransferState::Finish},
      {"fatal.txt", std::nullopt, UploadProvider::Outcome{AppError(UploadFailure{UploadFailure::Kind::Fatal, "f"}), {}},
       TransferState::WaitingforPreprocessing},
      {"gone.txt", std::nullopt, UploadProvider::Outcome{AppError(ErrorKind::NotFound, "gone"), {}},
       TransferState::Cancel},
      // Fewer bytes than the size: the attempt fails and is retried, never finished.
      {"short.txt", std::nullopt, UploadProvider::Outcome{std::nullopt, 2}, TransferState::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider->rapid_script.clear();
    provider->script.clear();
    if (c.rapid) provider->rapid_script.push_back(*c.rapid);
    if (c.upload) provider->script.push_back(*c.upload);
    queue(written(c.name, text_bytes("0123456789")));
    step();
    if (c.upload) step();
    const auto t = task_of("/docs/" + c.name);
    ASSERT_TRUE(t);
    EXPECT_EQ(upload_task_status(*t).state, c.expected.state);
    if (!c.expected.message.empty()) {
      EXPECT_EQ(upload_task_status(*t).message, c.expected.message);
    }
    if (c.expected.is(TransferState::WaitingforPreprocessing)) {
      EXPECT_EQ(t->error_count.get(), 1);
    }
    if (c.expected.is(TransferState::Cancel)) {
      EXPECT_EQ(t->error_count.get(), 0);
    }
    run(cancel_upload_task(t));
    step();
  }
}

// A task queued again under the key of one that is being taken out: the newer task keeps its
// map place and its row. The interleavings are driven from the test: the dispatcher's pass
// through a hook it calls between its scan and its removal, the removal of an entry's tasks
// through its wait for the old worker, which runs only when the test runs its context.
class TransferRequeue : public TransferFixture {
 protected:
  // A Backup copy task that has finished: the pass calls the backup hook for it.
  UploadTaskHandle finished_backup(const std::string& name) {
    UploadTaskRecord r;
    r.entry_source = make_source(SourceKind::RemotePath, "/C(a)/" + name);
    r.dest_path = "/docs";
    r.filename = name;
    r.origin = make_operator(OperatorKind::Backup, "/src", "/dst");
    auto t = std::make_shared<UploadTask>(own_process_caller("t"), TransferState::Finish, TransferState::Finish, 0,
                                          TransferTaskType::Copy, r, nullptr, manager->now(), manager->now());
    EXPECT_TRUE(run(insert_upload_task(manager, t)));
    return t;
  }
  // Runs a queue operation to its end on the calling thread, outside the fixture's runtime.
  template <class T>
  static T on_this_thread(boost::asio::awaitable<T> task) {
    boost::asio::io_context ctx;
    auto handle = spawn(ctx.get_executor(), std::move(task));
    ctx.run();
    auto outcome = handle.wait();
    if constexpr (!std::is_void_v<T>) return std::move(*outcome);
  }
  std::int64_t row_order_of(const std::string& key) {
    for (const auto& row : rows()) {
      if (row.key == key) return row.order;
    }
    return -1;
  }
};

TEST_F(TransferRequeue, TheDispatcherRemovesTheEndedTaskNotOneQueuedAgainUnderItsKey) {
  finished_backup("zero");
  auto first = written("a.txt", text_bytes("old"));
  queue(first);
  auto ended = task_of("/docs/a.txt");
  ended->status.set(TransferState::Finish);
  // The same path written again as a new file while the pass runs, after its scan.
  auto second = written("a.txt", text_bytes("new"));
  bool queued = false;
  TransferServiceHooks hooks;
  hooks.remove_empty_parent_dirs = [&](std::string, std::string, std::string, std::uint64_t, std::uint8_t) {
    if (std::exchange(queued, true)) return;
    EXPECT_TRUE(on_this_thread(add_upload_task(own_process_caller("test"), manager, second, true)));
  };
  set_transfer_service_hooks(hooks);
  pass();
  ASSERT_TRUE(queued);
  auto now = task_of("/docs/a.txt");
  ASSERT_TRUE(now);
  EXPECT_NE(now, ended);
  EXPECT_EQ(upload_task_entry(*now), second);
  EXPECT_EQ(row_order_of("/docs/a.txt"), now->row_order.get());
  EXPECT_EQ(keys(), std::vector<std::string>{"/docs/a.txt"});
  // And it runs: the next passes upload the new content.
  for (int i = 0; i < 4 && upload_task_count(*manager) > 0; ++i) step();
  EXPECT_TRUE(rows().empty());
  bool uploaded = false;
  for (const auto& [id, f] : provider->account().files) uploaded |= f.name == "a.txt" && f.content == text_bytes("new");
  EXPECT_TRUE(uploaded);
}

// An ended task leaves the map with its row, so whoever sees the map empty sees no row either
// (a shutdown right after must leave none to restore). The remote-upload hook runs after the
// removal, while the map is still held.
TEST_F(TransferRequeue, AnEndedTaskLeavesTheMapWithItsRow) {
  UploadTaskRecord r;
  r.entry_source = make_source(SourceKind::RemotePath, "/C(a)/r.txt");
  r.dest_path = "/docs";
  r.filename = "r.txt";
  auto t = std::make_shared<UploadTask>(own_process_caller("t"), TransferState::Finish, TransferState::Finish, 0,
                                        TransferTaskType::RemoteUpload, r, nullptr, manager->now(), manager->now());
  ASSERT_TRUE(run(insert_upload_task(manager, t)));
  ASSERT_EQ(rows().size(), 1u);
  std::optional<std::size_t> rows_at_removal;
  TransferServiceHooks hooks;
  hooks.remove_remote_upload_task = [&](const std::string&) { rows_at_removal = rows().size(); };
  set_transfer_service_hooks(hooks);
  pass();
  ASSERT_TRUE(rows_at_removal);
  EXPECT_EQ(*rows_at_removal, 0u);
  EXPECT_EQ(upload_task_count(*manager), 0u);
}

TEST_F(TransferRequeue, TakingOutAnEntrysTasksKeepsTheRowOfOneQueuedMeanwhile) {
  auto e = written("a.txt", text_bytes("one"));
  queue(e);
  auto old = task_of("/docs/a.txt");
  boost::asio::io_context worker_ctx, removal_ctx;
  set_upload_task_worker(*old, spawn(worker_ctx.get_executor(), []() -> boost::asio::awaitable<void> { co_return; }()));
  auto removal = spawn(removal_ctx.get_executor(), remove_upload_tasks_of_entry(manager, entry_key(*e)));
  removal_ctx.poll();  // out of the map; waiting for the old worker
  ASSERT_FALSE(removal.is_finished());
  EXPECT_FALSE(task_of("/docs/a.txt"));

  queue(e);  // closed again meanwhile
  auto fresh = task_of("/docs/a.txt");
  ASSERT_TRUE(fresh);
  worker_ctx.run();
  removal_ctx.run();
  ASSERT_TRUE(removal.is_finished());
  EXPECT_EQ(task_of("/docs/a.txt"), fresh);
  EXPECT_EQ(row_order_of("/docs/a.txt"), fresh->row_order.get());
}

TEST_F(TransferRequeue, ATaskTakenOutAfterTheScanIsNotStarted) {
  finished_backup("zero");
  auto e = written("a.txt", text_bytes("one"));
  queue(e);
  auto old = task_of("/docs/a.txt");
  // Taken out (a close of the same file, a delete) while the pass runs, after its scan.
  bool removed = false;
  TransferServiceHooks hooks;
  hooks.remove_empty_parent_dirs = [&](std::string, std::string, std::string, std::uint64_t, std::uint8_t) {
    removed = true;
    on_this_thread(remove_upload_tasks_of_entry(manager, entry_key(*e)));
  };
  set_transfer_service_hooks(hooks);
  pass();
  ASSERT_TRUE(removed);
  const auto worker = old->worker.get();
  EXPECT_FALSE(worker);
  if (worker) (void)worker->wait_for(std::chrono::seconds(60));
  EXPECT_EQ(provider->seen_states, std::vector<TransferState>{});
}

TEST_F(TransferFixture, AFailedRowWriteFailsTheQueueing) {
  test::ProviderLogLines logs;
  ASSERT_TRUE(pool->get()->get().exec(
      "CREATE TRIGGER refuse_rows BEFORE INSERT ON transfer_tasks BEGIN SELECT RAISE(FAIL, 'disk is full'); END"));
  auto queued = run(add_upload_task(own_process_caller("test"), manager, written("a.txt", text_bytes("a")), true));
  ASSERT_FALSE(queued);
  EXPECT_NE(queued.error().message().find("disk is full"), std::string::npos) << queued.error().message();
  EXPECT_EQ(logs.count(LogLevel::Error, "insert upload task /docs/a.txt into db failed: "), 1u);
  auto copied = run(add_copy_upload_task(manager, make_operator(OperatorKind::User, "c1"), "/C(a)/x.txt", "/C(b)",
                                         std::nullopt, 4, 0, false, false));
  EXPECT_FALSE(copied);
  // Through the file-system layer's hook too.
  install_transfer_queue(manager);
  auto closed = run(queue_upload_task(own_process_caller("test"), written("b.txt", text_bytes("b")), true));
  set_transfer_hooks({});
  EXPECT_FALSE(closed);
  EXPECT_EQ(upload_task_count(*manager), 0u);
  EXPECT_TRUE(rows().empty());
}

// A batch of copy uploads: one row per queued task in the order given, a spec without a file
// name fails alone, skip_if_queued keeps a queued task, and a refused row queues none of them.
TEST_F(TransferFixture, CopyUploadBatchesAreWrittenWhole) {
  auto spec = [](std::string source, bool skip = false) {
    return CopyUploadSpec{make_operator(OperatorKind::User, "c1"), std::move(source), "/C(b)/x", std::nullopt, 4, 0,
                          false, skip};
  };
  ASSERT_TRUE(run(add_copy_upload_task(manager, make_operator(OperatorKind::User, "c0"), "/C(a)/kept.txt", "/C(b)/x",
                                       std::nullopt, 4, 0, false, false)));
  const UploadTaskHandle kept = task_of("/C(b)/x/kept.txt");
  std::vector<CopyUploadSpec> specs;
  specs.push_back(spec("/C(a)/1.txt"));
  specs.push_back(spec("/"));
  specs.push_back(spec("/C(a)/kept.txt", true));
  specs.push_back(spec("/C(a)/2.txt"));
  specs.push_back(spec("/C(a)/1.txt"));
  auto keys = run(add_copy_upload_tasks(manager, std::move(specs)));
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys[0].value_or(""), "/C(b)/x/1.txt");
  EXPECT_EQ(keys[1].error().text(), "source file name not found");
  EXPECT_EQ(keys[2].value_or(""), "/C(b)/x/kept.txt");
  EXPECT_EQ(keys[3].value_or(""), "/C(b)/x/2.txt");
  EXPECT_EQ(keys[4].value_or(""), "/C(b)/x/1.txt");
  EXPECT_EQ(task_of("/C(b)/x/kept.txt"), kept);
  std::vector<std::string> stored;
  for (const TaskRow& r : rows()) stored.push_back(r.key);
  EXPECT_EQ(stored, (std::vector<std::string>{"/C(b)/x/kept.txt", "/C(b)/x/1.txt", "/C(b)/x/2.txt"}));
  // Each task's own row: a later change of the task reaches that row.
  for (const auto& [key, task] : snapshot_upload_tasks(*manager)) {
    EXPECT_TRUE(update_task_row(*manager, key, *task).value_or(false)) << key;
  }

  ASSERT_TRUE(pool->get()->get().exec(
      "CREATE TRIGGER refuse_rows BEFORE INSERT ON transfer_tasks WHEN NEW.key LIKE '%/4.txt' "
      "BEGIN SELECT RAISE(FAIL, 'disk is full'); END"));
  std::vector<CopyUploadSpec> refused;
  refused.push_back(spec("/C(a)/3.txt"));
  refused.push_back(spec("/C(a)/4.txt"));
  auto none = run(add_copy_upload_tasks(manager, std::move(refused)));
  ASSERT_EQ(none.size(), 2u);
  EXPECT_FALSE(none[0]);
  EXPECT_FALSE(none[1]);
  EXPECT_FALSE(task_of("/C(b)/x/3.txt"));
  EXPECT_EQ(rows().size(), 3u);
  EXPECT_EQ(upload_task_count(*manager), 3u);
}

// The rows of the tasks one pass removes go together; one that cannot be deleted stays alone.
TEST_F(TransferFixture, APassDeletesTheRowsOfItsEndedTasks) {
  test::ProviderLogLines logs;
  settings([](SystemSettings& s) {
    s.max_preprocess_tasks = 3;
    s.max_process_tasks = 3;
  });
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) queue(written(name, text_bytes(name)));
  ASSERT_EQ(rows().size(), 3u);
  ASSERT_TRUE(pool->get()->get().exec(
      "CREATE TRIGGER keep_b BEFORE DELETE ON transfer_tasks WHEN OLD.key = '/docs/b.txt' "
      "BEGIN SELECT RAISE(ABORT, 'disk is full'); END"));
  for (int i = 0; i < 3; ++i) step();
  EXPECT_EQ(upload_task_count(*manager), 0u);
  std::vector<std::string> left;
  for (const TaskRow& r : rows()) left.push_back(r.key);
  EXPECT_EQ(left, (std::vector<std::string>{"/docs/b.txt"}));
  EXPECT_EQ(logs.count(LogLevel::Error, "delete task row /docs/b.txt failed: "), 1u);
}

TEST_F(TransferFixture, ProgressIsHeldWhilePaused) {
  queue(written("a.txt", text_bytes("0123456789")));
  auto t = task_of("/docs/a.txt");
  run(update_transferred_bytes(t, 10));
  EXPECT_EQ(upload_task_transferred_bytes(*t), 0u);
  run(update_transferred_bytes(t, 4));
  EXPECT_EQ(upload_task_transferred_bytes(*t), 4u);
  run([&]() -> boost::asio::awaitable<void> {
    pause_upload_task(t);
    co_return;
  }());
  auto report = spawn(*rt, update_transferred_bytes(t, 6));
  // Held: each 100 ms step of the moved clock passes at once, and the count stays.
  EXPECT_FALSE(report.wait_for(std::chrono::milliseconds(50)));
  EXPECT_EQ(upload_task_transferred_bytes(*t), 4u);
  run([&]() -> boost::asio::awaitable<void> {
    resume_upload_task(t);
    co_return;
  }());
  EXPECT_TRUE(report.wait_for(std::chrono::seconds(30)));
  EXPECT_EQ(upload_task_transferred_bytes(*t), 6u);
}

}  // namespace
}  // namespace qv
