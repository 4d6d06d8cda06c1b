// Uploads queued into an unlocked encrypted folder of an account that changes only by upload:
// the account receives a file under its stored name holding sealed bytes, and the folder lists
// it under its own name with the uploaded content.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "api/crypted/crypted_api.h"
#include "api/localfs/apilocalfile.h"
#include "core/runtime.h"
#include "crypt/crypt_format.h"
#include "crypt/crypted_name.h"
#include "entry/entry_listing.h"
#include "entry/entry_read.h"
#include "entry/upload_complete.h"
#include "fs/fs.h"
#include "fs/fs_ops.h"
#include "fs/upload_dest.h"
#include "store/dir_cache.h"
#include "store/user_data_db.h"
#include "support/dir_cache_fixture.h"
#include "support/memory_provider.h"
#include "support/sealed_bytes.h"
#include "support/test_support.h"
#include "support/write_fixture.h"
#include "transfers/upload_queue.h"
#include "transfers/upload_task.h"
#include "transfers/upload_workers.h"

namespace qv {
namespace {

constexpr auto kVaultNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
const std::string kUploadVaultPassword = "upload vault";

Bytes vault_pattern(std::uint64_t n) {
  Bytes out(n);
  for (std::uint64_t k = 0; k < n; ++k) out[k] = static_cast<std::uint8_t>((k * 31 + 7) % 251);
  return out;
}

// The plaintext of stored bytes, opened as any reader of the format would; none when they do not open.
std::optional<Bytes> decode_sealed(const Bytes& stored) {
  return test::open_stored_bytes(stored, kUploadVaultPassword);
}

struct VaultUploadCase {
  std::string name;
  std::uint64_t size;
  bool from_file;  // else the content travels with the task
  std::uint64_t stored_size;
  // The name the upload is to be stored under before it takes its own.
  std::optional<std::string> upload_target = std::nullopt;
};
const std::vector<VaultUploadCase>& vault_upload_cases() {
  static const std::vector<VaultUploadCase> cases = {
      {"empty.txt", 0, false, 44},
      {"one.bin", 1, false, 61},
      {"block.bin", 65'536, true, 65'596},
      {"日記 past a block.txt", 65'537, true, 65'613},
      {"overwritten.txt", 5'000, false, 5'060, "overwritten.txt.tmp~1"},
      {"秘密.bin", 65'537, true, 65'613, "秘密.bin.tmp~2"},
  };
  return cases;
}

// The account holds one encrypted folder "Vault", unlocked; subclasses make the account.
class CryptedUploadDestination : public test::EntryFixture {
 protected:
  void SetUp() override {
    test::EntryFixture::SetUp();
    install_encrypted_folders();
    fs.dir_cache = *DirCache::create(test::test_dir_cache_options(
        dir.path() / "db", [] { return kVaultNow; }, [](const std::string&) { return std::uint64_t{60}; }));
    stored_vault = encrypt_file_name("Vault", kUploadVaultPassword).value();
    set_file_properties_password_function([this](std::string_view path) -> std::optional<std::string> {
      if (path.ends_with(stored_vault)) return kUploadVaultPassword;
      return std::nullopt;
    });
  }
  void TearDown() override {
    set_file_properties_password_function({});
    set_decrypted_view_function({});
    set_crypted_read_function({});
    fs.dir_cache->stop();
    fs.dir_cache.reset();
    test::EntryFixture::TearDown();
  }

  // The files the account holds in the stored folder: stored name -> stored bytes.
  virtual std::map<std::string, Bytes> stored_files() const = 0;
  // What the account was asked to do, with the names it was given; none when it keeps no log.
  virtual std::vector<std::string> account_calls() const { return {}; }

