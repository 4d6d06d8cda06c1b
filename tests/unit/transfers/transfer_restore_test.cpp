// Tasks across a restart (rows back into tasks and entries, the legacy file, the backup cap,
// the junk clean), and many files through the real local-folder provider.
#include <random>

#include <fmt/format.h>

#include "entry/entry_listing.h"
#include "support/legacy_task_file.h"
#include "support/write_fixture.h"
#include "transfers/transfer_support.h"

namespace qv {
namespace {

using test::TransferFixture;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class TransferRestore : public TransferFixture {
 protected:
  void SetUp() override {
    TransferFixture::SetUp();
    TransferFsHooks hooks;
    hooks.find_by_path = [this](std::string path) -> ApiTask<EntryHandle> {
      if (slash_paths_equal(path, "/docs")) co_return EntryHandle(folder);
      co_return fail(ErrorKind::NotFound, "no " + path);
    };
    set_transfer_fs_hooks(hooks);
  }
  // A second manager on the same table, as after a restart.
  TransferManagerHandle restarted(std::optional<std::filesystem::path> legacy = std::nullopt) {
    auto m = *init_transfer_tasks_db(pool, std::move(legacy), clock);
    EXPECT_TRUE(run(init_transfers(m)));
    return m;
  }
  test::ProviderLogLines logs;
};

TEST_F(TransferRestore, RowsComeBackAsTasksAndBrokenOnesAreDropped) {
  auto a = written("a.txt", text_bytes("alpha"));
  queue(a);
  auto b = written("b.txt", text_bytes("beta"));
  set_locked_optional_text(b->cells().shadow_id, "resume-state");
  queue(b);
  auto mem = entry_new(new_entry("m", "m.txt", FileType::RegularFile, 0), *provider);
  entry_set_parent(*mem, folder);
  mem->inline_content = std::make_shared<const Bytes>(text_bytes("in memory"));
  queue(mem);
  // A row whose folder is gone and an upload fed by a remote client cannot be served.
  UploadTaskRecord lost;
  lost.entry_source = make_source(SourceKind::SourcePath, (tmp_dir() / "lost").string());
  lost.dest_path = "/gone";
  lost.filename = "lost";
  std::ofstream(tmp_dir() / "lost") << "x";
  ASSERT_TRUE(persist_upload_task(*manager, "/gone/lost", TransferTaskType::Upload, lost));
  UploadTaskRecord grpc = lost;
  grpc.entry_source = make_source(SourceKind::RemoteGrpc, "id");
  grpc.dest_path = "/docs";
  ASSERT_TRUE(persist_upload_task(*manager, "/docs/lost", TransferTaskType::Upload, grpc));
  std::ofstream(tmp_dir() / "junk") << "junk";

  auto m = restarted();
  const auto restored = snapshot_upload_tasks(*m);
  ASSERT_EQ(restored.size(), 3u);
  EXPECT_EQ(restored[0].first, "/docs/a.txt");
  EXPECT_EQ(upload_task_status(*restored[0].second).state, TransferState::WaitingforPreprocessing);
  EXPECT_EQ(upload_task_status(*restored[1].second).state, TransferState::Inqueue);
  EXPECT_EQ(restored[0].second->requester.process_name, "upload");
  auto entry = upload_task_entry(*restored[0].second);
  EXPECT_EQ(entry_size(*entry), 5u);
  EXPECT_EQ(*run(entry_lazy_read(entry, 0, 5)), text_bytes("alpha"));
  EXPECT_EQ(*upload_task_entry(*restored[2].second)->inline_content, text_bytes("in memory"));
  EXPECT_EQ(m->next_order.get(), 5);
  EXPECT_EQ(rows().size(), 3u);
  // The clean kept the files of the restored tasks and deleted the rest.
  EXPECT_FALSE(std::filesystem::exists(tmp_dir() / "junk"));
  EXPECT_FALSE(std::filesystem::exists(tmp_dir() / "lost"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_dir()), std::filesystem::directory_iterator()), 2);
}

TEST_F(TransferRestore, EncryptedFilesGetTheirDecryptedViewBackWithTheStoredPassword) {
  std::map<std::string, std::string> passwords;
  std::vector<std::string> views;
  std::vector<EntryHandle> made_views;
  set_file_properties_password_function([&](std::string_view path) -> std::optional<std::string> {
    for (const auto& [name, pw] : passwords) {
      if (path.ends_with("/" + name)) return pw;
    }
    return std::nullopt;
  });
  set_decrypted_view_function([&](EntryHandle e, std::string pw) -> ApiTask<EntryHandle> {
    views.push_back(entry_name(*e) + ":" + pw);
    if (pw != "good") co_return fail(ErrorKind::InvalidData, "wrong password");
    auto view = entry_new(new_entry(std::nullopt, "plain.txt", FileType::RegularFile, 0), *provider);
    made_views.push_back(view);
    co_return EntryHandle(view);
  });
  passwords["a.qvcrypto"] = "good";
  passwords["b.qvcrypto"] = "bad";
  for (const char* name : {"a.qvcrypto", "b.qvcrypto", "c.qvcrypto", "d.QVCRYPTO"}) queue(written(name, text_bytes("x")));

  auto m = restarted();
  set_decrypted_view_function({});
  set_file_properties_password_function({});
  EXPECT_EQ(views, (std::vector<std::string>{"a.qvcrypto:good", "b.qvcrypto:bad"}));
  ASSERT_EQ(made_views.size(), 1u);
  EXPECT_EQ(entry_parent(*made_views[0]), folder);
  EXPECT_EQ(logs.count(LogLevel::Warn, "load_unuploaded_file: password error for "), 1u);
  EXPECT_EQ(logs.count(LogLevel::Warn, "load_unuploaded_file: password not found for "), 1u);
  // Every task keeps its own entry, whatever the view.
  const auto restored = snapshot_upload_tasks(*m);
  ASSERT_EQ(restored.size(), 4u);
  for (const auto& [key, task] : restored) EXPECT_EQ("/docs/" + entry_name(*upload_task_entry(*task)), key);
}

TEST_F(TransferRestore, JunkCleanKeepsFilesInUse) {
  // An open temporary file of a file being written, which no task names yet.
  auto open = run(LOCAL_FS_ROOT_API()->create_tmp_local_file(77, kOpenWriteCreate));
  ASSERT_TRUE(open) << open.error().message();
  const std::string open_path = entry_id(**open);
  std::ofstream(tmp_dir() / "stale") << "x";
  auto m = *init_transfer_tasks_db(pool, std::nullopt, clock);
  auto cleaned = run(clean_junk_files(m, {}));
  EXPECT_EQ(cleaned, std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
  EXPECT_TRUE(std::filesystem::exists(open_path));
  LOCAL_FS_ROOT_API()->openfile_table().remove(77);
  std::filesystem::remove(open_path);
}

TEST_F(TransferRestore, LegacyFileMigratesOnceIntoAnEmptyTable) {
  using test::legacy_file;
  using test::legacy_task;
  const auto legacy = dir.path() / "quorvalent.db";
  const auto file = legacy_file({{"/docs/1", legacy_task(1, "/C(a)/1", "/docs", "1", 1, "c")},
                                 {"/docs/bad", legacy_task(5, "/x", "/docs", "bad", 1)},
                                 {"/docs/2", legacy_task(1, "/C(a)/2", "/docs", "2", 1, "c")}});
  std::ofstream(legacy, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
  auto m = restarted(legacy);
  EXPECT_EQ(upload_task_count(*m), 2u);
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].order, 0);
  EXPECT_EQ(stored[1].order, 1);
  EXPECT_EQ(m->next_order.get(), 2);
  EXPECT_FALSE(std::filesystem::exists(legacy));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "quorvalent.db.migrated"));
  EXPECT_EQ(logs.count(LogLevel::Warn, "Failed to deserialize legacy task /docs/bad: "), 1u);
}

