// Backups over real folders: a local-folder account "/Src" as the source and two, "/D1" and
// "/D2", as destinations, all under the virtual root of a private file-system object, with
// the transfer manager behind it driven pass by pass. Files on disk are what the cases check.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "api/localfs/apilocalfile.h"
#include "api/base_fs_api.h"
#include "api/provider_registry.h"
#include "transfers/transfers.h"
#include "backup/backup_env.h"
#include "backup/upload_outcome.h"
#include "fs/fs_ops.h"
#include "support/dir_cache_fixture.h"
#include "transfers/transfer_support.h"

namespace qv::test {

// A case writes files with put, starts work through env, calls upload_all and compares the folders
// with tree. SetUp replaces state shared by the whole process (the current VFS, the hooks, the
// root entries), so whatever is added there needs its counterpart in TearDown, or the next case
// inherits it.
class BackupFsFixture : public TransferFixture {
 protected:
  static constexpr const char* kAccounts[] = {"Src", "D1", "D2"};

  void SetUp() override {
    TransferFixture::SetUp();
    auto top = entry_default();
    attr_set_name(top->cells().attrib, "/");
    top->is_root = true;
    (void)base_fs_api()->add_root_entry(top);
    vfs.root = top;
    // The cache gets a clock that stands still, apart from the fixture's clock that env->now reads
    // and the cases move.
    auto now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); };
    vfs.dir_cache = *DirCache::create(test_dir_cache_options(dir.path() / "cache", now,
                                                             [](const std::string&) { return std::uint64_t{60}; }));
    // Kept so that TearDown can put the earlier process-wide VFS back.
    saved_vfs = process_vfs();
    set_process_vfs(&vfs);
    install_transfer_queue(manager);
    install_localfs_upload_hooks(manager);
    install_fs_transfer_hooks();
    for (const char* name : kAccounts) {
      const auto folder = dir.path() / "disk" / name;
      std::filesystem::create_directories(folder);
      auto api = std::make_shared<LocalFsAPI>(folder.string());
      providers.add(api);
      ASSERT_TRUE(run(create_dir_with_api(vfs, std::string("/") + name, api)));
    }
    std::filesystem::create_directories(dir.path() / "data");
    env = std::make_shared<backup::BackupEnv>();
    env->fs = &vfs;
    env->transfers = manager;
    env->registry = std::make_shared<backup::BackupRegistry>();
    env->files = std::make_shared<backup::BackupFiles>(dir.path() / "data");
    env->walkers = &walkers;
    // With no delay, uploads run without a case having to move the clock first.
    env->upload_delay_secs = 0;
    // Held weakly because env owns this function: a strong handle inside it would keep env alive
    // for ever.
    env->self = [weak = std::weak_ptr<backup::BackupEnv>(env)] { return weak.lock(); };
    env->now = [this] { return clock->now(); };
    // Each report's handle is gathered under the lock, for upload_all to take and wait on.
    backup::install_backup_outcome_hook(env, rt->get_executor(), [this](TaskHandle<void> t) {
      std::lock_guard lock(reports_mutex);
      reports.push_back(std::move(t));
    });
  }
  void TearDown() override {
    // Comes first, so that work still running does not meet the state taken apart below.
    wait_idle();
    // The predicate refuses every entry, which empties the open-file table.
    LOCAL_FS_ROOT_API()->openfile_table().retain([](const auto&, const auto&) { return false; });
    // Has to precede the emptying of the task map, after which the snapshot would find no tasks to
    // detach.
    for (const auto& [k, t] : snapshot_upload_tasks(*manager)) t->entry.set(nullptr);
    manager->tasks.set(TaskMap{});
    for (const auto& [path, entry] : vfs.local_entries->all()) entry->cells().local_entry.set(nullptr);
    set_localfs_upload_hooks({});
    set_transfer_hooks({});
    set_process_vfs(saved_vfs);
    vfs.dir_cache->stop();
    // The account names are the same in each case, so their entries must go before the next SetUp
    // adds them again.
    for (const char* name : kAccounts) base_fs_api()->remove_root_entry(std::string("/") + name);
    TransferFixture::TearDown();
  }

  std::filesystem::path disk(const std::string& account) const { return dir.path() / "disk" / account; }
  // Writes straight to the disk, past the VFS. Parent folders are made as needed, and an existing
  // file is replaced.
  void put(const std::string& account, const std::string& rel, const std::string& content) {
    const auto p = disk(account) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  // Everything under an account's folder: folders as "dir/", files with their content.
  std::map<std::string, std::string> tree(const std::string& account) const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(disk(account))) {
      // With "sub/x.txt" on disk the map gets "sub/" with empty text and "sub/x.txt" with the
      // content. The trailing slash keeps an empty folder distinct from an empty file, and
      // generic_string gives forward slashes on each platform, so trees of two accounts can be
      // compared directly.
      const auto rel = std::filesystem::relative(e.path(), disk(account)).generic_string();
      if (e.is_directory()) {
        out[rel + "/"] = "";
      } else {
        std::ifstream in(e.path(), std::ios::binary);
        out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    return out;
  }
  // Runs the queue until it is empty, then waits for the reports of the ended uploads.
  void upload_all() {
    // The limit of 20 rounds turns an upload that never ends into a failed check instead of a
    // hang.
    for (int round = 0; round < 20 && upload_task_count(*manager) > 0; ++round) step();
    ASSERT_EQ(upload_task_count(*manager), 0u);
    std::vector<TaskHandle<void>> ended;
    {
      std::lock_guard lock(reports_mutex);
      // Taken out under the lock but waited for outside it, so that a report arriving meanwhile is
      // not held up.
      ended = std::move(reports);
      reports.clear();
    }
    for (auto& t : ended) ASSERT_TRUE(t.wait_for(std::chrono::seconds(60)));
  }

  backup::Backup backup_of(std::vector<std::string> dests) const {
    backup::Backup b;
    b.source = "/Src";
    b.is_enabled = true;
    for (auto& d : dests) b.destinations.push_back({std::move(d), true, std::nullopt});
    return b;
  }

  // env holds bare pointers to vfs and walkers. Both are declared before it and are therefore
  // destroyed after it.
  VirtualFs vfs;
  VirtualFs* saved_vfs = nullptr;
  backup::WalkerLimits walkers;
  backup::BackupEnvHandle env;
  std::mutex reports_mutex;
  std::vector<TaskHandle<void>> reports;
};

}  // namespace qv::test