  // Each case queued into the folder and uploaded as the upload workers do.
  void upload_each_case() {
    for (const auto& c : vault_upload_cases()) {
      SCOPED_TRACE(c.name);
      const Bytes content = vault_pattern(c.size);
      UploadDestination d;
      d.folder = vault_path;
      d.file_name = c.name;
      d.size = c.size;
      if (c.from_file) {
        const auto local = dir.path() / ("source-" + std::to_string(c.size));
        test::put_file(local, content);
        d.source = {TransferSource::SourcePath{local.string()}};
        d.written_ranges = std::vector<ByteRange>{{0, c.size - 1}};
      } else {
        d.source = {TransferSource::SourceContent{content}};
      }
      if (c.upload_target) d.upload_target = join_path(vault_path, *c.upload_target);
      auto made = test::run_sync(prepare_upload_destination(own_process_caller("upload"), fs, d));
      ASSERT_TRUE(made) << made.error().diagnostic();
      const EntryHandle stored = *made;
      EXPECT_EQ(entry_size(*stored), c.stored_size);
      EXPECT_EQ(decrypt_file_name(entry_name(*stored), kUploadVaultPassword).value_or(""), c.name);
      if (c.upload_target) {
        // The account first receives the upload under the given name, stored encrypted.
        EXPECT_EQ(decrypt_file_name(entry_cloud_name(*stored), kUploadVaultPassword).value_or(""), *c.upload_target);
      }
      auto sent = test::run_sync(
          entry_api(*stored)->upload(stored, std::make_shared<TransferSource>(d.source), false, nullptr));
      ASSERT_TRUE(sent) << sent.error().diagnostic();
      // As the workers end an upload: the pending entry lets go of its source.
      test::run_sync([&]() -> boost::asio::awaitable<bool> {
        co_await on_upload_complete(fs, stored, true);
        co_return true;
      }());

      const auto files = stored_files();
      auto it = files.find(entry_name(*stored));
      ASSERT_NE(it, files.end());
      EXPECT_EQ(it->second.size(), c.stored_size);
      EXPECT_EQ(decode_sealed(it->second), content);
      if (c.size >= 32) {
        const Bytes head(content.begin(), content.begin() + 32);
        EXPECT_EQ(std::search(it->second.begin(), it->second.end(), head.begin(), head.end()), it->second.end());
      }
      for (const auto& [name, bytes] : files) EXPECT_NE(name, c.name);
      for (const std::string& call : account_calls()) {
        EXPECT_EQ(call.find(c.name), std::string::npos) << call;
        if (c.upload_target) {
          EXPECT_EQ(call.find(*c.upload_target), std::string::npos) << call;
        }
      }

      // A fresh listing opens the stored file: the folder shows it under its name and content.
      auto listed = test::run_sync(read_dir(std::nullopt, fs, vault_path, true, false, false));
      ASSERT_TRUE(listed) << listed.error().diagnostic();
      auto view = std::find_if(listed->begin(), listed->end(), [&](const auto& e) { return entry_name(*e) == c.name; });
      ASSERT_NE(view, listed->end());
      EXPECT_EQ(entry_size(**view), c.size);
      auto back = test::run_sync(entry_lazy_read(*view, 0, c.size + 1));
      ASSERT_TRUE(back) << back.error().diagnostic();
      EXPECT_EQ(*back, content);
    }
  }

  // The file at path, deleted as the mount deletes it, is no stored file named name any more.
  void expect_deleted_through_folder(const std::string& path, const std::string& name) {
    const auto holds_it = [&] {
      for (const auto& [stored_name, bytes] : stored_files()) {
        if (decrypt_file_name(stored_name, kUploadVaultPassword).value_or("") == name) return true;
      }
      return false;
    };
    ASSERT_TRUE(holds_it());
    auto gone = test::run_sync(delete_paths(std::nullopt, fs, {path}, false, true));
    ASSERT_TRUE(gone) << gone.error().diagnostic();
    EXPECT_FALSE(holds_it());
  }

