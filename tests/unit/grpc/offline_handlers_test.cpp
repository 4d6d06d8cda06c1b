// The fixed mappings between the offline-download replies and requests and the provider's
// values; the methods over an account that downloads on its own side.
#include "grpc/offline_handlers.h"

#include <gtest/gtest.h>

#include "fs/fs_ops.h"
#include "grpc/file_handlers.h"
#include "grpc/grpc_routes.h"
#include "grpc/method_table.h"
#include "quorvalent.pb.h"
#include "store/dir_cache.h"
#include "store/user_data_db.h"
#include "support/dir_cache_fixture.h"
#include "support/write_fixture.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;

TEST(OfflineMappings, StatusFilterAndRecordFollowTheirTables) {
  // Provider first, client second: 0 to 3 turn into 3, 0, 1, 2, while 4 and the unlisted 9 pass
  // through unchanged.
  const std::pair<std::int32_t, std::int32_t> statuses[] = {{0, 3}, {1, 0}, {2, 1}, {3, 2}, {4, 4}, {9, 9}};
  for (auto [provider, client] : statuses) EXPECT_EQ(offline_status_for_client(provider), client) << provider;
  // Here the client's value comes first. 0 and 1 change places, 2 and 3 stay, and the other values
  // tried (4, 7 and -1) fall back to 0, the same result as for client 1.
  const std::pair<std::int32_t, std::int32_t> filters[] = {{0, 1}, {1, 0}, {2, 2}, {3, 3}, {4, 0}, {7, 0}, {-1, 0}};
  for (auto [client, provider] : filters) EXPECT_EQ(offline_clear_filter(client), provider) << client;

  OfflineFile task;
  task.name = "movie.mkv";
  task.size = 42;
  task.url = "magnet:?xt=urn:btih:abc";
  task.status = 0;
  task.info_hash = "abc";
  task.add_time = 1700000000;
  task.parent_id = "folder-1";
  task.percend_done = 12.5;
  task.peers = 3;
  pb::OfflineFile out;
  fill_offline_file(out, task);
  EXPECT_EQ(out.name(), "movie.mkv");
  EXPECT_EQ(out.size(), 42u);
  EXPECT_EQ(out.url(), task.url);
  // The status goes through the table above: the provider's 0 is the client's 3. The other values
  // set on the task are copied as they are, and file_id, which was not set, comes out empty.
  EXPECT_EQ(out.status(), 3);
  EXPECT_EQ(out.info_hash(), "abc");
  EXPECT_EQ(out.file_id(), "");
  EXPECT_EQ(out.add_time(), 1700000000u);
  EXPECT_EQ(out.parent_id(), "folder-1");
  EXPECT_DOUBLE_EQ(out.percend_done(), 12.5);
  EXPECT_EQ(out.peers(), 3u);
}

// A provider that downloads on its own side: it notes every offline call with its arguments
// and every listing of a folder.
class OfflineAccount : public test::MemoryProvider {
 public:
  using MemoryProvider::MemoryProvider;
  // Shared by pointer, so calls made on a clone land in the log that the test reads. The const
  // methods can still append to it, since only the pointer is const in them.
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  CloudStorageApiHandle clone_box() const override { return std::make_shared<OfflineAccount>(*this); }
  ApiTask<std::vector<EntryHandle>> get_subfiles(EntryHandle folder, bool refresh) const override {
    // Noted ahead of the real listing, which the base class does. A listing answered from a cache
    // does not get here, so an entry marks one that the provider was asked for.
    calls->push_back("list " + entry_name(*folder));
    co_return co_await MemoryProvider::get_subfiles(folder, refresh);
  }
  ApiTask<void> add_offline_files(EntryHandle dest, std::string urls) const override {
    calls->push_back("add " + entry_name(*dest) + " " + urls);
    co_return Result<void>{};
  }
  ApiTask<void> clear_offline_files(std::int32_t filter, bool delete_files) const override {
    calls->push_back(fmt::format("clear {} {}", filter, delete_files));
    co_return Result<void>{};
  }
  ApiTask<void> remove_offline_files(std::vector<std::string> hashes, bool delete_files) const override {
    calls->push_back(fmt::format("remove {} {}", fmt::join(hashes, ","), delete_files));
    co_return Result<void>{};
  }
  ApiTask<void> restart_offline_task(std::string hash, std::string url, std::string parent) const override {
    calls->push_back("restart " + hash + " " + url + " " + parent);
    co_return Result<void>{};
  }
  ApiTask<OfflineFilePage> get_offline_files(std::uint32_t page) const override {
    OfflineFilePage out;
    out.page_no = page;
    out.page_row_count = 2;
    // 13 tasks at 2 a page make 7 pages, the last with a single task. The two statuses below, 0
    // and 1, are ones that the client mapping changes, so the test sees them as 3 and 0.
    out.page_count = 7;
    out.total_count = 13;
    for (std::int32_t s : {0, 1}) {
      OfflineFile f;
      f.name = "t" + std::to_string(s);
      f.status = s;
      out.offline_files.push_back(f);
    }
    co_return out;
  }
  ApiTask<OfflineFileList> get_offline_files_by_path(EntryHandle folder) const override {
    calls->push_back("tasks of " + entry_name(*folder));
    OfflineFileList out;
    out.status = {4, 9};
    co_return out;
  }
  ApiTask<OfflineQuota> get_offline_quota() const override { co_return OfflineQuota{10, 4, 6}; }
};

