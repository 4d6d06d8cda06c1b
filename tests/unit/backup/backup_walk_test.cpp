// Walks and one-file backups on disk: a local-folder source, two local-folder destinations,
// the real file-system layer and transfer queue between them.
#include "backup/walk.h"

#include <gtest/gtest.h>

#include "backup/backup_to.h"
#include "backup/reactions.h"
#include "backup/backup_fs_fixture.h"

namespace qv::test {
namespace {

using backup::Backup;
using Tree = std::map<std::string, std::string>;

// Fixture for tests whose backup source is /Src. The helpers use the shared env, so a backup must
// be added before it is walked or looked up.
class BackupWalk : public BackupFsFixture {
 protected:
  // A failed assertion here leaves only this helper; the test itself goes on.
  void add(const Backup& b) { ASSERT_TRUE(env->registry->insert(b, {})); }
  // A full walk as the housekeeper starts it, to its end, then the uploads it queued.
  void walk(const Backup& b) {
    const auto dests = backup::enabled_destination_paths(b);
    // The walk is entered in the registry under the same id that the task gets, which lets the
    // task find and clear its own entry when it ends.
    env->registry->update(b.source, [&](backup::BackupEntry& e) { e.walks.push_back({"w-test", dests, {}, {}}); });
    run(backup::run_walk_task(env, b.source, dests, b, "w-test"));
    upload_all();
  }
  // Dereferences the lookup without a check, so /Src must be registered. The result is a copy:
  // call again after a change.
  backup::BackupEntry entry() { return *env->registry->get("/Src"); }
  // Folders are included, with keys ending in '/', so callers that count versions have to skip
  // those keys.
  std::map<std::string, std::string> history(const std::string& account) {
    Tree out;
    for (const auto& [k, v] : tree(account))
      if (k.find(".vrln_history") != std::string::npos) out[k] = v;
    return out;
  }
  // Moves the source file's write time ahead of every copy, so the replace rule decides.
  void touch_later(const std::string& rel) {
    const auto p = disk("Src") / rel;
    std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + std::chrono::hours(1));
  }
};

TEST_F(BackupWalk, FirstWalkMakesBothDestinationsTheSource) {
  put("Src", "a.txt", "alpha");
  put("Src", "sub/b.txt", "beta");
  put("Src", "sub/deep/c.bin", std::string(70000, 'c'));
  std::filesystem::create_directories(disk("Src") / "empty" / "inner");
  put("Src", "sub/half.vrlntmp", "unfinished");
  Backup b = backup_of({"/D1/copy", "/D2"});
  add(b);
  walk(b);

  Tree want = tree("Src");
  // The source keeps its unfinished copy, but neither destination may receive it.
  want.erase("sub/half.vrlntmp");
  Tree d1 = tree("D1");
  Tree copy;
  // Cuts the five characters of "copy/" so that keys compare with the source's. The destination
  // root itself is skipped, as the source tree has no entry for its own root.
  for (const auto& [k, v] : d1)
    if (k.starts_with("copy/") && k != "copy/") copy[k.substr(5)] = v;
  EXPECT_EQ(copy, want);
  EXPECT_EQ(tree("D2"), want);

  const auto e = entry();
  EXPECT_EQ(e.state.kind, backup::RunStateKind::Finished);
  EXPECT_TRUE(e.walks.empty());
  for (const auto& d : e.backup.destinations) EXPECT_TRUE(d.last_finish_time) << d.path;
  EXPECT_EQ(e.counters[backup::kFilesSeen], 4u);  // the unfinished copy is seen, then left out
  // Three files to two destinations make six uploads; folders do not count.
  EXPECT_EQ(e.counters[backup::kUploadsFinished], 6u);
  EXPECT_TRUE(e.pending_uploads.empty());
  // The finish time must also reach the saved status, not just the registry in memory.
  auto saved = env->files->load_status();
  ASSERT_EQ(saved.records.size(), 1u);
  EXPECT_TRUE(saved.records[0].destinations[0].last_finish_time);
}

TEST_F(BackupWalk, ReplaceRules) {
  // source_changed decides both the content and the write time of the source file; versions is the
  // number of files expected in the history folder.
  struct Case {
    const char* name;
    FileReplaceRule rule;
    bool source_changed;
    std::string want;
    std::size_t versions;
  };
  const std::vector<Case> cases{
      {"unchanged copy is left alone", FileReplaceRule::Overwrite, false, "old!", 0},
      {"skip keeps the copy", FileReplaceRule::Skip, true, "old!", 0},
      {"overwrite replaces it", FileReplaceRule::Overwrite, true, "new content", 0},
      {"keep version moves it aside", FileReplaceRule::KeepVersion, true, "new content", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(disk("D1"));
    std::filesystem::create_directories(disk("D1"));
    put("Src", "f.txt", c.source_changed ? "new content" : "old!");
    put("D1", "f.txt", "old!");
    if (c.source_changed) {
      touch_later("f.txt");
    } else {
      // Same content and same write time make the copy count as unchanged, so even Overwrite has
      // nothing to do.
      std::filesystem::last_write_time(disk("D1") / "f.txt", std::filesystem::last_write_time(disk("Src") / "f.txt"));
    }
    // D1 was wiped straight on disk, so it is listed through the layer again before the backup
    // compares against it; a listing from the previous case would be stale.
    ASSERT_TRUE(run(read_dir(std::nullopt, vfs, "/D1", true, false, false)));
    Backup b = backup_of({"/D1"});
    b.file_replace_rule = c.rule;
    (void)env->registry->remove("/Src");
    // A second insert for the same source is refused, which is why the previous case's entry is
    // removed first. In the first case there is none, so that result is ignored.
    add(b);
    // The last argument is the file size: 11 for "new content", 4 for "old!".
    ASSERT_TRUE(run(backup::backup_to_all(*env, "/Src/f.txt", b, false, c.source_changed ? 11 : 4)));
    upload_all();
    EXPECT_EQ(tree("D1")["f.txt"], c.want);
    const auto kept = history("D1");
    std::size_t files = 0;
    // Adds 1 for a file and 0 for a folder key.
    for (const auto& [k, v] : kept) files += k.back() != '/';
    EXPECT_EQ(files, c.versions);
    for (const auto& [k, v] : kept) {
      if (k.back() != '/') {
        EXPECT_EQ(v, "old!");
      }
    }
  }
}

TEST_F(BackupWalk, VersionsOfOneMillisecondStayApart) {
  // The clock does not move: both replacements fall into the same millisecond.
  Backup b = backup_of({"/D1"});
  b.file_replace_rule = FileReplaceRule::KeepVersion;
  add(b);
  // The first round has nothing to replace. The second moves "one" aside and the third moves
  // "two!" aside, so two versions need different names although their time is equal.
  for (const char* content : {"one", "two!", "three"}) {
    put("Src", "n.txt", content);
    touch_later("n.txt");
    ASSERT_TRUE(run(backup::backup_to_all(*env, "/Src/n.txt", b, false, 0)));
    upload_all();
  }
  // Compares contents alone, since the names given to the two versions are not what matters here.
  std::multiset<std::string> kept;
  for (const auto& [k, v] : history("D1"))
    if (k.back() != '/') kept.insert(v);
  EXPECT_EQ(kept, (std::multiset<std::string>{"one", "two!"}));
  EXPECT_EQ(tree("D1")["n.txt"], "three");
}

TEST_F(BackupWalk, NoHistoryFolderMeansNoUpload) {
  Backup b = backup_of({"/D1"});
  b.file_replace_rule = FileReplaceRule::KeepVersion;
  add(b);
  put("D1", "f.txt", "only copy");
  // A regular file holds the name, so the history folder cannot be created and the old copy cannot
  // be moved aside.
  put("D1", ".vrln_history", "a file where the history folder goes");
  put("Src", "f.txt", "newer");
  touch_later("f.txt");
  ASSERT_TRUE(run(read_dir(std::nullopt, vfs, "/D1", true, false, false)));
  // The call still reports success; the protection shows in the empty queue. Uploading anyway
  // would overwrite the only copy without keeping a version.
  ASSERT_TRUE(run(backup::backup_to_all(*env, "/Src/f.txt", b, false, 5)));
  EXPECT_EQ(upload_task_count(*manager), 0u);
  upload_all();
  EXPECT_EQ(tree("D1")["f.txt"], "only copy");
}

TEST_F(BackupWalk, DisabledDestinationGetsNothing) {
  put("Src", "a.txt", "alpha");
  Backup b = backup_of({"/D1", "/D2"});
  b.destinations[1].is_enabled = false;
  b.sync_delete_from_dest = true;
  // Has no counterpart in the source, so sync delete would remove it if D2 were enabled.
  put("D2", "only-here.txt", "keep me");
  add(b);
  ASSERT_TRUE(run(backup::backup_to_all(*env, "/Src/a.txt", b, false, 5)));
  upload_all();
  // Three routes are tried in turn: backing up one file, removing one path, and a full walk. Each
  // must pass over D2, both for writing and for deleting.
  ASSERT_TRUE(run(backup::remove_from_all_dests(*env, b, "/Src/only-here.txt")));
  ASSERT_TRUE(run(backup::walk_through(*env, "/Src", backup::enabled_destination_paths(b), b, "w")));
  upload_all();
  EXPECT_EQ(tree("D1"), (Tree{{"a.txt", "alpha"}}));
  EXPECT_EQ(tree("D2"), (Tree{{"only-here.txt", "keep me"}}));
}

TEST_F(BackupWalk, SyncDeleteRemovesOnlyWhatTheSourceLacks) {
  put("Src", "keep.txt", "k");
  put("Src", "dir/x.txt", "x");
  Backup b = backup_of({"/D1"});
  b.sync_delete_from_dest = true;
  add(b);
  walk(b);
  put("D1", "gone.txt", "no longer in the source");
  put("D1", "dir/gone2.txt", "nor this");
  // The source lacks this and the unfinished upload below too, yet sync delete must spare both:
  // one is a kept version, the other may still be in progress.
  put("D1", ".vrln_history/keep.txt/20240101000000000.txt", "an old version");
  put("D1", "part.vrlntmp", "an upload under way");
  // The layer lists the source once, then a file appears on disk: the cached listing is stale.
  ASSERT_TRUE(run(read_dir(std::nullopt, vfs, "/Src", true, false, false)));
  put("Src", "late.txt", "new since the cache");
  // If the walk trusted the cached source listing, late.txt would look missing from the source and
  // this copy would be deleted.
  put("D1", "late.txt", "new since the cache");
  walk(b);
  EXPECT_EQ(tree("D1"), (Tree{{".vrln_history/", ""},
                              {".vrln_history/keep.txt/", ""},
                              {".vrln_history/keep.txt/20240101000000000.txt", "an old version"},
                              {"dir/", ""},
                              {"dir/x.txt", "x"},
                              {"keep.txt", "k"},
                              {"late.txt", "new since the cache"},
                              {"part.vrlntmp", "an upload under way"}}));
}

TEST_F(BackupWalk, SyncDeleteKeepVersionKeepsTheItem) {
  put("Src", "a.txt", "a");
  Backup b = backup_of({"/D1"});
  b.sync_delete_from_dest = true;
  // Under this rule an item the source lacks is moved into the history folder instead of being
  // deleted.
  b.file_delete_rule = FileDeleteRule::KeepVersion;
  add(b);
  put("D1", "old.tar.gz", "archive");
  walk(b);
  const auto kept = history("D1");
  // Three keys: the history folder, the folder named after the item, and the version in it. The
  // version sorts last because its path extends the other two, so rbegin finds it.
  ASSERT_EQ(kept.size(), 3u);
  const auto& [name, content] = *kept.rbegin();
  EXPECT_TRUE(name.starts_with(".vrln_history/old.tar.gz/") && name.ends_with(".gz")) << name;
  // The version name is a 17-digit time followed by the last extension alone: ".gz" (3
  // characters), not ".tar.gz".
  EXPECT_EQ(name.size(), std::string(".vrln_history/old.tar.gz/").size() + 17 + 3) << name;
  EXPECT_EQ(content, "archive");
  EXPECT_FALSE(tree("D1").contains("old.tar.gz"));
}

TEST_F(BackupWalk, FolderThatCannotBeListedFailsTheWalk) {
  put("Src", "a.txt", "a");
  put("Src", "sub/s.txt", "s");
  put("D1", "sub/s.txt", "s");
  put("D1", "sub/other.txt", "only in the destination");
  Backup b = backup_of({"/D1"});
  b.sync_delete_from_dest = true;
  add(b);
  // The walk lists /Src, then sub disappears before its turn: its listing fails.
  env->pressure.high_water = [] { return std::optional<std::uint64_t>(1000); };
  // The walk asks for the queue length between listings, which makes this a place to change the
  // disk midway. Returning 0 stays under the limit of 1000, so the walk is not held back; removing
  // sub again on a later call does nothing.
  env->pressure.queue_length = [this] {
    std::filesystem::remove_all(disk("Src") / "sub");
    return std::uint64_t{0};
  };
  walk(b);
  const auto e = entry();
  EXPECT_EQ(e.state.kind, backup::RunStateKind::Failed);
  // A partly failed walk must not record a finish time, or the destination would pass for
  // complete.
  EXPECT_FALSE(e.backup.destinations[0].last_finish_time);
  ASSERT_TRUE(e.retry_after.contains("/D1"));
  EXPECT_EQ(e.retry_after.at("/D1"), clock->now() + backup::kFailedWalkRetry);
  // A failed listing is not an empty folder: treating it as one would make sync delete wipe the
  // destination's sub. The rest of the walk still copies a.txt.
  EXPECT_EQ(tree("D1")["sub/other.txt"], "only in the destination");
  EXPECT_EQ(tree("D1")["a.txt"], "a");
}

TEST_F(BackupWalk, NoWritableRootFailsAndKeepsTheFinishTime) {
  put("Src", "a.txt", "a");
  put("D1", "blocker", "a file where the destination folder goes");
  // A folder cannot be created beneath a regular file, so the single destination root is
  // unwritable.
  Backup b = backup_of({"/D1/blocker/dest"});
  const auto earlier = clock->now() - std::chrono::hours(24);
  b.destinations[0].last_finish_time = earlier;
  add(b);
  walk(b);
  const auto e = entry();
  EXPECT_EQ(e.state.kind, backup::RunStateKind::Failed);
  // The failure leaves the time of the last good walk as it was, neither cleared nor moved
  // forward.
  EXPECT_EQ(e.backup.destinations[0].last_finish_time, earlier);
  EXPECT_TRUE(e.retry_after.contains("/D1/blocker/dest"));
  ASSERT_FALSE(e.messages.empty());
  EXPECT_TRUE(e.messages.back().text.starts_with("backup walk_through: all 1 destination root(s) unwritable"))
      << e.messages.back().text;
}

TEST_F(BackupWalk, CompletionRuleActsAfterTheLastFinishedUpload) {
  put("Src", "a/b/f.txt", "f");
  put("Src", "a/g.txt", "g");
  Backup b = backup_of({"/D1", "/D2"});
  b.file_completion_rule = FileCompletionRule::DeleteSourceAndRemoveEmptyFolder;
  add(b);
  ASSERT_TRUE(run(backup::backup_to_all(*env, "/Src/a/b/f.txt", b, false, 1)));
  // One of the two uploads is cancelled: the source stays.
  auto keys_now = keys();
  // One upload for each destination.
  ASSERT_EQ(keys_now.size(), 2u);
  run(cancel_upload_task(task_of(keys_now[1])));
  upload_all();
  EXPECT_TRUE(tree("Src").contains("a/b/f.txt"));
  EXPECT_EQ(entry().counters[backup::kUploadsCancelled], 1u);
  // Queued again, both finish: the file and the folder it emptied go, a and the source stay.
  ASSERT_TRUE(run(backup::backup_to_all(*env, "/Src/a/b/f.txt", b, false, 1)));
  upload_all();
  // Deleting f.txt empties a/b, which goes too. The climb stops at a because g.txt is still in it.
  EXPECT_EQ(tree("Src"), (Tree{{"a/", ""}, {"a/g.txt", "g"}}));
  EXPECT_EQ(tree("D2")["a/b/f.txt"], "f");
}

TEST_F(BackupWalk, RemovalRefusesPathsThatClimbOut) {
  put("D1", "x", "outside the backup's tree");
  put("D1", "d/x", "inside");
  Backup b = backup_of({"/D1/d"});
  add(b);
  // Joined to the destination as text, the first path would give /D1/d/../x, which is the file
  // outside. The third lies under another root, and the last would mean the whole destination.
  for (const char* path : {"/Src/../x", "/Src/a/../../x", "/Other/x", "/Src"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(run(backup::remove_from_all_dests(*env, b, path)));
  }
  EXPECT_EQ(tree("D1"), (Tree{{"d/", ""}, {"d/x", "inside"}, {"x", "outside the backup's tree"}}));
}

TEST_F(BackupWalk, NoticesReachOnlyWatchingBackupsAndNeverClimbOut) {
  using Kind = FsChangeEvent::Kind;
  Backup b = backup_of({"/D1"});
  // Notices are acted on only for backups that have this set, as the end of the test shows.
  b.file_system_watch_enabled = true;
  add(b);
  put("Src", "a.txt", "alpha");
  put("D1", "x", "outside the source's copy");
  // The second path matters for renames only. Uploads are run to their end after each notice, so
  // the destination can be checked at once.
  auto notify = [&](Kind kind, std::string path, std::string to = {}, bool is_dir = false) {
    run(backup::notify_backups(env, FsChangeEvent{kind, std::move(path), std::move(to), is_dir}));
    upload_all();
  };
  notify(Kind::Created, "/Src/a.txt");
  EXPECT_EQ(tree("D1")["a.txt"], "alpha");
  notify(Kind::Deleted, "/Src/../../D1/x");
  // Starts with a path that really exists in the source, so checking the beginning of the text is
  // not enough; the ".." parts have to be resolved.
  notify(Kind::Deleted, "/Src/a.txt/../../D1/x");
  EXPECT_EQ(tree("D1")["x"], "outside the source's copy");

  // A rename inside the source moves the copy and its history folder along.
  put("D1", ".vrln_history/a.txt/20240101000000000.txt", "older");
  std::filesystem::rename(disk("Src") / "a.txt", disk("Src") / "b.txt");
  // Lets the layer see the history file just added, so that the rename can move it.
  ASSERT_TRUE(run(read_dir(std::nullopt, vfs, "/D1", true, false, false)));
  notify(Kind::Renamed, "/Src/a.txt", "/Src/b.txt");
  Tree d1 = tree("D1");
  EXPECT_EQ(d1["b.txt"], "alpha");
  EXPECT_FALSE(d1.contains("a.txt"));
  EXPECT_EQ(d1[".vrln_history/b.txt/20240101000000000.txt"], "older");

  // Moved out of the source: removed by the delete rule.
  notify(Kind::Renamed, "/Src/b.txt", "/Elsewhere/b.txt");
  EXPECT_FALSE(tree("D1").contains("b.txt"));

  // Watching off or the backup off: nothing happens.
  put("Src", "c.txt", "gamma");
  for (auto change : std::vector<std::function<void(Backup&)>>{[](Backup& x) { x.file_system_watch_enabled = false; },
                                                                [](Backup& x) { x.is_enabled = false; }}) {
    Backup off = b;
    change(off);
    // notify_backups gets no backup as an argument and looks in the registry, so the switched-off
    // copy has to be stored there. Each round starts from b, so one switch is off at a time.
    env->registry->update("/Src", [&](backup::BackupEntry& e) { e.backup = off; });
    notify(Kind::Created, "/Src/c.txt");
    EXPECT_FALSE(tree("D1").contains("c.txt"));
  }
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// A batch is reduced to its net effect: a creation absorbs later changes, takes over the new name
// of a rename, and cancels out with a removal. Paths are compared by meaning, so /s//a, /s/a and
// /s/a/ are one file, and the first spelling is kept.
TEST(BackupLocalNotices, MergeRules) {
  using N = LocalFileNotify;
  struct Case {
    const char* name;
    std::vector<N> in;
    std::vector<N> want;
  };
  const std::vector<Case> cases{
      {"created then removed", {N::create("/s/a"), N::modify("/s/b"), N::remove("/s/a")}, {N::modify("/s/b")}},
      {"removed without a creation", {N::remove("/s/a")}, {N::remove("/s/a")}},
      {"created then renamed", {N::create("/s/a"), N::rename("/s/a", "/s/b")}, {N::create("/s/b")}},
      {"renamed", {N::rename("/s/a", "/s/b")}, {N::rename("/s/a", "/s/b")}},
      {"changes of a created file", {N::create("/s//a"), N::modify("/s/a"), N::modify("/s/a/")}, {N::create("/s//a")}},
      {"two changes", {N::modify("/s/a"), N::modify("/s/a")}, {N::modify("/s/a")}},
      {"other and create are kept", {N::other("/s/a"), N::create("/s/a")}, {N::other("/s/a"), N::create("/s/a")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(backup::merge_local_notices(c.in), c.want);
  }
}

TEST_F(BackupWalk, LocalNoticesCarryChangesIntoTheDestinations) {
  using N = LocalFileNotify;
  Backup b = backup_of({"/D1"});
  add(b);
  put("Src", "a.txt", "alpha");
  put("Src", "z.txt", "zed");
  put("D1", "outside.txt", "not the backup's");
  // These notices carry paths on the local disk, not the layer's /Src paths.
  const auto local = [&](const std::string& rel) { return disk("Src") / rel; };
  auto handle = [&](std::vector<N> batch) {
    run(backup::handle_localfs_notify(env, std::move(batch), b));
    upload_all();
  };
  // gone.txt never exists on disk; its creation and removal cancel out, leaving a.txt as the one
  // file to copy.
  handle({N::create(local("a.txt")), N::create(local("gone.txt")), N::remove(local("gone.txt"))});
  EXPECT_EQ(tree("D1"), (Tree{{"a.txt", "alpha"}, {"outside.txt", "not the backup's"}}));
  // Merges into a creation of z.txt. y.txt was never copied, so there is nothing in the
  // destination to rename.
  handle({N::create(local("y.txt")), N::rename(local("y.txt"), local("z.txt"))});
  EXPECT_EQ(tree("D1")["z.txt"], "zed");
  // Paths that climb out of the source, or lie outside it, reach nothing.
  handle({N::remove(local("../D1/outside.txt")), N::remove(disk("D1") / "outside.txt")});
  EXPECT_EQ(tree("D1")["outside.txt"], "not the backup's");
  // The file is really deleted before its notice is handled, as it would be with a live watcher.
  std::filesystem::remove(local("a.txt"));
  handle({N::remove(local("a.txt"))});
  EXPECT_FALSE(tree("D1").contains("a.txt"));
}

}  // namespace
}  // namespace qv::test
