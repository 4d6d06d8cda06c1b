/*
 * Runs the copy task runner against an in-memory tree, so scanning, conflict handling, completion
 * and source deletion can be checked without real uploads. A test fills the tree, creates a task
 * through the fixture and runs the worker, which walks the source and leaves its upload requests
 * in a list. The test then plays the uploader: it may write the destinations into the tree, and it
 * reports outcomes back to the runner, where a remaining count of zero marks the last one. The
 * tree's registered count steers the worker's end: zero lets a task without failures complete at
 * once, a higher number leaves it Scanned and waiting.
 */
#include "tasks/copy_task_runner.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/test_support.h"
#include "tasks/copy_task_paths.h"

namespace qv {
namespace {

const TaskTime kRunnerStart = TaskTime(std::chrono::seconds(1'700'000'000));

// Times are seconds relative to the task's start: at(-50) lies before the task began and at(10)
// after it. Tests use the sign to tell old content from what an upload wrote.
TaskTime at(int secs) { return kRunnerStart + std::chrono::seconds(secs); }

void run_void(boost::asio::awaitable<void> work) {
  // The work is passed as a parameter because parameters move into the coroutine's frame. A
  // capture would live in the temporary closure, which the frame does not keep alive.
  test::run_sync([](boost::asio::awaitable<void> w) -> boost::asio::awaitable<bool> {
    co_await std::move(w);
    co_return true;
  }(std::move(work)));
}

// A tree of folders and files in memory; uploads are only recorded until the test lets them
// arrive.
class TreeIo final : public CopyTaskIo {
 public:
  // Keyed by full path, and the key must equal the item's own path field. The map's order makes
  // list() return children sorted by path.
  std::map<std::string, CopyTaskItemInfo> items;
  // Requests in the order the runner made them. Nothing here removes entries, so an index stays
  // valid for arrive() and finish_all() during the whole test.
  std::vector<CopyUploadRequest> queued;
  std::vector<std::string> made, removed, renamed;
  // Deletions are refused by the path to delete, queueing by the source path of the upload, not
  // its destination.
  std::set<std::string> refuse_delete, refuse_queue;
  // The answer of count_uploads() for whatever task key is asked. It does not follow the queued
  // list, so a test that wants the worker to leave the task waiting must set it before the run.
  std::uint64_t registered = 0;

  void dir(const std::string& path) { items[path] = {path, std::string(last_path_component(path)), true, 0, at(-100), std::nullopt}; }
  void file(const std::string& path, std::uint64_t size, TaskTime written = at(-100)) {
    items[path] = {path, std::string(last_path_component(path)), false, size, written, std::nullopt};
  }
  // The upload of request i writes its destination at the time given.
  void arrive(std::size_t i, TaskTime written) {
    const CopyUploadRequest& r = queued.at(i);
    const std::string name = r.new_name.value_or(std::string(last_path_component(r.source_path)));
    // The upload makes the folders it needs.
    for (std::optional<std::string> d = r.dest_folder; d && *d != "/" && !items.contains(*d); d = copy_task_base(*d)) {
      // Climbs from the deepest folder upwards: for /X/R/s in a tree without /X it adds /X/R/s,
      // /X/R and /X, and it stops at the first folder already there. Calling dir() rather than
      // mkdir() keeps these out of the made list, which records the runner's own requests.
      dir(*d);
    }
    file(join_task_path(r.dest_folder, name), r.size, written);
  }
  // A request without a new name keeps the last component of its source path. arrive() and
  // queue_upload() use the same rule, so the three agree on where an upload lands.
  std::vector<std::string> destinations() const {
    std::vector<std::string> out;
    for (const auto& r : queued) {
      out.push_back(join_task_path(r.dest_folder, r.new_name.value_or(std::string(last_path_component(r.source_path)))));
    }
    return out;
  }

  ApiTask<CopyTaskItemInfo> find(std::string path) override {
    auto it = items.find(path);
    if (it == items.end()) co_return fail(ErrorKind::NotFound, "not found " + path);
    co_return it->second;
  }
  ApiTask<std::vector<CopyTaskItemInfo>> list(std::string path) override {
    if (!items.contains(path)) co_return fail(ErrorKind::NotFound, "no folder " + path);
    std::vector<CopyTaskItemInfo> out;
    for (const auto& [p, item] : items) {
      // Direct children only: an entry belongs to the listing when its parent path equals the
      // folder, so deeper levels need further calls.
      if (copy_task_base(p) == path) out.push_back(item);
    }
    co_return out;
  }
  ApiTask<void> mkdir(std::string path) override {
    made.push_back(path);
    dir(path);
    co_return Result<void>{};
  }
  ApiTask<void> remove(std::string path) override {
    // The refusal comes before the recording, so the removed list holds deletions that succeeded.
    // Just the named entry is erased, not what lies below it.
    if (refuse_delete.contains(path)) co_return fail(ErrorKind::PermissionDenied, "refused");
    removed.push_back(path);
    items.erase(path);
    co_return Result<void>{};
  }
  ApiTask<void> rename(std::string from, std::string to) override {
    renamed.push_back(from + " -> " + to);
    // Moves the map node to its new key, then rewrites the path and name inside it so they still
    // match that key. The old path must exist, because an empty node has no key to change; entries
    // below a renamed folder would keep their old paths.
    auto node = items.extract(from);
    node.key() = to;
    node.mapped().path = to;
    node.mapped().name = std::string(last_path_component(to));
    items.insert(std::move(node));
    co_return Result<void>{};
  }
  ApiTask<std::string> queue_upload(CopyUploadRequest r) override {
    if (refuse_queue.contains(r.source_path)) co_return fail(ErrorKind::Io, "queue full");
    queued.push_back(r);
    co_return join_task_path(r.dest_folder, r.new_name.value_or(std::string(last_path_component(r.source_path))));
  }
  std::uint64_t count_uploads(const std::string&) override { return registered; }
  std::set<std::string> in_flight;
  // Looked up by destination path, unlike refuse_queue, which holds source paths.
  bool upload_in_flight(const std::string& dest_path) override { return in_flight.contains(dest_path); }
};

struct RunnerFixture {
  // Declaration order matters here: the manager is built from the temporary folder and its
  // callback writes to published, and the runner is built from the manager and the tree, so each
  // must come after what it uses.
  test::TempDir tmp;
  std::vector<std::uint64_t> published;
  CopyTaskManager m{tmp.path() / "copy_tasks", [] { return kRunnerStart; },
                    [this](std::uint64_t n) { published.push_back(n); }};
  std::shared_ptr<TreeIo> io = std::make_shared<TreeIo>();
  std::shared_ptr<CopyTaskRunner> runner = std::make_shared<CopyTaskRunner>(m, io);

  RunnerFixture() { std::filesystem::create_directories(m.dir); }

  // Creates a task and registers it with the manager, ready for run(). Its key joins source and
  // destination folder, as in /A/B:/X, and a root name does not change it.
  CopyTaskHandle task(std::string source, bool is_dir, std::string dst, CopyTaskMode mode = CopyTaskMode::Copy,
                      std::optional<ConflictPolicy> policy = std::nullopt,
                      std::optional<std::string> root_name = std::nullopt, std::uint64_t size = 0) {
    // The 3 comes back as delay_secs in the upload requests, which the folder walk test checks.
    auto t = std::make_shared<CopyTask>(new_copy_task_state(mode, {std::move(source), is_dir, size}, std::move(dst),
                                                            false, policy, std::move(root_name), 3, kRunnerStart));
    // The supervisor's turn, given at once.
    if (is_dir) t->set_status(CopyTaskStatus::Scanning, kRunnerStart);
    m.insert(t);
    return t;
  }
  void run(const CopyTaskHandle& t) { run_void(runner->run_worker(t)); }
  // Hands every queued upload back as finished, the last one with nothing remaining.
  void finish_all(const CopyTaskHandle& t) {
    std::vector<CopyUploadOutcome> out;
    for (std::size_t i = 0; i < io->queued.size(); ++i) {
      // The last number counts down to zero: three uploads report 2, 1 and 0. The zero before it
      // marks an upload that finished; tests that need a skipped or cancelled one build their
      // outcomes by hand with 1 or 2 there.
      out.push_back({t->key(), io->destinations()[i], io->queued[i].size, 0, io->queued.size() - i - 1});
    }
    run_void(runner->handle_finished_uploads(out));
  }
};

TEST(CopyTaskRunner, FolderWalkQueuesFilesNewestFirstAndCreatesOnlyEmptyFolders) {
  // Without a root name the copy takes the source folder's name, /X/B; with the name C the same
  // tree goes to /X/C.
  for (const std::optional<std::string>& root : {std::optional<std::string>(), std::optional<std::string>("C")}) {
    RunnerFixture f;
    f.io->dir("/A");
    f.io->dir("/A/B");
    f.io->dir("/A/B/sub");
    f.io->dir("/A/B/empty");
    f.io->file("/A/B/old.txt", 5, at(-50));
    f.io->file("/A/B/new.txt", 7, at(-10));
    f.io->file("/A/B/sub/f", 11);
    f.io->dir("/X");
    auto t = f.task("/A/B", true, "/X", CopyTaskMode::Copy, std::nullopt, root);
    f.io->registered = 3;
    f.run(t);

    const std::string top = root ? "/X/C" : "/X/B";
    // The files of a folder come before those of its subfolders, newest first: new.txt was written
    // at -10 and old.txt at -50.
    EXPECT_EQ(f.io->destinations(),
              (std::vector<std::string>{top + "/new.txt", top + "/old.txt", top + "/sub/f"}));
    EXPECT_EQ(f.io->queued[0].task_key, "/A/B:/X");
    EXPECT_EQ(f.io->queued[0].delay_secs, 3u);
    // The folder sub gets no mkdir because the upload of its file creates it; empty has no upload
    // that could do so.
    EXPECT_EQ(f.io->made, (std::vector<std::string>{top + "/empty"}));
    const CopyTaskState s = t->state();
    EXPECT_EQ(s.status, CopyTaskStatus::Scanned);
    EXPECT_TRUE(s.stack.empty());
    EXPECT_EQ(s.counters.total_files, 3u);
    // The source folder counts too: B, sub and empty make 3, and the bytes are 5 + 7 + 11 = 23.
    EXPECT_EQ(s.counters.total_folders, 3u);
    EXPECT_EQ(s.counters.total_bytes, 23u);
    // Uploads are still registered: the task waits for them.
    EXPECT_FALSE(f.io->queued.empty());
  }
}

TEST(CopyTaskRunner, ConflictPoliciesForFilesOfAFolder) {
  struct Case {
    std::optional<ConflictPolicy> policy;
    std::vector<std::string> destinations;
    std::uint64_t skipped;
  };
  // Rename skips numbers already taken, so a.txt becomes a(2).txt because a(1).txt exists. The
  // number goes before an extension; README has none and the leading dot of .profile does not
  // start one, so both get it at the end.
  const std::vector<Case> cases = {
      {std::nullopt, {"/X/B/a.txt", "/X/B/README", "/X/B/.profile", "/X/B/new"}, 0},
      // The existing files stay until the uploads replace them.
      {ConflictPolicy::Overwrite, {"/X/B/a.txt", "/X/B/README", "/X/B/.profile", "/X/B/new"}, 0},
      {ConflictPolicy::Rename, {"/X/B/a(2).txt", "/X/B/README(1)", "/X/B/.profile(1)", "/X/B/new"}, 0},
      {ConflictPolicy::Skip, {"/X/B/new"}, 3},
  };
  for (const Case& c : cases) {
    RunnerFixture f;
    f.io->dir("/A");
    f.io->dir("/A/B");
    f.io->file("/A/B/a.txt", 1, at(-40));
    f.io->file("/A/B/README", 2, at(-30));
    f.io->file("/A/B/.profile", 3, at(-20));
    f.io->file("/A/B/new", 4, at(-10));
    f.io->dir("/X/B");
    // The existing files have size 9, which no source file has, so a later size check can tell an
    // old file from a new copy.
    for (const char* p : {"/X/B/a.txt", "/X/B/a(1).txt", "/X/B/README", "/X/B/.profile"}) f.io->file(p, 9);
    auto t = f.task("/A/B", true, "/X", CopyTaskMode::Copy, c.policy);
    f.io->registered = 1;
    f.run(t);
    std::vector<std::string> got = f.io->destinations();
    std::vector<std::string> want = c.destinations;
    std::ranges::sort(got);
    std::ranges::sort(want);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(f.io->removed.empty());
    EXPECT_EQ(t->counters().skipped_files, c.skipped);
    // Skipped files count as processed as well, so the total is 4 under every policy.
    EXPECT_EQ(t->counters().processed_files, 4u);
    if (c.policy != ConflictPolicy::Overwrite) {
      EXPECT_TRUE(f.io->renamed.empty());
      continue;
    }
    // The existing files wait aside for their new copies: deleted once these arrived, put back
    // when one was cancelled.
    std::ranges::sort(f.io->renamed);
    EXPECT_EQ(f.io->renamed, (std::vector<std::string>{"/X/B/.profile -> /X/B/.profile.tmp~1",
                                                       "/X/B/README -> /X/B/README.tmp~1",
                                                       "/X/B/a.txt -> /X/B/a.txt.tmp~1"}));
    f.io->renamed.clear();
    // a.txt arrived, so its old version is deleted; README was cancelled, so its old version
    // returns. The file new had nothing set aside, and .profile has no outcome here, so its old
    // version stays where it is.
    run_void(f.runner->handle_finished_uploads({{t->key(), "/X/B/a.txt", 1, 0, 2},
                                                {t->key(), "/X/B/README", 2, 2, 1},
                                                {t->key(), "/X/B/new", 4, 0, 0}}));
    EXPECT_EQ(f.io->removed, (std::vector<std::string>{"/X/B/a.txt.tmp~1"}));
    EXPECT_EQ(f.io->renamed, (std::vector<std::string>{"/X/B/README.tmp~1 -> /X/B/README"}));
    EXPECT_EQ(f.io->items.at("/X/B/README").size, 9u);
  }
}

TEST(CopyTaskRunner, SingleFileTaskScansAtOnceAndTheWorkerCompletesWhenNothingIsLeft) {
  RunnerFixture f;
  f.io->dir("/A");
  f.io->file("/A/f.bin", 10);
  f.io->dir("/X");
  f.io->file("/X/f.bin", 1);
  auto t = f.task("/A/f.bin", false, "/X", CopyTaskMode::Copy, ConflictPolicy::Rename, std::nullopt, 10);
  f.run(t);
  EXPECT_EQ(f.io->destinations(), (std::vector<std::string>{"/X/f(1).bin"}));
  // No upload is registered (count 0) and nothing failed: complete.
  EXPECT_EQ(t->status(), CopyTaskStatus::Completed);
  EXPECT_TRUE(std::filesystem::exists(f.m.index_file()));
}

TEST(CopyTaskRunner, FailuresAreRecordedAndKeepTheTaskScanned) {
  RunnerFixture f;
  f.io->dir("/A");
  f.io->dir("/A/B");
  f.io->file("/A/B/ok", 1);
  f.io->file("/A/B/bad", 2);
  f.io->refuse_queue.insert("/A/B/bad");
  // The registered count is left at zero, which would complete the task as in the single file
  // test; the one failed file is what holds it at Scanned.
  auto t = f.task("/A/B", true, "/X");
  f.run(t);
  const CopyTaskState s = t->state();
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0].message, "Error while adding file copy task for /A/B/bad");
  EXPECT_EQ(s.counters.failed_files, 1u);
  // Reports the upload of ok with nothing remaining. Even the last outcome does not complete a
  // task that has a failed file, and nothing is published.
  f.finish_all(t);
  EXPECT_EQ(t->status(), CopyTaskStatus::Scanned);
  EXPECT_TRUE(f.published.empty());
}

TEST(CopyTaskRunner, CompletionCountsEveryUploadAndPublishesOnce) {
  RunnerFixture f;
  f.io->dir("/A");
  f.io->dir("/A/B");
  f.io->file("/A/B/one", 4);
  f.io->file("/A/B/two", 6);
  auto t = f.task("/A/B", true, "/X");
  f.io->registered = 2;
  f.run(t);
  // Still scanning when the last upload comes back: counted, not completed.
  t->set_status(CopyTaskStatus::Scanning, kRunnerStart);
  run_void(f.runner->handle_finished_uploads({{t->key(), "/X/B/one", 4, 0, 0}}));
  EXPECT_EQ(t->status(), CopyTaskStatus::Scanning);
  t->set_status(CopyTaskStatus::Scanned, kRunnerStart);
  // The file one is reported a second time, so uploaded_files reaches 2, while two comes back as
  // skipped. The zero remaining now finds the task Scanned and completes it.
  run_void(f.runner->handle_finished_uploads({{t->key(), "/X/B/two", 6, 1, 1}, {t->key(), "/X/B/one", 4, 0, 0}}));
  EXPECT_EQ(t->status(), CopyTaskStatus::Completed);
  const CopyTaskCounters c = t->counters();
  EXPECT_EQ(c.uploaded_files, 2u);
  EXPECT_EQ(c.skipped_files, 1u);
  EXPECT_EQ(c.uploaded_bytes, 10u);
  EXPECT_EQ(f.published, (std::vector<std::uint64_t>{0}));
  // A second completion changes nothing.
  run_void(f.runner->complete(t, false));
  EXPECT_EQ(t->status(), CopyTaskStatus::Completed);
}

TEST(CopyTaskRunner, MoveDeletesOnlyWhatArrived) {
  RunnerFixture f;
  f.io->dir("/A");
  f.io->dir("/A/B");
  f.io->dir("/A/B/done");
  f.io->dir("/A/B/kept");
  f.io->dir("/A/B/empty");
  f.io->file("/A/B/done/x", 3);
  f.io->file("/A/B/kept/changed", 4);
  f.io->file("/A/B/kept/skipped", 5);
  f.io->file("/A/B/kept/undeletable", 6);
  f.io->file("/A/B/top", 7);
  f.io->dir("/X/B/kept");
  // Already there before the task: Skip leaves it, so its source must stay.
  f.io->file("/X/B/kept/skipped", 5, at(-100));
  f.io->refuse_delete.insert("/A/B/kept/undeletable");
  auto t = f.task("/A/B", true, "/X", CopyTaskMode::Move, ConflictPolicy::Skip);
  f.io->registered = 4;
  f.run(t);
  ASSERT_EQ(f.io->queued.size(), 4u);
  // The copies are written at 10, later than their sources at -100, which is what lets a source be
  // deleted.
  for (std::size_t i = 0; i < f.io->queued.size(); ++i) f.io->arrive(i, at(10));
  // Changed after its upload.
  f.io->file("/A/B/kept/changed", 4, at(20));
  // Added after the scan.
  f.io->file("/A/B/done/late", 1, at(30));
  f.finish_all(t);

  EXPECT_EQ(t->status(), CopyTaskStatus::Completed);
  std::vector<std::string> removed = f.io->removed;
  std::ranges::sort(removed);
  // The folders done and kept, and B above them, stay because each still holds something. The
  // folder empty had nothing to copy and goes.
  EXPECT_EQ(removed, (std::vector<std::string>{"/A/B/done/x", "/A/B/empty", "/A/B/top"}));
  EXPECT_TRUE(f.io->items.contains("/A/B/kept/skipped"));
  EXPECT_TRUE(f.io->items.contains("/A/B/kept/changed"));
  EXPECT_TRUE(f.io->items.contains("/A/B/done/late"));
  const CopyTaskState s = t->state();
  // A refused deletion is recorded but does not keep the task from completing. Sources kept
  // because they were skipped, changed or added late are not errors.
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0].message, "Failed to delete source /A/B/kept/undeletable: " +
                                     AppError(ErrorKind::PermissionDenied, "refused").message());
}

