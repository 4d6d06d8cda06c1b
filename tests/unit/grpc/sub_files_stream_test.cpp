// A listing streamed by GetSubFiles carries, reply by reply, the records that the one-record
// builder gives each entry for that caller: the listing builder looks up what entries share
// once, and that must never show. The folder mixes files and folders, names that need
// escaping, entries with hashes, thumbnails and properties of their own, an entry of a second
// account and a folder with disk-cache rules of its own; it is listed for a caller at the
// virtual root and for one held in "/docs".
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include "api/api.h"
#include "api/entry_properties.h"
#include "fs/fs_ops.h"
#include "grpc/file_handlers.h"
#include "grpc/file_record.h"
#include "grpc/framing.h"
#include "grpc/handler_frame.h"
#include "grpc/service.h"
#include "grpc/grpc_test_support.h"
#include "quorvalent.pb.h"
#include "store/core_registries.h"
#include "store/dir_cache.h"
#include "store/file_properties.h"
#include "store/user_data_db.h"
#include "support/dir_cache_fixture.h"
#include "support/write_fixture.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
using qv::test::MemoryProvider;

constexpr auto kListedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
constexpr int kListedItems = 250;  // three replies: 100, 100 and 50

class SubFilesStream : public qv::test::EntryFixture {
 protected:
  void SetUp() override {
    qv::test::EntryFixture::SetUp();
    a = std::make_shared<MemoryProvider>("A", "ua", DataSourceType::Ftp);
    b = std::make_shared<MemoryProvider>("B", "ub", DataSourceType::Ftp);
    providers.add(a);
    providers.add(b);
    fs.root = qv::test::make_test_root(*a);
    fs.dir_cache = *DirCache::create(qv::test::test_dir_cache_options(
        dir.path() / "db", [] { return kListedAt; }, [](const std::string&) { return std::uint64_t{60}; }));
    const std::string docs = a->add("root", "docs", true);
    const std::string sub = a->add(docs, "sub", true);
    const char* odd[] = {"a b%.txt", "back\\slash.txt", "ünï.txt"};
    for (int i = 0; i < kListedItems; ++i) {
      const bool is_dir = i % 7 == 3;
      std::string name = i < 3 ? odd[i] : (is_dir ? "dir-" : "file-") + std::to_string(i) + ".dat";
      a->add(sub, name, is_dir, qv::test::bytes(std::string(static_cast<std::size_t>(i % 13), 'x')));
    }
    DiskCacheFolderSetting rule;
    rule.max_file_size = 9;
    rule.min_file_size = 1;
    rule.extensions = {"dat"};
    FILE_PROPERTIES_DB().set_disk_cache_folder_rules("/docs/sub/dir-10.dat", rule);
    set_file_handlers_vfs(&fs);
    add_file_handlers(*srv, HandlerEnv{[this] { return store; }});

    // The layer's listing is cached, so GetSubFiles serves these same entries, changed here.
    auto listed = qv::test::run_sync(read_dir(std::nullopt, fs, "/docs/sub", false, false, false));
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), static_cast<std::size_t>(kListedItems));
    const EntryHandle folder = entry_parent(*listed->front());
    for (std::size_t i = 0; i < listed->size(); ++i) {
      const EntryHandle& e = (*listed)[i];
      if (i % 5 == 1) insert_file_hash(e->cells().hashes, HashType::Md5, "d41d8cd98f00b204e9800998ecf8427e");
      if (i % 6 == 2) set_locked_optional_text(e->cells().thumbnail_url, "https://thumb/" + std::to_string(i));
      if (i % 9 == 4) set_entry_properties(e->cells().properties, EntryProperties{true, true, true, false, true, true});
    }
    // An entry of another account among them, as a merged folder would hold.
    auto other = b->entry_of(b->add("root", "from-b.txt", false, qv::test::bytes("b")));
    entry_set_parent(*other, folder);
    listed->insert(listed->begin() + 150, other);
    auto cached = fs.dir_cache->get_folder("/docs/sub");
    ASSERT_TRUE(cached);
    fs.dir_cache->put_folder("/docs/sub", CachedFolder{*listed, cached->insert_time});
    entries = std::move(*listed);
  }
  void TearDown() override {
    DiskCacheFolderSetting off;
    off.enabled = false;
    FILE_PROPERTIES_DB().set_disk_cache_folder_rules("/docs/sub/dir-10.dat", off);
    set_file_handlers_vfs(nullptr);
    fs.dir_cache->stop();
    fs.dir_cache.reset();
    qv::test::EntryFixture::TearDown();
  }

  std::string token(std::string root) {
    const std::string t = "lister-" + root;
    store->put_api_token(t, TokenData{std::nullopt, std::move(root), TokenPerms::all(), "test", false, false});
    return t;
  }

  // The replies of one GetSubFiles call through the dispatch, with its trailers' status.
  std::vector<pb::SubFilesReply> replies(const std::string& bearer, const std::string& path, std::string& status) {
    pb::ListSubFileRequest req;
    req.set_path(path);
    http::Request request;
    request.method = "POST";
    request.path = "/quorvalent.QuorvalentFileSrv/GetSubFiles";
    request.headers.add("content-type", "application/grpc");
    request.headers.add("authorization", "Bearer " + bearer);
    request.body = std::make_shared<test::ChunkedBody>(test::frame(req.SerializeAsString()));
    const QuorvalentFileSrvServer server(srv);
    http::Response response =
        qv::test::run_sync([&]() -> boost::asio::awaitable<http::Response> { co_return co_await server.dispatch(request); }());
    std::vector<pb::SubFilesReply> out;
    for (const auto& [flag, bytes] : test::split_frames(test::drain(response.body))) {
      EXPECT_EQ(flag, 0);
      EXPECT_TRUE(out.emplace_back().ParseFromString(bytes));
    }
    status = response.body ? std::string(response.body->trailers().get("grpc-status").value_or(""))
                           : std::string(response.headers.get("grpc-message").value_or("no body"));
    return out;
  }

  VirtualFs fs;
  std::shared_ptr<MemoryProvider> a, b;
  std::vector<EntryHandle> entries;
  std::shared_ptr<TokenStore> store =
      *TokenStore::init(dir.path(), *build_user_data_db_pool(dir.path()), [] { return kListedAt; });
  std::shared_ptr<QuorvalentFileSrv> srv = std::make_shared<QuorvalentFileSrv>();
};