// Runs the full handler set over one OfflineAccount behind a VirtualFs. call() enters a handler,
// the handler finds the file system through the pointer set in SetUp, and the account notes what
// reaches it. The delay before a folder is listed again goes to a recorder, so no test waits for
// it.
class OfflineHandlers : public test::EntryFixture {
 protected:
  void SetUp() override {
    test::EntryFixture::SetUp();
    account = std::make_shared<OfflineAccount>("Off", "u-off", DataSourceType::Ftp);
    providers.add(account);
    fs.root = test::make_test_root(*account);
    fs.dir_cache = *DirCache::create(test::test_dir_cache_options(
        dir.path() / "db", [] { return std::chrono::system_clock::now(); },
        [](const std::string&) { return std::uint64_t{60}; }));
    // Builds /dl and /dl/inner: what the inner add returns is the parent for the outer one.
    account->add(account->add("root", "dl", true), "inner", true);
    EXPECT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/", false, false, false)));
    // The handlers keep this pointer, and the sleep hook keeps this, outside the fixture. TearDown
    // has to clear both before the fixture is gone.
    set_file_handlers_vfs(&fs);
    set_offline_refresh_sleep([this](std::chrono::seconds d) -> boost::asio::awaitable<void> {
      sleeps.push_back(d);
      co_return;
    });
    // A second caller whose root is /dl: the paths it sends start from there, so its /inner is
    // /dl/inner.
    store->put_api_token("rooted", TokenData{std::nullopt, "/dl", TokenPerms::all(), "rooted", false, false});
  }
  void TearDown() override {
    // The hooks go first, then the cache is stopped and released. The base class comes last,
    // because the cache was created under its dir.
    set_offline_refresh_sleep(nullptr);
    set_file_handlers_vfs(nullptr);
    fs.dir_cache->stop();
    fs.dir_cache.reset();
    test::EntryFixture::TearDown();
  }
  // Rep must be the reply type of the method named, since the cast at the end is not checked. An
  // empty bearer stands for the device token; another value is sent as it is.
  template <class Rep>
  std::expected<Rep, Status> call(std::string_view method, const google::protobuf::Message& req,
                                  std::string bearer = {}) {
    CallContext ctx;
    ctx.method = find_method(method);
    ctx.metadata.add("authorization", "Bearer " + (bearer.empty() ? store->device_token() : bearer));
    auto r = test::run_sync([&]() -> boost::asio::awaitable<std::expected<UnaryReply, Status>> {
      co_return co_await (*srv->unary(method))(ctx, req);
    }());
    if (!r) return std::unexpected(r.error());
    return static_cast<const Rep&>(*r->message);
  }

  std::shared_ptr<OfflineAccount> account;
  std::vector<std::chrono::seconds> sleeps;
  VirtualFs fs;
  // Built with the fixture object, before SetUp runs, in the base class's dir. srv comes after
  // store, as its environment hands out store when a handler asks.
  std::shared_ptr<TokenStore> store =
      *TokenStore::init(dir.path(), *build_user_data_db_pool(dir.path()), [] { return std::chrono::system_clock::now(); });
  std::shared_ptr<QuorvalentFileSrv> srv = build_service_handlers(HandlerEnv{[this] { return store; }});
};