  VirtualFs fs;
  std::string stored_vault;
  std::string vault_path;
};

// An account that stores whole uploads only, as a cloud does.
class CryptedUploadToRemote : public CryptedUploadDestination {
 protected:
  void SetUp() override {
    CryptedUploadDestination::SetUp();
    mem->behave_as_remote();
    auto root = test::make_test_root(*mem);
    entry_set_parent(*folder, root);
    fs.root = root;
    vault_id = mem->add(entry_id(*folder), stored_vault, true);
    vault_path = "/docs/Vault";
  }
  std::map<std::string, Bytes> stored_files() const override {
    std::map<std::string, Bytes> out;
    std::lock_guard lock(mem->account().mutex);
    for (const auto& [id, f] : mem->account().files)
      if (f.parent_id == vault_id && !f.is_dir) out[f.name] = f.content;
    return out;
  }
  std::vector<std::string> account_calls() const override { return mem->account().calls_snapshot(); }
  std::string vault_id;
};

class CryptedUploadToLocalFolder : public CryptedUploadDestination {
 protected:
  void SetUp() override {
    CryptedUploadDestination::SetUp();
    top = dir.path() / "account";
    std::filesystem::create_directories(top / stored_vault);
    local = std::make_shared<LocalFsAPI>(top.string());
    providers.add(local);
    auto root = entry_new(new_entry(localfs_slash_form(top.string()), "/", FileType::Directory, 0), *local);
    root->is_root = true;
    fs.root = root;
    vault_path = "/Vault";
  }
  std::map<std::string, Bytes> stored_files() const override {
    std::map<std::string, Bytes> out;
    for (const auto& e : std::filesystem::directory_iterator(top / stored_vault))
      if (e.is_regular_file()) out[e.path().filename().string()] = test::file_content<Bytes>(e.path());
    return out;
  }
  std::filesystem::path top;
  std::shared_ptr<LocalFsAPI> local;
};

TEST_F(CryptedUploadToRemote, TheAccountReceivesOnlySealedBytesUnderTheStoredName) { upload_each_case(); }

// Runs the coroutine on a runtime of its own, then ends that runtime: the jobs the coroutine
// left there (provider calls after a status change) have run or are dropped with what they hold.
void run_on_own_runtime(std::function<boost::asio::awaitable<void>()> f) {
  auto runtime = std::make_unique<Runtime>("crypt-end", 1, 1);
  std::promise<void> done;
  boost::asio::co_spawn(runtime->get_executor(), f(), [&](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
  runtime.reset();
}

// The stored entry of a pending upload reads the plain entry, whose crypt link holds the stored
// entry again: however the upload ends short of completion, nothing of it stays alive once the
// folder and the task let go.
TEST_F(CryptedUploadToRemote, AnUploadThatNeverCompletesLeavesNoEntryAlive) {
  using End = std::function<boost::asio::awaitable<void>(TransferManagerHandle&, std::string key, UploadTaskHandle)>;
  struct Ending {
    std::string name;
    // Ends the upload of a task the manager holds; the manager goes too when it shuts down.
    End end;
  };
  const auto remove = [](TransferManagerHandle& m, const std::string& key) {
    m->tasks.write([&](TaskMap& map) { map.remove(key); });
  };
  const std::vector<Ending> endings = {
      {"cancelled",
       [&](TransferManagerHandle& m, std::string key, UploadTaskHandle task) -> boost::asio::awaitable<void> {
         co_await cancel_upload_task(std::move(task));
         remove(m, key);
       }},
      {"failed for good, then removed",
       [&](TransferManagerHandle& m, std::string key, UploadTaskHandle task) -> boost::asio::awaitable<void> {
         for (int k = 0; k < 5; ++k) count_upload_failure(task, AppError(ErrorKind::Io, "disk gone"));
         EXPECT_TRUE(upload_task_status(*task).is(TransferState::FatalError));
         remove(m, key);
         co_return;
       }},
      {"removed while queued",
       [&](TransferManagerHandle& m, std::string key, UploadTaskHandle) -> boost::asio::awaitable<void> {
         remove(m, key);
         co_return;
       }},
      {"shut down",
       [](TransferManagerHandle& m, std::string, UploadTaskHandle) -> boost::asio::awaitable<void> {
         m.reset();
         co_return;
       }},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    const std::string name = "never done " + std::to_string(&ending - endings.data()) + ".bin";
    UploadDestination d;
    d.folder = vault_path;
    d.file_name = name;
    d.size = 70'000;
    d.source = {TransferSource::SourceContent{vault_pattern(d.size)}};
    // A file-system object of its own that goes when the case ends, as a fresh listing of the
    // account would forget the pending file.
    auto layer = std::make_unique<VirtualFs>();
    layer->root = fs.root;
    auto made = test::run_sync(prepare_upload_destination(own_process_caller("upload"), *layer, d));
    ASSERT_TRUE(made) << made.error().diagnostic();
    ASSERT_TRUE(entry_target_link(**made));
    const std::weak_ptr<const Entry> stored = *made;
    const std::weak_ptr<const Entry> plain = entry_linked_entry(*entry_target_link(**made));
    ASSERT_FALSE(plain.expired());

    auto manager = std::make_shared<TransferManager>(std::nullopt, nullptr, nullptr);
    UploadTaskRecord record;
    record.dest_path = vault_path;
    record.filename = name;
    const std::string key = join_path(vault_path, name);
    auto task = std::make_shared<UploadTask>(own_process_caller("upload"), TransferStatus(TransferState::Inqueue),
                                             TransferStatus(TransferState::Inqueue), 0, TransferTaskType::Upload,
                                             record, *made, FileTime{}, FileTime{});
    task->owner.set(manager);
    manager->tasks.write([&](TaskMap& map) { map.insert(key, task); });
    made = fail(ErrorKind::NotFound, "dropped");
    run_on_own_runtime([&]() { return ending.end(manager, key, std::move(task)); });
    layer.reset();
    EXPECT_TRUE(plain.expired());
    EXPECT_TRUE(stored.expired());
  }
}

// A pending upload renamed in the folder: whether or not it is under way, no plain name reaches
// the account, and the stored file ends under the stored form of the new name.
TEST_F(CryptedUploadToRemote, ARenamedPendingUploadKeepsStoredNamesAndEndsUnderTheNewName) {
  for (const TransferState state : {TransferState::Transfer, TransferState::WaitingforPreprocessing}) {
    const std::string tag = std::to_string(static_cast<int>(state));
    const std::string before = "before " + tag + ".txt";
    const std::string after = "after " + tag + ".txt";
    SCOPED_TRACE(before);
    const Bytes content = vault_pattern(70'000);
    UploadDestination d;
    d.folder = vault_path;
    d.file_name = before;
    d.size = content.size();
    d.source = {TransferSource::SourceContent{content}};
    auto made = test::run_sync(prepare_upload_destination(own_process_caller("upload"), fs, d));
    ASSERT_TRUE(made) << made.error().diagnostic();
    const EntryHandle stored = *made;

    const auto db_dir = dir.path() / ("tasks " + tag);
    std::filesystem::create_directories(db_dir);
    auto pool = build_user_data_db_pool(db_dir, UserDataDbTuning{});
    ASSERT_TRUE(pool) << pool.error().diagnostic();
    auto made_manager = init_transfer_tasks_db(*pool, std::nullopt, nullptr);
    ASSERT_TRUE(made_manager) << made_manager.error().diagnostic();
    TransferManagerHandle manager = *made_manager;
    UploadTaskRecord record;
    record.dest_path = vault_path;
    record.filename = before;
    const std::string from = join_path(vault_path, before);
    const std::string to = join_path(vault_path, after);
    auto task = std::make_shared<UploadTask>(own_process_caller("upload"), TransferStatus(state),
                                             TransferStatus(state), 0, TransferTaskType::Upload, record, stored,
                                             FileTime{}, FileTime{});
    task->owner.set(manager);
    manager->tasks.write([&](TaskMap& map) { map.insert(from, task); });
    // As a rename in the folder follows it: the listed entry takes its new path and name.
    const EntryHandle listed = fs.local_entries->find(from);
    ASSERT_TRUE(listed);
    rebase_path_keyed_map(*fs.local_entries, from, to);
    attr_set_name(listed->cells().attrib, after);
    on_renamed(*manager, from, to);

    EXPECT_EQ(upload_task_target_path(*task), to);
    EXPECT_EQ(entry_full_path(*stored), to);
    const std::string cloud_name = entry_cloud_name(*stored);
    EXPECT_TRUE(cloud_name.ends_with(CRYPTED_NAME_MARKER)) << cloud_name;
    auto sent = test::run_sync(
        entry_api(*stored)->upload(stored, std::make_shared<TransferSource>(d.source), false, nullptr));
    ASSERT_TRUE(sent) << sent.error().diagnostic();
    test::run_sync([&]() -> boost::asio::awaitable<bool> {
      co_await complete_upload_entry(fs, stored, true);
      co_return true;
    }());

    for (const std::string& call : account_calls()) {
      EXPECT_EQ(call.find(before), std::string::npos) << call;
      EXPECT_EQ(call.find(after), std::string::npos) << call;
    }
    std::vector<std::string> names;
    for (const auto& [name, bytes] : stored_files()) {
      auto plain = decrypt_file_name(name, kUploadVaultPassword);
      ASSERT_TRUE(plain) << name;
      if (*plain != before && *plain != after) continue;
      names.push_back(*plain);
      EXPECT_EQ(decode_sealed(bytes), content);
    }
    EXPECT_EQ(names, std::vector<std::string>{after});
    // The completed upload leaves no pending entry behind at either path.
    EXPECT_FALSE(fs.local_entries->find(to));
    EXPECT_FALSE(fs.local_entries->find(from));
    expect_deleted_through_folder(to, after);
  }
}

// A completed upload, whatever its source (its own bytes, or another file it was linked to),
// deleted through the folder: the stored file leaves the account.
TEST_F(CryptedUploadToRemote, ACompletedUploadDeletedThroughTheFolderLeavesTheAccount) {
  const Bytes content = vault_pattern(70'000);
  mem->add(entry_id(*folder), "source.bin", false, content);
  const std::vector<std::pair<std::string, TransferSource>> sources = {
      {"own bytes.txt", TransferSource{TransferSource::SourceContent{content}}},
      {"linked.txt", TransferSource{TransferSource::RemotePath{"/docs/source.bin"}}},
  };
  for (const auto& [name, source] : sources) {
    SCOPED_TRACE(name);
    UploadDestination d;
    d.folder = vault_path;
    d.file_name = name;
    d.size = content.size();
    d.source = source;
    auto made = test::run_sync(prepare_upload_destination(own_process_caller("upload"), fs, d));
    ASSERT_TRUE(made) << made.error().diagnostic();
    const EntryHandle stored = *made;
    auto sent = test::run_sync(
        entry_api(*stored)->upload(stored, std::make_shared<TransferSource>(source), false, nullptr));
    ASSERT_TRUE(sent) << sent.error().diagnostic();
    test::run_sync([&]() -> boost::asio::awaitable<bool> {
      co_await complete_upload_entry(fs, stored, true);
      co_return true;
    }());
    expect_deleted_through_folder(join_path(vault_path, name), name);
  }
}

TEST_F(CryptedUploadToLocalFolder, TheFolderReceivesOnlySealedBytesUnderTheStoredName) { upload_each_case(); }

}  // namespace
}  // namespace qv
