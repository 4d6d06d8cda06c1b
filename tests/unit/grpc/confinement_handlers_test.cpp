// A limited token stays inside what it was given: handles serve only the token that opened
// them (never the mount's), a rooted token cannot rename, move or delete its own root, and it
// neither reaches the host's disks nor sees mount points outside its root. The file system is
// one in-memory account at the virtual root with /docs/sub/{f.txt, inner/}.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "fs/fs_ops.h"
#include "grpc/caller.h"
#include "grpc/file_handlers.h"
#include "grpc/grpc_routes.h"
#include "grpc/push_stream.h"
#include "quorvalent.pb.h"
#include "store/dir_cache.h"
#include "store/user_data_db.h"
#include "support/dir_cache_fixture.h"
#include "support/write_fixture.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
using test::MemoryProvider;

// The same frozen clock goes to the directory cache and to the token store, so no time passes
// between the steps of a test and nothing measured against it can run out midway.
constexpr auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
constexpr std::uint32_t kCreate = 258;

class Confinement : public test::EntryFixture {
 protected:
  // The base fixture comes first because the temporary directory and the provider list used below
  // belong to it. The account has to exist before the virtual root is built from it.
  void SetUp() override {
    test::EntryFixture::SetUp();
    a = std::make_shared<MemoryProvider>("A", "ua", DataSourceType::Ftp);
    providers.add(a);
    fs.root = test::make_test_root(*a);
    fs.dir_cache = *DirCache::create(test::test_dir_cache_options(
        dir.path() / "db", [] { return kNow; }, [](const std::string&) { return std::uint64_t{60}; }));
    // add() returns the id of the new entry, and that id is the parent of the next call. docs and
    // sub therefore hold ids, not paths, and names_in() takes them as they are.
    docs = a->add("root", "docs", true);
    sub = a->add(docs, "sub", true);
    a->add(sub, "f.txt", false, test::bytes("kept"));
    a->add(sub, "inner", true);
    EXPECT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/", false, false, false)));
    // The handlers find the file system through one process-wide pointer, so it is set last, when
    // root and cache are in place, and taken back in TearDown before the cache goes away.
    set_file_handlers_vfs(&fs);
  }
  // The order matters: handles are closed while the file system and its cache still work, then the
  // pointer is withdrawn, and only then is the cache stopped and released. The mount manager
  // outlives the fixture, so points inserted by a test are cleared here or the next test would see
  // them.
  void TearDown() override {
    // The result is dropped on purpose: created_by() also records handle 0 when a create failed,
    // and closing that one need not succeed.
    for (std::uint64_t fh : opened) (void)test::run_sync(close_file(fs, fh, 0, false));
    MOUNT_MANAGER().mount_points().write([](MountPointMap& m) { m.clear(); });
    set_file_handlers_vfs(nullptr);
    fs.dir_cache->stop();
    fs.dir_cache.reset();
    test::EntryFixture::TearDown();
  }

  std::string token(TokenPerms perms, std::string root = "/") {
    // The counter is static, so it runs on across the tests of the process and no two tokens share
    // a name: "confined-1", "confined-2" and so on.
    static int n = 0;
    std::string t = "confined-" + std::to_string(++n);
    store->put_api_token(t, TokenData{std::nullopt, std::move(root), perms, "test", false, false});
    return t;
  }