TEST(CopyTaskRunner, MoveOfACleanTreeRemovesTheWholeSourceAndACancelledUploadKeepsIt) {
  for (const bool cancel : {false, true}) {
    RunnerFixture f;
    f.io->dir("/A");
    f.io->dir("/A/B");
    f.io->dir("/A/B/s");
    f.io->file("/A/B/s/x", 3);
    f.io->file("/A/B/y", 3);
    auto t = f.task("/A/B", true, "/X", CopyTaskMode::Move, std::nullopt, std::string("R"));
    f.io->registered = 2;
    f.run(t);
    for (std::size_t i = 0; i < f.io->queued.size(); ++i) f.io->arrive(i, at(5));
    EXPECT_TRUE(f.io->items.contains("/X/R/s/x"));
    if (cancel) {
      run_void(f.runner->handle_finished_uploads({{t->key(), "/X/R/y", 3, 2, 1}}));
      // The cancellation came in an earlier call, so the runner has to remember it: this last
      // outcome is a success with nothing remaining, and still no source is deleted.
      run_void(f.runner->handle_finished_uploads({{t->key(), "/X/R/s/x", 3, 0, 0}}));
      EXPECT_EQ(t->status(), CopyTaskStatus::Scanned);
      EXPECT_TRUE(f.io->removed.empty());
    } else {
      f.finish_all(t);
      EXPECT_EQ(t->status(), CopyTaskStatus::Completed);
      // With every file copied, the emptied folders go too, up to the task's source folder but not
      // its parent.
      EXPECT_FALSE(f.io->items.contains("/A/B"));
      EXPECT_TRUE(f.io->items.contains("/A"));
    }
  }
}

