// What is particular to the OneDrive provider, against the Graph mock run as a loopback peer:
// the token lifecycle on a clock the test moves, the requests it sends byte for byte, the
// mapping of Graph errors, a copy followed to its end and upload sessions that the service
// forgot or let expire.
#include "api/onedrive/apionedrive.h"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "api/provider_registry.h"
#include "core/redact.h"
#include "core/runtime.h"
#include "entry/entry.h"
#include "net/http_client.h"
#include "support/seconds_clock.h"
#include "support/mock_server_peer.h"
#include "support/prerequisite.h"

namespace qv {
namespace {

namespace asio = boost::asio;
using test::MockServerPeer;
using json = nlohmann::json;

constexpr std::uint64_t T0 = 1'900'000'000;
// 60 days of 86,400 seconds.
constexpr std::uint64_t SIXTY_DAYS = 5'184'000;

using SetClock = test::SecondsClock;

// One runtime serves all the tests of this program: it is built at the first call and, being a
// function static, outlives each fixture.
Runtime& provider_runtime() {
  static Runtime rt("qv-onedrive-test", 2, 4);
  return rt;
}

// Blocks the test's thread until the coroutine has finished on the shared runtime, so the lines of
// a test run strictly one after another.
template <class T>
T run(asio::awaitable<T> task) {
  return block_on(provider_runtime(), std::move(task));
}

// GoogleTest builds a new fixture for each test, and SetUp() starts a mock of its own for it.
// Checks on the exact number of requests rely on this: the mock's log holds nothing from another
// test.
class OneDriveProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = MockServerPeer::missing()) {
      QV_MISSING_PREREQUISITE(*why);
      return;
    }
    install_http_client_factory();
    mock = std::make_unique<MockServerPeer>("onedrive_mock.py");
    ASSERT_TRUE(mock->ready()) << mock->log();
    // The mock issues the token pair itself, so it knows both when the provider presents them.
    auto t = json::parse(*mock->call("POST", "/_mock/tokens"));
    access = t["access_token"];
    refresh = t["refresh_token"];
    // Counts how often the provider asks for the accounts to be saved. The counter is atomic
    // because the call may come from a thread of the runtime.
    set_cloud_account_saver([this](bool) { ++saves; });
  }
  // The saver installed in SetUp() captures `this`, so it has to be replaced before the fixture is
  // destroyed.
  void TearDown() override { set_cloud_account_saver({}); }

  // Both endpoints lead to the mock. The clock is shared with the fixture, so a test can move the
  // time of a provider that already exists, and the one-millisecond first poll keeps the copy test
  // short.
  OneDriveOptions options() {
    OneDriveOptions o;
    o.endpoints = OneDriveEndpoints::at(mock->url("/v1.0"), mock->url());
    o.clock = clock;
    o.copy_poll_first = std::chrono::milliseconds(1);
    return o;
  }
  // The lifetime counts from the clock's present value: 3600 at T0 means an access token that
  // expires at T0 + 3600. On failure the result is null, hence the ASSERT_TRUE(api) in the tests.
  std::shared_ptr<OneDriveAPI> logged_in(std::uint64_t expires_in = 3600) {
    auto api = run(OneDriveAPI::new_from_tokens(refresh, access, expires_in, options()));
    EXPECT_TRUE(api) << api.error().message();
    return api ? *api : nullptr;
  }
  // Fetches the whole log and keeps its order. The match is by prefix, so the path of an item also
  // finds requests below it, such as its "/copy". In a record "path" lacks the query, while
  // "target" includes it.
  json requests(const std::string& path_prefix) {
    json out = json::array();
    for (auto& r : json::parse(*mock->call("GET", "/_mock/requests"))) {
      if (r["path"].get<std::string>().starts_with(path_prefix)) out.push_back(r);
    }
    return out;
  }
  std::size_t refreshes() { return requests("/access_token_onedrive_common/").size(); }
  // Plants a reply: requests whose path fits the pattern get this status and body in place of the
  // mock's own answer.
  void fault(json f) { ASSERT_TRUE(mock->call("POST", "/_mock/fault", f.dump())); }
  EntryHandle root(const OneDriveAPI& api) { return entry_new(new_entry("root", "", FileType::Directory, 0), api); }
  EntryHandle item(const OneDriveAPI& api, const std::string& id, const std::string& name, FileType type) {
    return entry_new(new_entry(id, name, type, 0), api);
  }
  // Writes straight into the mock's drive, past the provider, and returns the new item's id. The
  // path is percent-encoded because it travels inside a query.
  std::string put(const std::string& path, const std::string& content) {
    return json::parse(*mock->call("POST", "/_mock/file?path=" + percent_encode_unreserved(path), content))["id"];
  }
  std::string folder(const std::string& path) {
    return json::parse(*mock->call("POST", "/_mock/folder?path=" + percent_encode_unreserved(path)))["id"];
  }

  std::unique_ptr<MockServerPeer> mock;
  std::shared_ptr<SetClock> clock = std::make_shared<SetClock>(T0);
  std::string access, refresh;
  std::atomic<int> saves{0};
};

