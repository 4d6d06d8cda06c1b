/*
 * Checks how a CopyTaskManager keeps its tasks on disk: one JSON file for each saved task and an
 * index of key and file name pairs that also holds their order. Tests save through one manager and
 * load through a second one over the same folder, or write the files by hand to bring about
 * damaged and older forms. The rest covers removal, also against a save on another thread, and the
 * in-memory rules for status, order and replacement.
 */
#include "tasks/copy_task_manager.h"

#include <fstream>
#include <latch>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs_util.h"
#include "support/test_support.h"

namespace qv {
namespace {

const TaskTime kManagerNow = TaskTime(std::chrono::seconds(1'700'000'000));

struct ManagerFixture {
  test::TempDir tmp;
  std::vector<std::uint64_t> published;
  std::filesystem::path dir() const { return tmp.path() / "copy_tasks"; }
  // Each call gives a manager with no tasks over the same folder, as after a restart. Its callback
  // points into the fixture, which must therefore outlive it.
  CopyTaskManager make() {
    return CopyTaskManager(dir(), [] { return kManagerNow; }, [this](std::uint64_t n) { published.push_back(n); });
  }
};

// Builds a folder task without inserting or saving it, so each test decides on both steps itself.
CopyTaskHandle folder_task(std::string source, std::string dest) {
  return std::make_shared<CopyTask>(new_copy_task_state(CopyTaskMode::Copy, {std::move(source), true, 0},
                                                        std::move(dest), false, std::nullopt, std::nullopt, 0, kManagerNow));
}

// The marker keeps a file that cannot be read apart from an empty one.
std::string task_dir_text(const std::filesystem::path& p) { return read_file(p).value_or("<missing>"); }

// Makes the folder too, so a test can lay out files before any manager exists. A failed ASSERT
// leaves this helper only; the calling test records the failure and goes on.
void put_task_dir_file(const std::filesystem::path& p, std::string_view text) {
  ASSERT_TRUE(create_dirs(p.parent_path()));
  ASSERT_TRUE(write_file_atomic(p, text));
}

TEST(CopyTaskManager, SavedTasksLoadInOrderUnderTheirKeys) {
  ManagerFixture f;
  {
    // The block ends this manager's life before the next one loads, so what is loaded can come
    // from disk alone.
    auto m = f.make();
    // /z goes in before /a, so an order sorted by key would fail the check below.
    for (auto [s, d] : {std::pair{"/z", "/b"}, std::pair{"/a", "/b"}}) {
      auto t = folder_task(s, d);
      m.insert(t);
      ASSERT_TRUE(save_copy_task_state(m, t->key()));
    }
    // The name is spelled out because files already on disk must still be found: /a:/b turns into
    // _a__b, followed by a suffix.
    EXPECT_TRUE(std::filesystem::exists(f.dir() / "_a__b_125b2a33a3d474a6.json"));
  }
  auto m = f.make();
  ASSERT_TRUE(load_copy_tasks(m));
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"/z:/b", "/a:/b"}));
  // A new task starts with its own source as the single item of the stack, and that survives the
  // save.
  EXPECT_EQ(m.get("/a:/b")->state().stack, (std::vector<SourceItem>{{"/a", true, 0}}));
}

TEST(CopyTaskManager, ABadTaskFileIsSetAsideAndTheOthersLoad) {
  ManagerFixture f;
  {
    auto m = f.make();
    for (auto s : {"/one", "/two", "/three"}) {
      auto t = folder_task(s, "/dst");
      m.insert(t);
      ASSERT_TRUE(save_copy_task_state(m, t->key()));
    }
  }
  const auto bad = f.dir() / (make_task_file_id("/two:/dst") + ".json");
  // Forty characters break off inside the JSON text, as a write cut short would leave it.
  const std::string cut = task_dir_text(bad).substr(0, 40);
  put_task_dir_file(bad, cut);
  put_task_dir_file(f.dir() / "unnamed.json", "{}");

  auto m = f.make();
  ASSERT_TRUE(load_copy_tasks(m));
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"/one:/dst", "/three:/dst"}));
  EXPECT_FALSE(std::filesystem::exists(bad));
  // The damaged text is kept under the full old name with .bad added, so its content is not lost.
  EXPECT_EQ(task_dir_text(bad.string() + ".bad"), cut);
  // A file the index never named is left alone.
  EXPECT_EQ(task_dir_text(f.dir() / "unnamed.json"), "{}");
  auto index = read_task_key_pairs(task_dir_text(m.index_file()));
  ASSERT_TRUE(index);
  // The index was rewritten without the damaged task; otherwise the next load would look for its
  // file again.
  ASSERT_EQ(index->size(), 2u);
  EXPECT_EQ((*index)[1].first, "/three:/dst");
}

