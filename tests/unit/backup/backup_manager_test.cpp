// The manager over real folders: administration, the housekeeper's passes on a clock the test
// moves, and what the files hold afterwards.
#include "backup/backup_manager.h"

#include <gtest/gtest.h>

#include "backup/backup_fs_fixture.h"
#include "backup/schedule.h"

namespace qv::test {
namespace {

using backup::Backup;
using backup::RunStateKind;

// A case changes a backup through the admin functions, moves the clock if it needs to, calls pass,
// and then reads the registry with entry and the folders with tree.
class BackupManager : public BackupFsFixture {
 protected:
  // Returns a copy, so an entry fetched before a pass does not show what the pass changed. The
  // source must be registered, as the lookup is dereferenced unchecked.
  backup::BackupEntry entry(const std::string& source = "/Src") { return *env->registry->get(source); }
  // One housekeeper pass at the fixture's clock; waits for the walks it started.
  // The walker permit is held meanwhile, so no walk can end before it is counted.
  std::size_t pass(bool first = false) {
    auto permit = walkers.semaphore().try_acquire();
    EXPECT_TRUE(permit);
    backup::housekeeper_pass(env, rt->get_executor(), backup::zone_named("Europe/Berlin"), clock->now(), first);
    // Shared handles are copied out while the permit is still held; once the walks run on, their
    // records may leave the registry.
    std::vector<std::shared_ptr<TaskHandle<void>>> started;
    for (const auto& e : env->registry->entries()) {
      for (const auto& w : e.walks) {
        if (w.task) started.push_back(w.task);  // not a record the case planted
      }
    }
    // The walks need this permit to finish, so waiting for them before giving it back would only
    // run into the 60-second limit.
    permit.reset();
    for (const auto& t : started) EXPECT_TRUE(t->wait_for(std::chrono::seconds(60)));
    // Uploads are driven after the walks have ended, when all they queued is there. The returned
    // number counts walks, not uploads.
    upload_all();
    return started.size();
  }
};

TEST_F(BackupManager, NewBackupIsWalkedAtTheNextPassOnce) {
  put("Src", "a.txt", "alpha");
  Backup b = backup_of({"/D1", "/D2", "/D2/off"});
  // The disabled destination lies inside an enabled one, so a copy made by mistake would show up
  // as "off/" in the tree of /D2.
  b.destinations[2].is_enabled = false;
  ASSERT_TRUE(run(backup::admin_add(env, b, false)));
  EXPECT_EQ(entry().state.kind, RunStateKind::Pending);
  EXPECT_EQ(pass(true), 1u);
  EXPECT_EQ(tree("D1"), tree("Src"));
  EXPECT_EQ(tree("D2")["a.txt"], "alpha");
  EXPECT_FALSE(tree("D2").contains("off/"));
  const auto e = entry();
  EXPECT_EQ(e.state.kind, RunStateKind::Finished);
  EXPECT_TRUE(e.backup.destinations[0].last_finish_time);
  EXPECT_FALSE(e.backup.destinations[2].last_finish_time);
  // The clock has not moved and the backup is no longer pending, so a second pass finds nothing to
  // do.
  EXPECT_EQ(pass(), 0u);
  // Both files name the backup; the status file holds the finish times.
  auto config = env->files->load_config();
  ASSERT_EQ(config.records.size(), 1u);
  EXPECT_EQ(config.records[0].source, "/Src");
  EXPECT_EQ(env->files->load_status().records[0].destinations[0].last_finish_time,
            e.backup.destinations[0].last_finish_time);
}

TEST_F(BackupManager, FailedWalkIsRetriedAfterAMinute) {
  put("Src", "a.txt", "alpha");
  // A file stands where the destination needs a folder, so "blocker/d" cannot be created and the
  // walk fails.
  put("D1", "blocker", "x");
  ASSERT_TRUE(run(backup::admin_add(env, backup_of({"/D1/blocker/d"}), false)));
  EXPECT_EQ(pass(true), 1u);
  EXPECT_EQ(entry().state.kind, RunStateKind::Failed);
  EXPECT_EQ(pass(), 0u);
  // Counted from the failure, passes at 0 and 59 seconds start nothing and the pass at 60 does:
  // the full minute itself is already due.
  clock->advance(std::chrono::seconds(59));
  EXPECT_EQ(pass(), 0u);
  clock->advance(std::chrono::seconds(1));
  // Clears the way before the retry, which then has to create both folders of the destination.
  std::filesystem::remove(disk("D1") / "blocker");
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(entry().state.kind, RunStateKind::Finished);
  EXPECT_EQ(tree("D1")["blocker/d/a.txt"], "alpha");
}

TEST_F(BackupManager, AdministrationOfAMissingBackupChangesNothing) {
  ASSERT_TRUE(run(backup::admin_add(env, backup_of({"/D1"}), true)));
  auto config_text = [this] {
    std::ifstream in(env->files->config_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = config_text();
  ASSERT_FALSE(before.empty());
  // Every operation names a source that is not registered and must give the same kind of error and
  // the same message.
  for (auto op : std::vector<std::function<Result<void>()>>{
           [&] { return run(backup::admin_remove(env, "/Nope")); },
           [&] { return run(backup::admin_set_enabled(env, "/Nope", false)); },
           [&] { return run(backup::admin_update(env, [] { Backup b; b.source = "/Nope"; return b; }())); },
           [&] { return run(backup::admin_remove_destinations(env, "/Nope", {"/D1"})); },
           [&] { return backup::admin_restart_walk(*env, "/Nope"); },
       }) {
    auto r = op();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(r.error().message(), AppError(ErrorKind::NotFound, "/Nope backup not found").message());
  }
  // Compares the file's bytes, so even a rewrite that kept the same records but changed the layout
  // would be noticed.
  EXPECT_EQ(config_text(), before);
  // The source alone identifies a backup: a second one for "/Src" is refused even though its
  // destination differs.
  auto again = run(backup::admin_add(env, backup_of({"/D2"}), false));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "/Src backup already exists");
}

TEST_F(BackupManager, NoScanAddWaitsForTheInterval) {
  put("Src", "a.txt", "alpha");
  Backup b = backup_of({"/D1"});
  b.walk_through_interval = 3600;
  ASSERT_TRUE(run(backup::admin_add(env, b, true)));
  // Added without a scan, the backup is not walked even by the first pass.
  EXPECT_EQ(pass(true), 0u);
  // The interval must be exceeded, not just reached: with 3600 seconds set, the pass at 3600
  // starts nothing and the one at 3601 starts the walk.
  clock->advance(std::chrono::seconds(3600));
  EXPECT_EQ(pass(), 0u);
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(tree("D1"), tree("Src"));
}

TEST_F(BackupManager, RestartDropsTheWalksAndWalksAgain) {
  put("Src", "a.txt", "alpha");
  ASSERT_TRUE(run(backup::admin_add(env, backup_of({"/D1"}), false)));
  EXPECT_EQ(pass(true), 1u);
  // A walk record that never ends (its task gone) would block the destination for good.
  env->registry->update("/Src", [](backup::BackupEntry& e) { e.walks.push_back({"stuck", {"/D1"}, {}, {}}); });
  // The planted record has no task, so pass neither counts it nor waits for it.
  EXPECT_EQ(pass(), 0u);
  // Restarting makes the backup due at once; the clock is not moved before the next pass.
  ASSERT_TRUE(backup::admin_restart_walk(*env, "/Src"));
  EXPECT_TRUE(entry().walks.empty());
  // The first walk's copy is deleted, so finding it again proves that the second walk really
  // copied.
  std::filesystem::remove(disk("D1") / "a.txt");
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(tree("D1")["a.txt"], "alpha");
}

TEST_F(BackupManager, UpdateWalksOnlyWhatItAddsOrEnables) {
  put("Src", "a.txt", "alpha");
  Backup b = backup_of({"/D1", "/D2"});
  // Nothing has been walked when the update comes: /D1 is enabled but added without a scan, and
  // /D2 is off.
  b.destinations[1].is_enabled = false;
  ASSERT_TRUE(run(backup::admin_add(env, b, true)));
  Backup want = b;
  // Against the stored backup this drops /D1, switches /D2 on and adds /D1/new, so two walks are
  // expected, one for the destination enabled and one for the one added.
  want.destinations = {{"/D2", true, std::nullopt}, {"/D1/new", true, std::nullopt}};
  want.sync_delete_from_dest = true;
  // While the permit is held neither walk can end, which makes the count of two below reliable.
  auto permit = walkers.semaphore().try_acquire();
  ASSERT_TRUE(permit);
  ASSERT_TRUE(run(backup::admin_update(env, want)));
  const auto e = entry();
  ASSERT_EQ(e.backup.destinations.size(), 2u);
  EXPECT_EQ(e.backup.destinations[0].path, "/D2");
  EXPECT_TRUE(e.backup.destinations[0].is_enabled);
  EXPECT_EQ(e.backup.destinations[1].path, "/D1/new");
  EXPECT_TRUE(e.backup.sync_delete_from_dest);
  EXPECT_EQ(e.walks.size(), 2u);
  permit.reset();
  // The entry copied earlier still holds the task handles, so these waits do not depend on the
  // registry.
  for (const auto& w : e.walks) ASSERT_TRUE(w.task->wait_for(std::chrono::seconds(60)));
  upload_all();
  EXPECT_EQ(tree("D2")["a.txt"], "alpha");
  EXPECT_EQ(tree("D1")["new/a.txt"], "alpha");
  // The dropped destination /D1 gets no copy of its own; only the folder "new" below it does.
  EXPECT_FALSE(tree("D1").contains("a.txt"));
  EXPECT_EQ(env->files->load_config().records[0].destinations.size(), 2u);
}


TEST_F(BackupManager, DestinationOverlappingItsSourceIsRefused) {
  // Inside the source, every walk and every watched copy would copy the copies again; holding
  // the source, sync delete would remove the source as an item the source lacks.
  for (const char* dest : {"/Src/copy", "/Src", "\\Src\\deep\\copy", "/Src/", "/"}) {
    SCOPED_TRACE(dest);
    // One overlapping destination refuses the whole backup, although /D1 beside it is fine. The
    // list covers a path inside the source, the source itself, backslashes, a trailing slash and a
    // folder that holds the source.
    auto r = run(backup::admin_add(env, backup_of({"/D1", dest}), false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  }
  EXPECT_FALSE(env->registry->get("/Src"));
  // Compared by path component, not by text.
  ASSERT_TRUE(run(backup::admin_add(env, backup_of({"/D1/Src", "/Src2"}), true)));
  // "/Src2" starts with the text "/Src" but is another component, so it was accepted. This copy is
  // what the two refused changes below must leave in place.
  const auto before = entry().backup;
  auto added = run(backup::admin_add_destinations(env, "/Src", {{"/Src/sub", true, std::nullopt}}));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind(), ErrorKind::InvalidInput);
  // An update must refuse the overlap just as adding a destination does, or it would be a way
  // round the rule.
  Backup wider = before;
  wider.destinations.push_back({"/Src/sub", true, std::nullopt});
  auto updated = run(backup::admin_update(env, wider));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(entry().backup, before);
  EXPECT_TRUE(entry().walks.empty());
  EXPECT_EQ(env->files->load_config().records[0].destinations.size(), 2u);
}

}  // namespace
}  // namespace qv::test
