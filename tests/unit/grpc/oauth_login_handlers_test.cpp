// The OAuth-token account adds through their handler, on a registry with real account files in a
// temporary data folder; the provider's build from the tokens is a fake that records what it
// was given and accepts or rejects the tokens.
#include "grpc/oauth_login_handlers.h"

#include <gtest/gtest.h>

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

// An account that keeps the settings it is given, as a real provider does.
class TokenAccount final : public test::MemoryProvider {
 public:
  // The settings sit behind a shared pointer, so a copy made by clone_box reads and writes the
  // same settings as the original. A proxy set on a clone can therefore be read back through
  // OAuthService::last.
  TokenAccount(std::string user) : MemoryProvider("OneDrive", std::move(user)), config_(std::make_shared<Config>()) {
    caps.is_cloud_api = true;
  }
  CloudStorageApiHandle clone_box() const override { return std::make_shared<TokenAccount>(*this); }
  Result<Bytes> save_to_messagepack() const override { return Bytes{'T'}; }
  CloudAPIDownloaderConfig downloader_config() const override { return config_->get(); }
  void set_downloader_config(CloudAPIDownloaderConfig c) const override { config_->set(std::move(c)); }

 private:
  using Config = Guarded<CloudAPIDownloaderConfig>;
  std::shared_ptr<Config> config_;
};

// A token store, a registry on its own data folder and the handlers under test. Members are built
// in the order they are declared, so the two folders come before the store and the registry that
// use their paths. The handlers hold this, so the object must stay where it was built.
struct OAuthService {
  TempDir dir;
  TempDir data;
  std::shared_ptr<TokenStore> store =
      *TokenStore::init(dir.path(), *build_user_data_db_pool(dir.path()), [] { return TimePoint(seconds(1'800'000'000)); });
  test::AccountRegistry accounts{data.path()};
  QuorvalentFileSrv srv;
  std::vector<std::pair<OAuthProvider, OAuthTokens>> built;
  std::shared_ptr<TokenAccount> last;

  OAuthService() {
    add_oauth_login_handlers(
        srv, HandlerEnv{[this] { return store; }}, accounts.registry.get(),
        [this](OAuthProvider p, OAuthTokens t) -> ApiTask<CloudStorageApiHandle> {
          // Noted before the verdict, so built counts a rejected attempt too; an empty built means
          // that the provider was not reached at all.
          built.emplace_back(p, t);
          if (t.access_token != "good") co_return fail(ErrorKind::OnedriveError, "onedrive error, code: InvalidAuthenticationToken");
          // The test keeps the same object that the handler gets, and can read its settings after
          // the call.
          last = std::make_shared<TokenAccount>("me@example.com");
          co_return CloudStorageApiHandle(last);
        });
  }
  std::string token(TokenPerms perms) {
    // Static, so the names go on rising over the fixtures of one run: oauth-1, oauth-2 and so on,
    // with none used twice.
    static int n = 0;
    std::string t = "oauth-" + std::to_string(++n);
    store->put_api_token(t, TokenData{std::nullopt, "/", perms, "test", false, false});
    return t;
  }
  std::expected<pb::AddMountPointResult, Status> call(const pb::LoginOneDriveOAuthRequest& req,
                                                      TokenPerms perms = TokenPerms::all()) {
    CallContext ctx;
    ctx.method = find_method("APILoginOneDriveOAuth");
    ctx.metadata.add("authorization", "Bearer " + token(perms));
    // The coroutine reaches its captures through the closure, which lives only to the end of this
    // statement, so run_sync has to finish the call within it. The handler is called directly,
    // without a server or a channel.
    auto r = run_sync([&]() -> asio::awaitable<std::expected<UnaryReply, Status>> {
      co_return co_await (*srv.unary("APILoginOneDriveOAuth"))(ctx, req);
    }());
    if (!r) return std::unexpected(r.error());
    // The cast is unchecked and holds because this method replies with an AddMountPointResult. The
    // result is returned by value, since r ends with this function.
    return static_cast<const pb::AddMountPointResult&>(*r->message);
  }
};

pb::LoginOneDriveOAuthRequest request(std::string access, std::uint64_t expires_in = 3600) {
  pb::LoginOneDriveOAuthRequest r;
  r.set_refresh_token("refresh");
  r.set_access_token(std::move(access));
  r.set_expires_in(expires_in);
  return r;
}

TEST(OAuthLoginHandlers, TokensAreHandedOverUnchangedAndTheAccountIsRegisteredAndSaved) {
  OAuthService s;
  // A lifetime of 0 has to arrive as 0, not replaced by a default such as the 3600 that request()
  // fills in.
  auto r = s.call(request("good", 0));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->success());
  ASSERT_EQ(s.built.size(), 1u);
  EXPECT_EQ(s.built[0].first, OAuthProvider::OneDrive);
  EXPECT_EQ(s.built[0].second.refresh_token, "refresh");
  EXPECT_EQ(s.built[0].second.access_token, "good");
  EXPECT_EQ(s.built[0].second.expires_in, 0u);
  EXPECT_EQ(s.accounts.folders(), std::vector<std::string>{"/OneDrive"});
  EXPECT_TRUE(s.accounts.registry->get({"OneDrive", "me@example.com"}).has_value());
  EXPECT_TRUE(std::filesystem::exists(s.data.path() / "cloudapidata.json"));
  // Without proxies in the request the provider keeps its own.
  EXPECT_FALSE(s.last->downloader_config().api_proxy);
  EXPECT_FALSE(s.last->downloader_config().data_proxy);
}

TEST(OAuthLoginHandlers, ARejectedTokenIsTheCallsStatusAndAddsNothing) {
  OAuthService s;
  auto r = s.call(request("revoked"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().code, StatusCode::Ok);
  EXPECT_NE(r.error().message.find("code: InvalidAuthenticationToken"), std::string::npos) << r.error().message;
  EXPECT_TRUE(s.accounts.folders().empty());
  EXPECT_EQ(s.accounts.registry->size(), 1u);  // the virtual root alone
  EXPECT_FALSE(std::filesystem::exists(s.data.path() / "cloudapidata.json"));
}

TEST(OAuthLoginHandlers, ACallerWithoutTheRightReachesNoProvider) {
  OAuthService s;
  TokenPerms perms = TokenPerms::all();
  // The fake would accept the token "good", so the refusal can only come from the missing right,
  // and the empty built shows that the check is made before the provider is built.
  perms.allow_modify_cloud_apis = false;
  auto r = s.call(request("good"), perms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, StatusCode::PermissionDenied);
  EXPECT_EQ(r.error().message, "modify cloud apis permission required");
  EXPECT_TRUE(s.built.empty());
}

TEST(OAuthLoginHandlers, OnlyTheProxiesGivenReplaceTheProvidersOwn) {
  OAuthService s;
  auto req = request("good");
  req.mutable_data_proxy()->set_proxy_type(3);
  req.mutable_data_proxy()->set_host("data.test");
  req.mutable_data_proxy()->set_port(1080);
  // ASSERT, because s.last stays null when no account was built and is dereferenced below.
  ASSERT_TRUE(s.call(req));
  const auto config = s.last->downloader_config();
  EXPECT_FALSE(config.api_proxy);
  ASSERT_TRUE(config.data_proxy);
  EXPECT_EQ(config.data_proxy->proxy_host, "data.test");
  EXPECT_EQ(config.data_proxy->proxy_port, 1080);
}

}  // namespace
}  // namespace qv::grpc