TEST_F(TransferRestore, BackupRowsBeyondTheCapArePruned) {
  settings([](SystemSettings& s) { s.backup_queue_high_water = 10; });  // below 1000: the cap is 1000
  {
    auto conn = pool->get();
    auto tx = sqlite::Transaction::begin(conn->get());
    UploadTaskRecord r;
    r.entry_source = make_source(SourceKind::RemotePath, "/C(a)/f");
    r.dest_path = "/C(b)";
    r.origin = make_operator(OperatorKind::Backup, "/src", "/dst");
    for (int i = 0; i < 1005; ++i) {
      r.filename = fmt::format("f{}", i);
      ASSERT_TRUE(insert_or_replace_task_row(conn->get(), "/C(b)/" + r.filename, i, TransferTaskType::Copy, r));
    }
    ASSERT_TRUE(tx->commit());
  }
  auto m = restarted();
  EXPECT_EQ(upload_task_count(*m), 1000u);
  EXPECT_EQ(rows().size(), 1000u);
  EXPECT_EQ(logs.count(LogLevel::Info, "transfers: pruned 5 deferred backup task rows beyond the 1000"), 1u);
}

TEST_F(TransferFixture, HundredFilesReachALocalFolderByteExact) {
  const auto dest_dir = dir.path() / "cloud";
  std::filesystem::create_directories(dest_dir);
  auto dest = std::make_shared<LocalFsAPI>(dest_dir.string());
  providers.add(dest);
  EntryAttr root_attr;
  root_attr.id = dest_dir.string();
  root_attr.filetype = FileType::Directory;
  EntryHandle dest_root = entry_new_qualified(root_attr, *dest);
  install_localfs_upload_hooks(manager);
  settings([](SystemSettings& s) {
    s.max_preprocess_tasks = 4;
    s.max_process_tasks = 4;
  });

  std::mt19937 rng(15);
  std::vector<Bytes> contents;
  for (int i = 0; i < 100; ++i) {
    const std::size_t size = i == 0 ? 0 : (i == 1 ? 1 : rng() % (i % 10 == 0 ? 3 * 1024 * 1024 : 40000));
    Bytes data(size);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    contents.push_back(data);
    queue(written(fmt::format("f{}.bin", i), data, dest_root, dest.get()));
  }
  EXPECT_EQ(upload_task_count(*manager), 100u);
  for (int i = 0; i < 200 && upload_task_count(*manager) > 0; ++i) step();
  EXPECT_EQ(upload_task_count(*manager), 0u);
  EXPECT_TRUE(rows().empty());
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(dest_dir / ("f" + std::to_string(i) + ".bin"), std::ios::binary);
    Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(got, contents[static_cast<std::size_t>(i)]) << i;
  }
  // The temporary files went with their uploads; nothing else was left in the cloud folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_dir()), std::filesystem::directory_iterator()), 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dest_dir), std::filesystem::directory_iterator()), 100);
  set_localfs_upload_hooks({});
}

}  // namespace
}  // namespace qv
