// The protocol logins and RemoveCloudAPI through their handlers, on a registry with real
// account files in a temporary data folder. The protocols' logins are fakes that hand back an
// in-memory account; removals that must come back after a restart use local-folder accounts,
// the type a restarted registry can rebuild.
#include "grpc/cloud_login_handlers.h"

#include <gtest/gtest.h>

#include <functional>

#include <mutex>

#include "api/base_fs_api.h"
#include "api/localfs/apilocalfile.h"
#include "config/settings.h"
#include "core/fs_util.h"
#include "grpc/method_table.h"
#include "quorvalent.pb.h"
#include "registry/registry.h"
#include "store/user_data_db.h"
#include "support/account_registry.h"
#include "support/memory_provider.h"
#include "support/test_support.h"

namespace qv::grpc {
namespace {

namespace asio = boost::asio;
namespace pb = quorvalent;
using namespace std::chrono;
using qv::test::run_sync;
using qv::test::TempDir;

// An account a protocol login hands back: its saved login, settings and the calls of the
// removal, shared by its clones as a real provider's are.
class LoggedInAccount final : public test::MemoryProvider {
 public:
  struct Shared {
    std::mutex m;
    CloudAPIDownloaderConfig config;
    std::vector<std::string> calls;
    std::optional<AppError> on_remove_error;
  };
  LoggedInAccount(std::string name, std::string user, bool sync_to_cloud)
      : MemoryProvider(std::move(name), std::move(user)), shared_(std::make_shared<Shared>()) {
    caps.is_cloud_api = true;
    caps.is_login_local_only = !sync_to_cloud;
  }
  CloudStorageApiHandle clone_box() const override { return std::make_shared<LoggedInAccount>(*this); }
  Result<Bytes> save_to_messagepack() const override { return Bytes{'L', 'O', 'G', 'I', 'N'}; }
  CloudAPIDownloaderConfig downloader_config() const override {
    std::lock_guard l(shared_->m);
    return shared_->config;
  }
  void set_downloader_config(CloudAPIDownloaderConfig c) const override {
    std::lock_guard l(shared_->m);
    shared_->config = std::move(c);
  }
  ApiTask<void> on_remove() const override {
    std::optional<AppError> error;
    {
      std::lock_guard l(shared_->m);
      shared_->calls.push_back("on_remove");
      error = shared_->on_remove_error;
    }
    if (error) co_return fail(*error);
    co_return Result<void>{};
  }
  // The removal must ignore a failing logout.
  ApiTask<void> logout() const override {
    {
      std::lock_guard l(shared_->m);
      shared_->calls.push_back("logout");
    }
    co_return fail(ErrorKind::NotConnected, "logout refused");
  }
  std::vector<std::string> calls() const {
    std::lock_guard l(shared_->m);
    return shared_->calls;
  }
  std::shared_ptr<Shared> shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

using LoginAccounts = qv::test::AccountRegistry;

// What the fake logins were given, and what they answer.
struct FakeLogins {
  std::vector<FtpLoginInfo> ftp_calls;
  std::vector<SftpLoginInfo> sftp_calls;
  std::vector<WebDavLoginRequest> webdav_calls;
  std::vector<SmbLoginInfo> smb_calls;
  std::optional<AppError> failure;
  std::shared_ptr<LoggedInAccount> last;