TEST_F(OneDriveProvider, TheAccountIsTheDriveOwnersEmailAndARejectedTokenBuildsNothing) {
  auto api = logged_in();
  ASSERT_TRUE(api);
  EXPECT_EQ(api->api_user(), "user@example.com");
  // The stated lifetime of 3600 seconds makes the token look current, so it is sent as it is, and
  // the refusal comes back with Graph's own code in the text.
  auto rejected = run(OneDriveAPI::new_from_tokens(refresh, "not-a-token", 3600, options()));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind(), ErrorKind::OnedriveError);
  EXPECT_NE(rejected.error().text().find("InvalidAuthenticationToken"), std::string::npos) << rejected.error().text();
}

TEST_F(OneDriveProvider, RefreshesTenSecondsBeforeExpiryNotEleven) {
  auto api = logged_in(3600);
  ASSERT_TRUE(api);
  // The token expires at T0 + 3600. At T0 + 3589 eleven seconds are left and it is still used; at
  // T0 + 3590 ten are left and the next call refreshes first.
  clock->secs = T0 + 3600 - 11;
  ASSERT_TRUE(run(api->get_space_info(nullptr)));
  EXPECT_EQ(refreshes(), 0u);
  clock->secs = T0 + 3600 - 10;
  ASSERT_TRUE(run(api->get_space_info(nullptr)));
  ASSERT_EQ(refreshes(), 1u);
  // The refresh token travels percent-encoded in the path ("1//rt+2/x=").
  const std::string target = requests("/access_token_onedrive_common/")[0]["target"];
  EXPECT_EQ(target, "/access_token_onedrive_common/refresh_token/" + percent_encode_unreserved(refresh));
  // The raw token contains "//", which would add segments to the path if it were not encoded.
  EXPECT_NE(target.find("%2F%2F"), std::string::npos);
  EXPECT_NE(api->token_state().access_token, access);
}

TEST_F(OneDriveProvider, TwoConcurrentFirstRequestsOfASavedAccountMakeOneRefresh) {
  // A saved login holds a refresh token but no access token, so both calls find that they need
  // one. The second has to use the outcome of the first one's refresh instead of starting its own.
  auto api = OneDriveAPI::from_saved_login("user@example.com", {refresh, T0 + SIXTY_DAYS}, options());
  // Sized before the calls start: each handler writes its own element, and the vector never
  // reallocates under them.
  std::vector<Result<SpaceInfo>> got(2);
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(provider_runtime().get_executor(), api->get_space_info(nullptr),
                   [&, i](std::exception_ptr, Result<SpaceInfo> r) {
                     got[static_cast<std::size_t>(i)] = std::move(r);
                     // Raised after the result is stored, so that a count of 2 means both elements
                     // can be read.
                     ++done;
                   });
  }
  ASSERT_TRUE(test::eventually([&] { return done.load() == 2; }));
  EXPECT_TRUE(got[0] && got[1]);
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(OneDriveProvider, ARefreshTokenIsKeptSixtyDaysThenTheNewOneIsStoredAndSavedOnce) {
  // The access token lasts 60 seconds, so each of the three times used below lies past the current
  // token's end and costs one refresh: three in all. At exactly T0 + SIXTY_DAYS the old refresh
  // token is still kept; the change comes only after that second.
  auto api = logged_in(60);
  ASSERT_TRUE(api);
  for (std::uint64_t at : {T0 + 3600, T0 + SIXTY_DAYS}) {
    clock->secs = at;
    ASSERT_TRUE(run(api->get_space_info(nullptr)));
    EXPECT_EQ(api->login().refresh_token, refresh);
  }
  EXPECT_EQ(saves.load(), 0);
  // Past the period and past the last token's hour.
  clock->secs = T0 + SIXTY_DAYS + 4000;
  ASSERT_TRUE(run(api->get_space_info(nullptr)));
  EXPECT_NE(api->login().refresh_token, refresh);
  // The new period starts at the moment of the refresh, not at the end of the old period.
  EXPECT_EQ(api->login().refresh_token_expires, T0 + SIXTY_DAYS + 4000 + SIXTY_DAYS);
  EXPECT_EQ(saves.load(), 1);
  EXPECT_EQ(refreshes(), 3u);
  // The saved record carries the new token.
  auto saved = api->save_to_messagepack();
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, onedrive_login_to_msgpack(api->login()));
}

