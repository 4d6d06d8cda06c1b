// The download-address, shared-link and encrypted-folder handlers over an in-memory account:
// the address a caller gets for a file, what a failing step leaves out, and every refusal of
// the encrypted-folder methods with and without the encrypted-folder code installed.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "entry/entry_listing.h"
#include "fs/fs_ops.h"
#include "fs/space.h"
#include "grpc/download_url_handlers.h"
#include "grpc/encrypted_handlers.h"
#include "grpc/file_handlers.h"
#include "grpc/grpc_routes.h"
#include "quorvalent.pb.h"
#include "store/dir_cache.h"
#include "store/user_data_db.h"
#include "support/memory_provider.h"
#include "support/test_support.h"
#include "support/dir_cache_fixture.h"
#include "support/write_fixture.h"

namespace qv::grpc {
namespace {

namespace asio = boost::asio;
namespace pb = quorvalent;
using namespace std::chrono;

// An account with memberships and shared links, mounted as /Links.
class LinkProvider : public test::MemoryProvider {
 public:
  using MemoryProvider::MemoryProvider;
  // The copy must have this class too; a clone made as the base class would lose the memberships
  // and the shared-link method below.
  CloudStorageApiHandle clone_box() const override { return std::make_shared<LinkProvider>(*this); }
  // The first membership has an empty name. The addresses expected below carry "Gold VIP" only, so
  // a nameless entry must not be the one that is picked.
  ApiTask<std::vector<CloudMembershipInfo>> get_cloud_memberships() const override {
    co_return std::vector<CloudMembershipInfo>{{"", std::nullopt, std::nullopt}, {"Gold VIP", std::nullopt, "x"}};
  }
  // Writes the call into the account's log in the form that the shared-link test compares, with
  // the password in brackets so that an absent one shows as "[]". The log is changed under the
  // account's mutex.
  ApiTask<void> add_shared_link(EntryHandle dest, std::string url, std::string password) const override {
    std::lock_guard lock(account().mutex);
    account().calls.push_back("add_shared_link " + entry_name(*dest) + " " + url + " [" + password + "]");
    co_return Result<void>{};
  }
};

// Mounts a second account beside the one of the base fixture and calls the service's handlers on
// both. The file system and the password functions reach the handlers through process-wide
// setters, so SetUp installs them and TearDown has to take them out again.
class FileLinkHandlers : public test::EntryFixture {
 protected:
  void SetUp() override {
    test::EntryFixture::SetUp();
    links = std::make_shared<LinkProvider>("Links", "u3");
    links->caps.is_local = false;
    providers.add(links);
    root = test::make_test_root(*mem);
    entry_set_parent(*folder, root);
    fs.root = root;
    // Both caches read the member now, which the tests never move, so time stands still for them.
    fs.dir_cache = *DirCache::create(test::test_dir_cache_options(
        dir.path() / "db", [this] { return now; }, [](const std::string&) { return std::uint64_t{600}; }));
    fs.caches = std::make_shared<FsCaches>([this] { return now; });
    set_file_handlers_vfs(&fs);
    // Records what the handlers ask for: "pw" becomes "pw persisted" or "pw in memory" under the
    // folder's path, and an absent password erases the entry. Tests read the map to see path, text
    // and persistence at once.
    set_folder_password_function([this](std::string_view path, std::optional<std::string> pw, bool persist) {
      if (pw)
        passwords[std::string(path)] = *pw + (persist ? " persisted" : " in memory");
      else
        passwords.erase(std::string(path));
    });
    // Answers from the same map, so a password set through the function above is the one found
    // here.
    set_file_properties_password_function([this](std::string_view path) -> std::optional<std::string> {
      auto it = passwords.find(std::string(path));
      if (it == passwords.end()) return std::nullopt;
      return it->second;
    });

    // add returns the new entry's id, which serves as the parent for whatever a test puts into
    // Movies.
    movies = links->add("root", "Movies", true);
    links->add(movies, "a b.mp4", false, test::bytes("0123456789"));
    // The root is listed first and the account's own root entry is then added to it as a child.
    // That entry is renamed to Links and given the root as parent, which is what makes paths such
    // as /Links/Movies resolve.
    ASSERT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/", false, false, false)));
    auto account = links->entry_of("root");
    attr_set_name(account->cells().attrib, "Links");
    entry_set_parent(*account, root);
    fs.dir_cache->add_child_to_cache("/", account, true);
  }
  void TearDown() override {
    // The password functions capture this fixture and would refer to a destroyed object if they
    // stayed. The two encrypted-folder functions are cleared as well, because another test depends
    // on their absence.
    set_encrypted_folder_name_function({});
    set_decrypted_view_function({});
    set_folder_password_function({});
    set_file_properties_password_function({});
    // The handlers lose their pointer to fs before the directory cache is stopped and released, so
    // none of them can reach a file system without its cache.
    set_file_handlers_vfs(nullptr);
    fs.dir_cache->stop();
    fs.dir_cache.reset();
    test::EntryFixture::TearDown();
  }