  ProtocolLogins logins() {
    ProtocolLogins out;
    out.ftp = [this](FtpLoginInfo record) -> ApiTask<CloudStorageApiHandle> {
      ftp_calls.push_back(record);
      if (failure) co_return fail(*failure);
      last = std::make_shared<LoggedInAccount>(
          "FTP", fmt::format("{}@{}-{}", record.username, record.host, record.port), record.sync_to_cloud);
      co_return CloudStorageApiHandle(last);
    };
    out.sftp = [this](SftpLoginInfo record) -> ApiTask<CloudStorageApiHandle> {
      sftp_calls.push_back(record);
      if (failure) co_return fail(*failure);
      last = std::make_shared<LoggedInAccount>(
          "SFTP", fmt::format("{}@{}-{}", record.username, record.host, record.port), record.sync_to_cloud);
      co_return CloudStorageApiHandle(last);
    };
    out.smb = [this](SmbLoginInfo record) -> ApiTask<CloudStorageApiHandle> {
      smb_calls.push_back(record);
      if (failure) co_return fail(*failure);
      last = std::make_shared<LoggedInAccount>(
          "SMB", fmt::format("{}@{}-{}", record.username, record.server, record.share), record.sync_to_cloud);
      co_return CloudStorageApiHandle(last);
    };
    out.webdav = [this](WebDavLoginRequest request) -> ApiTask<CloudStorageApiHandle> {
      webdav_calls.push_back(request);
      if (failure) co_return fail(*failure);
      last = std::make_shared<LoggedInAccount>("WebDAV", request.username + "@dav.test", !request.do_not_sync_to_cloud);
      // The probe's own defaults: the data proxy follows the api proxy.
      CloudAPIDownloaderConfig config;
      config.api_proxy = request.api_proxy;
      config.data_proxy = request.api_proxy;
      last->set_downloader_config(config);
      co_return CloudStorageApiHandle(last);
    };
    return out;
  }
};

struct LoginService {
  TempDir dir;
  TempDir data;
  TempDir folder;
  std::shared_ptr<TokenStore> store =
      *TokenStore::init(dir.path(), *build_user_data_db_pool(dir.path()), [] { return TimePoint(seconds(1'800'000'000)); });
  FakeLogins fakes;
  std::unique_ptr<LoginAccounts> accounts = std::make_unique<LoginAccounts>(data.path());
  std::unique_ptr<QuorvalentFileSrv> srv;
  std::string token;

  LoginService() {
    serve();
    token = api_token(TokenPerms::all());
  }
  void serve() {
    srv = std::make_unique<QuorvalentFileSrv>();
    add_cloud_login_handlers(*srv, HandlerEnv{[this] { return store; }}, accounts->registry.get(), fakes.logins());
  }

  std::string api_token(TokenPerms perms, std::string root = "/") {
    static int n = 0;
    std::string t = "login-" + std::to_string(++n);
    store->put_api_token(t, TokenData{std::nullopt, std::move(root), perms, "test", false, false});
    return t;
  }

  template <class Rep>
  std::expected<Rep, Status> call(std::string_view method, const google::protobuf::Message& req) {
    return call_as<Rep>(method, req, token);
  }
  template <class Rep>
  std::expected<Rep, Status> call_as(std::string_view method, const google::protobuf::Message& req,
                                     const std::string& with) {
    CallContext ctx;
    ctx.method = find_method(method);
    ctx.metadata.add("authorization", "Bearer " + with);
    auto r = run_sync([&]() -> asio::awaitable<std::expected<UnaryReply, Status>> {
      co_return co_await (*srv->unary(method))(ctx, req);
    }());
    if (!r) return std::unexpected(r.error());
    return static_cast<const Rep&>(*r->message);
  }
  std::expected<pb::FileOperationResult, Status> remove(const std::string& name, const std::string& user,
                                                        bool permanent) {
    pb::RemoveCloudApiRequest req;
    req.set_cloud_name(name);
    req.set_user_name(user);
    req.set_permanent_remove(permanent);
    return call<pb::FileOperationResult>("RemoveCloudAPI", req);
  }

  // The service stopped and started again on the same data folder.
  void restart() {
    accounts = std::make_unique<LoginAccounts>(data.path());
    serve();
    ASSERT_TRUE(run_sync(accounts->registry->reload_cloud_apis(false)));
  }
  std::string cloud_file() const { return slurp(data.path() / "cloudapidata.json"); }
  std::string local_file() const { return slurp(data.path() / "cloudapidata_local.json"); }
  static std::string slurp(const std::filesystem::path& p) {
    auto t = read_file(p);
    return t ? *t : std::string("<missing>");
  }
};

pb::LoginSftpRequest sftp_request(std::string user, std::string host = "127.0.0.1", std::uint32_t port = 2222) {
  pb::LoginSftpRequest r;
  r.set_host(std::move(host));
  r.set_port(port);
  r.set_user_name(std::move(user));
  r.set_password("secret");
  return r;
}

pb::ProxyInfo proxy_message(std::int32_t type, std::string host, std::uint32_t port) {
  pb::ProxyInfo p;
  p.set_proxy_type(type);
  p.set_host(std::move(host));
  p.set_port(port);
  return p;
}

TEST(SftpLoginRecord, FieldsOfTheRequest) {
  struct Case {
    std::string_view what;
    std::function<void(pb::LoginSftpRequest&)> change;
    std::function<void(const SftpLoginInfo&)> check;
  };
  const std::vector<Case> cases = {
      {"password only",
       [](pb::LoginSftpRequest&) {},
       [](const SftpLoginInfo& r) {
         EXPECT_EQ(r.host, "127.0.0.1");
         EXPECT_EQ(r.port, 2222);
         EXPECT_EQ(r.username, "me");
         EXPECT_EQ(r.password, "secret");
         EXPECT_FALSE(r.private_key);
         EXPECT_FALSE(r.passphrase);
         EXPECT_FALSE(r.root_path);
         EXPECT_TRUE(r.sync_to_cloud);
       }},
      {"an empty password counts as none", [](pb::LoginSftpRequest& q) { q.set_password(""); },
       [](const SftpLoginInfo& r) { EXPECT_FALSE(r.password); }},
      {"key, passphrase and password are all passed on",
       [](pb::LoginSftpRequest& q) {
         q.set_private_key("-----BEGIN OPENSSH PRIVATE KEY-----");
         q.set_passphrase("");
       },
       [](const SftpLoginInfo& r) {
         EXPECT_EQ(r.private_key, "-----BEGIN OPENSSH PRIVATE KEY-----");
         EXPECT_EQ(r.passphrase, "");
         EXPECT_EQ(r.password, "secret");
       }},
      {"a present but empty root path stays empty", [](pb::LoginSftpRequest& q) { q.set_root_path(""); },
       [](const SftpLoginInfo& r) { EXPECT_EQ(r.root_path, ""); }},
      {"a root path", [](pb::LoginSftpRequest& q) { q.set_root_path("/srv/files"); },
       [](const SftpLoginInfo& r) { EXPECT_EQ(r.root_path, "/srv/files"); }},
      {"only the low 16 bits of the port", [](pb::LoginSftpRequest& q) { q.set_port(65536 + 22); },
       [](const SftpLoginInfo& r) { EXPECT_EQ(r.port, 22); }},
      {"not synchronised", [](pb::LoginSftpRequest& q) { q.set_do_not_sync_to_cloud(true); },
       [](const SftpLoginInfo& r) { EXPECT_FALSE(r.sync_to_cloud); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pb::LoginSftpRequest q = sftp_request("me");
    c.change(q);
    c.check(sftp_login_record(q));
  }
}

TEST(CloudLoginHandlers, AnS3LoginRegistersTheBucketWithoutARequest) {
  LoginService s;
  pb::LoginS3Request q;
  q.set_access_key_id("AK");
  q.set_secret_access_key("S3 SECRET");
  q.set_region("eu-west-1");
  q.set_bucket("b");
  q.set_endpoint("http://127.0.0.1:1/");
  q.set_path_style(true);
  q.set_do_not_sync_to_cloud(true);
  EXPECT_EQ(s3_login_record(q), (S3Login{"AK", "S3 SECRET", "eu-west-1", "b", "http://127.0.0.1:1/", true, 4}));
  q.set_signature_version(3);
  EXPECT_EQ(s3_login_record(q).signature_version, 4);
  q.set_signature_version(2);
  EXPECT_EQ(s3_login_record(q).signature_version, 2);
  pb::LoginS3Request amazon;
  EXPECT_EQ(s3_login_record(amazon).endpoint, std::nullopt);

  // Nothing listens on the endpoint: the login sends nothing.
  auto r = s.call<pb::AddMountPointResult>("APILoginS3", q);
  ASSERT_TRUE(r) << r.error().message;
  const auto reg = s.accounts->registry->get({"S3", "AK@b_127.0.0.1:1_eu-west-1"});
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->root_path, "/S3");
  EXPECT_NE(s.local_file().find("\"dir_name\": \"/S3\""), std::string::npos);
  EXPECT_EQ(s.local_file().find("S3 SECRET"), std::string::npos);
}

TEST(CloudLoginHandlers, ACallerWithoutTheRightChangesNothing) {
  LoginService s;
  auto local = std::make_shared<LocalFsAPI>(s.folder.path().string());
  ASSERT_TRUE(run_sync(s.accounts->registry->add_cloud_api(local, "/Local")));
  const std::string saved = s.local_file();

  TokenPerms all_but = TokenPerms::all();
  all_but.allow_modify_cloud_apis = false;
  const std::string refused = s.api_token(all_but);
  pb::LoginWebDavRequest dav;
  dav.set_server_url("http://127.0.0.1:1/dav");
  pb::LoginS3Request s3;
  s3.set_access_key_id("AK");
  s3.set_bucket("b");
  pb::LoginFtpRequest ftp;
  ftp.set_host("127.0.0.1");
  pb::LoginSmbRequest smb;
  smb.set_server("127.0.0.1");
  smb.set_share("d");
  pb::RemoveCloudApiRequest removal;
  removal.set_cloud_name("LocalFsAPI");
  removal.set_user_name(s.folder.path().string());
  removal.set_permanent_remove(true);
  const std::vector<std::pair<std::string_view, const google::protobuf::Message*>> calls = {
      {"APILoginSftp", nullptr}, {"APILoginWebDav", &dav}, {"APILoginS3", &s3}, {"RemoveCloudAPI", &removal},
      {"APILoginFtp", &ftp}, {"APILoginSmb", &smb}};
  const pb::LoginSftpRequest sftp = sftp_request("me");
  for (const auto& [method, req] : calls) {
    SCOPED_TRACE(method);
    auto r = s.call_as<pb::AddMountPointResult>(method, req ? *req : sftp, refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, StatusCode::PermissionDenied);
    EXPECT_EQ(r.error().message, "modify cloud apis permission required");
  }
  // No connection was tried, the account stayed, nothing was written.
  EXPECT_TRUE(s.fakes.sftp_calls.empty());
  EXPECT_TRUE(s.fakes.webdav_calls.empty());
  EXPECT_TRUE(s.fakes.ftp_calls.empty());
  EXPECT_TRUE(s.fakes.smb_calls.empty());
  EXPECT_TRUE(s.accounts->registry->find("LocalFsAPI", s.folder.path().string()));
  EXPECT_EQ(s.local_file(), saved);
}

TEST(CloudLoginHandlers, AnFtpLoginTakesTheRequestsRecordAndRegistersUnderFtp) {
  LoginService s;
  pb::LoginFtpRequest q;
  q.set_host("127.0.0.1");
  q.set_port(0x10000 + 2121);
  q.set_user_name("me");
  q.set_password("secret");
  q.set_use_tls(true);
  q.set_root_path("/srv/");
  q.set_do_not_sync_to_cloud(true);
  auto r = s.call<pb::AddMountPointResult>("APILoginFtp", q);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->success());
  ASSERT_EQ(s.fakes.ftp_calls.size(), 1u);
  const FtpLoginInfo want{"127.0.0.1", 2121, "me", "secret", true, true, "/srv/", false};
  EXPECT_EQ(s.fakes.ftp_calls[0], want);
  const auto reg = s.accounts->registry->get({"FTP", "me@127.0.0.1-2121"});
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->root_path, "/FTP");
  // A failed connection test adds nothing.
  s.fakes.failure = AppError(ErrorKind::ConnectionRefused, "FTP connect failed: refused");
  q.set_user_name("other");
  auto refused = s.call<pb::AddMountPointResult>("APILoginFtp", q);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(s.accounts->registry->get({"FTP", "other@127.0.0.1-2121"}));
}

TEST(CloudLoginHandlers, AnSmbLoginTakesTheRequestsRecordAndRegistersUnderSmb) {
  LoginService s;
  const struct {
    const char* what;
    std::function<void(pb::LoginSmbRequest&)> fill;
    SmbLoginInfo want;
  } cases[] = {
      {"every field", [](pb::LoginSmbRequest& q) {
         q.set_workgroup("CORP");
         q.set_root_path("/home/");
         q.set_do_not_sync_to_cloud(true);
       }, {"nas", "data", 1445, "alice", "secret", "CORP", "/home/", false}},
      {"absent options stay absent", [](pb::LoginSmbRequest&) {}, {"nas", "data", 1445, "alice", "secret"}},
      {"empty ones stay empty", [](pb::LoginSmbRequest& q) {
         q.set_workgroup("");
         q.set_root_path("");
       }, {"nas", "data", 1445, "alice", "secret", "", "", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s.fakes.smb_calls.clear();
    pb::LoginSmbRequest q;
    q.set_server("nas");
    q.set_share("data");
    q.set_port(0x10000 + 1445);
    q.set_user_name("alice");
    q.set_password("secret");
    c.fill(q);
    EXPECT_EQ(smb_login_record(q), c.want);
    auto r = s.call<pb::AddMountPointResult>("APILoginSmb", q);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(s.fakes.smb_calls.size(), 1u);
    EXPECT_EQ(s.fakes.smb_calls[0], c.want);
  }
  const auto reg = s.accounts->registry->get({"SMB", "alice@nas-data"});
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->root_path, "/SMB");
  s.fakes.failure = AppError(ErrorKind::ConnectionRefused, R"(SMB connect to \\nas\other failed: refused)");
  pb::LoginSmbRequest other;
  other.set_server("nas");
  other.set_share("other");
  other.set_user_name("alice");
  auto refused = s.call<pb::AddMountPointResult>("APILoginSmb", other);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(s.accounts->registry->get({"SMB", "alice@nas-other"}));
}

TEST(CloudLoginHandlers, ALoginRegistersAndSavesUnderTheProtocolsFolder) {
  LoginService s;
  auto first = s.call<pb::AddMountPointResult>("APILoginSftp", sftp_request("me"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->success());
  EXPECT_EQ(first->error_message(), "");
  ASSERT_EQ(s.fakes.sftp_calls.size(), 1u);
  EXPECT_EQ(s.fakes.sftp_calls[0].password, "secret");
  const auto reg = s.accounts->registry->get({"SFTP", "me@127.0.0.1-2222"});
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->root_path, "/SFTP");
  // Synchronised accounts go to the account file shared with the account service.
  EXPECT_NE(s.cloud_file().find("\"dir_name\": \"/SFTP\""), std::string::npos);
  // The login never reaches the file in the clear.
  EXPECT_EQ(s.cloud_file().find("LOGIN"), std::string::npos);

  // The same account again keeps its folder; another of the protocol names its user.
  ASSERT_TRUE(s.call<pb::AddMountPointResult>("APILoginSftp", sftp_request("me")));
  auto other = sftp_request("you");
  other.set_do_not_sync_to_cloud(true);
  ASSERT_TRUE(s.call<pb::AddMountPointResult>("APILoginSftp", other));
  EXPECT_EQ(s.accounts->folders(), (std::vector<std::string>{"/SFTP", "/SFTP(you@127.0.0.1-2222)"}));
  EXPECT_NE(s.local_file().find("\"dir_name\": \"/SFTP(you@127.0.0.1-2222)\""), std::string::npos);
}

TEST(CloudLoginHandlers, AFailedLoginIsTheAnswerAndAddsNothing) {
  LoginService s;
  s.fakes.failure = AppError(ErrorKind::ConnectionRefused, "SSH connect failed: connection refused");
  auto r = s.call<pb::AddMountPointResult>("APILoginSftp", sftp_request("me"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, StatusCode::Internal);
  EXPECT_EQ(r.error().message, "SSH connect failed: connection refused");
  s.fakes.failure = AppError(ErrorKind::PermissionDenied, "No password or private key provided");
  pb::LoginWebDavRequest dav;
  dav.set_server_url("http://127.0.0.1:1/dav");
  pb::LoginFtpRequest ftp;
  ftp.set_host("127.0.0.1");
  r = s.call<pb::AddMountPointResult>("APILoginWebDav", dav);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, StatusCode::PermissionDenied);
  EXPECT_EQ(r.error().message, "No password or private key provided");
  EXPECT_TRUE(s.accounts->folders().empty());
  EXPECT_EQ(s.accounts->registry->size(), 1u);  // the virtual root alone
  EXPECT_EQ(s.cloud_file(), "<missing>");

  // A registration that cannot save is the answer too: without the account password.
  s.fakes.failure.reset();
  s.accounts->client.clear_account_password();
  r = s.call<pb::AddMountPointResult>("APILoginSftp", sftp_request("me"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "save_cloudapi_data_to_local error password is none");
}

TEST(CloudLoginHandlers, TheRequestsProxiesReplaceOnlyWhatTheyGive) {
  LoginService s;
  // Without proxies the provider keeps its own defaults.
  ASSERT_TRUE(s.call<pb::AddMountPointResult>("APILoginSftp", sftp_request("plain")));
  EXPECT_FALSE(s.fakes.last->downloader_config().api_proxy);
  EXPECT_FALSE(s.fakes.last->downloader_config().data_proxy);

  auto only_api = sftp_request("api");
  *only_api.mutable_api_proxy() = proxy_message(3, "proxy.test", 3128);
  ASSERT_TRUE(s.call<pb::AddMountPointResult>("APILoginSftp", only_api));
  auto config = s.fakes.last->downloader_config();
  ASSERT_TRUE(config.api_proxy);
  EXPECT_EQ(config.api_proxy->proxy_type, ProxyType::Socks5);
  EXPECT_EQ(config.api_proxy->proxy_host, "proxy.test");
  EXPECT_EQ(config.api_proxy->proxy_port, 3128);
  EXPECT_FALSE(config.data_proxy);

  // WebDAV: the probe gets both; its data proxy is the request's, else the api proxy.
  pb::LoginWebDavRequest dav;
  dav.set_server_url("http://127.0.0.1:8080/dav/");
  dav.set_user_name("dav");
  dav.set_password("pw");
  dav.set_do_not_sync_to_cloud(true);
  *dav.mutable_api_proxy() = proxy_message(1, "api.test", 1);
  ASSERT_TRUE(s.call<pb::AddMountPointResult>("APILoginWebDav", dav));
  ASSERT_EQ(s.fakes.webdav_calls.size(), 1u);
  const WebDavLoginRequest& probe = s.fakes.webdav_calls[0];
  EXPECT_EQ(probe.server_url, "http://127.0.0.1:8080/dav/");
  EXPECT_EQ(probe.username, "dav");
  EXPECT_EQ(probe.password, "pw");
  EXPECT_TRUE(probe.do_not_sync_to_cloud);
  EXPECT_EQ(probe.api_proxy->proxy_host, "api.test");
  EXPECT_FALSE(probe.data_proxy);
  EXPECT_EQ(s.fakes.last->downloader_config().data_proxy->proxy_host, "api.test");

  *dav.mutable_data_proxy() = proxy_message(7, "data.test", 2);
  dav.set_user_name("dav2");
  ASSERT_TRUE(s.call<pb::AddMountPointResult>("APILoginWebDav", dav));
  config = s.fakes.last->downloader_config();
  EXPECT_EQ(config.api_proxy->proxy_host, "api.test");
  EXPECT_EQ(config.data_proxy->proxy_host, "data.test");
  EXPECT_EQ(config.data_proxy->proxy_type, ProxyType::System);  // an unknown kind
  EXPECT_EQ(s.accounts->folders(),
            (std::vector<std::string>{"/SFTP", "/SFTP(api@127.0.0.1-2222)", "/WebDAV", "/WebDAV(dav2@dav.test)"}));
}

TEST(RemoveCloudApi, AnAccountThatIsNotRegisteredIsNotFound) {
  LoginService s;
  for (const auto& [name, user] : std::vector<std::pair<std::string, std::string>>{
           {"SFTP", "me@127.0.0.1-2222"}, {"BaseFsApi", ""}}) {
    auto r = s.remove(name, user, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, StatusCode::NotFound);
    EXPECT_EQ(r.error().message, fmt::format("remove api error: {}/{} not found", name, user));
  }
  // Twice in a row: the second finds nothing.
  ASSERT_TRUE(s.call<pb::AddMountPointResult>("APILoginSftp", sftp_request("me")));
  ASSERT_TRUE(s.remove("SFTP", "me@127.0.0.1-2222", false));
  auto again = s.remove("SFTP", "me@127.0.0.1-2222", true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "remove api error: SFTP/me@127.0.0.1-2222 not found");
}

// A caller held in a folder removes no account but those inside it (account folders sit
// directly under "/", so none), and not the one that holds its root; an account out of its
// sight is answered as missing and stays.
TEST(RemoveCloudApi, ARootedCallerRemovesOnlyAccountsInsideItsRoot) {
  LoginService s;
  ASSERT_TRUE(s.call<pb::AddMountPointResult>("APILoginSftp", sftp_request("me")));
  pb::RemoveCloudApiRequest req;
  req.set_cloud_name("SFTP");
  req.set_user_name("me@127.0.0.1-2222");
  req.set_permanent_remove(true);
  struct Case {
    std::string root;
    StatusCode code;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"/Other", StatusCode::NotFound, "remove api error: SFTP/me@127.0.0.1-2222 not found"},
      {"/SFTP/inner", StatusCode::NotFound, "remove api error: SFTP/me@127.0.0.1-2222 not found"},
      {"/SFTP", StatusCode::PermissionDenied, "the token's root folder cannot be renamed, moved or deleted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    auto r = s.call_as<pb::FileOperationResult>("RemoveCloudAPI", req, s.api_token(TokenPerms::all(), c.root));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(s.accounts->registry->find("SFTP", "me@127.0.0.1-2222"));
  }
  // Nothing of the removal ran.
  EXPECT_TRUE(s.fakes.last->calls().empty());
  EXPECT_EQ(s.accounts->folders(), std::vector<std::string>{"/SFTP"});
}

// The removal for this run keeps the saved record through every later save, so the account is
// back after a restart; the permanent one writes the files without it at once.
TEST(RemoveCloudApi, ForThisRunTheAccountComesBackPermanentlyItDoesNot) {
  LoginService s;
  const std::string kept_user = (s.folder.path() / "kept").string();
  const std::string gone_user = (s.folder.path() / "gone").string();
  std::filesystem::create_directories(kept_user);
  std::filesystem::create_directories(gone_user);
  ASSERT_TRUE(run_sync(s.accounts->registry->add_cloud_api(std::make_shared<LocalFsAPI>(kept_user), "/Kept")));
  ASSERT_TRUE(run_sync(s.accounts->registry->add_cloud_api(std::make_shared<LocalFsAPI>(gone_user), "/Gone")));
  const std::string before = s.local_file();

  auto r = s.remove("LocalFsAPI", kept_user, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->error_message(), "");
  EXPECT_EQ(r->result_file_paths_size(), 0);
  EXPECT_EQ(s.accounts->folders(), std::vector<std::string>{"/Gone"});
  EXPECT_FALSE(s.accounts->registry->find("LocalFsAPI", kept_user));
  EXPECT_EQ(s.local_file(), before);  // not written

  // Another account is added, and its save still holds the removed one.
  ASSERT_TRUE(s.call<pb::AddMountPointResult>("APILoginSftp", sftp_request("me")));
  EXPECT_NE(s.local_file().find("\"dir_name\": \"/Kept\""), std::string::npos);

  ASSERT_TRUE(s.remove("LocalFsAPI", gone_user, true));
  EXPECT_EQ(s.accounts->folders(), (std::vector<std::string>{"/SFTP"}));
  EXPECT_EQ(s.local_file().find("\"dir_name\": \"/Gone\""), std::string::npos);
  EXPECT_NE(s.local_file().find("\"dir_name\": \"/Kept\""), std::string::npos);

  s.restart();
  EXPECT_TRUE(s.accounts->registry->find("LocalFsAPI", kept_user));
  EXPECT_FALSE(s.accounts->registry->find("LocalFsAPI", gone_user));
  EXPECT_EQ(s.accounts->folders(), std::vector<std::string>{"/Kept"});  // the SFTP type is not built here
  // The SFTP account that did not load is still saved.
  EXPECT_NE(s.cloud_file().find("\"dir_name\": \"/SFTP\""), std::string::npos);

  // A removal for this run, then a permanent one after the next restart: gone for good.
  ASSERT_TRUE(s.remove("LocalFsAPI", kept_user, false));
  s.restart();
  ASSERT_TRUE(s.remove("LocalFsAPI", kept_user, true));
  s.restart();
  EXPECT_FALSE(s.accounts->registry->find("LocalFsAPI", kept_user));
  EXPECT_EQ(s.local_file().find("\"dir_name\": \"/Kept\""), std::string::npos);
}

TEST(RemoveCloudApi, PermanentRemovalLogsOutAndMarksTheUpload) {
  LoginService s;
  const SystemSettings saved = system_settings_clone();
  SystemSettings synced = saved;
  synced.sync_with_cloud = true;
  replace_system_settings(synced);

  ASSERT_TRUE(s.call<pb::AddMountPointResult>("APILoginSftp", sftp_request("me")));
  auto account = s.fakes.last;
  s.accounts->client.set_cloud_data_changed(false);
  auto r = s.remove("SFTP", "me@127.0.0.1-2222", true);
  // The failing logout does not change the answer.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(account->calls(), (std::vector<std::string>{"on_remove", "logout"}));
  EXPECT_TRUE(s.accounts->client.cloud_data_changed());
  EXPECT_EQ(s.cloud_file().find("/SFTP"), std::string::npos);

  // A local-only account is not marked for the account service, and a removal for this run
  // neither logs out nor saves.
  auto local = sftp_request("local");
  local.set_do_not_sync_to_cloud(true);
  ASSERT_TRUE(s.call<pb::AddMountPointResult>("APILoginSftp", local));
  account = s.fakes.last;
  s.accounts->client.set_cloud_data_changed(false);
  ASSERT_TRUE(s.remove("SFTP", "local@127.0.0.1-2222", true));
  EXPECT_FALSE(s.accounts->client.cloud_data_changed());
  ASSERT_TRUE(s.call<pb::AddMountPointResult>("APILoginSftp", sftp_request("me")));
  account = s.fakes.last;
  s.accounts->client.set_cloud_data_changed(false);
  ASSERT_TRUE(s.remove("SFTP", "me@127.0.0.1-2222", false));
  EXPECT_EQ(account->calls(), std::vector<std::string>{"on_remove"});
  EXPECT_FALSE(s.accounts->client.cloud_data_changed());
  replace_system_settings(saved);
}

TEST(RemoveCloudApi, AFailedCleanUpIsTheAnswerAndTheAccountStaysOut) {
  LoginService s;
  ASSERT_TRUE(s.call<pb::AddMountPointResult>("APILoginSftp", sftp_request("me")));
  s.fakes.last->shared()->on_remove_error = AppError(ErrorKind::NotConnected, "session closed");
  auto r = s.remove("SFTP", "me@127.0.0.1-2222", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "session closed");
  EXPECT_FALSE(s.accounts->registry->find("SFTP", "me@127.0.0.1-2222"));
  // The folder stays listed and the saved data as it was.
  EXPECT_EQ(s.accounts->folders(), std::vector<std::string>{"/SFTP"});
  EXPECT_NE(s.cloud_file().find("\"dir_name\": \"/SFTP\""), std::string::npos);
}

// An account of the same type added after a removal for this run must not take the removed
// account's folder, which its saved record still names: both load at the next start.
TEST(RemoveCloudApi, TheFolderOfAnAccountRemovedForThisRunStaysItsOwn) {
  LoginService s;
  ASSERT_TRUE(s.call<pb::AddMountPointResult>("APILoginSftp", sftp_request("a")));
  ASSERT_TRUE(s.remove("SFTP", "a@127.0.0.1-2222", false));
  ASSERT_TRUE(s.call<pb::AddMountPointResult>("APILoginSftp", sftp_request("b")));
  EXPECT_EQ(s.accounts->folders(), std::vector<std::string>{"/SFTP(b@127.0.0.1-2222)"});
  // The removed account itself gets its folder back.
  ASSERT_TRUE(s.call<pb::AddMountPointResult>("APILoginSftp", sftp_request("a")));
  EXPECT_EQ(s.accounts->folders(), (std::vector<std::string>{"/SFTP", "/SFTP(b@127.0.0.1-2222)"}));
  // Permanently removed, it leaves its folder to the next account.
  ASSERT_TRUE(s.remove("SFTP", "a@127.0.0.1-2222", true));
  ASSERT_TRUE(s.call<pb::AddMountPointResult>("APILoginSftp", sftp_request("c")));
  EXPECT_EQ(s.accounts->folders(), (std::vector<std::string>{"/SFTP", "/SFTP(b@127.0.0.1-2222)"}));
  EXPECT_TRUE(s.accounts->registry->get({"SFTP", "c@127.0.0.1-2222"}));
  EXPECT_EQ(s.accounts->registry->get({"SFTP", "c@127.0.0.1-2222"})->root_path, "/SFTP");
}

}  // namespace
}  // namespace qv::grpc