TEST(CopyTaskManager, LoadingEdgeCases) {
  {  // no folder: made, nothing written
    ManagerFixture f;
    auto m = f.make();
    ASSERT_TRUE(load_copy_tasks(m));
    EXPECT_TRUE(std::filesystem::is_directory(f.dir()));
    EXPECT_FALSE(std::filesystem::exists(m.index_file()));
  }
  {  // folder without index: an empty index is written
    ManagerFixture f;
    ASSERT_TRUE(create_dirs(f.dir()));
    auto m = f.make();
    ASSERT_TRUE(load_copy_tasks(m));
    EXPECT_EQ(task_dir_text(m.index_file()), "[]");
  }
  {  // the older object index loads and is rewritten as pairs; a missing file drops its entry
    ManagerFixture f;
    auto t = folder_task("/a", "/b");
    auto text = write_copy_task_state(t->state());
    ASSERT_TRUE(text);
    put_task_dir_file(f.dir() / "stem.json", *text);
    // Index entries name files without the .json ending, so "stem" means stem.json. No gone.json
    // is written.
    put_task_dir_file(f.dir() / "task_manager_config.json", R"({"/a:/b": "stem", "/gone:/x": "gone"})");
    auto m = f.make();
    ASSERT_TRUE(load_copy_tasks(m));
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"/a:/b"}));
    // The file keeps its name "stem"; loading does not rename it to the id made from the key.
    EXPECT_EQ(read_task_key_pairs(task_dir_text(m.index_file())), (TaskIndex{{"/a:/b", "stem"}}));
  }
  {  // a file indexed under another key keeps its file under the task's own key
    ManagerFixture f;
    auto t = folder_task("/a", "/b");
    auto text = write_copy_task_state(t->state());
    ASSERT_TRUE(text);
    put_task_dir_file(f.dir() / "stem.json", *text);
    // The file's own source and destination give /a:/b, which wins over the key in the index.
    put_task_dir_file(f.dir() / "task_manager_config.json", R"([["/other:/x", "stem"]])");
    auto m = f.make();
    ASSERT_TRUE(load_copy_tasks(m));
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"/a:/b"}));
    EXPECT_TRUE(std::filesystem::exists(f.dir() / "stem.json"));
    EXPECT_EQ(read_task_key_pairs(task_dir_text(m.index_file())), (TaskIndex{{"/a:/b", "stem"}}));
  }
  {  // an index naming a path outside the folder opens nothing and deletes nothing
    ManagerFixture f;
    put_task_dir_file(f.tmp.path() / "outside.json", "keep");
    // Joined to the folder, this name would lead to the outside.json written above, a file that
    // does exist.
    put_task_dir_file(f.dir() / "task_manager_config.json", R"([["/k:/x", "../outside"]])");
    auto m = f.make();
    ASSERT_TRUE(load_copy_tasks(m));
    EXPECT_TRUE(m.keys().empty());
    EXPECT_EQ(task_dir_text(f.tmp.path() / "outside.json"), "keep");
  }
  {  // an index that does not read stops the load and deletes nothing
    ManagerFixture f;
    put_task_dir_file(f.dir() / "task_manager_config.json", "[[");
    put_task_dir_file(f.dir() / "x.json", "keep");
    auto m = f.make();
    // The load fails instead of taking the index for empty, since an empty index written back
    // would lose the names of the task files.
    EXPECT_FALSE(load_copy_tasks(m));
    EXPECT_EQ(task_dir_text(f.dir() / "x.json"), "keep");
  }
}

// A task's completion is saved on the blocking pool while a removal may already run: whichever
// comes first, a removed task leaves no file and no index entry behind.
TEST(CopyTaskManager, ASaveRacingTheRemovalNeverBringsTheTaskBack) {
  ManagerFixture f;
  auto m = f.make();
  // The removal may win the very first round, before any save, so the folder is made beforehand.
  ASSERT_TRUE(create_dirs(f.dir()));
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    // A key of its own for each round keeps one round's file from being taken for another's.
    auto t = folder_task("/r" + std::to_string(round), "/dst");
    m.insert(t);
    // Both threads wait here until the other has arrived, so that the save and the removal start
    // as close together as possible.
    std::latch start(2);
    // The results are dropped because either outcome is right: a save that comes after the removal
    // finds no task to save.
    std::thread saver([&] {
      start.arrive_and_wait();
      (void)save_copy_task_state(m, t->key());
      (void)save_copy_task_file(m, t->key());
    });
    std::thread remover([&] {
      start.arrive_and_wait();
      // This holds in either order, since the insert already put the task into the manager.
      EXPECT_TRUE(remove_copy_task_record(m, t->key()));
    });
    saver.join();
    remover.join();
    // Checked after both joins, when no save can still be under way.
    EXPECT_FALSE(std::filesystem::exists(m.task_file(make_task_file_id(t->key()))));
    EXPECT_EQ(read_task_key_pairs(task_dir_text(m.index_file())), TaskIndex{});
    if (HasFailure()) break;
  }
}

