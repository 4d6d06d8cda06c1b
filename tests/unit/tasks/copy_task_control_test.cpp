/*
 * Runs the operations on copy tasks against a CopyTaskManager: the supervisor pass that hands out
 * folder scans, pausing and resuming, the counting of finished uploads, cancelling and removal.
 * Each test builds its own fixture, whose manager has a fixed clock, a private folder and a
 * callback that collects the published numbers. Tasks go in through the fixture, free functions
 * act on the manager, and the shared handles show the outcome. A store of uploads is built for the
 * pausing test alone; elsewhere nullptr stands in its place.
 */
#include "tasks/copy_task_control.h"

#include <gtest/gtest.h>

#include "api/download_task_info.h"
#include "store/transfer_tasks_db.h"
#include "store/user_data_db.h"
#include "core/fs_util.h"
#include "support/test_support.h"

namespace qv {
namespace {

const TaskTime kControlNow = TaskTime(std::chrono::seconds(1'700'000'000));

// The order of the members matters: the manager's initializer reads tmp, and its callback writes
// to published, so both must be built before it and destroyed after it.
struct ControlFixture {
  test::TempDir tmp;
  std::vector<std::uint64_t> published;
  CopyTaskManager m{tmp.path() / "copy_tasks", [] { return kControlNow; }, [this](std::uint64_t n) { published.push_back(n); }};

  // Puts a task for /dst into the manager and returns the handle the manager shares, so a test
  // sees later changes through it. Nothing is saved to disk here.
  CopyTaskHandle add(std::string source, bool is_dir, CopyTaskStatus status = CopyTaskStatus::Pending) {
    auto t = std::make_shared<CopyTask>(new_copy_task_state(CopyTaskMode::Copy, {std::move(source), is_dir, 0}, "/dst",
                                                            false, std::nullopt, std::nullopt, 0, kControlNow));
    t->set_status(status, kControlNow);
    m.insert(t);
    return t;
  }
};

TEST(CopyTaskControl, SupervisorAdmitsOneFolderScanAtATime) {
  ControlFixture f;
  auto file = f.add("/f.txt", false);
  auto first = f.add("/a", true);
  auto second = f.add("/b", true);
  auto done = f.add("/c", true, CopyTaskStatus::Completed);
  auto gone = f.add("/d", true, CopyTaskStatus::Cancelled);
  f.add("/e", true);

  // The result names the cancelled task alone, not the completed one.
  EXPECT_EQ(copy_task_supervisor_pass(f.m), (std::vector<std::string>{gone->key()}));
  // The file task stands first but takes no scan turn; /a is the first waiting folder and gets it,
  // so /b stays Pending.
  EXPECT_EQ(first->status(), CopyTaskStatus::Scanning);
  EXPECT_EQ(second->status(), CopyTaskStatus::Pending);
  EXPECT_EQ(file->status(), CopyTaskStatus::Pending);
  // /e was inserted after /c, so /c can be last only because the pass moved the completed task to
  // the end.
  EXPECT_EQ(f.m.keys().back(), done->key());

  copy_task_supervisor_pass(f.m);
  EXPECT_EQ(second->status(), CopyTaskStatus::Pending);
  // A paused scan does not hold the turn.
  EXPECT_EQ(set_copy_tasks_paused(f.m, {first->key(), "/none:/x"}, true, nullptr), 1u);
  // The result counts tasks whose flag changed: the unknown key above added nothing, and /a is
  // already paused here.
  EXPECT_EQ(set_copy_tasks_paused(f.m, {first->key()}, true, nullptr), 0u);
  copy_task_supervisor_pass(f.m);
  EXPECT_EQ(second->status(), CopyTaskStatus::Scanning);
  // /a is the one paused task, so resuming all of them changes one.
  EXPECT_EQ(set_all_copy_tasks_paused(f.m, false, nullptr), 1u);
}

TEST(CopyTaskControl, PausingATaskPausesItsUploadsAndResumingGivesEachItsStatusBack) {
  ControlFixture f;
  auto task = f.add("/a", true);
  auto pool = build_user_data_db_pool(f.tmp.path());
  ASSERT_TRUE(pool);
  auto uploads = init_transfer_tasks_db(*pool, std::nullopt);
  ASSERT_TRUE(uploads);
  struct Queued {
    std::string name;
    TransferStatus status;
    std::string owner;
  };
  // Two uploads belong to the task, one of them already finished; the third has another owner and
  // must stay untouched.
  const std::vector<Queued> queued = {{"done", TransferState::Finish, task->key()},
                                      {"waiting", TransferState::WaitingforPreprocessing, task->key()},
                                      {"other", TransferState::WaitingforPreprocessing, "/x:/y"}};
  for (const Queued& q : queued) {
    UploadTaskRecord r;
    r.dest_path = "/dst";
    r.filename = q.name;
    // The operator's name carries the key of the owning copy task, which ties an upload to its
    // task.
    r.origin = make_operator(OperatorKind::User, q.owner);
    auto t = std::make_shared<UploadTask>(own_process_caller("t"), q.status, q.status, 0, TransferTaskType::Upload, r,
                                          nullptr, (*uploads)->now(), (*uploads)->now());
    (*uploads)->tasks.write([&](TaskMap& m) { m.insert(upload_task_target_path(*t), t); });
  }
  // Looks an upload up by its target path, as /dst/done. The result is dereferenced unchecked, so
  // the name must be one of those queued above.
  auto status_of = [&](std::string_view name) {
    return upload_task_status(*(*uploads)->tasks.read([&](const TaskMap& m) { return m.find(fmt::format("/dst/{}", name)); }));
  };
  ASSERT_EQ(copy_task_uploads(**uploads, task->key()).size(), 2u);

  set_copy_task_paused(*task, true, uploads->get());
  EXPECT_TRUE(task->paused());
  // Even the finished upload is paused, so its earlier status has to be kept for the resume to
  // give back Finish and not a waiting state.
  EXPECT_EQ(status_of("done"), TransferState::Pause);
  EXPECT_EQ(status_of("waiting"), TransferState::Pause);
  EXPECT_EQ(status_of("other"), TransferState::WaitingforPreprocessing);
  set_copy_task_paused(*task, false, uploads->get());
  EXPECT_EQ(status_of("done"), TransferState::Finish);
  EXPECT_EQ(status_of("waiting"), TransferState::WaitingforPreprocessing);
}

TEST(CopyTaskControl, FinishedUploadsAreCountedAndTheLastOneCompletes) {
  ControlFixture f;
  auto scanned = f.add("/a", true, CopyTaskStatus::Scanned);
  scanned->update([](CopyTaskState& s) { s.counters.total_bytes = 15; });
  auto scanning = f.add("/b", true, CopyTaskStatus::Scanning);
  auto failed = f.add("/c", true, CopyTaskStatus::Scanned);
  // The status stays Scanned, but the recorded error keeps this task from completing when its last
  // upload ends.
  failed->add_error("Error while scanning folder /c/x: boom", kControlNow);

  struct Case {
    CopyUploadOutcome outcome;
    std::vector<CopyTaskHandle> completes;
  };
  // The fourth value is 0 for an uploaded file, 1 for a skipped and 2 for a cancelled one, as the
  // counters below show. With 1 as the last value the task does not complete yet.
  const std::vector<Case> cases = {
      {{scanned->key(), "/dst/a/1", 10, 0, 1}, {}},
      {{"/none:/x", "/dst/n", 10, 0, 0}, {}},
      {{scanning->key(), "/dst/b/1", 4, 1, 0}, {}},
      {{failed->key(), "/dst/c/1", 4, 0, 0}, {}},
      {{scanned->key(), "/dst/a/2", 10, 0, 0}, {scanned}},
  };
  // The cases share their tasks, so the counters build up and the order of the rows matters.
  for (const Case& c : cases) EXPECT_EQ(count_finished_copy_uploads(f.m, {c.outcome}), c.completes) << c.outcome.key;
  // Bytes never pass the known total; without a total they grow by the whole size.
  EXPECT_EQ(scanned->counters().uploaded_bytes, 15u);
  // Both files of /a count although the bytes stop early: 10, then 10 + 10 = 20, cut to the total
  // of 15.
  EXPECT_EQ(scanned->counters().uploaded_files, 2u);
  EXPECT_EQ(scanning->counters().skipped_files, 1u);
  // A skipped file adds its size to the bytes as well.
  EXPECT_EQ(scanning->counters().uploaded_bytes, 4u);

  // A cancelled upload is only counted, and keeps the task from completing.
  auto cancelled = f.add("/d", true, CopyTaskStatus::Scanned);
  EXPECT_TRUE(count_finished_copy_uploads(f.m, {{cancelled->key(), "/dst/d/1", 9, 2, 1},
                                                 {cancelled->key(), "/dst/d/2", 9, 0, 0}})
                  .empty());
  EXPECT_EQ(cancelled->counters().cancelled_files, 1u);
  // The 9 bytes come from the second outcome; the cancelled one adds none.
  EXPECT_EQ(cancelled->counters().uploaded_bytes, 9u);
}

TEST(CopyTaskControl, CancelAndRemoval) {
  ControlFixture f;
  auto a = f.add("/a", true);
  auto b = f.add("/b", true);
  f.add("/c", true);
  // Every task gets a file and an index entry first, so that the removals below have something to
  // delete.
  for (const auto& key : f.m.keys()) ASSERT_TRUE(save_copy_task_state(f.m, key));

  EXPECT_EQ(cancel_copy_task(f.m, "/zz", "/dst", nullptr).error().message(),
            AppError(ErrorKind::NotFound, "Task not found").message());
  EXPECT_EQ(pause_copy_task(f.m, "/zz", "/dst", true, nullptr).error().message(),
            AppError(ErrorKind::NotFound, "Task not found").message());
  // The trailing slash is dropped when the key is made, so "/a/" finds the task added as "/a".
  ASSERT_TRUE(cancel_copy_task(f.m, "/a/", "/dst", nullptr));
  EXPECT_EQ(a->status(), CopyTaskStatus::Cancelled);
  ASSERT_TRUE(pause_copy_task(f.m, "/b", "/dst", true, nullptr));
  EXPECT_TRUE(b->paused());

  // Keys that name no task change nothing and announce nothing.
  EXPECT_EQ(remove_copy_tasks_by_keys(f.m, {"/none:/x"}, nullptr), 0u);
  // The cancel and the pause above published nothing either.
  EXPECT_TRUE(f.published.empty());
  EXPECT_EQ(remove_copy_tasks_by_keys(f.m, {a->key(), "/none:/x"}, nullptr), 1u);
  // /b and /c are left after the removal, hence the 2.
  EXPECT_EQ(f.published, (std::vector<std::uint64_t>{2}));
  EXPECT_FALSE(std::filesystem::exists(f.m.task_file(make_task_file_id(a->key()))));
  EXPECT_EQ(remove_all_copy_tasks(f.m, nullptr), 2u);
  EXPECT_EQ(remove_all_copy_tasks(f.m, nullptr), 0u);
  // Removing all tasks publishes 0 even when none was left, unlike a removal by unknown keys.
  EXPECT_EQ(f.published, (std::vector<std::uint64_t>{2, 0, 0}));
  EXPECT_EQ(read_file(f.m.index_file()).value_or(""), "[]");
}

}  // namespace
}  // namespace qv