  // The counter is static and keeps growing from test to test, so no two tokens share a text. The
  // returned string is the bearer value, and root_dir is the folder the caller's paths are
  // resolved under.
  std::string api_token(TokenPerms perms, std::string root_dir) {
    static int n = 0;
    std::string t = "link-token-" + std::to_string(++n);
    store->put_api_token(t, TokenData{std::nullopt, std::move(root_dir), perms, "test", false, false});
    return t;
  }

  // Sends one request and returns the typed reply or the status. Without a token no authorization
  // entry is added at all. A method without a handler gives Unimplemented instead of a null
  // dereference, and Rep must be the method's real reply type.
  template <class Rep>
  std::expected<Rep, Status> call(std::string_view method, const google::protobuf::Message& req,
                                  std::optional<std::string> token) {
    const UnaryHandler* h = srv->unary(method);
    if (!h) return std::unexpected(Status(StatusCode::Unimplemented, "no handler"));
    CallContext ctx;
    ctx.method = find_method(method);
    if (token) ctx.metadata.add("authorization", "Bearer " + *token);
    // The lambda holds references to locals, and its closure lives until the end of this
    // statement. That is enough because run_sync returns only with the result.
    auto r = test::run_sync([&]() -> asio::awaitable<std::expected<UnaryReply, Status>> {
      co_return co_await (*h)(ctx, req);
    }());
    if (!r) return std::unexpected(r.error());
    return static_cast<const Rep&>(*r->message);
  }

  std::expected<pb::DownloadUrlPathInfo, Status> url_of(const std::string& path, const std::string& token,
                                                         bool direct = false) {
    pb::GetDownloadUrlPathRequest req;
    req.set_path(path);
    req.set_get_direct_url(direct);
    return call<pb::DownloadUrlPathInfo>("GetDownloadUrlPath", req, token);
  }

  // Names are sorted so that the order of the listing does not matter; capitals come first, hence
  // "Links" before "docs". A failed read gives an empty list, just like an empty folder.
  std::vector<std::string> listed(const std::string& path) {
    auto children = test::run_sync(read_dir(std::nullopt, fs, path, false, true, false));
    std::vector<std::string> names;
    if (children)
      for (const auto& c : *children) names.push_back(entry_name(*c));
    std::sort(names.begin(), names.end());
    return names;
  }

  // A stand-in for the encrypted-folder code: "<name>.qvcrypto" stores "<name>"; the view is a
  // folder named without the marker that links to the stored entry.
  void install_encrypted_layer() {
    set_encrypted_folder_name_function(
        [](std::string_view name, std::string_view) -> Result<std::string> { return std::string(name) + ".qvcrypto"; });
    set_decrypted_view_function([](EntryHandle stored, std::string password) -> ApiTask<EntryHandle> {
      // Only "pw" opens a folder, so a test can provoke a refused password with any other text.
      if (password != "pw") co_return fail(ErrorKind::InvalidLogin, "wrong password");
      std::string name = entry_name(*stored);
      // Cuts the nine characters of the marker: "box.qvcrypto" has twelve and becomes "box". The
      // stored name must end with the marker, as the length is not checked.
      name.resize(name.size() - std::string_view(".qvcrypto").size());
      // The view gets an id of its own and the provider of the stored entry. Its link keeps the
      // stored entry and the password, so the view leads back to what it was opened from.
      auto view = entry_new(new_entry("view-" + entry_id(*stored), name, FileType::Directory, 0), *entry_api(*stored));
      auto link = std::make_shared<CryptLink>();
      link->password = password;
      link->underlying = stored;
      view->cells().crypt_link.set(link);
      co_return EntryHandle(view);
    });
  }