TEST_F(OneDriveProvider, ARejectedRefreshLeavesNoTokenInTheErrorText) {
  // The expiry of 0 is long past, so the first call must refresh, and the mock does not know this
  // token. The search for "bad" below catches the token both raw and percent-encoded, because
  // encoding leaves letters as they are.
  auto api = OneDriveAPI::from_saved_login("user@example.com", {"1//bad+token/x=", 0}, options());
  auto r = run(api->get_space_info(nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  EXPECT_EQ(r.error().text().find("bad"), std::string::npos) << r.error().text();
  // The failure shows up when the reply is read: it has no access token, and the reader's message
  // names the missing field.
  EXPECT_NE(r.error().text().find("missing field `access_token`"), std::string::npos) << r.error().text();
}

TEST_F(OneDriveProvider, FourHundredFiftyChildrenComeInPagesOfTwoHundredInGraphsOrder) {
  auto api = logged_in();
  ASSERT_TRUE(api);
  const std::string many = folder("many");
  std::vector<std::string> order;
  // Created from f449 down to f000, so a provider that sorted by name would return the reverse of
  // `order`.
  for (int i = 449; i >= 0; --i) {  // Graph's order is not the names' order
    order.push_back(fmt::format("f{:03}", i));
    put("many/" + order.back(), order.back());
  }
  auto listed = run(api->get_subfiles(item(*api, many, "many", FileType::Directory), false));
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(entry_name(*e));
  EXPECT_EQ(names, order);
  std::vector<std::string> targets;
  for (const auto& r : requests("/v1.0/me/drive/items/" + many + "/children")) targets.push_back(r["target"]);
  // 450 children make pages of 200, 200 and 50. The second and third requests follow the link of
  // the page before, which skips 200 and then 400 items.
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0], "/v1.0/me/drive/items/" + many + "/children?%24expand=thumbnails");
  EXPECT_NE(targets[1].find("skiptoken=200"), std::string::npos);
  EXPECT_NE(targets[2].find("skiptoken=400"), std::string::npos);
}