TEST(CopyTaskRunner, AFileRewrittenWhileItsUploadIsInFlightIsQueuedAgainBelowTheOverride) {
  RunnerFixture f;
  f.io->dir("/A");
  f.io->dir("/A/B");
  // Changed files are reported by disk path. This prefix maps /disk/B/sub/f to /A/B/sub/f, whose
  // copy lies at /X/C/sub/f because the root name replaces B.
  f.io->items["/A/B"].local_path = "/disk/B";
  f.io->dir("/A/B/sub");
  f.io->file("/A/B/sub/f", 9);
  f.io->file("/A/B/done", 4);
  f.io->dir("/A/B/folder");
  auto t = f.task("/A/B", true, "/X", CopyTaskMode::Copy, std::nullopt, std::string("C"));
  // The status is set by hand and the worker never runs, so whatever lands in the queue comes from
  // the call under test.
  t->set_status(CopyTaskStatus::Scanned, kRunnerStart);
  t->set_paused(true);
  f.io->in_flight = {"/X/C/sub/f", "/X/C/folder"};
  run_void(f.runner->readd_modified_source(
      t->key(), {"/disk/B/sub/f", "/disk/B/done", "/disk/B/folder", "/elsewhere/sub/f", "/disk/B/gone"}));
  // One of five paths qualifies: done has no upload in flight, folder is not a file, /elsewhere
  // lies outside the source's disk folder, and gone is not in the tree.
  ASSERT_EQ(f.io->queued.size(), 1u);
  const CopyUploadRequest& r = f.io->queued[0];
  EXPECT_EQ(r.source_path, "/A/B/sub/f");
  EXPECT_EQ(r.dest_folder, "/X/C/sub");
  EXPECT_EQ(r.size, 9u);
  EXPECT_FALSE(r.ignore_exists);
  EXPECT_TRUE(r.paused);

  // The upload still counts as in flight, so the Completed status alone must stop the file from
  // being queued again.
  t->set_status(CopyTaskStatus::Completed, kRunnerStart);
  run_void(f.runner->readd_modified_source(t->key(), {"/disk/B/sub/f"}));
  EXPECT_EQ(f.io->queued.size(), 1u);
}

}  // namespace
}  // namespace qv