TEST_F(OfflineHandlers, ProviderCallsAndRepliesFollowTheMappings) {
  pb::ClearOfflineFileRequest clear;
  clear.set_path("/dl");
  clear.set_filter(0);
  clear.set_delete_files(true);
  ASSERT_TRUE(call<pb::Empty>("ClearOfflineFiles", clear));
  // 7 is not in the filter table and is passed on as 0, where the client's 0 before it was passed
  // on as 1.
  clear.set_filter(7);
  ASSERT_TRUE(call<pb::Empty>("ClearOfflineFiles", clear));
  pb::RemoveOfflineFilesRequest remove;
  remove.set_cloud_name("Off");
  remove.set_cloud_account_id("u-off");
  // The hashes have to reach the provider in the order given, b before a. delete_files is left
  // unset and arrives as false.
  remove.add_info_hashes("b");
  remove.add_info_hashes("a");
  EXPECT_TRUE(call<pb::FileOperationResult>("RemoveOfflineFiles", remove)->success());
  pb::RestartOfflineFileRequest restart;
  restart.set_path("/dl");
  restart.set_info_hash("h");
  restart.set_url("u");
  restart.set_parent_id("p");
  ASSERT_TRUE(call<pb::Empty>("RestartOfflineTask", restart));
  pb::FileRequest by_path;
  by_path.set_path("/dl/inner");
  const auto listed = call<pb::OfflineFileListResult>("ListOfflineFilesByPath", by_path);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->has_status());
  EXPECT_EQ(listed->status().quota(), 4u);
  // Finding a path may list folders on the way. Those entries depend on what is cached, so they
  // are dropped before the offline calls are compared.
  std::erase_if(*account->calls, [](const std::string& c) { return c.starts_with("list "); });
  EXPECT_EQ(*account->calls, (std::vector<std::string>{"clear 1 true", "clear 0 true", "remove b,a false",
                                                       "restart h u p", "tasks of inner"}));

  pb::OfflineFileListAllRequest all;
  all.set_path("");
  all.set_page(3);
  const auto page = call<pb::OfflineFileListAllResult>("ListAllOfflineFiles", all);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->page_no(), 3u);
  EXPECT_EQ(page->page_count(), 7u);
  EXPECT_EQ(page->total_count(), 13u);
  EXPECT_TRUE(page->has_status());
  ASSERT_EQ(page->offline_files_size(), 2);
  EXPECT_EQ(page->offline_files(0).status(), 3);
  EXPECT_EQ(page->offline_files(1).status(), 0);
  pb::OfflineQuotaRequest quota;
  quota.set_cloud_name("Off");
  quota.set_cloud_account_id("u-off");
  const auto q = call<pb::OfflineQuotaInfo>("GetOfflineQuotaInfo", quota);
  ASSERT_TRUE(q);
  EXPECT_EQ(std::make_tuple(q->total(), q->used(), q->left()), std::make_tuple(10, 4, 6));

  // An account that is not registered, and for a rooted caller one whose folder is not inside
  // its root, is not found; with a path the cloud fields are not looked at.
  quota.set_cloud_account_id("nobody");
  auto missing = call<pb::OfflineQuotaInfo>("GetOfflineQuotaInfo", quota);
  EXPECT_EQ(missing.error().code, StatusCode::NotFound);
  EXPECT_EQ(missing.error().message, "cloud account nobody not found");
  quota.set_cloud_account_id("u-off");
  missing = call<pb::OfflineQuotaInfo>("GetOfflineQuotaInfo", quota, "rooted");
  EXPECT_EQ(missing.error().message, "cloud account u-off not found");
  // The request still names u-off, refused for this caller just above. With a path that exists
  // under the caller's root it now succeeds.
  quota.set_path("/inner");
  EXPECT_TRUE(call<pb::OfflineQuotaInfo>("GetOfflineQuotaInfo", quota, "rooted"));
}

TEST_F(OfflineHandlers, AnAddListsTheFolderAgainAfterTheDelay) {
  struct Case {
    const char* to_folder;
    const char* bearer;
    // Left out and 0 differ: without a value the folder is listed again after 10 seconds, with 0
    // it is not listed again at all.
    std::optional<std::uint64_t> delay;
    std::vector<std::string> calls;
    std::vector<std::chrono::seconds> sleeps;
  };
  const Case cases[] = {
      {"/dl", "", std::nullopt, {"add dl magnet:1", "list dl"}, {std::chrono::seconds(10)}},
      {"/dl", "", 0, {"add dl magnet:1"}, {}},
      {"/dl/inner", "", 3, {"add inner magnet:1", "list inner"}, {std::chrono::seconds(3)}},
      // An empty folder is the caller's root.
      {"", "rooted", 0, {"add dl magnet:1"}, {}},
  };
  // The rows run in turn on one fixture. The log and the sleeps are cleared for each, but the
  // directory cache is not, so a folder listed by an earlier row may still be cached in a later
  // one. Check the expected calls again after reordering rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to_folder);
    account->calls->clear();
    sleeps.clear();
    pb::AddOfflineFileRequest req;
    req.set_urls("magnet:1");
    req.set_to_folder(c.to_folder);
    if (c.delay) req.set_check_folder_after_secs(*c.delay);
    const auto added = call<pb::FileOperationResult>("AddOfflineFiles", req, c.bearer);
    ASSERT_TRUE(added);
    EXPECT_TRUE(added->success());
    // A listing of the root belongs to finding the path, not to the refresh under test. Other
    // listings still count, and so does their place after the add.
    std::erase_if(*account->calls, [](const std::string& call) { return call == "list /"; });
    EXPECT_EQ(*account->calls, c.calls);
    EXPECT_EQ(sleeps, c.sleeps);
  }
}

}  // namespace
}  // namespace qv::grpc