TEST(CopyTaskManager, RemovalDeletesTheTaskFileAndRewritesTheIndex) {
  ManagerFixture f;
  auto m = f.make();
  auto a = folder_task("/a", "/b");
  auto c = folder_task("/c", "/d");
  for (auto& t : {a, c}) {
    m.insert(t);
    ASSERT_TRUE(save_copy_task_state(m, t->key()));
  }
  EXPECT_FALSE(remove_copy_task_record(m, "/none:/x"));
  EXPECT_TRUE(remove_copy_task_record(m, a->key()));
  EXPECT_FALSE(std::filesystem::exists(m.task_file(make_task_file_id(a->key()))));
  EXPECT_EQ(read_task_key_pairs(task_dir_text(m.index_file())), (TaskIndex{{c->key(), make_task_file_id(c->key())}}));

  // No Completed task: the index is not rewritten.
  put_task_dir_file(m.index_file(), "sentinel");
  // The only task left is still Pending. The sentinel is no valid index, so any rewrite would
  // show.
  remove_completed_copy_tasks(m);
  EXPECT_EQ(task_dir_text(m.index_file()), "sentinel");
  c->set_status(CopyTaskStatus::Completed, kManagerNow);
  remove_completed_copy_tasks(m);
  EXPECT_TRUE(m.keys().empty());
  EXPECT_FALSE(std::filesystem::exists(m.task_file(make_task_file_id(c->key()))));
  EXPECT_EQ(task_dir_text(m.index_file()), "[]");
}

TEST(CopyTaskManager, StatusTimesCleanlinessAndOrder) {
  ManagerFixture f;
  auto m = f.make();
  auto a = folder_task("/a", "/b");
  auto c = folder_task("/c", "/d");
  m.insert(a);
  m.insert(c);
  const TaskTime later = kManagerNow + std::chrono::seconds(5);
  a->set_status(CopyTaskStatus::Scanning, later);
  EXPECT_EQ(a->state().updated_at, later);
  // Only an end status sets the end time: Scanning leaves it empty, Completed fills it with the
  // time passed in.
  EXPECT_FALSE(a->state().end_time);
  a->set_status(CopyTaskStatus::Completed, later);
  EXPECT_EQ(a->state().end_time, later);
  // The completed task no longer counts, which leaves the pending one.
  EXPECT_EQ(m.count_unfinished(), 1u);
  // Failed still counts as unfinished.
  c->set_status(CopyTaskStatus::Failed, later);
  EXPECT_EQ(m.count_unfinished(), 1u);
  c->set_status(CopyTaskStatus::Cancelled, later);
  EXPECT_EQ(m.count_unfinished(), 0u);

  m.move_to_end(a->key());
  EXPECT_EQ(m.keys(), (std::vector<std::string>{c->key(), a->key()}));
  // A task of the same key replaces the old one in its place.
  m.insert(folder_task("/c", "/d"));
  EXPECT_EQ(m.keys(), (std::vector<std::string>{c->key(), a->key()}));
  // The manager now holds the new object. The old handle stays usable but is cut off from the
  // manager, so changes through it no longer reach the task there.
  EXPECT_NE(m.get(c->key()), c);

  // This task was cancelled above and is still clean, so the status alone does not decide it; the
  // error added next does.
  EXPECT_TRUE(c->is_clean());
  c->add_error("x", kManagerNow);
  EXPECT_FALSE(c->is_clean());
  c->reset_for_restart(later);
  EXPECT_TRUE(c->is_clean());
  EXPECT_EQ(c->status(), CopyTaskStatus::Pending);
  // The restart drops the error and puts the source back as the only item to scan.
  EXPECT_EQ(c->state().stack, (std::vector<SourceItem>{c->src_item()}));
}

TEST(CopyTaskManager, TheProcessManagerLivesInTheDataDirectory) {
  // Only the last part of the path is compared, so the check holds wherever the data directory
  // lies.
  EXPECT_EQ(COPY_TASK_MANAGER().dir.filename(), "copy_tasks");
}

}  // namespace
}  // namespace qv