TEST_F(SubFilesStream, RepliesCarryTheRecordOfEachEntryInOrder) {
  for (const std::string root : {"/", "/docs"}) {
    SCOPED_TRACE(root);
    const std::string bearer = root == "/" ? store->device_token() : token(root);
    std::string status;
    // The rooted caller names the folder from its root.
    const std::vector<pb::SubFilesReply> got = replies(bearer, root == "/" ? "/docs/sub" : "/sub", status);
    EXPECT_EQ(status, "0");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].sub_files_size(), 100);
    EXPECT_EQ(got[1].sub_files_size(), 100);
    EXPECT_EQ(got[2].sub_files_size(), 51);

    const TokenData caller = *store->find_token_data(bearer);
    const RecordContext context = record_context_for(*store, bearer, caller);
    std::size_t i = 0;
    bool saw_rule = false, saw_hash = false, saw_escape = false, saw_other = false;
    for (const auto& reply : got) {
      for (const auto& record : reply.sub_files()) {
        ASSERT_LT(i, entries.size());
        const pb::QuorvalentFile want = record_for_caller(caller, context, entries[i]);
        std::string diff;
        google::protobuf::util::MessageDifferencer differ;
        differ.ReportDifferencesToString(&diff);
        EXPECT_TRUE(differ.Compare(want, record)) << "record " << i << " (" << want.name() << "): " << diff;
        // What the builders take from what an entry shares with its folder and account, against
        // the entry layer's own answers.
        const Entry& e = *entries[i];
        const std::string full_path = slash_form(entry_full_path(e));
        EXPECT_EQ(record.full_path_name(), path_relative_to_root(full_path, root)) << i;
        if (!entry_is_dir(e)) {
          EXPECT_EQ(record.download_url_path().download_url_path(), download_url_path_for(full_path, context.token)) << i;
        }
        EXPECT_EQ(record.id(), entry_internal_id(e)) << i;
        EXPECT_EQ(record.size(), entry_size(e)) << i;
        EXPECT_EQ(record.cloud_api().name(), entry_api(e)->api_name()) << i;
        EXPECT_EQ(record.is_search_result(), entry_in_search_folder(e)) << i;
        EXPECT_EQ(record.has_detail_properties(), entry_has_detail_properties(e)) << i;
        EXPECT_EQ(record.can_offline_download(), entry_flag(e, EntryFlag::CanOfflineDownload)) << i;
        EXPECT_EQ(record.can_search(), entry_is_dir(e) && entry_flag(e, EntryFlag::CanSearch)) << i;
        saw_rule |= record.has_file_buffer_disk_cache_rules();
        saw_hash |= record.file_hashes_size() > 0;
        saw_escape |= record.download_url_path().download_url_path().find("a%20b%25.txt") != std::string::npos;
        saw_other |= record.cloud_api().name() == "B";
        ++i;
      }
    }
    EXPECT_EQ(i, entries.size());
    // The cases the listing builder shortcuts were all there to be compared.
    EXPECT_TRUE(saw_rule && saw_hash && saw_escape && saw_other);
    // The rooted caller's paths and addresses start below its root.
    int named = 0;
    for (const auto& reply : got) {
      for (const auto& record : reply.sub_files()) {
        if (record.name() != "a b%.txt") continue;
        ++named;
        EXPECT_EQ(record.full_path_name(), root == "/" ? "/docs/sub/a b%.txt" : "/sub/a b%.txt");
        const std::string url = record.download_url_path().download_url_path();
        EXPECT_NE(url.find(root == "/" ? "/docs%2Fsub%2Fa%20b%25.txt?token=" : "/sub%2Fa%20b%25.txt?token="),
                  std::string::npos)
            << url;
      }
    }
    EXPECT_EQ(named, 1);
  }
}

}  // namespace
}  // namespace qv::grpc