  // Calls a unary handler directly, without a network: the handler is looked up by method name and
  // the token travels as "Bearer <token>" in the metadata, so the handler resolves the caller
  // itself. A method with no registered handler comes back as Unimplemented, which no test here
  // expects, so a misspelled name fails the test.
  std::expected<UnaryReply, Status> call_raw(std::string_view method, const google::protobuf::Message& req,
                                            const std::string& bearer) {
    const UnaryHandler* h = srv->unary(method);
    if (!h) return std::unexpected(Status(StatusCode::Unimplemented, "no handler"));
    CallContext ctx;
    ctx.method = find_method(method);
    ctx.metadata.add("authorization", "Bearer " + bearer);
    // The coroutine uses ctx, req and h by reference. That holds because run_sync returns only
    // with the finished result, and the lambda lives until the end of this full expression.
    return test::run_sync([&]() -> boost::asio::awaitable<std::expected<UnaryReply, Status>> {
      co_return co_await (*h)(ctx, req);
    }());
  }
  // Success becomes Ok with an empty message. Tests that expect success compare the message with
  // "", so a failure prints the error text instead of a bare code.
  Status status_of(std::string_view method, const google::protobuf::Message& req, const std::string& bearer) {
    auto r = call_raw(method, req, bearer);
    return r ? Status(StatusCode::Ok, "") : r.error();
  }
  // Tells only whether the handler agreed to open the stream; the returned StreamReply is dropped
  // and none of its items are read.
  Status stream_status_of(std::string_view method, const google::protobuf::Message& req, const std::string& bearer) {
    const ServerStreamHandler* h = srv->server_stream(method);
    if (!h) return Status(StatusCode::Unimplemented, "no handler");
    CallContext ctx;
    ctx.method = find_method(method);
    ctx.metadata.add("authorization", "Bearer " + bearer);
    auto r = test::run_sync([&]() -> boost::asio::awaitable<std::expected<StreamReply, Status>> {
      co_return co_await (*h)(ctx, req);
    }());
    return r ? Status(StatusCode::Ok, "") : r.error();
  }