  VirtualFs fs;
  EntryHandle root;
  std::shared_ptr<LinkProvider> links;
  std::string movies;
  system_clock::time_point now = system_clock::time_point(seconds(1'700'000'000));
  std::map<std::string, std::string> passwords;
  // Initialised before SetUp runs; this works because dir belongs to the base fixture and already
  // exists. The service below asks for the store through a function instead of holding its own
  // copy.
  std::shared_ptr<TokenStore> store =
      *TokenStore::init(dir.path(), *build_user_data_db_pool(dir.path()), [] { return TimePoint(seconds(1'800'000'000)); });
  std::shared_ptr<QuorvalentFileSrv> srv = build_service_handlers(HandlerEnv{[this] { return store; }});
};

TEST(DownloadUrlPath, ParametersInOrderAndEncoded) {
  struct Case {
    const char* path;
    bool preview;
    DownloadUrlQuery query;
    const char* want;
  };
  // The order is token, lazy_read, cloudname, membership, and an empty or false value is left out
  // together with its name. All leading slashes go, so "///x.txt" becomes "x.txt". Inner slashes
  // turn into %2F, which keeps the path one segment, and the two UTF-8 bytes of é into %C3%A9.
  // {SCHEME} and {HOST} stay in the address as literal text.
  const std::vector<Case> cases{
      {"/Movies/a b.mp4", false, {"", true, "Cloud A", ""},
       "/static/{SCHEME}/{HOST}/false/Movies%2Fa%20b.mp4?lazy_read=true&cloudname=Cloud%20A"},
      {"/Movies/a b.mp4", false, {"tok", true, "Cloud A", ""},
       "/static/{SCHEME}/{HOST}/false/Movies%2Fa%20b.mp4?token=tok&lazy_read=true&cloudname=Cloud%20A"},
      {"///x.txt", true, {}, "/static/{SCHEME}/{HOST}/true/x.txt"},
      {"d\\\xC3\xA9.txt", false, {"t", false, "/N", "Gold VIP"},
       "/static/{SCHEME}/{HOST}/false/d%5C%C3%A9.txt?token=t&cloudname=%2FN&membership=Gold%20VIP"},
  };
  for (const Case& c : cases) EXPECT_EQ(download_url_path(c.path, c.preview, c.query), c.want) << c.path;
}

TEST_F(FileLinkHandlers, DownloadUrlPathForEveryKindOfCaller) {
  const std::string device = store->device_token();
  auto info = url_of("/Links/Movies/a b.mp4", device);
  ASSERT_TRUE(info) << info.error().message;
  // The streaming route refuses requests without a token, so even a full-access caller's
  // address carries a credential: the read-only one made from its token, never the token.
  const std::string device_credential = store->read_credential(device);
  EXPECT_EQ(info->download_url_path(), "/static/{SCHEME}/{HOST}/false/Links%2FMovies%2Fa%20b.mp4?token=" +
                                           device_credential + "&cloudname=Links&membership=Gold%20VIP");
  EXPECT_EQ(info->download_url_path().find(device), std::string::npos);
  // The credential is useless as a login token, yet the store can trace it back to the token it
  // was made from.
  EXPECT_FALSE(store->validate_auth_token(device_credential));
  EXPECT_EQ(store->read_credential_source(device_credential), device);
  EXPECT_FALSE(info->has_direct_url());

  // An API token's address keeps the caller's own path: the route maps it under the root again.
  TokenPerms read_only;
  read_only.allow_read = true;
  // This caller's root is /Links, so the same file is requested as "Movies/a b.mp4", and its
  // address has no "Links%2F" in front.
  const std::string api = api_token(read_only, "/Links");
  info = url_of("Movies/a b.mp4", api);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->download_url_path(), "/static/{SCHEME}/{HOST}/false/Movies%2Fa%20b.mp4?token=" +
                                           store->read_credential(api) + "&cloudname=Links&membership=Gold%20VIP");

  struct Refusal {
    std::string path;
    StatusCode code;
    const char* message;
  };
  // Both requests ask for a direct address, so they could reach the provider if the checks came
  // too late. A null message means that only the code is compared.
  for (const Refusal& r : std::vector<Refusal>{{"Movies", StatusCode::InvalidArgument, "Cannot download directory"},
                                               {"Movies/none.mp4", StatusCode::NotFound, nullptr}}) {
    auto refused = url_of(r.path, api, true);
    ASSERT_FALSE(refused) << r.path;
    EXPECT_EQ(refused.error().code, r.code) << r.path;
    if (r.message) {
      EXPECT_EQ(refused.error().message, r.message);
    }
  }
  // Covers the calls so far: neither the plain addresses nor the two refusals may have asked the
  // provider for a download address.
  for (const auto& c : links->account().calls_snapshot()) EXPECT_FALSE(c.starts_with("get_download_url")) << c;

  // Without the read right the caller learns nothing, not even whether the file exists.
  TokenPerms list_only;
  // The file exists and lies under the token's root, so the missing read right is the only ground
  // for the refusal.
  list_only.allow_list = true;
  auto denied = url_of("Movies/a b.mp4", api_token(list_only, "/Links"));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, StatusCode::PermissionDenied);
  EXPECT_EQ(denied.error().message, "read permission required");
}

TEST_F(FileLinkHandlers, DirectUrlOnlyWhereTheProviderOffersOne) {
  const std::string device = store->device_token();
  const std::string path = "/Links/Movies/a b.mp4";
  // The provider's addresses are keyed by file id, and SetUp did not keep the one of this file, so
  // it is looked up by name.
  const std::string file_id = [&] {
    for (const auto& [id, f] : links->account().files)
      if (f.name == "a b.mp4") return id;
    return std::string();
  }();
  // Real time, not the fixture's fixed clock: the remaining lifetime is expected to be measured
  // from the moment of the call.
  const auto at = system_clock::now();
  struct Case {
    const char* name;
    bool support;
    std::optional<DownloadUrlInfo> url;  // none: the provider fails
    bool direct;
    std::optional<std::uint64_t> expires_min, expires_max;
  };
  // The first two rows still succeed and just lack the direct address. An expiry 3600 seconds
  // ahead may come back as little as 3500, which allows for a slow run. One that has passed comes
  // back as 0, never as a wrapped negative, and the address is still sent.
  const std::vector<Case> cases{
      {"switched off", false, DownloadUrlInfo{"https://cdn/x", "UA", {}, at, std::nullopt}, false, {}, {}},
      {"provider fails", true, std::nullopt, false, {}, {}},
      {"no expiry", true, DownloadUrlInfo{"https://cdn/x", "UA", {{"Referer", "r"}}, at, std::nullopt}, true, {}, {}},
      {"expires later", true, DownloadUrlInfo{"https://cdn/x", "UA", {}, at, at + seconds(3600)}, true, 3500, 3600},
      {"expired", true, DownloadUrlInfo{"https://cdn/x", "UA", {}, at - seconds(7200), at - seconds(3600)}, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    links->downloader.support_direct_link = c.support;
    {
      std::lock_guard lock(links->account().mutex);
      links->account().urls.clear();
      if (c.url) links->account().urls[file_id] = *c.url;
    }
    // Drops the address remembered on the entry; otherwise one fetched in an earlier row could
    // answer for this row.
    if (auto e = test::run_sync(find_by_path(fs, path, false, false))) remove_download_url(**e);
    auto info = url_of(path, device, true);
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_TRUE(info->download_url_path().starts_with("/static/{SCHEME}/{HOST}/false/Links%2FMovies"));
    EXPECT_EQ(info->has_direct_url(), c.direct);
    // Without a direct address, the user agent, expiry and headers that belong to it must be
    // absent too.
    if (!c.direct) {
      EXPECT_FALSE(info->has_user_agent());
      EXPECT_FALSE(info->has_expires_in());
      EXPECT_TRUE(info->additional_headers().empty());
      continue;
    }
    EXPECT_EQ(info->direct_url(), "https://cdn/x");
    EXPECT_EQ(info->user_agent(), "UA");
    EXPECT_EQ(info->has_expires_in(), c.expires_min.has_value());
    if (c.expires_min) {
      EXPECT_GE(info->expires_in(), *c.expires_min);
      EXPECT_LE(info->expires_in(), *c.expires_max);
    }
    if (!c.url->headers.empty()) {
      EXPECT_EQ(info->additional_headers().at("Referer"), "r");
    }
  }
}

TEST_F(FileLinkHandlers, SharedLinksGoToTheFolderProvider) {
  const std::string device = store->device_token();
  pb::AddSharedLinkRequest req;
  req.set_shared_link_url("https://share/abc");
  req.set_to_folder("/Links/Movies");
  ASSERT_TRUE(call<pb::Empty>("AddSharedLink", req, device));
  // The same request is sent again with only the password added, so the log must show two calls
  // for the same folder, in this order.
  req.set_shared_password("1234");
  ASSERT_TRUE(call<pb::Empty>("AddSharedLink", req, device));
  std::vector<std::string> saved;
  for (const auto& c : links->account().calls_snapshot())
    if (c.starts_with("add_shared_link")) saved.push_back(c);
  EXPECT_EQ(saved, (std::vector<std::string>{"add_shared_link Movies https://share/abc []",
                                             "add_shared_link Movies https://share/abc [1234]"}));

  // /docs belongs to the other account, whose provider has no shared links; the refusal names that
  // provider.
  req.set_to_folder("/docs");
  auto unsupported = call<pb::Empty>("AddSharedLink", req, device);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message, "add_shared_link is not supported for Mem");
  req.set_to_folder("/nowhere");
  EXPECT_EQ(call<pb::Empty>("AddSharedLink", req, device).error().code, StatusCode::NotFound);
}

TEST_F(FileLinkHandlers, EncryptedFoldersWithoutTheEncryptedFolderCode) {
  const std::string device = store->device_token();
  cloud_file("notes.txt", test::bytes("n"));
  struct Case {
    const char* parent;
    const char* name;
    StatusCode code;
    std::string message;
  };
  // An existing name is reported before the encrypted-folder code is needed: a folder gives
  // AlreadyExists, a file InvalidArgument. Only a free name gets as far as Unimplemented. The rows
  // run in order on one tree, and an empty message means that the text is not compared.
  const std::vector<Case> cases{
      {"/", "docs", StatusCode::AlreadyExists, "docs already exists"},
      {"/docs", "notes.txt", StatusCode::InvalidArgument, "notes.txt exists but not a directory"},
      {"/docs", "secret", StatusCode::Unimplemented, "encrypted folders are not available in this build: cannot create secret"},
      // The missing parent is made first when its own parent exists ...
      {"/docs/new", "secret", StatusCode::Unimplemented, "encrypted folders are not available in this build: cannot create secret"},
      // ... and not when that is missing too.
      {"/none/deeper", "secret", StatusCode::NotFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.parent) + " " + c.name);
    pb::CreateEncryptedFolderRequest req;
    req.set_parent_path(c.parent);
    req.set_folder_name(c.name);
    req.set_password("pw");
    req.set_save_password(true);
    auto r = call<pb::CreateFolderResult>("CreateEncryptedFolder", req, device);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // The parent "new" made for the fourth row stays although the creation failed. No "secret" is
  // left behind, and "none" was not made in the root.
  EXPECT_EQ(listed("/docs"), (std::vector<std::string>{"new", "notes.txt"}));
  EXPECT_EQ(listed("/"), (std::vector<std::string>{"Links", "docs"}));

  pb::UnlockEncryptedFileRequest unlock;
  unlock.set_path("/docs/new");
  unlock.set_password("pw");
  unlock.set_permanent_unlock(true);
  auto r = call<pb::FileOperationResult>("UnlockEncryptedFile", unlock, device);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, StatusCode::Unimplemented);
  EXPECT_EQ(r.error().message, "encrypted folders are not available to open new");

  // Locking a plain folder fails because of the folder itself, so the answer is PermissionDenied
  // even though no encrypted-folder code is installed.
  pb::FileRequest lock;
  lock.set_path("/docs/new");
  r = call<pb::FileOperationResult>("LockEncryptedFile", lock, device);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, StatusCode::PermissionDenied);
  EXPECT_EQ(r.error().message, "lock_encrypted_file /docs/new error: not encrypted");
  // The creations and the unlock all asked for the password to be kept, but a failed call must
  // record nothing.
  EXPECT_TRUE(passwords.empty());
}

TEST_F(FileLinkHandlers, CreateUnlockAndLockThroughTheEncryptedFolderCode) {
  install_encrypted_layer();
  TokenPerms perms;
  // Just the three encrypted-folder rights are granted, so the calls below also show that neither
  // the read nor the list right is needed for them.
  perms.allow_create_encrypt = perms.allow_unlock_encrypted = perms.allow_lock_encrypted = true;
  const std::string caller = api_token(perms, "/Links");
  // The stored folder of another one, as a listing shows it while locked.
  links->add(movies, "box.qvcrypto", true);

  pb::CreateEncryptedFolderRequest create;
  create.set_parent_path("Movies");
  create.set_folder_name("vault");
  create.set_password("pw");
  create.set_save_password(false);
  auto made = call<pb::CreateFolderResult>("CreateEncryptedFolder", create, caller);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(made->result().success());
  // The caller named the parent relative to its root, "Movies", but the result is the full path
  // from the top, with /Links in front.
  EXPECT_EQ(made->result().result_file_paths(0), "/Links/Movies/vault");
  EXPECT_EQ(made->folder_created().name(), "vault");
  EXPECT_TRUE(passwords.empty());
  // The new folder appears at once under its plain name, already open, while the other one still
  // shows the marker because nobody has unlocked it.
  EXPECT_EQ(listed("/Links/Movies"), (std::vector<std::string>{"a b.mp4", "box.qvcrypto", "vault"}));

  pb::UnlockEncryptedFileRequest unlock;
  // The wrong password goes first, on a folder that is still locked, to show that a refused unlock
  // leaves no password behind.
  unlock.set_path("Movies/box.qvcrypto");
  unlock.set_password("wrong");
  auto r = call<pb::FileOperationResult>("UnlockEncryptedFile", unlock, caller);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "wrong password");
  EXPECT_TRUE(passwords.empty());

  unlock.set_password("pw");
  r = call<pb::FileOperationResult>("UnlockEncryptedFile", unlock, caller);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->result_file_paths(0), "/Links/Movies/box");
  // The password is filed under the stored path with the marker, not under the path of the view
  // that was returned. It is held in memory because the request did not ask for a permanent
  // unlock.
  EXPECT_EQ(passwords.at("/Links/Movies/box.qvcrypto"), "pw in memory");

  pb::FileRequest lock;
  // An open folder is locked through the path of its view. The reply names the stored folder
  // again, and the password filed under that path is erased.
  lock.set_path("Movies/box");
  r = call<pb::FileOperationResult>("LockEncryptedFile", lock, caller);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->result_file_paths(0), "/Links/Movies/box.qvcrypto");
  EXPECT_FALSE(passwords.contains("/Links/Movies/box.qvcrypto"));
  // Both halves matter: the stored name has to come back, and the view has to go, or the folder
  // would be listed twice.
  const auto names = listed("/Links/Movies");
  EXPECT_NE(std::find(names.begin(), names.end(), "box.qvcrypto"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "box"), names.end());

  // Saving the password on creation keeps it persisted under the stored folder's path.
  create.set_folder_name("kept");
  create.set_save_password(true);
  ASSERT_TRUE(call<pb::CreateFolderResult>("CreateEncryptedFolder", create, caller));
  EXPECT_EQ(passwords.at("/Links/Movies/kept.qvcrypto"), "pw persisted");
}

}  // namespace
}  // namespace qv::grpc
