// The WebDAV user and server-configuration methods through the service's handlers, on the
// process-wide user table and switches with the data folder in a private directory.
#include "grpc/dav_handlers.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <google/protobuf/wrappers.pb.h>

#include "account/account_client.h"
#include "core/fs_util.h"
#include "core/globalvars.h"
#include "grpc/grpc_routes.h"
#include "grpc/method_table.h"
#include "quorvalent.pb.h"
#include "server/webdav/dav_config.h"
#include "store/user_data_db.h"
#include "support/test_support.h"

namespace qv::grpc {
namespace {

namespace asio = boost::asio;
namespace pb = quorvalent;
using google::protobuf::Message;
using google::protobuf::StringValue;

// Puts the process-wide state back to a default config and no users. The loop goes over a snapshot
// because it removes from the live table as it walks.
void reset_dav() {
  apply_dav_server_config(DavServerConfig{});
  for (const auto& [name, user] : DAV_USERS().snapshot()) DAV_USERS().remove(name);
}

// Each test calls the real handlers with a bearer token, then looks at the reply, the user table
// and the config file. Table and switches belong to the process, so both SetUp and TearDown reset
// them; a user left over from one test would otherwise turn another test's add into AlreadyExists.
class DavHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old folder must be read before it is replaced, as TearDown restores it from here. The
    // reset runs while the private folder is set, both here and in TearDown.
    saved_dir = data_dir().string();
    set_data_dir(dir.path().string());
    reset_dav();
    VEROLIN_CLIENT().clear_account_user_name();
    // The token store runs on a fixed clock, so its notion of time does not depend on when the
    // test runs.
    store = *TokenStore::init(dir.path(), *build_user_data_db_pool(dir.path()),
                              [] { return TimePoint(std::chrono::seconds(1'800'000'000)); });
    srv = build_service_handlers(HandlerEnv{[this] { return store; }});
    admin = store->device_token();
    // This token holds every permission and is limited only by its root folder, so a refusal it
    // meets comes from the root and not from a missing right.
    store->put_api_token("rooted", TokenData{std::nullopt, "/Root", TokenPerms::all(), "rooted", false, false});
  }
  void TearDown() override {
    reset_dav();
    VEROLIN_CLIENT().clear_account_user_name();
    set_data_dir(saved_dir);
  }

  // The request is taken by reference and must outlive the awaited call, while the bearer text is
  // copied into the coroutine. The context lives in the coroutine frame until the handler is done.
  // The method must have a unary handler, since the lookup result is dereferenced directly.
  asio::awaitable<std::expected<UnaryReply, Status>> invoke(std::string_view method, const Message& req,
                                                           std::string bearer) {
    CallContext ctx;
    ctx.method = find_method(method);
    ctx.metadata.add("authorization", "Bearer " + bearer);
    co_return co_await (*srv->unary(method))(ctx, req);
  }
  // An empty bearer stands for the admin token, so this helper cannot send an empty credential.
  // Success becomes Ok with an empty text, which lets tables compare code and message alike for
  // both outcomes.
  Status status_of(std::string_view method, const Message& req, const std::string& bearer = {}) {
    auto r = test::run_sync(invoke(method, req, bearer.empty() ? admin : bearer));
    return r ? Status(StatusCode::Ok, "") : r.error();
  }
  // Calls as admin. A failure is recorded and a default reply returned, so the test goes on. Rep
  // has to be the method's real reply type because the cast is unchecked.
  template <class Rep>
  Rep reply_of(std::string_view method, const Message& req) {
    auto r = test::run_sync(invoke(method, req, admin));
    EXPECT_TRUE(r) << r.error().message;
    return r ? static_cast<const Rep&>(*r->message) : Rep{};
  }
  static StringValue name(std::string n) {
    StringValue v;
    v.set_value(std::move(n));
    return v;
  }
  // Sets the name and password only. Root path, guest and the other fields stay absent, which
  // leaves their values to the handler.
  static pb::AddDavUserRequest add(std::string user, std::string password) {
    pb::AddDavUserRequest r;
    r.set_user_name(std::move(user));
    r.set_password(std::move(password));
    return r;
  }

  // Declared first and therefore destroyed last, after the store and service that work on files in
  // it.
  test::TempDir dir;
  std::string saved_dir;
  std::shared_ptr<TokenStore> store;
  std::shared_ptr<QuorvalentFileSrv> srv;
  std::string admin;
};

TEST_F(DavHandlers, AddFollowsTheCheckOrderAndStoresOnlyAHash) {
  VEROLIN_CLIENT().set_account_user_name("Alice@example.com");
  // Added ahead of the table because the "taken" row needs an existing bob, and his password is
  // checked again after that row.
  ASSERT_EQ(status_of("AddDavUser", add("bob", "secret")).code, StatusCode::Ok);
  struct Case {
    const char* what;
    pb::AddDavUserRequest request;
    StatusCode code;
    std::string message;
  };
  pb::AddDavUserRequest guest = add("visitor", "");
  guest.set_guest(true);
  // The rows run in order against one table, so accepted users stay for later rows. An empty
  // password is refused for carol but accepted for the guest, and "Bob" is stored beside "bob".
  const Case cases[] = {
      {"taken", add("bob", "other"), StatusCode::AlreadyExists, "User 'bob' already exists"},
      {"empty name", add("", "x"), StatusCode::DataLoss, "Username cannot be empty"},
      {"empty password", add("carol", ""), StatusCode::DataLoss, "Password cannot be empty for regular users"},
      {"admin name", add("alice", "x"), StatusCode::DataLoss, "user name is identical to an admin user name"},
      {"admin name, other domain", add("ALICE@elsewhere", "x"), StatusCode::DataLoss,
       "user name is identical to an admin user name"},
      {"not the admin", add("alice2", "x"), StatusCode::Ok, ""},
      {"names are exact keys", add("Bob", "x"), StatusCode::Ok, ""},
      {"guest without password", guest, StatusCode::Ok, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Status s = status_of("AddDavUser", c.request);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.message, c.message);
  }
  // Fields absent from the request got these defaults. The password is still "secret", so the
  // refused second add did not overwrite the first.
  const DavUser bob = *DAV_USERS().get("bob");
  EXPECT_EQ(bob.root_path, "/");
  EXPECT_TRUE(bob.is_enabled);
  EXPECT_FALSE(bob.read_only || bob.is_guest);
  EXPECT_TRUE(verify_dav_password(bob.password, "secret"));
  EXPECT_TRUE(DAV_USERS().get("visitor")->is_guest);

  // The file holds no password text and is private.
  const std::string file = *read_file(dav_config_path());
  EXPECT_EQ(file.find("secret"), std::string::npos);
  EXPECT_NE(file.find("pbkdf2-sha256$"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(dav_config_path().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // No account login stored: any name passes the admin check.
  VEROLIN_CLIENT().clear_account_user_name();
  // The name is still free at this point, because the refused "admin name" row stored nothing.
  EXPECT_EQ(status_of("AddDavUser", add("alice", "x")).code, StatusCode::Ok);
}

TEST_F(DavHandlers, TwoRacingAddsOfOneNameGiveOneUser) {
  // Both adds run on one thread and pass the first existence check before either inserts.
  std::optional<Status> outcome[2];
  // The requests are declared outside the coroutines, which only refer to them. The two passwords
  // differ so that the stored hash tells which add won.
  const pb::AddDavUserRequest requests[] = {add("twin", "one"), add("twin", "two")};
  asio::io_context io;
  // Both coroutines are queued before io.run() starts either. The index is captured by copy, since
  // the loop is over by the time they run.
  for (std::size_t i = 0; i < 2; ++i)
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto r = co_await invoke("AddDavUser", requests[i], admin);
      outcome[i] = r ? Status(StatusCode::Ok, "") : r.error();
    }, asio::detached);
  io.run();
  // An empty slot would mean that a call never finished, and the lines below dereference both.
  ASSERT_TRUE(outcome[0] && outcome[1]);
  // Picks the second add whenever the first failed. If both had succeeded, won would be 0 and the
  // AlreadyExists check on the other would fail; if both had failed, the Ok check on index 1
  // would.
  const std::size_t won = outcome[0]->code == StatusCode::Ok ? 0 : 1;
  EXPECT_EQ(outcome[won]->code, StatusCode::Ok);
  EXPECT_EQ(outcome[1 - won]->code, StatusCode::AlreadyExists);
  EXPECT_EQ(outcome[1 - won]->message, "User 'twin' already exists");
  // The user is the one whose add succeeded.
  EXPECT_TRUE(verify_dav_password(DAV_USERS().get("twin")->password, won == 0 ? "one" : "two"));
}

TEST_F(DavHandlers, GetAndModifyChangeOnlyWhatTheRequestCarries) {
  pb::AddDavUserRequest r = add("dora", "pw");
  // A root path that is present but empty is kept as empty, whereas an absent one becomes "/".
  r.set_root_path("");
  ASSERT_EQ(status_of("AddDavUser", r).code, StatusCode::Ok);
  pb::GetDavUserResult got = reply_of<pb::GetDavUserResult>("GetDavUser", name("dora"));
  EXPECT_EQ(got.root_path(), "");
  EXPECT_EQ(got.password(), "");
  EXPECT_TRUE(got.enabled());

  // Password, root path and enabled flag are absent here, so the old password must still verify
  // after the call.
  pb::ModifyDavUserRequest m;
  m.set_user_name("dora");
  m.set_read_only(true);
  m.set_guest(true);
  ASSERT_EQ(status_of("ModifyDavUser", m).code, StatusCode::Ok);
  DavUser dora = *DAV_USERS().get("dora");
  EXPECT_TRUE(dora.read_only);
  EXPECT_FALSE(dora.is_guest);  // never changed here
  EXPECT_TRUE(verify_dav_password(dora.password, "pw"));

  // Cleared so that the read-only and guest fields of the previous request are not sent again. An
  // empty password is a present field, and it is refused instead of being taken as "leave
  // unchanged".
  m.Clear();
  m.set_user_name("dora");
  m.set_password("");
  const Status empty = status_of("ModifyDavUser", m);
  EXPECT_EQ(empty.code, StatusCode::DataLoss);
  EXPECT_EQ(empty.message, "Password cannot be empty for regular users");
  EXPECT_TRUE(verify_dav_password(DAV_USERS().get("dora")->password, "pw"));

  m.set_password("new");
  m.set_enabled(false);
  m.set_root_path("/Cloud");
  ASSERT_EQ(status_of("ModifyDavUser", m).code, StatusCode::Ok);
  dora = *DAV_USERS().get("dora");
  EXPECT_TRUE(verify_dav_password(dora.password, "new"));
  EXPECT_EQ(dora.root_path, "/Cloud");
  got = reply_of<pb::GetDavUserResult>("GetDavUser", name("dora"));
  EXPECT_FALSE(got.enabled());  // field 5 is the enabled flag itself
  EXPECT_EQ(got.password(), "");

  // Both methods take the bare name as their request, and both report a missing user with the same
  // code and text.
  for (std::string_view method : {"GetDavUser", "RemoveDavUser"}) {
    const Status s = status_of(method, name("nobody"));
    EXPECT_EQ(s.code, StatusCode::NotFound) << method;
    EXPECT_EQ(s.message, "User 'nobody' not found") << method;
  }
  m.set_user_name("nobody");
  EXPECT_EQ(status_of("ModifyDavUser", m).message, "User 'nobody' not found");
  EXPECT_EQ(status_of("RemoveDavUser", name("dora")).code, StatusCode::Ok);
  EXPECT_FALSE(DAV_USERS().contains("dora"));
}

TEST_F(DavHandlers, ARootedTokenChangesNothing) {
  ASSERT_EQ(status_of("AddDavUser", add("erin", "pw")).code, StatusCode::Ok);
  // The complete file text is kept, so that any rewrite with different content shows up at the
  // end, whichever user or switch it touched.
  const std::string before = *read_file(dav_config_path());
  pb::ModifyDavUserRequest m;
  m.set_user_name("erin");
  m.set_password("mine now");
  pb::ModifyDavServerConfigRequest anon;
  anon.set_enable_anonymous_access(true);
  // The requests have different message types, so a row holds a base pointer. The messages are
  // named locals because they must outlive the table.
  struct Case {
    std::string_view method;
    const Message* request;
    const char* text;
  };
  const pb::AddDavUserRequest fresh = add("frank", "pw");
  const StringValue erin = name("erin");
  // The texts are compared exactly: the user methods say "DAV" and the server method says "dav".
  const Case cases[] = {
      {"AddDavUser", &fresh, "modify DAV config permission required"},
      {"ModifyDavUser", &m, "modify DAV config permission required"},
      {"RemoveDavUser", &erin, "modify DAV config permission required"},
      {"SetDavServerConfig", &anon, "modify dav config permission required"},
  };
  for (const Case& c : cases) {
    const Status s = status_of(c.method, *c.request, "rooted");
    EXPECT_EQ(s.code, StatusCode::PermissionDenied) << c.method;
    EXPECT_EQ(s.message, c.text) << c.method;
  }
  EXPECT_FALSE(dav_anonymous_enabled());
  EXPECT_FALSE(DAV_USERS().contains("frank"));
  EXPECT_TRUE(verify_dav_password(DAV_USERS().get("erin")->password, "pw"));
  EXPECT_EQ(*read_file(dav_config_path()), before);
  // Reading is not a change.
  EXPECT_EQ(status_of("GetDavUser", erin, "rooted").code, StatusCode::Ok);
  EXPECT_EQ(status_of("GetDavServerConfig", pb::Empty{}, "rooted").code, StatusCode::Ok);
}

TEST_F(DavHandlers, ServerConfigChangesOnlyThePresentFieldsAndReadsBack) {
  ASSERT_EQ(status_of("AddDavUser", add("gail", "pw")).code, StatusCode::Ok);
  pb::ModifyDavServerConfigRequest req;
  // An explicit false counts as present. The checks after it show the fields left out of the
  // request.
  req.set_anonymous_read_only(false);
  ASSERT_EQ(status_of("SetDavServerConfig", req).code, StatusCode::Ok);
  auto got = reply_of<pb::GetDavServerConfigResult>("GetDavServerConfig", pb::Empty{});
  EXPECT_FALSE(got.anonymous_read_only());
  EXPECT_TRUE(got.enable_dav_server());
  EXPECT_TRUE(got.enable_quorvalent_account());
  EXPECT_FALSE(got.enable_anonymous_access());
  EXPECT_EQ(got.dav_path(), "/dav");
  ASSERT_EQ(got.dav_users_size(), 1);
  EXPECT_EQ(got.dav_users(0).user_name(), "gail");
  EXPECT_EQ(got.dav_users(0).password(), "");
  EXPECT_TRUE(got.dav_users(0).enabled());

  // This request sets the other switches and paths as well. The empty account root and the folder
  // that does not exist are both accepted and read back as given.
  req.Clear();
  req.set_enable_dav_server(false);
  req.set_enable_quorvalent_account(false);
  req.set_quorvalent_account_root_path("");
  req.set_quorvalent_account_read_only(true);
  req.set_enable_anonymous_access(true);
  req.set_anonymous_root_path("/no/such/folder");
  req.set_anonymous_read_only(true);
  req.set_enable_access_log(true);
  ASSERT_EQ(status_of("SetDavServerConfig", req).code, StatusCode::Ok);
  got = reply_of<pb::GetDavServerConfigResult>("GetDavServerConfig", pb::Empty{});
  EXPECT_FALSE(got.enable_dav_server());
  EXPECT_FALSE(got.enable_quorvalent_account());
  EXPECT_EQ(got.quorvalent_account_root_path(), "");
  EXPECT_TRUE(got.quorvalent_account_read_only());
  EXPECT_TRUE(got.enable_anonymous_access());
  EXPECT_EQ(got.anonymous_root_path(), "/no/such/folder");
  EXPECT_TRUE(got.anonymous_read_only());
  EXPECT_TRUE(got.enable_access_log());
  // The file follows.
  auto loaded = load_dav_server_config(*read_file(dav_config_path()));
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->enabled);
  EXPECT_EQ(loaded->anonymous_root_path, "/no/such/folder");
  // Users and switches share one file, so saving the switches has to write gail out again.
  ASSERT_EQ(loaded->dav_users.size(), 1u);
}

}  // namespace
}  // namespace qv::grpc
