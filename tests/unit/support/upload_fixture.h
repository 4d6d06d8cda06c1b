// The file-system layer over an account whose content changes only by upload, with the real
// transfer manager behind it: a written file travels as it does in the service, from a front
// end's close through the queue to the provider. restart() drops the process state (as kill -9
// does) and starts a new manager and file-system object on the same task table.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "entry/entry_read.h"
#include "entry/local_tmp_file.h"
#include "fs/fs_ops.h"
#include "store/dir_cache.h"
#include "support/dir_cache_fixture.h"
#include "support/memory_provider.h"
#include "transfers/transfer_support.h"
#include "transfers/transfers.h"

namespace qv::test {

// Stores what an upload reads (the temporary file laid over the cloud copy) as a new file
// under the name the entry uploads to, in the folder it was in when the upload began; the
// entry takes the new file's id. Completion then deletes the replaced version and gives the
// new file its name, as remote providers need.
class UploadingProvider final : public MemoryProvider {
 public:
  using MemoryProvider::MemoryProvider;
  CloudStorageApiHandle clone_box() const override { return std::make_shared<UploadingProvider>(*this); }
  // Shared by every clone. While held is set, an upload that has begun (and counted itself in
  // begun) waits before it reads its content.
  struct Gate {
    std::atomic<bool> held{false};
    std::atomic<int> begun{0};
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  ApiTask<void> upload(EntryHandle entry, std::shared_ptr<TransferSource>, bool,
                       std::shared_ptr<UploadTask> task) const override {
    EntryHandle parent = entry_parent(*entry);
    if (!parent) co_return fail(ErrorKind::NotFound, "upload without a folder");
    const std::string parent_id = entry_id(*parent);
    const std::string name = entry_cloud_name(*entry);
    gate->begun.fetch_add(1);
    gate->begun.notify_all();
    while (gate->held.load()) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(2));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    const std::uint64_t size = entry_size(*entry);
    auto content = co_await entry_lazy_read(entry, 0, size);
    if (!content) co_return fail(content.error());
    entry_set_id(*entry, add(parent_id, name, false, *content));
    co_await update_transferred_bytes(task, size);
    co_return Result<void>{};
  }
};

// A change of an existing file's content and what the file holds afterwards.
struct WriteCase {
  std::string name;
  Bytes before;
  std::uint64_t offset;
  Bytes data;
  Bytes after;
};
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline const std::vector<WriteCase>& write_cases() {
  static const std::vector<WriteCase> cases = {
      {"append.txt", text("hello"), 5, text(" world"), text("hello world")},
      {"middle.txt", text("0123456789"), 3, text("ab"), text("012ab56789")},
      {"same-size.txt", text("hello"), 0, text("HELLO"), text("HELLO")},
      {"past-end.bin", text("abc"), 5, text("x"), Bytes{'a', 'b', 'c', 0, 0, 'x'}},
      {"empty.txt", {}, 0, text("first"), text("first")},
  };
  return cases;
}

class UploadFixture : public TransferFixture {
 protected:
  void SetUp() override {
    TransferFixture::SetUp();
    remote = std::make_shared<UploadingProvider>("Remote", "u1", DataSourceType::Ftp);
    providers.add(remote);
    docs_id = remote->add("root", "docs", true);
    fs = new_layer("db");
    install_transfer_queue(manager);
    install_fs_transfer_hooks();
  }
  void TearDown() override {
    wait_idle();
    LOCAL_FS_ROOT_API()->openfile_table().retain([](const auto&, const auto&) { return false; });
    set_process_vfs(nullptr);
    set_transfer_hooks({});
    for (auto& f : retired) f->dir_cache->stop();
    fs->dir_cache->stop();
    TransferFixture::TearDown();
  }

  // A new file-system object over the account, installed as the process's own.
  std::unique_ptr<VirtualFs> new_layer(const std::string& db) {
    auto layer = std::make_unique<VirtualFs>();
    layer->root = make_test_root(*remote);
    layer->dir_cache = *DirCache::create(test_dir_cache_options(
        dir.path() / db, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)); },
        [](const std::string&) { return std::uint64_t{60}; }));
    set_process_vfs(layer.get());
    return layer;
  }

  // As after kill -9: the file-system object and the manager are gone with their entries; the
  // task table and the temporary files stay. A new manager starts on them.
  void restart() {
    wait_idle();
    manager->tasks.set(TaskMap{});
    retired.push_back(std::move(fs));
    fs = new_layer("db" + std::to_string(retired.size()));
    manager = *init_transfer_tasks_db(pool, std::nullopt, clock);
    install_transfer_queue(manager);
    ASSERT_TRUE(run(init_transfers(manager)));
  }

  // A file of the account in /docs that the layer has listed.
  void existing(const std::string& name, const Bytes& content) {
    remote->add(docs_id, name, false, content);
    ASSERT_TRUE(run(read_dir(std::nullopt, *fs, "/docs", true, false, false)));
  }
  // Runs the queue until every task has ended.
  void upload_all() {
    for (int pass = 0; pass < 6 && upload_task_count(*manager) > 0; ++pass) step();
    EXPECT_EQ(upload_task_count(*manager), 0u);
  }
  // The files of the account under /docs by name (several of one name are all listed).
  std::multimap<std::string, Bytes> provider_files() const {
    std::multimap<std::string, Bytes> out;
    std::lock_guard lock(remote->account().mutex);
    for (const auto& [id, f] : remote->account().files)
      if (f.parent_id == docs_id && !f.is_dir) out.emplace(f.name, f.content);
    return out;
  }
  std::vector<std::string> listed_names(bool force_refresh) {
    auto children = run(read_dir(std::nullopt, *fs, "/docs", force_refresh, false, false));
    EXPECT_TRUE(children);
    std::vector<std::string> out;
    if (children)
      for (const auto& c : *children) out.push_back(entry_name(*c));
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<UploadingProvider> remote;
  std::string docs_id;
  std::unique_ptr<VirtualFs> fs;
  std::vector<std::unique_ptr<VirtualFs>> retired;
};

}  // namespace qv::test
