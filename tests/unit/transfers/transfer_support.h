// A transfer manager on a real user-data database in a private folder, a clock the test moves,
// a runtime for the workers, and a provider whose uploads the test scripts.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "api/download_task_info.h"
#include "api/localfs/apilocalfile.h"
#include "config/settings.h"
#include "core/globalvars.h"
#include "core/runtime.h"
#include "entry/entry_read.h"
#include "entry/local_tmp_file.h"
#include "store/user_data_db.h"
#include "support/memory_provider.h"
#include "support/test_support.h"
#include "transfers/transfer_dispatcher.h"
#include "transfers/transfer_hooks.h"
#include "transfers/upload_queue.h"
#include "transfers/upload_startup.h"
#include "transfers/upload_workers.h"

namespace qv::test {

// Time stands still at a fixed start until a test calls advance() or some code sleeps, so retry
// waits are passed without real delay. The members are mutable because now() and sleep() are const
// in the interface, and the mutex is needed since workers and the test's thread both use the
// clock.
class MovedClock final : public AsyncClock {
 public:
  std::chrono::system_clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Moves the clock forward by the whole duration at once and then yields through the executor, so
  // other coroutines get their turn. The lock ends before the co_await; held across it, it could
  // block other threads or be released on a different one.
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) const override {
    {
      std::lock_guard lock(mutex_);
      now_ += d;
    }
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::chrono::system_clock::time_point now_{std::chrono::seconds(1'800'000'000)};
};

// Uploads copy the entry's content into the account; each call takes the next scripted outcome
// (none left: success).
class UploadProvider final : public MemoryProvider {
 public:
  using MemoryProvider::MemoryProvider;
  struct Outcome {
    std::optional<AppError> error;
    // Progress to report before returning (none: the whole size).
    std::optional<std::uint64_t> report;
  };
  // Guards the two scripts and seen_states, which uploads on different runtime threads change. The
  // members are mutable because the provider's upload methods are const.
  mutable std::mutex script_mutex;
  mutable std::deque<Outcome> script;
  mutable std::deque<AppError> rapid_script;
  mutable std::atomic<int> uploads{0};
  mutable std::vector<TransferState> seen_states;
  // Held while set: uploads wait until it is cleared.
  mutable std::atomic<bool> hold{false};

  // With nothing scripted it refuses with CantRapidUpload. A scripted error is returned as it is,
  // except for the kind Other, which stands for success; a failure of that kind therefore cannot
  // be scripted here.
  ApiTask<void> rapid_upload(EntryHandle, bool, std::shared_ptr<UploadTask> task) const override {
    std::optional<AppError> e;
    {
      std::lock_guard lock(script_mutex);
      seen_states.push_back(upload_task_status(*task).state);
      if (!rapid_script.empty()) {
        e = rapid_script.front();
        rapid_script.pop_front();
      }
    }
    if (e && e->kind() == ErrorKind::Other) co_return Result<void>{};  // scripted acceptance
    co_return fail(e ? *e : AppError(RapidUploadError{RapidUploadError::Kind::CantRapidUpload, "no"}));
  }

  // The outcome is taken before the wait on hold, so outcomes go to uploads in the order they
  // start, not the order they are released. A scripted error returns before any content is read,
  // leaving the account unchanged.
  ApiTask<void> upload(EntryHandle entry, std::shared_ptr<TransferSource>, bool,
                       std::shared_ptr<UploadTask> task) const override {
    ++uploads;
    Outcome o;
    {
      std::lock_guard lock(script_mutex);
      seen_states.push_back(upload_task_status(*task).state);
      if (!script.empty()) {
        o = script.front();
        script.pop_front();
      }
    }
    auto ex = co_await boost::asio::this_coro::executor;
    // Polls with a real 2 ms timer, not the test's clock. While hold is set, step() would sit in
    // wait_idle() for up to 60 seconds for each worker, so use pass() to start such an upload.
    while (hold.load()) {
      boost::asio::steady_timer t(ex, std::chrono::milliseconds(2));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    if (o.error) co_return fail(*o.error);
    const std::uint64_t size = entry_size(*entry);
    auto bytes = co_await entry_lazy_read(entry, 0, size);
    if (!bytes) co_return fail(bytes.error());
    co_await update_transferred_bytes(task, o.report.value_or(size));
    add("root", entry_name(*entry), false, *bytes);
    co_return Result<void>{};
  }
};

// The usual course of a test is written() to make an entry with a temporary file, queue() to turn
// it into a task and a row, then step() until the task is done. Data folder, settings and hooks
// are global to the process, so SetUp saves or replaces them and TearDown puts them back.
class TransferFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_data_dir = data_dir_string();
    saved_settings = system_settings_clone();
    set_data_dir((dir.path() / "data").string());
    std::filesystem::create_directories(tmp_dir());
    auto s = system_settings_clone();
    s.temp_file_location = tmp_dir();
    s.upload_delay_secs = 0;
    s.upload_ignored_extensions = {};
    replace_system_settings(s);
    UserDataDbTuning tuning;
    tuning.pool_wait = std::chrono::milliseconds(5000);
    pool = *build_user_data_db_pool(dir.path(), tuning);
    clock = std::make_shared<MovedClock>();
    manager = *init_transfer_tasks_db(pool, std::nullopt, clock);
    provider = std::make_shared<UploadProvider>("Up", "u1");
    providers.add(provider);
    root = entry_new(new_entry("root", "/", FileType::Directory, 0), *provider);
    root->is_root = true;
    // The parent chain from folder to root is what gives entries below it task keys such as
    // "/docs/a.txt".
    folder = provider->entry_of(provider->add("root", "docs", true));
    entry_set_parent(*folder, root);
    rt = create_runtime("qv-xfer-test", 2);
  }
  void TearDown() override {
    // The order matters: the workers end first, then the tasks let go of their entries, and the
    // runtime is gone before the hooks and settings that its coroutines use are changed.
    wait_idle();
    for (const auto& [k, t] : snapshot_upload_tasks(*manager)) t->entry.set(nullptr);
    manager->tasks.set(TaskMap{});
    rt.reset();
    set_transfer_fs_hooks({});
    set_transfer_service_hooks({});
    replace_system_settings(saved_settings);
    set_data_dir(saved_data_dir);
  }

  std::filesystem::path tmp_dir() const { return dir.path() / "tmp"; }
  void settings(const std::function<void(SystemSettings&)>& f) {
    auto s = system_settings_clone();
    f(s);
    replace_system_settings(s);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return block_on(*rt, std::move(task));
  }
  void pass() {
    // The pass runs inside a coroutine on the runtime. The handle is a parameter, not a capture,
    // so the coroutine's frame owns it. Workers started by the pass may still be running when this
    // returns.
    run([](TransferManagerHandle m) -> boost::asio::awaitable<void> {
      dispatcher_pass(m);
      co_return;
    }(manager));
  }
  // Waits until no worker of the manager runs.
  void wait_idle() {
    for (const auto& [k, t] : snapshot_upload_tasks(*manager)) {
      // The result is ignored, so a worker stuck for 60 seconds shows up as a failed check later
      // instead of a hang. Only tasks in the snapshot are waited for.
      if (auto w = t->worker.get()) (void)w->wait_for(std::chrono::seconds(60));
    }
  }
  // One pass, then the workers it started end.
  void step() {
    pass();
    wait_idle();
  }
  TransferState state_of(const std::string& key) {
    auto t = manager->tasks.read([&](const TaskMap& m) { return m.find(key); });
    // Cancel is also the answer for a key that is no longer in the map; use task_of() to tell the
    // two apart.
    return t ? upload_task_status(*t).state : TransferState::Cancel;
  }
  UploadTaskHandle task_of(const std::string& key) {
    return manager->tasks.read([&](const TaskMap& m) { return m.find(key); });
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& [k, t] : snapshot_upload_tasks(*manager)) out.push_back(k);
    return out;
  }
  std::vector<TaskRow> rows() {
    auto conn = pool->get();
    return *load_task_rows(conn->get());
  }

  // A written file of the provider under /docs with a local temporary file of the content.
  std::shared_ptr<Entry> written(const std::string& name, const Bytes& content, EntryHandle parent = nullptr,
                                 const CloudStorageApi* api = nullptr) {
    auto e = entry_new(new_entry(std::nullopt, name, FileType::RegularFile, 0), api ? *api : *provider);
    entry_set_parent(*e, parent ? parent : folder);
    const auto path = tmp_dir() / ("w" + std::to_string(counter++));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                static_cast<std::streamsize>(content.size()));
    std::vector<ByteRange> ranges;
    // The whole content is marked as present with one inclusive range, so 5 bytes give {0, 4}.
    // Empty content gets no range, since size() - 1 would wrap around.
    if (!content.empty()) ranges.push_back({0, content.size() - 1});
    EXPECT_TRUE(run(entry_bind_local_file(e, path.string(), ranges)));
    // Keeps the entry alive until the fixture ends, whatever happens to its task.
    made.push_back(e);
    return e;
  }
  void queue(EntryHandle e, bool no_delay = true) {
    run(add_upload_task(own_process_caller("test"), manager, std::move(e), no_delay));
  }

  // Declared first and so destroyed last, after the pool that has its database file in this
  // folder.
  TempDir dir;
  std::string saved_data_dir;
  SystemSettings saved_settings;
  std::shared_ptr<sqlite::Pool> pool;
  std::shared_ptr<MovedClock> clock;
  TransferManagerHandle manager;
  RegisteredProviders providers;
  std::shared_ptr<UploadProvider> provider;
  std::shared_ptr<Entry> root;
  std::shared_ptr<Entry> folder;
  std::unique_ptr<Runtime> rt;
  std::vector<EntryHandle> made;
  int counter = 0;
};

}  // namespace qv::test