  // Reads the account behind the provider instead of listing through the virtual file system, so a
  // cached listing cannot hide a change. The lock guards the file table, the root entry is
  // skipped, and sorting lets tests compare with a fixed list whatever order the table has.
  std::vector<std::string> names_in(const std::string& parent_id) {
    std::vector<std::string> out;
    std::lock_guard lock(a->account().mutex);
    for (const auto& [id, f] : a->account().files)
      if (f.parent_id == parent_id && id != "root") out.push_back(f.name);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Opens a file directly in the file system under the given requester, with no token involved,
  // the way a local program on the mount would. The handle is noted so that TearDown closes it.
  std::uint64_t created(Requester who, const std::string& path) {
    auto fh = test::run_sync(create_file(std::move(who), fs, path, kCreate));
    EXPECT_TRUE(fh) << fh.error().message();
    opened.push_back(*fh);
    return *fh;
  }
  // Creates the file through the service, so the handle belongs to the bearer. The parent path is
  // fixed, so the token must see /docs/sub under that name, as one rooted at "/" does. A failed
  // create is reported and yields 0.
  std::uint64_t created_by(const std::string& bearer, const std::string& name) {
    pb::CreateFileRequest req;
    req.set_parent_path("/docs/sub");
    req.set_file_name(name);
    auto r = call_raw("CreateFile", req, bearer);
    EXPECT_TRUE(r) << r.error().message;
    // The reply holds its message by base type; the cast is right only because CreateFile answers
    // with CreateFileResult.
    const std::uint64_t fh = r ? static_cast<const pb::CreateFileResult&>(*r->message).file_handle() : 0;
    opened.push_back(fh);
    return fh;
  }

  VirtualFs fs;
  std::shared_ptr<MemoryProvider> a;
  std::string docs, sub;
  std::vector<std::uint64_t> opened;
  // Member initializers run after the base class is built, so dir is usable here. The store must
  // stay declared before srv, whose handlers ask for it.
  std::shared_ptr<TokenStore> store =
      *TokenStore::init(dir.path(), *build_user_data_db_pool(dir.path()), [] { return kNow; });
  // The callback captures this and returns the current store on each call, so the handlers see
  // tokens added after they were built.
  std::shared_ptr<QuorvalentFileSrv> srv = build_service_handlers(HandlerEnv{[this] { return store; }});
};

TokenPerms writing() {
  TokenPerms p;
  p.allow_write = true;
  p.allow_create_file = true;
  return p;
}

// A write-only token, another token and even the device token are refused a handle they did
// not open: the mount's handle of a local program and another token's handle look as if they
// did not exist, and stay open with nothing written.
TEST_F(Confinement, HandlesServeOnlyTheTokenThatOpenedThem) {
  // Both tokens have the default root "/", so every file here is within their reach and only the
  // ownership of the handle can cause a refusal.
  const std::string owner = token(writing());
  const std::string other = token(writing());
  const std::string device = store->device_token();
  const std::uint64_t mount_fh = created(Requester{"cat", 4242}, "/docs/sub/held.txt");
  const std::uint64_t owned_fh = created_by(owner, "mine.txt");

  const struct {
    const char* who;
    std::string bearer;
    std::uint64_t fh;
  } cases[] = {
      {"write-only token on the mount's handle", other, mount_fh},
      {"device token on the mount's handle", device, mount_fh},
      {"another token on a token's handle", other, owned_fh},
      {"device token on a token's handle", device, owned_fh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    // The expected text is the one for a handle number that is not in the table, so a caller
    // cannot tell a foreign handle from one that does not exist.
    const std::string unknown = fmt::format("find_entry_by_fh {} not found in fh_table", c.fh);
    pb::WriteFileRequest write;
    write.set_file_handle(c.fh);
    write.set_buffer("intruder");
    write.set_length(8);
    const Status refused = status_of("WriteToFile", write, c.bearer);
    EXPECT_EQ(refused.code, StatusCode::NotFound);
    EXPECT_EQ(refused.message, unknown);
    // Repeats the write with the close flag set, since a handler that acted on the flag before
    // checking the owner would close the handle while still refusing the bytes.
    write.set_close_file(true);
    EXPECT_EQ(status_of("WriteToFile", write, c.bearer).message, unknown);
    pb::CloseFileRequest close;
    close.set_file_handle(c.fh);
    // Closing a foreign handle answers Ok, so the status proves nothing. The lookup that follows
    // shows whether the handle is really still open.
    EXPECT_EQ(status_of("CloseFile", close, c.bearer).code, StatusCode::Ok);
    auto still = find_entry_by_fh(fs, c.fh);
    ASSERT_TRUE(still) << "the handle was closed by a caller that did not open it";
    // The file was created empty, so if the 8 bytes of "intruder" had got through, the size would
    // no longer be 0.
    EXPECT_EQ(entry_size(*still->entry), 0u) << "bytes reached a file through a foreign handle";
  }

  // The owner itself writes through its handle.
  pb::WriteFileRequest write;
  write.set_file_handle(owned_fh);
  write.set_buffer("mine");
  write.set_length(4);
  EXPECT_EQ(status_of("WriteToFile", write, owner).message, "");
  // The size of 4 also shows that the earlier attempts by other tokens left this handle usable.
  auto mine = find_entry_by_fh(fs, owned_fh);
  ASSERT_TRUE(mine);
  EXPECT_EQ(entry_size(*mine->entry), 4u);
}

// "", "/", ".." and every other spelling of the root itself are refused to every method that
// renames, moves or deletes, before anything changes; inside the root the same calls work.
TEST_F(Confinement, RootedTokenCannotRenameMoveOrDeleteItsRoot) {
  // The token holds every permission flag, so a refusal can come only from the path. Its root is
  // an existing folder with content, so a call let through would have something to change.
  const std::string rooted = token(TokenPerms::all(), "/docs/sub");
  const std::string_view refusal = kTokenRootUnchangeable;
  // Each spelling must end at the token's own root: a parent step cannot climb above it, so
  // "../.." means /docs/sub here and not "/", and a lone backslash counts like a slash.
  for (const std::string root : {"", "/", "..", "../..", "\\", "./", "/../"}) {
    SCOPED_TRACE("path '" + root + "'");
    pb::RenameFileRequest rename;
    rename.set_the_file_path(root);
    rename.set_new_name("taken");
    pb::RenameFilesRequest renames;
    auto* one = renames.add_rename_files();
    one->set_the_file_path(root);
    one->set_new_name("taken");
    pb::FileRequest single;
    single.set_path(root);
    pb::MultiFileRequest many;
    // The permitted path comes first. A handler that checked and deleted one path at a time would
    // already have removed f.txt on reaching the root, and the listing of sub below would show it.
    many.add_path("/f.txt");
    many.add_path(root);
    pb::MoveFileRequest move;
    move.add_the_file_paths(root);
    // The destination is a real folder inside the root, which leaves the source as the only reason
    // to refuse.
    move.set_dest_path("/inner");
    const struct {
      const char* method;
      const google::protobuf::Message& req;
    } calls[] = {
        {"RenameFile", rename},      {"RenameFiles", renames},        {"DeleteFile", single},
        {"DeleteFilePermanently", single}, {"DeleteFiles", many}, {"DeleteFilesPermanently", many},
        {"MoveFile", move},          {"LockEncryptedFile", single},
    };
    for (const auto& c : calls) {
      const Status s = status_of(c.method, c.req, rooted);
      EXPECT_EQ(s.code, StatusCode::PermissionDenied) << c.method;
      // The text is compared as well as the code, because a missing permission flag could also
      // answer PermissionDenied.
      EXPECT_EQ(s.message, refusal) << c.method;
    }
    EXPECT_EQ(names_in(docs), std::vector<std::string>{"sub"});
    EXPECT_EQ(names_in(sub), (std::vector<std::string>{"f.txt", "inner"}));
  }

  pb::RenameFileRequest inside;
  // "/f.txt" is relative to the token's root and so names /docs/sub/f.txt.
  inside.set_the_file_path("/f.txt");
  inside.set_new_name("g.txt");
  EXPECT_EQ(status_of("RenameFile", inside, rooted).message, "");
  pb::FileRequest gone;
  gone.set_path("/inner");
  EXPECT_EQ(status_of("DeleteFilePermanently", gone, rooted).message, "");
  // One listing confirms both calls: f.txt now appears as g.txt, and inner is gone.
  EXPECT_EQ(names_in(sub), std::vector<std::string>{"g.txt"});
}

// The host's disks are not inside any root: a rooted token is refused the local-disk methods
// and adding a host folder as an account, whatever flags it holds, and nothing is made.
TEST_F(Confinement, RootedTokenDoesNotReachTheHostDisks) {
  const std::string rooted = token(TokenPerms::all(), "/docs");
  const std::filesystem::path host = dir.path() / "host";
  // The folder really exists, so a refusal cannot be mistaken for a missing path.
  std::filesystem::create_directories(host);
  pb::LocalGetSubFilesRequest list;
  list.set_parent_folder(host.string());
  pb::LocalCreateFolderRequest make;
  make.set_parent_folder(host.string());
  make.set_folder_name("made");
  pb::AddLocalFolderRequest add;
  add.set_local_folder_path(host.string());

  for (const Status& s : {stream_status_of("LocalGetSubFiles", list, rooted), status_of("LocalCreateFolder", make, rooted),
                          status_of("APIAddLocalFolder", add, rooted)}) {
    EXPECT_EQ(s.code, StatusCode::PermissionDenied);
    EXPECT_EQ(s.message, kRootedNoHostDisk);
  }
  EXPECT_FALSE(std::filesystem::exists(host / "made"));
  // The device token still browses.
  EXPECT_EQ(stream_status_of("LocalGetSubFiles", list, store->device_token()).code, StatusCode::Ok);
}

// A rooted token sees and handles only the mount points whose source lies inside its root,
// the source relative to it; the others answer as missing and stay as they were.
TEST_F(Confinement, MountPointsOutsideTheRootAreNotThere) {
  const std::string rooted = token(TokenPerms::all(), "/docs");
  // The entries are put straight into the manager's table and nothing is mounted. "/" contains the
  // token's root without lying inside it, and "/docsx" only shares its first letters with "/docs",
  // so a plain text prefix test would wrongly let it in.
  MOUNT_MANAGER().mount_points().write([](MountPointMap& m) {
    MountPointEntry inside;
    inside.options.source_path = "/docs/sub";
    inside.options.mount_point = "/mnt/inside";
    MountPointEntry whole;
    whole.options.source_path = "/";
    whole.options.mount_point = "/mnt/whole";
    MountPointEntry beside;
    beside.options.source_path = "/docsx";
    beside.options.mount_point = "/mnt/beside";
    m.insert_or_assign("/mnt/inside", inside);
    m.insert_or_assign("/mnt/whole", whole);
    m.insert_or_assign("/mnt/beside", beside);
  });

  auto listed = call_raw("GetMountPoints", pb::Empty{}, rooted);
  ASSERT_TRUE(listed) << listed.error().message;
  const auto& points = static_cast<const pb::GetMountPointsResult&>(*listed->message);
  ASSERT_EQ(points.mount_points_size(), 1);
  EXPECT_EQ(points.mount_points(0).mount_point(), "/mnt/inside");
  // The root is cut from the source, so /docs/sub becomes /sub, while the mount point itself is
  // reported unchanged.
  EXPECT_EQ(points.mount_points(0).source_dir(), "/sub");
  auto all = call_raw("GetMountPoints", pb::Empty{}, store->device_token());
  ASSERT_TRUE(all);
  EXPECT_EQ(static_cast<const pb::GetMountPointsResult&>(*all->message).mount_points_size(), 3);

  pb::MountPointRequest whole;
  whole.set_mount_point("/mnt/whole");
  pb::UpdateMountPointRequest update;
  update.set_mount_point("/mnt/whole");
  update.mutable_new_mount_option()->set_mount_point("/mnt/whole");
  update.mutable_new_mount_option()->set_source_dir("/");
  const struct {
    const char* method;
    const google::protobuf::Message& req;
    // Each method has its own wording for a missing mount point, and a hidden one must answer with
    // exactly that text.
    std::string message;
  } cases[] = {
      {"RemoveMountPoint", whole, "is_mounted /mnt/whole failed, mountpoint not found"},
      {"UpdateMountPoint", update, "is_mounted /mnt/whole failed, mountpoint not found"},
      {"Mount", whole, "mount /mnt/whole failed, mountpoint not found"},
      {"Unmount", whole, "unmount /mnt/whole failed, mountpoint not found"},
  };
  for (const auto& c : cases) {
    const Status s = status_of(c.method, c.req, rooted);
    EXPECT_EQ(s.code, StatusCode::NotFound) << c.method;
    EXPECT_EQ(s.message, c.message) << c.method;
  }
  // The table is read directly, since the rooted token could not see a change to this entry. The
  // ASSERT leaves only the lambda, which is enough to keep at() from being reached without the
  // entry.
  MOUNT_MANAGER().mount_points().read([](const MountPointMap& m) {
    ASSERT_TRUE(m.contains("/mnt/whole"));
    EXPECT_EQ(m.at("/mnt/whole").options.source_path, "/");
    EXPECT_EQ(m.size(), 3u);
  });
}

// The running service attaches to file-change items the record of the changed item as the
// stream's caller sees it, and looks up nothing outside the caller's root.
TEST_F(Confinement, PushStreamFileRecordsComeFromTheServiceFileSystem) {
  const PushSources sources = service_push_sources(HandlerEnv{[this] { return store; }});
  ASSERT_TRUE(sources.file_record) << "the service attaches no file records";
  ASSERT_TRUE(sources.caller);
  const std::string rooted = token(TokenPerms::all(), "/docs");
  // This root is a sibling of f.txt, not its parent, so the file exists but lies outside what the
  // token may see.
  const std::string deep = token(TokenPerms::all(), "/docs/sub/inner");
  const auto record = [&](const std::string& path, const std::string& bearer) {
    return test::run_sync(sources.file_record(path, bearer));
  };
  auto seen = record("/docs/sub/f.txt", rooted);
  ASSERT_TRUE(seen);
  // The same file has two names: /sub/f.txt for the token rooted at /docs and the full path for
  // the device token below.
  EXPECT_EQ(seen->full_path_name(), "/sub/f.txt");
  EXPECT_EQ(seen->name(), "f.txt");
  auto full = record("/docs/sub/f.txt", store->device_token());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->full_path_name(), "/docs/sub/f.txt");
  EXPECT_FALSE(record("/docs/sub/f.txt", deep)) << "a record outside the caller's root was built";
  // A missing file and an unknown token give the same empty result as a path outside the root.
  EXPECT_FALSE(record("/docs/sub/missing.txt", rooted));
  EXPECT_FALSE(record("/docs/sub/f.txt", "no-such-token"));

  EXPECT_EQ(sources.caller(rooted)->root_dir, "/docs");
  EXPECT_FALSE(sources.caller(std::string("no-such-token")));
  EXPECT_FALSE(sources.caller(std::nullopt));
}

}  // namespace
}  // namespace qv::grpc