TEST_F(OneDriveProvider, GraphErrorsMapToTheirKinds) {
  auto api = logged_in();
  ASSERT_TRUE(api);
  struct Case {
    int status;
    std::string body;
    ErrorKind kind;
    std::string text;
  };
  // The status alone does not decide the kind: a 404 means a deleted file just with the code
  // itemNotFound, and with accessDenied it stays a OneDrive error. Without an innerError the text
  // still ends in "innerError: ", trailing blank included. A body that is not Graph's JSON gives
  // ErrorKind::Other with the status line and the raw body.
  const Case cases[] = {
      {404, R"({"error":{"code":"itemNotFound","message":"gone"}})", ErrorKind::FileDeletedOnCloud,
       "OneDrive file not found: code=itemNotFound, message=gone"},
      {404, R"({"error":{"code":"accessDenied","message":"no","innerError":{"code":"x1","date":"d"}}})",
       ErrorKind::OnedriveError, "onedrive error, code: accessDenied, message: no innerError: x1"},
      {429, R"({"error":{"code":"activityLimitReached","message":"slow"}})", ErrorKind::OnedriveError,
       "onedrive error, code: activityLimitReached, message: slow innerError: "},
      {502, "<html>bad gateway</html>", ErrorKind::Other,
       "http request failed, status_code: 502 Bad Gateway, body: <html>bad gateway</html>"},
  };
  for (const Case& c : cases) {
    // Planted anew for each case, on the one path that listing the top folder asks for.
    fault({{"pattern", "/v1.0/me/drive/items/root/children"}, {"status", c.status}, {"body", c.body}});
    auto r = run(api->get_subfiles(root(*api), false));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST_F(OneDriveProvider, ChangesSendTheirRequestsByteForByte) {
  auto api = logged_in();
  ASSERT_TRUE(api);
  const std::string a = put("a.txt", "alpha");
  const std::string target = folder("T");
  // The quote and the backslash in the name show whether the body is escaped as JSON.
  ASSERT_TRUE(run(api->create_folder(root(*api), "new \"q\\")));
  ASSERT_TRUE(run(api->rename_file(item(*api, a, "a.txt", FileType::RegularFile), "new.txt")));
  ASSERT_TRUE(run(api->move_file(item(*api, a, "new.txt", FileType::RegularFile), item(*api, target, "T", FileType::Directory))));
  ASSERT_TRUE(run(api->delete_file(item(*api, target, "T", FileType::Directory), true)));
  ASSERT_TRUE(run(api->search(root(*api), "a b'c")));

  // Taken once, after all five changes and queries were sent; the lookups below work on this copy
  // of the log.
  const auto seen = requests("/v1.0/");
  auto find = [&](const std::string& method, const std::string& path) -> json {
    for (const auto& r : seen) {
      if (r["method"] == method && r["path"] == path) return r;
    }
    ADD_FAILURE() << method << " " << path << " not sent";
    return json::object();
  };
  auto header = [](const json& r, const std::string& name) -> std::string {
    for (const auto& kv : r["headers"]) {
      if (iequals_ascii(kv[0].get<std::string>(), name)) return kv[1];
    }
    return "<none>";
  };
  const json create = find("POST", "/v1.0/me/drive/items/root/children");
  EXPECT_EQ(create["body"], R"({"name":"new \"q\\","folder":{"childCount":null}})");
  EXPECT_EQ(header(create, "Content-Type"), "application/json");
  EXPECT_EQ(header(create, "Authorization"), "Bearer " + access);
  const std::string item_path = "/v1.0/me/drive/items/" + a;
  // Rename and move are both a PATCH on the same item and differ in the body alone. They are told
  // apart by order: the first carries a name and a null parent, the second a parent and a null
  // name.
  int patches = 0;
  for (const auto& r : seen) {
    if (r["method"] != "PATCH" || r["path"] != item_path) continue;
    EXPECT_EQ(r["body"], ++patches == 1 ? R"({"parentReference":null,"name":"new.txt"})"
                                        : R"({"parentReference":{"id":")" + target + R"("},"name":null})");
  }
  EXPECT_EQ(patches, 2);
  EXPECT_EQ(find("DELETE", "/v1.0/me/drive/items/" + target)["body_length"], 0);
  // The quote inside the search text is sent as %27, since plain quotes delimit the text in
  // q='...'.
  const json search = find("GET", "/v1.0/me/drive/items/root/search(q='a%20b%27c')");
  EXPECT_EQ(search["target"], "/v1.0/me/drive/items/root/search(q='a%20b%27c')?%24expand=thumbnails&%24top=1000");
}

TEST_F(OneDriveProvider, ACopyReturnsOnceTheMonitorReportsItDone) {
  auto api = logged_in();
  ASSERT_TRUE(api);
  const std::string a = put("a.txt", "alpha");
  const std::string target = folder("T");
  // The service answers a copy before it is done, so copy_file() polls the monitor and returns
  // after the final state. The tree check below would otherwise race with the copy.
  ASSERT_TRUE(run(api->copy_file(item(*api, a, "a.txt", FileType::RegularFile), item(*api, target, "T", FileType::Directory))));
  EXPECT_EQ(requests("/monitor/").size(), 3u);  // inProgress twice, then completed
  const auto posted = requests("/v1.0/me/drive/items/" + a + "/copy");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["body"], R"({"parentReference":{"id":")" + target + R"("},"name":"a.txt"})");
  // The monitor is asked without the bearer token.
  for (const auto& r : requests("/monitor/")) {
    for (const auto& kv : r["headers"]) EXPECT_FALSE(iequals_ascii(kv[0].get<std::string>(), "Authorization"));
  }
  const auto tree = json::parse(*mock->call("GET", "/_mock/tree"));
  EXPECT_TRUE(std::any_of(tree.begin(), tree.end(), [](const json& i) { return i["path"] == "T/a.txt"; })) << tree.dump();

  // The monitor replies with HTTP 200 although the copy failed, so the provider must take the
  // outcome from the "status" member of the body.
  fault({{"pattern", "/monitor/.*"}, {"status", 200}, {"body", R"({"status":"failed","error":{"code":"quota"}})"}});
  auto failed = run(api->copy_file(item(*api, a, "a.txt", FileType::RegularFile), item(*api, target, "T", FileType::Directory)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::OnedriveError);
}

// Session expiry is compared with the mock's times: these cases run on the real time.
TEST_F(OneDriveProvider, ADeadUploadSessionIsReplacedAndTheUploadFinishes) {
  clock->secs = static_cast<std::uint64_t>(std::time(nullptr));
  auto api = logged_in();
  ASSERT_TRUE(api);
  for (const std::string what : {"forget", "expire"}) {
    SCOPED_TRACE(what);
    const std::string name = what + ".bin";
    // The entry has no id yet, and its content is held in memory, so no local file is involved.
    auto made = entry_new(new_entry(std::nullopt, name, FileType::RegularFile, 3000), *api);
    made->inline_content = std::make_shared<const Bytes>(test::random_bytes(3000, 7));
    entry_set_parent(*made, root(*api));
    // rapid_upload() reports failure here, yet it opens an upload session and leaves it in the
    // entry's shadow id, where upload() looks for it.
    auto opened = run(api->rapid_upload(made, true, nullptr));
    ASSERT_FALSE(opened);
    ASSERT_TRUE(entry_shadow_id(*made));
    const std::string first_session = *entry_shadow_id(*made);
    // The mock drops or ages the session between the two calls, so the stored one is of no use
    // when upload() starts.
    ASSERT_TRUE(mock->call("POST", "/_mock/sessions/" + what));
    auto done = run(api->upload(made, nullptr, true, nullptr));
    ASSERT_TRUE(done) << done.error().message();
    // A changed shadow id proves that a second session was opened; the content check below proves
    // that all the bytes went to it.
    EXPECT_NE(*entry_shadow_id(*made), first_session);
    const auto tree = json::parse(*mock->call("GET", "/_mock/tree"));
    auto it = std::find_if(tree.begin(), tree.end(), [&](const json& i) { return i["path"] == name; });
    ASSERT_NE(it, tree.end());
    EXPECT_EQ(test::file_content<Bytes>((*it)["blob"].get<std::string>()), *made->inline_content);
    EXPECT_EQ(entry_hashes(*made).count(HashType::Sha1), 1u);
  }
}

TEST_F(OneDriveProvider, ChunksCarryTheirContentRangeAndAZeroByteFileIsOnePut) {
  clock->secs = static_cast<std::uint64_t>(std::time(nullptr));
  auto api = logged_in();
  ASSERT_TRUE(api);
  // Two full chunks of 16,384,000 bytes and a rest of 5 make 32,768,005, so the upload needs three
  // PUT requests and the last is a short one.
  const std::uint64_t size = 2 * kOneDriveChunkSize + 5;
  auto big = entry_new(new_entry(std::nullopt, "a b#c.bin", FileType::RegularFile, size), *api);
  big->inline_content = std::make_shared<const Bytes>(test::random_bytes(size, 3));
  entry_set_parent(*big, root(*api));
  (void)run(api->rapid_upload(big, true, nullptr));
  ASSERT_TRUE(run(api->upload(big, nullptr, true, nullptr)));
  // Uploaded without a rapid_upload() before it, so the entry has no session to continue.
  auto empty = entry_new(new_entry(std::nullopt, "empty", FileType::RegularFile, 0), *api);
  entry_set_parent(*empty, root(*api));
  ASSERT_TRUE(run(api->upload(empty, nullptr, true, nullptr)));

  std::vector<std::string> ranges;
  for (const auto& r : requests("/upload/")) {
    if (r["method"] != "PUT") continue;
    for (const auto& kv : r["headers"]) {
      if (iequals_ascii(kv[0].get<std::string>(), "Content-Range")) ranges.push_back(kv[1]);
      // The upload address is used without the bearer token; Graph's pre-authenticated upload URLs
      // do not need it.
      EXPECT_FALSE(iequals_ascii(kv[0].get<std::string>(), "Authorization"));
    }
  }
  // Both ends of a range are inclusive: the first chunk ends at 16383999 and the next starts at
  // 16384000. The number after the slash is the size of the whole file, the same in each request.
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes 0-16383999/32768005", "bytes 16384000-32767999/32768005",
                                               "bytes 32768000-32768004/32768005"}));
  // One session in total: upload() went on with the one that rapid_upload() had opened. The "#"
  // must be encoded, or the rest of the address would count as a fragment.
  EXPECT_EQ(requests("/v1.0/me/drive/items/root:/a%20b%23c.bin:/createUploadSession").size(), 1u);
  const auto puts = requests("/v1.0/me/drive/items/root:/empty:/content");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["body_length"], 0);
  for (const auto& kv : puts[0]["headers"]) {
    if (iequals_ascii(kv[0].get<std::string>(), "Content-Type")) {
      EXPECT_EQ(kv[1], "text/plain");
    }
    if (iequals_ascii(kv[0].get<std::string>(), "Content-Length")) {
      EXPECT_EQ(kv[1], "0");
    }
  }
  // With no bytes there is no range to name, so an empty file goes by a single PUT to its content
  // and never opens a session.
  EXPECT_EQ(requests("/v1.0/me/drive/items/root:/empty:/createUploadSession").size(), 0u);
}

}  // namespace
}  // namespace qv
