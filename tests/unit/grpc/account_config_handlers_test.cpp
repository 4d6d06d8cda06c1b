// Account settings through the handlers, on a registry with real account files in a temporary
// data folder, and the conversions between the wire record and the stored settings.
#include "grpc/account_config_handlers.h"

#include <gtest/gtest.h>

#include "api/base_fs_api.h"
#include "api/localfs/apilocalfile.h"
#include "api/provider_registry.h"
#include "config/settings.h"
#include "core/fs_util.h"
#include "core/tunables.h"
#include "fs/fs.h"
#include "fs/space.h"
#include "grpc/caller.h"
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

using Accounts = qv::test::AccountRegistry;

// Members are built top down and destroyed bottom up. The folders therefore exist before the store
// and the registry that use them, and srv, whose handlers hold a raw registry pointer, goes before
// accounts does. Keep that order when adding members.
struct Service {
  TempDir dir;
  TempDir data;
  TempDir folder;
  // The clock is fixed at 1,800,000,000 seconds after the epoch, so what the store decides by time
  // does not depend on the day the test runs.
  std::shared_ptr<TokenStore> store =
      *TokenStore::init(dir.path(), *build_user_data_db_pool(dir.path()), [] { return TimePoint(seconds(1'800'000'000)); });
  Accounts accounts{data.path()};
  QuorvalentFileSrv srv;

  // The environment's lambda captures this and reads store at the time of the call, so a Service
  // must stay at the address where it was built; the tests keep it as a local variable.
  Service() { add_account_config_handlers(srv, HandlerEnv{[this] { return store; }}, accounts.registry.get()); }

  // TokenFlag is a pointer to a member of TokenPerms. A null flag yields a token without an added
  // permission; otherwise just the named switch is turned on. The root is "/", so the account's
  // location plays no part in the outcome.
  std::string api_token(TokenFlag flag) {
    TokenPerms perms;
    if (flag) perms.*flag = true;
    return api_token(perms, "/");
  }
  std::string api_token(TokenPerms perms, std::string root) {
    // The counter is static and shared by all Service objects in the process, so each call yields
    // a new token text ("acct-1", "acct-2", ...).
    static int n = 0;
    std::string t = "acct-" + std::to_string(++n);
    store->put_api_token(t, TokenData{std::nullopt, std::move(root), perms, "test", false, false});
    return t;
  }

  // The status of a call (OK when it succeeded).
  Status status_of(std::string_view method, const google::protobuf::Message& req, const std::string& token) {
    // The handler is called directly with a context filled in by hand, without the authentication
    // layer in front. A PermissionDenied seen here is thus the handler's own answer. The method
    // must be one that the constructor registered, because the lookup result is dereferenced at
    // once.
    CallContext ctx;
    ctx.method = find_method(method);
    ctx.metadata.add("authorization", "Bearer " + token);
    auto r = run_sync([&]() -> asio::awaitable<std::expected<UnaryReply, Status>> {
      co_return co_await (*srv.unary(method))(ctx, req);
    }());
    return r ? Status(StatusCode::Ok, "") : r.error();
  }

  // Like status_of, but hands back the typed reply. Rep must be the message type this method
  // really answers with, as the cast below does no run-time check.
  template <class Rep>
  std::expected<Rep, Status> call(std::string_view method, const google::protobuf::Message& req,
                                  const std::string& token) {
    CallContext ctx;
    ctx.method = find_method(method);
    ctx.metadata.add("authorization", "Bearer " + token);
    auto r = run_sync([&]() -> asio::awaitable<std::expected<UnaryReply, Status>> {
      co_return co_await (*srv.unary(method))(ctx, req);
    }());
    if (!r) return std::unexpected(r.error());
    // The reply is copied out here because the message belongs to r, which ends with this
    // function.
    return static_cast<const Rep&>(*r->message);
  }

  // A local-folder account under "/Local"; its key is ("LocalFsAPI", the folder).
  CloudStorageApiHandle add_local_folder() {
    // The handle returned is the same object that goes into the registry, so a test can read the
    // settings in force from it without another call.
    auto api = std::make_shared<LocalFsAPI>(folder.path().string());
    EXPECT_TRUE(run_sync(accounts.registry->add_cloud_api(api, "/Local")));
    return api;
  }
};

pb::GetCloudApiConfigRequest get_request(std::string name, std::string user) {
  pb::GetCloudApiConfigRequest r;
  r.set_cloud_name(std::move(name));
  r.set_user_name(std::move(user));
  return r;
}

// Passing nullopt leaves the config field unset, which the handler treats differently from a
// config that is present but has nothing filled in.
pb::SetCloudApiConfigRequest set_request(std::string name, std::string user, std::optional<pb::CloudApiConfig> config) {
  pb::SetCloudApiConfigRequest r;
  r.set_cloud_name(std::move(name));
  r.set_user_name(std::move(user));
  if (config) *r.mutable_config() = *config;
  return r;
}

TEST(AccountConfigHandlers, EachMethodTestsItsFlagBeforeAnythingElse) {
  Service s;
  struct Case {
    std::string_view method;
    TokenFlag flag;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"GetCloudAPIConfig", &TokenPerms::allow_get_cloud_apis, "get cloud apis permission required"},
      {"SetCloudAPIConfig", &TokenPerms::allow_modify_cloud_apis, "modify cloud apis permission required"},
      {"GetCloudMemberships", &TokenPerms::allow_get_cloud_apis, "get cloud apis permission required"},
  };
  // No account is registered in this test, so a call that gets past the permission test still ends
  // in an error. That is why the second half can expect a status that is neither PermissionDenied
  // nor Ok.
  const auto get = get_request("LocalFsAPI", "/nowhere");
  const auto set = set_request("LocalFsAPI", "/nowhere", pb::CloudApiConfig{});
  pb::FileRequest file;
  file.set_path("/Local");
  for (const Case& c : cases) {
    // The casts give the branches a common type; the conditional operator cannot join unrelated
    // message classes by itself. Binding to a reference avoids copying the message.
    const google::protobuf::Message& req = c.method == "GetCloudAPIConfig"   ? static_cast<const google::protobuf::Message&>(get)
                                           : c.method == "SetCloudAPIConfig" ? static_cast<const google::protobuf::Message&>(set)
                                                                             : file;
    // The other cloud flag does not stand in for the method's own.
    TokenFlag other = c.flag == &TokenPerms::allow_get_cloud_apis ? &TokenPerms::allow_modify_cloud_apis
                                                                   : &TokenPerms::allow_get_cloud_apis;
    const Status refused = s.status_of(c.method, req, s.api_token(other));
    EXPECT_EQ(refused.code, StatusCode::PermissionDenied) << c.method;
    EXPECT_EQ(refused.message, c.message) << c.method;
    // With the flag alone the call gets past the test (and fails further on, for its own reason).
    const Status passed = s.status_of(c.method, req, s.api_token(c.flag));
    EXPECT_NE(passed.code, StatusCode::PermissionDenied) << c.method;
    EXPECT_NE(passed.code, StatusCode::Ok) << c.method;
  }
}

// The device token passes the permission test, so every row shows a check that comes after it. The
// config must be present, then the account must exist, then the provider must support what is
// asked.
TEST(AccountConfigHandlers, RequestsAreCheckedInOrder) {
  Service s;
  s.add_local_folder();
  const std::string token = s.store->device_token();
  const std::string user = s.folder.path().string();
  struct Case {
    std::string_view method;
    // Held by reference, since the message base class is abstract. The requests are named locals
    // declared before the table, so they outlive it.
    const google::protobuf::Message& req;
    StatusCode code;
    std::string_view message;
  };
  pb::CloudApiConfig direct;
  direct.set_support_direct_link(true);
  const auto get_unknown = get_request("LocalFsAPI", "/elsewhere");
  // The user is right and the cloud name is wrong. An account is keyed by the pair, so one
  // matching half is not enough.
  const auto get_other_type = get_request("BaiduPan", user);
  const auto set_no_config_unknown = set_request("LocalFsAPI", "/elsewhere", std::nullopt);
  const auto set_unknown = set_request("LocalFsAPI", "/elsewhere", direct);
  const auto set_direct = set_request("LocalFsAPI", user, direct);
  const std::vector<Case> cases = {
      {"GetCloudAPIConfig", get_unknown, StatusCode::NotFound, "api not found"},
      {"GetCloudAPIConfig", get_other_type, StatusCode::NotFound, "api not found"},
      // A missing config is reported before the account is looked up.
      {"SetCloudAPIConfig", set_no_config_unknown, StatusCode::InvalidArgument, "no valid config data"},
      {"SetCloudAPIConfig", set_unknown, StatusCode::NotFound, "api not found"},
      {"SetCloudAPIConfig", set_direct, StatusCode::FailedPrecondition,
       "this cloud API does not support direct download URLs"},
  };
  // A copy of the whole settings, taken before the calls. Comparing it at the end also catches a
  // handler that applies part of a config and only then refuses it.
  const CloudAPIDownloaderConfig before = s.accounts.registry->find("LocalFsAPI", user)->downloader_config();
  for (const Case& c : cases) {
    const Status r = s.status_of(c.method, c.req, token);
    EXPECT_EQ(r.code, c.code) << c.message;
    EXPECT_EQ(r.message, c.message);
  }
  // The refused direct link changed nothing.
  EXPECT_EQ(s.accounts.registry->find("LocalFsAPI", user)->downloader_config(), before);
}

// Root and account meet when either lies on the other's path: "/" is above the account, "/Local"
// is the account and "/Local/inside" is below it. "/Localx" shares only leading characters, so
// whole path components have to be compared.
TEST(AccountConfigHandlers, ARootedTokenReachesOnlyTheAccountsItsRootMeets) {
  Service s;
  s.add_local_folder();
  TokenPerms perms;
  perms.allow_get_cloud_apis = perms.allow_modify_cloud_apis = true;
  const auto get = get_request("LocalFsAPI", s.folder.path().string());
  // The config is present though nothing in it is filled in, so it passes the check for missing
  // config data and the outcome depends on the root alone.
  const auto set = set_request("LocalFsAPI", s.folder.path().string(), pb::CloudApiConfig{});
  const std::vector<std::pair<std::string, StatusCode>> cases = {
      {"/", StatusCode::Ok},
      {"/Local", StatusCode::Ok},
      {"/Local/inside", StatusCode::Ok},
      {"/Other", StatusCode::NotFound},
      {"/Localx", StatusCode::NotFound},
  };
  for (const auto& [root, code] : cases) {
    const std::string token = s.api_token(perms, root);
    EXPECT_EQ(s.status_of("GetCloudAPIConfig", get, token).code, code) << root;
    const Status changed = s.status_of("SetCloudAPIConfig", set, token);
    EXPECT_EQ(changed.code, code) << root;
    // An account out of reach gets the same answer as one that does not exist, so the reply does
    // not tell the caller that it is there.
    if (code != StatusCode::Ok) {
      EXPECT_EQ(changed.message, "api not found") << root;
    }
  }
}

// Follows one config through three places: the live provider object, the reply of the read method,
// and a second registry that loads the saved file.
TEST(AccountConfigHandlers, ANewConfigIsInForceAtOnceAndSurvivesAReload) {
  Service s;
  auto api = s.add_local_folder();
  const std::string token = s.store->device_token();
  const std::string user = s.folder.path().string();
  pb::CloudApiConfig config;
  config.set_max_download_threads(6);
  config.set_min_read_length_kb(256);
  config.set_default_read_length_kb(4096);
  config.set_max_buffer_pool_size_mb(64);
  config.set_max_queries_per_second(3.5);
  config.set_force_ipv4(true);
  config.mutable_data_proxy()->set_proxy_type(3);
  config.mutable_data_proxy()->set_host("proxy.test");
  config.mutable_data_proxy()->set_port(1080);
  config.mutable_data_proxy()->set_username("pu");
  config.mutable_data_proxy()->set_password("proxy-secret");
  config.set_custom_user_agent("agent/1");
  config.set_max_upload_threads(4);
  config.set_use_http_download(true);
  config.set_use_multithread_downloader_for_copy(true);
  ASSERT_EQ(s.status_of("SetCloudAPIConfig", set_request("LocalFsAPI", user, config), token).code, StatusCode::Ok);
  // Read from the live object before anything is reloaded, so the setting must have been applied
  // by the call itself.
  EXPECT_EQ(api->downloader_config().max_download_threads, 6);

  auto read = s.call<pb::CloudApiConfig>("GetCloudAPIConfig", get_request("LocalFsAPI", user), token);
  ASSERT_TRUE(read) << read.error().message;
  // The reply is the request plus what the handler adds. Both switches are set to false explicitly
  // because the comparison is on serialized bytes, where a field that tracks presence differs
  // between false and unset.
  pb::CloudApiConfig expected = config;
  expected.set_support_direct_link(false);
  expected.set_support_direct_download_url(false);
  // If the process has a buffer pool maximum, the reply reports it as the limit. The comparison
  // relies on that maximum not being below the 64 MB sent above, as a smaller one would also cap
  // the pool size.
  if (const auto process_max = max_buffer_pool_size_setting()) expected.set_max_buffer_pool_size_mb_limit(*process_max);
  EXPECT_EQ(read->SerializeAsString(), expected.SerializeAsString()) << read->DebugString();
  // The saved file keeps the proxy password sealed.
  EXPECT_EQ(read_file(s.data.path() / "cloudapidata_local.json")->find("proxy-secret"), std::string::npos);

  // A separate registry on the same data folder shares no memory with the first one, so whatever
  // it finds after the reload came from disk.
  Accounts again(s.data.path());
  ASSERT_TRUE(run_sync(again.registry->reload_cloud_apis(false)));
  auto reloaded = again.registry->find("LocalFsAPI", user);
  ASSERT_TRUE(reloaded);
  // Compares the complete settings, so a field that is applied but not written to the file, or not
  // read back, fails here.
  EXPECT_EQ(reloaded->downloader_config(), api->downloader_config());
}

TEST(AccountConfigHandlers, AFailedSaveIsTheCallsErrorWithTheNewSettingsInForce) {
  Service s;
  auto api = s.add_local_folder();
  // Saving needs the account password. Without it the save step fails after the new settings have
  // already been applied, and they are not rolled back: the provider still shows 5 threads at the
  // end.
  s.accounts.client.clear_account_password();
  pb::CloudApiConfig config;
  config.set_max_download_threads(5);
  const Status r = s.status_of("SetCloudAPIConfig", set_request("LocalFsAPI", s.folder.path().string(), config),
                               s.store->device_token());
  EXPECT_NE(r.code, StatusCode::Ok);
  EXPECT_NE(r.message.find("save_cloudapi_data_to_local error password is none"), std::string::npos) << r.message;
  EXPECT_EQ(api->downloader_config().max_download_threads, 5);
}

// An account whose provider reports one membership and counts how often it was asked.
class Member final : public test::MemoryProvider {
 public:
  Member() : MemoryProvider("Member", "m1") {}
  // The copy shares the asked counter through its shared_ptr, so a query made on a clone is still
  // counted in the object the test holds.
  CloudStorageApiHandle clone_box() const override { return std::make_shared<Member>(*this); }
  ApiTask<std::vector<CloudMembershipInfo>> get_cloud_memberships() const override {
    // The counter sits behind a pointer, which lets this const method change it. Its value goes
    // into the description, so a reply reveals which query produced it.
    ++*asked;
    co_return std::vector<CloudMembershipInfo>{{"VIP", std::nullopt, "level " + std::to_string(*asked)}};
  }
  std::shared_ptr<int> asked = std::make_shared<int>(0);
};

TEST(AccountConfigHandlers, MembershipsAreKeptForTwoMinutesUnlessRefreshed) {
  Service s;
  auto member = std::make_shared<Member>();
  auto table = std::make_shared<ProviderTable>();
  table->add(member);
  set_provider_lookup(table);
  // The cache clock below captures this variable by reference. Assigning to it moves the cache's
  // time forward without any real waiting.
  TimePoint now = TimePoint(seconds(1'800'000'000));
  VirtualFs fs;
  // The root entry belongs to the Member provider, so a membership request for "/" is answered by
  // it.
  auto root = entry_new(new_entry("root", "/", FileType::Directory, 0), *member);
  root->is_root = true;
  fs.root = root;
  fs.caches = std::make_shared<FsCaches>([&] { return now; });
  set_process_vfs(&fs);
  // Clears the process-wide pointers even when an ASSERT leaves the test early. It is declared
  // after fs and so destroyed first, which means the global pointer never outlives the object it
  // refers to.
  struct Restore {
    ~Restore() {
      set_process_vfs(nullptr);
      set_provider_lookup(nullptr);
    }
  } restore;
  const TimePoint start = now;
  struct Step {
    seconds at;
    bool force_refresh;
    int asked;
  };
  // An answer exactly 120 seconds old is still used; at 130 the provider is asked again. The reads
  // at 60 and 120 do not extend its life, or 130 would still be served from the cache. The forced
  // query at 131 also replaces the kept answer, as the call at 132 shows level 3.
  const std::vector<Step> steps = {
      {seconds(0), false, 1},   {seconds(60), false, 1}, {seconds(120), false, 1},
      {seconds(130), false, 2}, {seconds(131), true, 3}, {seconds(132), false, 3},
  };
  for (const Step& step : steps) {
    now = start + step.at;
    pb::FileRequest req;
    req.set_path("/");
    req.set_force_refresh(step.force_refresh);
    auto r = s.call<pb::GetCloudMembershipsResult>("GetCloudMemberships", req, s.store->device_token());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*member->asked, step.asked) << step.at.count();
    ASSERT_EQ(r->memberships_size(), 1);
    EXPECT_EQ(r->memberships(0).description(), "level " + std::to_string(step.asked)) << step.at.count();
  }
}

// ---- conversions ----

TEST(AccountConfigConversion, LimitsAndDefaultsOfTheStoredSettings) {
  struct Case {
    std::string_view name;
    std::uint32_t threads;
    double qps;
    std::uint64_t pool;
    CloudApiLimits limits;
    std::optional<std::uint64_t> process_max;
    std::uint8_t want_threads;
    double want_qps;
    std::uint64_t want_pool;
  };
  // Limits are listed as pool size, queries per second, threads. A limit only lowers a value: 8
  // threads become 3, while 2 stay 2. The process maximum cuts the pool from 1024 to 512. 300
  // threads do not fit the 8-bit field and are held at 255; plain truncation would give 44.
  const std::vector<Case> cases = {
      {"no limits", 8, 10.0, 1024, {}, std::nullopt, 8, 10.0, 1024},
      {"above the provider's", 8, 10.0, 1024, {std::nullopt, 4.0, 3}, std::nullopt, 3, 4.0, 1024},
      {"below the provider's", 2, 1.5, 1024, {std::nullopt, 4.0, 3}, std::nullopt, 2, 1.5, 1024},
      {"process maximum", 2, 1.0, 1024, {}, 512, 2, 1.0, 512},
      {"beyond 8 bits", 300, 1.0, 1, {}, std::nullopt, 255, 1.0, 1},
  };
  for (const Case& c : cases) {
    pb::CloudApiConfig m;
    m.set_max_download_threads(c.threads);
    m.set_max_queries_per_second(c.qps);
    m.set_max_buffer_pool_size_mb(c.pool);
    const auto out = downloader_config_from_request(m, c.limits, c.process_max, CloudAPIDownloaderConfig{});
    EXPECT_EQ(out.max_download_threads, c.want_threads) << c.name;
    EXPECT_EQ(out.max_queries_per_second, c.want_qps) << c.name;
    EXPECT_EQ(out.max_buffer_pool_size_mb, c.want_pool) << c.name;
  }

  // Absent optional fields: 2 upload threads and false switches, whatever was stored before;
  // only the disk-cache fields the message cannot carry are kept.
  CloudAPIDownloaderConfig previous;
  // Every field the message leaves out gets a value other than the one expected afterwards, so a
  // value carried over by mistake would show.
  previous.max_upload_threads = 9;
  previous.use_http_download = previous.support_direct_link = previous.use_multithread_downloader_for_copy = true;
  previous.custom_ua_string = "old";
  previous.api_proxy = CloudAPIProxyInfo{};
  previous.file_buffer_disk_cache_enabled = true;
  previous.file_buffer_disk_cache_max_file_size = 77;
  pb::CloudApiConfig m;
  // Type 7 is not a known proxy type and becomes Http in this conversion, whereas
  // proxy_info_from_proto turns the same number into System.
  m.mutable_data_proxy()->set_proxy_type(7);
  // 0x10050 is 65616, too large for a port. Only the low 16 bits are kept, giving 0x50, or 80;
  // unlike the thread count, the port is not held at its maximum.
  m.mutable_data_proxy()->set_port(0x1'0050);
  const auto out = downloader_config_from_request(m, {}, std::nullopt, previous);
  EXPECT_EQ(out.max_upload_threads, 2);
  EXPECT_FALSE(out.use_http_download || out.support_direct_link || out.use_multithread_downloader_for_copy);
  EXPECT_FALSE(out.custom_ua_string);
  EXPECT_FALSE(out.api_proxy);
  ASSERT_TRUE(out.data_proxy);
  EXPECT_EQ(out.data_proxy->proxy_type, ProxyType::Http);
  EXPECT_EQ(out.data_proxy->proxy_port, 0x50);
  EXPECT_TRUE(out.file_buffer_disk_cache_enabled);
  EXPECT_EQ(out.file_buffer_disk_cache_max_file_size, 77u);
}

TEST(AccountConfigConversion, TheReplyShowsLimitsAndFixedFields) {
  CloudAPIDownloaderConfig config;
  config.max_buffer_pool_size_mb = 1024;
  struct Case {
    std::string_view name;
    CloudApiLimits limits;
    std::optional<std::uint64_t> process_max;
    std::uint64_t want_pool;
    std::optional<std::uint64_t> want_pool_limit;
  };
  // The process maximum both caps the size shown and counts as a limit. The provider's limit is
  // only reported: with 256 the stored 1024 is still shown. When both exist, the smaller is the
  // limit, so 256 and 512 give 256, while 2048 and 512 give 512.
  const std::vector<Case> cases = {
      {"neither", {}, std::nullopt, 1024, std::nullopt},
      {"process maximum only", {}, 512, 512, 512},
      {"provider limit only", {256, std::nullopt, std::nullopt}, std::nullopt, 1024, 256},
      {"the smaller of both", {256, std::nullopt, std::nullopt}, 512, 512, 256},
      {"the smaller of both, other way", {2048, std::nullopt, std::nullopt}, 512, 512, 512},
  };
  for (const Case& c : cases) {
    const auto out = cloud_api_config_reply(config, c.limits, true, c.process_max);
    EXPECT_EQ(out.max_buffer_pool_size_mb(), c.want_pool) << c.name;
    EXPECT_EQ(out.has_max_buffer_pool_size_mb_limit(), c.want_pool_limit.has_value()) << c.name;
    if (c.want_pool_limit) {
      EXPECT_EQ(out.max_buffer_pool_size_mb_limit(), *c.want_pool_limit) << c.name;
    }
  }
  const auto out = cloud_api_config_reply(config, {std::nullopt, 2.0, 4}, true, std::nullopt);
  EXPECT_EQ(out.max_read_length_kb(), 0u);
  EXPECT_FALSE(out.has_insecure_tls());
  // Presence is what counts here: the upload thread count is sent even though the config was left
  // at its default, while insecure_tls is left out altogether.
  EXPECT_TRUE(out.has_max_upload_threads());
  EXPECT_TRUE(out.support_direct_download_url());
  EXPECT_EQ(out.max_download_threads_limit(), 4u);
  EXPECT_EQ(out.max_queries_per_second_limit(), 2.0);
  EXPECT_FALSE(out.has_api_proxy());
}

TEST(AccountConfigConversion, MembershipTimes) {
  using std::chrono::system_clock;
  const auto before_1970 = system_clock::time_point(std::chrono::milliseconds(-1500));
  const auto r = membership_record({"VIP", before_1970, "gold"});
  EXPECT_EQ(r.name(), "VIP");
  // -1500 ms is 1.5 seconds before the epoch. A protobuf timestamp needs non-negative nanos, so
  // the seconds round down to -2 and half a second is added back: -2 + 0.5 = -1.5. Rounding toward
  // zero would give -1 and negative nanos.
  EXPECT_EQ(r.time().seconds(), -2);
  EXPECT_EQ(r.time().nanos(), 500'000'000);
  EXPECT_EQ(r.description(), "gold");
  const auto open = membership_record({"Free", std::nullopt, std::nullopt});
  EXPECT_FALSE(open.has_time());
  EXPECT_FALSE(open.has_description());
}

}  // namespace
}  // namespace qv::grpc
