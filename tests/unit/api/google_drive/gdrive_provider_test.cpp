// The Google Drive provider against a scripted loopback Drive: token refresh on a moved clock,
// the request helper's back-off and error mapping, listing, the file operations' requests and
// the resumable upload with its faults.
#include "api/google_drive/apigdrive.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/provider_registry.h"
#include "entry/entry.h"
#include "support/http_test_server.h"
#include "support/upload_source.h"

namespace qv::test {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Seconds since the epoch at which a MovedClock starts. The tests write token expiry times as
// offsets from it, so how much lifetime a token has left does not depend on the machine's clock.
constexpr std::uint64_t kStart = 1'700'000'000;

// Time moves by the sleeps it is asked for, which it records, and by a millisecond a reading,
// as real time would between calls.
class MovedClock final : public AsyncClock {
 public:
  // Each reading moves the clock, so two calls never return the same time and the first one
  // returns kStart plus 1 ms. The members are mutable because the interface makes reading and
  // sleeping const.
  std::chrono::system_clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    now_ += milliseconds(1);
    return now_;
  }
  // Returns without really waiting: it records the wait and moves the time on by it. The inner
  // block releases the mutex before the coroutine suspends, because another coroutine on the same
  // thread may read the clock before this one resumes.
  asio::awaitable<void> sleep(milliseconds d) const override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d);
      now_ += d;
    }
    // Goes through the executor once, so a sleep is still a point where other coroutines can run,
    // as with a real timer.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  // The back-off waits: the request throttle's own waits are below a second.
  milliseconds backed_off() const {
    std::lock_guard lock(mutex_);
    milliseconds total{0};
    // A wait of exactly one second counts, which matters because the back-off starts there.
    // Shorter waits add zero.
    for (auto d : sleeps_) total += d >= seconds(1) ? d : milliseconds(0);
    return total;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::chrono::system_clock::time_point now_{seconds(kStart)};
  mutable std::vector<milliseconds> sleeps_;
};

// The default answer of the scripted Drive. The quota numbers are text, and 100 less 30 gives the
// 70 free bytes that the space check expects.
const char* kAbout = R"({"user":{"emailAddress":"ann@example.com"},"storageQuota":{"limit":"100","usage":"30"}})";
// Carries no refresh token, so a refresh answered with it leaves the saved login as it was.
const char* kToken = R"({"access_token":"fresh","expires_in":3600})";

Reply json(std::string body, unsigned status = 200) {
  return Reply(status, {{"Content-Type", "application/json"}}, std::move(body));
}

// A Drive whose answers the test gives per request; requests are recorded by the server.
struct Drive {
  // The mutex and the answer stand before the server because its handler uses both through this:
  // members are built in order and destroyed in reverse, so they outlive the server.
  std::mutex mutex;
  std::function<Reply(const SeenRequest&)> answer;
  TestHttpServer server{[this](const SeenRequest& r) {
    std::function<Reply(const SeenRequest&)> a;
    {
      std::lock_guard lock(mutex);
      // The answer is copied under the lock and called after it is released, so a slow or nested
      // answer does not hold up set().
      a = answer;
    }
    // Token requests are answered before the scripted answer is asked, so a test's script sees
    // only the other requests. A test that needs another token reply must run its own server.
    if (r.target.starts_with("/access_token_google_drive/") || r.target == "/token") return json(kToken);
    return a ? a(r) : json(kAbout);
  }};

  void set(std::function<Reply(const SeenRequest&)> a) {
    std::lock_guard lock(mutex);
    answer = std::move(a);
  }
  GoogleDriveServers servers() const {
    const std::string base = server.url("");
    // All four services share one address; the tests tell them apart by the path of the request.
    return GoogleDriveServers{base, base, base, base};
  }
  // Leaves out the token requests, so a test can count Drive calls whether or not a refresh came
  // first. Requests for about are kept, since their path also starts with /drive/.
  std::vector<SeenRequest> drive_requests() const {
    std::vector<SeenRequest> out;
    for (auto& r : server.requests()) {
      if (r.target.starts_with("/drive/") || r.target.starts_with("/upload/") || r.target.starts_with("/session"))
        out.push_back(r);
    }
    return out;
  }
  std::size_t refreshes() const {
    std::size_t n = 0;
    // Counts both ways of refreshing, through the redirect service and at the token endpoint; each
    // comparison adds 0 or 1.
    for (auto& r : server.requests()) n += r.target.starts_with("/access_token_google_drive/") || r.target == "/token";
    return n;
  }
};

class GoogleDriveProvider : public ::testing::Test {
 protected:
  // The defaults give a token with an hour left and a login without a client id or secret, so a
  // test that passes nothing sees no refresh unless it moves the clock far. The clock is the
  // fixture's current one, so a test that replaces it must do so before calling this.
  std::shared_ptr<GoogleDriveAPI> make(GoogleDriveLogin login = {"rt", {}, {}}, std::string token = "tok",
                                       std::uint64_t expires_at = kStart + 3600) {
    return GoogleDriveAPI::create("ann@example.com", std::move(login), std::move(token), expires_at,
                                  GoogleDriveAPI::Options{drive.servers(), clock});
  }
  Result<std::string> about(const std::shared_ptr<GoogleDriveAPI>& api) {
    return run_sync(api->request(RequestMethod::Get, "about?fields=user,storageQuota"));
  }
  EntryHandle folder(const std::shared_ptr<GoogleDriveAPI>& api, std::string id) {
    return entry_new(new_entry(std::move(id), "", FileType::Directory, 0), *api);
  }

  Drive drive;
  std::shared_ptr<MovedClock> clock = std::make_shared<MovedClock>();
};

// Each case sends one about request and reads from the server's record whether a refresh went
// first. The boundary belongs to the refresh: with the clock just past kStart, an expiry at kStart
// + 11 still uses the old token and one at kStart + 10 does not. An empty token is refreshed
// however late its expiry is.
TEST_F(GoogleDriveProvider, RefreshesTenSecondsBeforeExpiryThroughTheRedirectService) {
  struct Case {
    const char* what;
    std::string token;
    std::uint64_t expires_at;
    bool refreshes;
  };
  const std::vector<Case> cases{
      {"11 s left: used", "old", kStart + 11, false},
      {"10 s left: refreshed", "old", kStart + 10, true},
      {"expired", "old", kStart - 1, true},
      {"no token, expiry ahead", "", kStart + 3600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Drive per case starts the request record from zero, so the counts below need no
    // offset. The clock is shared by the cases and only creeps on by its readings.
    Drive fresh_drive;
    auto api = GoogleDriveAPI::create("u", GoogleDriveLogin{"1//a+b=c", "only-id", {}}, c.token, c.expires_at,
                                      GoogleDriveAPI::Options{fresh_drive.servers(), clock});
    ASSERT_TRUE(about(api));
    auto seen = fresh_drive.server.requests();
    // Two requests are the refresh and then the about call; one is the about call alone.
    ASSERT_EQ(seen.size(), c.refreshes ? 2u : 1u);
    if (c.refreshes) {
      // A client id without its secret is no own client.
      EXPECT_EQ(seen[0].method, "GET");
      // The refresh token is one path segment, so its reserved characters must be escaped: /
      // becomes %2F, + becomes %2B and = becomes %3D. Left as they are, the slashes would split
      // the path.
      EXPECT_EQ(seen[0].target, "/access_token_google_drive/refresh_token/1%2F%2Fa%2Bb%3Dc");
      EXPECT_FALSE(seen[0].header("Authorization"));
      EXPECT_EQ(api->access_token(), "fresh");
      // The reply's lifetime of 3600 is added to the clock's time in whole seconds. This stays
      // exact while the shared clock is still within its first second.
      EXPECT_EQ(api->expires_at(), kStart + 3600);
    }
    EXPECT_EQ(seen.back().header("Authorization"), "Bearer " + (c.refreshes ? std::string("fresh") : c.token));
  }
}

// With both a client id and a secret, the refresh is a form POST to the token endpoint. The
// account is saved when the reply carries a refresh token, even an unchanged one, and is left
// alone when the reply has none or cannot be read.
TEST_F(GoogleDriveProvider, OwnClientRefreshesAtTheTokenEndpointAndANewRefreshTokenIsSaved) {
  std::atomic<int> saves{0};
  // The saver keeps a reference to the local counter, so it has to be replaced before this test
  // returns, which the last line does.
  set_cloud_account_saver([&saves](bool upload) {
    EXPECT_TRUE(upload);
    ++saves;
  });
  struct Case {
    const char* what;
    std::string reply;
    std::string refresh_token_after;
    int saves;
    const char* error;
  };
  // A case with an error text also makes the server answer 401. The text looked for is
  // nevertheless the JSON reader's, since the reply body is what gets reported.
  const std::vector<Case> cases{
      {"no refresh token: kept, no save", kToken, "rt", 0, ""},
      {"same refresh token: stored and saved", R"({"access_token":"a","refresh_token":"rt","expires_in":60})", "rt", 1,
       ""},
      {"new refresh token", R"({"access_token":"a","refresh_token":"rt2","expires_in":60})", "rt2", 1, ""},
      {"refused", R"({"error":"invalid_client"})", "rt", 0, "missing field `access_token`"},
      {"not JSON", "<html>", "rt", 0, "expected value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    saves = 0;
    // A server of its own is needed here because Drive answers /token with a fixed reply.
    TestHttpServer server([&](const SeenRequest& r) {
      if (r.target == "/token") return Reply(c.error[0] ? 401 : 200, {}, c.reply);
      return json(kAbout);
    });
    const std::string base = server.url("");
    // The empty token with expiry 0 forces a refresh before the first Drive request.
    auto api = GoogleDriveAPI::create("u", GoogleDriveLogin{"rt", "cid", "s&cret"}, "", 0,
                                      GoogleDriveAPI::Options{GoogleDriveServers{base, base, base, base}, clock});
    auto r = about(api);
    auto seen = server.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].method, "POST");
    // The ampersand in the secret is sent as %26; unescaped, it would end the field and start
    // another.
    EXPECT_EQ(seen[0].body, "client_id=cid&client_secret=s%26cret&refresh_token=rt&grant_type=refresh_token");
    EXPECT_EQ(api->login_info().refresh_token, c.refresh_token_after);
    if (c.error[0]) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::Other);
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
      EXPECT_EQ(seen.size(), 1u) << "no Drive request without a token";
      EXPECT_EQ(api->access_token(), "");
    } else {
      ASSERT_TRUE(r) << r.error().message();
    }
    EXPECT_EQ(saves.load(), c.saves);
  }
  set_cloud_account_saver({});
}

// Both coroutines start without a token on one io_context. While the first waits for its refresh
// reply the second gets to run, and it must wait for that refresh and use its token instead of
// sending another.
TEST_F(GoogleDriveProvider, TwoConcurrentFirstRequestsRefreshOnce) {
  auto api = make({"rt", {}, {}}, "", 0);
  asio::io_context io;
  std::vector<Result<std::string>> results;
  for (int i = 0; i < 2; ++i) {
    // The handlers run inside io.run() on this thread, so the vector needs no lock; it only has to
    // outlive that call.
    asio::co_spawn(io, api->request(RequestMethod::Get, "about?fields=user,storageQuota"),
                   [&](std::exception_ptr, Result<std::string> r) { results.push_back(std::move(r)); });
  }
  io.run();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0] && results[1]);
  EXPECT_EQ(drive.refreshes(), 1u);
}

// The waits double from one second: two limited replies cost 1 + 2 = 3 s, and five cost 1 + 2 + 4
// + 8 + 16 = 31 s. The sixth limited reply ends the request without another wait, so failure after
// six and success after five both show 31 s. All cases answer 403, so it is the reason in the body
// that decides whether to retry.
TEST_F(GoogleDriveProvider, RateLimitBacksOffOnTheClock) {
  struct Case {
    const char* what;
    int limited;
    const char* reason;
    bool ok;
    milliseconds waited;
  };
  const std::vector<Case> cases{
      {"success on the third try", 2, "rateLimitExceeded", true, seconds(3)},
      {"six rate limits fail", 6, "rateLimitExceeded", false, seconds(31)},
      {"five rate limits then success", 5, "rateLimitExceeded", true, seconds(31)},
      {"a user rate limit is not retried", 1, "userRateLimitExceeded", false, seconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // backed_off() adds up all sleeps of a clock, so each case needs a fresh one.
    clock = std::make_shared<MovedClock>();
    std::atomic<int> calls{0};
    const std::string body = fmt::format(
        R"({{"error":{{"code":403,"message":"Rate Limit Exceeded","errors":[{{"reason":"{}"}}]}}}})", c.reason);
    // The first c.limited requests get the 403 and later ones succeed; with 2, calls 0 and 1 are
    // refused and call 2 passes.
    drive.set([&](const SeenRequest&) { return calls++ < c.limited ? json(body, 403) : json(kAbout); });
    auto r = about(make());
    EXPECT_EQ(clock->backed_off(), c.waited);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().kind(), ErrorKind::GoogleDriveError);
      // The text is compared whole, including the blank after the closing bracket.
      EXPECT_EQ(r.error().text(),
                fmt::format("google_drive qps limit error, code: 403, message: Rate Limit Exceeded, errors "
                            "[ErrorMsg {{ reason: \"{}\" }}] ",
                            c.reason));
    }
  }
}

// The throttle waits on the moved clock, so the rate is measured in its time and the test itself
// does not take seconds.
TEST_F(GoogleDriveProvider, HoldsNineRequestsPerSecond) {
  auto api = make();
  const auto start = clock->now();
  for (int i = 0; i < 18; ++i) ASSERT_TRUE(about(api));
  const auto passed = std::chrono::duration_cast<milliseconds>(clock->now() - start);
  // Eighteen requests at nine a second come to about 2 s. The bounds leave room for the first
  // request, which need not wait, and for the millisecond that each clock reading adds.
  EXPECT_GE(passed, milliseconds(1900));
  EXPECT_LE(passed, milliseconds(2150));
  // A lower rate from the settings applies to the next request.
  CloudAPIDownloaderConfig config;
  config.max_queries_per_second = 2;
  api->set_downloader_config(config);
  const auto slower = clock->now();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(about(api));
  // At two a second the requests are 500 ms apart, and four requests have three gaps, which makes
  // 1500 ms. There is no upper bound, since readings add time.
  EXPECT_GE(clock->now() - slower, milliseconds(1500));
}

// The code inside the JSON error decides the kind, not the HTTP status: a 400 whose body says 404
// is a deleted file, while a 404 with a plain text body is a general failure. Other codes give the
// Drive error, whose wording speaks of a qps limit even for a backend error. An entry without a
// reason is shown with an empty one.
TEST_F(GoogleDriveProvider, ErrorRepliesMapToKinds) {
  struct Case {
    unsigned status;
    std::string body;
    ErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases{
      {404, R"({"error":{"code":404,"message":"File not found: x."}})", ErrorKind::FileDeletedOnCloud,
       "Google Drive file not found: code=404, message=File not found: x."},
      {400, R"({"error":{"code":404,"message":"gone"}})", ErrorKind::FileDeletedOnCloud,
       "Google Drive file not found: code=404, message=gone"},
      {404, "Not Found", ErrorKind::Other, "http request failed, status_code: 404 Not Found, body: Not Found"},
      {500, R"({"error":{"code":500,"message":"Backend Error","errors":[{"reason":"backendError"},{}]}})",
       ErrorKind::GoogleDriveError,
       R"(google_drive qps limit error, code: 500, message: Backend Error, errors [ErrorMsg { reason: "backendError" }, ErrorMsg { reason: "" }] )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    drive.set([&](const SeenRequest&) { return json(c.body, c.status); });
    auto r = about(make());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// Two pages of shared drives and two pages of files must come back as one list, in the order they
// were asked for. The trashed file is dropped, and a shortcut takes the id and type of its target
// but keeps its own name.
TEST_F(GoogleDriveProvider, ListsSharedDrivesFirstHidesTrashAndShowsShortcutsAsTargets) {
  drive.set([](const SeenRequest& r) {
    if (r.target == "/drive/v3/drives?fields=nextPageToken,drives(*)")
      return json(R"({"drives":[{"id":"d1","name":"Team","createdTime":"2024-01-01T00:00:00Z"}],"nextPageToken":"t1"})");
    if (r.target == "/drive/v3/drives?fields=nextPageToken,drives(*)&pageToken=t1")
      return json(R"({"drives":[{"id":"d2","name":"Ops"}]})");
    // The second file page is recognised by its page token alone; whatever matches none of the
    // three conditions gets the first page.
    if (r.target.find("&pageToken=p2") != std::string::npos)
      return json(R"({"files":[{"id":"f3","name":"plain","mimeType":"text/plain"}]})");
    return json(R"({"files":[
      {"id":"f1","name":"a.jpg","mimeType":"image/jpeg","size":"5","md5Checksum":"m5","sha1Checksum":"s1",
       "thumbnailLink":"https://lh3/x=s220?y=s220","webContentLink":"https://w/a","createdTime":"2024-02-03T04:05:06Z",
       "modifiedTime":"2024-02-04T00:00:00Z"},
      {"id":"gone","name":"old","mimeType":"text/plain","trashed":true},
      {"id":"s1","name":"Report","mimeType":"application/vnd.google-apps.shortcut","size":"9",
       "shortcutDetails":{"targetId":"t-folder","targetMimeType":"application/vnd.google-apps.folder"}},
      {"id":"s2","name":"Doc","mimeType":"application/vnd.google-apps.shortcut",
       "shortcutDetails":{"targetId":"t-file","targetMimeType":"text/plain"}}],"nextPageToken":"p2"})");
  });
  auto api = make();
  auto listed = run_sync(api->get_subfiles(folder(api, "root"), false));
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> ids;
  // A slash marks directories, so the one comparison checks order, ids and types together.
  for (const auto& e : *listed) ids.push_back(entry_id(*e) + (entry_is_dir(*e) ? "/" : ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"d1/", "d2/", "f1", "t-folder/", "t-file", "f3"}));
  // Positions follow the expected ids: 0 and 1 are the drives, 2 is the photo, 3 and 4 are the
  // shortcuts and 5 is the file of the second page.
  const Entry& photo = *(*listed)[2];
  EXPECT_EQ(entry_size(photo), 5u);
  // Both s220 size marks in the link are replaced by s1200, not just the first.
  EXPECT_EQ(entry_thumbnail_url(photo), "https://lh3/x=s1200?y=s1200");
  EXPECT_EQ(entry_custom_data(photo), "https://w/a");
  EXPECT_EQ(entry_hashes(photo), (std::map<HashType, std::string>{{HashType::Md5, "m5"}, {HashType::Sha1, "s1"}}));
  EXPECT_EQ(entry_name(*(*listed)[3]), "Report");
  // This shortcut came without a size, which reads as zero.
  EXPECT_EQ(entry_size(*(*listed)[4]), 0u);
  EXPECT_FALSE(entry_thumbnail_url(*(*listed)[5]));

  // The query 'root' in parents is escaped, with %27 for the quotes and %20 for the blanks. The
  // next page repeats the whole target and adds its token at the end.
  const std::string files =
      "/drive/v3/files?includeItemsFromAllDrives=true&supportsAllDrives=true&pageSize=1000&q=%27root%27%20in%20parents"
      "&fields=nextPageToken,files(id,name,mimeType,size,createdTime,modifiedTime,thumbnailLink,webContentLink,"
      "trashed,md5Checksum,sha1Checksum,shortcutDetails)";
  std::vector<std::string> targets;
  for (const auto& r : drive.drive_requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/drive/v3/drives?fields=nextPageToken,drives(*)",
                                               "/drive/v3/drives?fields=nextPageToken,drives(*)&pageToken=t1", files,
                                               files + "&pageToken=p2"}));
}

// Only root lists the shared drives, so any other folder costs a single request. A reply cut off
// in the middle fails the listing, and the error text starts with the reply itself to show what
// was received.
TEST_F(GoogleDriveProvider, AListingOfAFolderAsksForNoDrivesAndACutPageFailsWithItsText) {
  const std::string cut = R"({"files":[{"id":"a","name")";
  drive.set([&](const SeenRequest&) { return json(cut); });
  auto api = make();
  auto listed = run_sync(api->get_subfiles(folder(api, "folder1"), false));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), ErrorKind::InvalidJsonString);
  EXPECT_TRUE(listed.error().text().starts_with(cut + ", err: ")) << listed.error().text();
  const auto seen = drive.drive_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].target.find("q=%27folder1%27%20in%20parents"), std::string::npos);
}

// Runs each operation on the same entries and compares the one request it sends: method, target,
// body and headers. The server only records, so the file can still be renamed or moved after its
// deletion.
TEST_F(GoogleDriveProvider, FileOperationsSendDrivesRequests) {
  auto api = make();
  EntryHandle parent = folder(api, "p1");
  EntryHandle dest = folder(api, "d1");
  auto file = entry_new(new_entry("f1", "a.txt", FileType::RegularFile, 3), *api);
  // The move names the old folder in removeParents, and it takes p1 from this link.
  entry_set_parent(*file, parent);
  drive.set([](const SeenRequest& r) {
    // Only the creation of a folder asks for fields, so only it gets a file record back. The other
    // changes must succeed on the bare {} below, which has no id or name to read.
    if (r.target.starts_with("/drive/v3/files?fields=")) return json(R"({"id":"n1","name":"New","mimeType":"x"})");
    if (r.target.starts_with("/drive/v3/about")) return json(kAbout);
    return json("{}");
  });
  struct Case {
    const char* what;
    std::function<Result<void>()> run;
    std::string method;
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases{
      {"create folder",
       [&]() -> Result<void> {
         auto made = run_sync(api->create_folder(parent, "New \"x\""));
         if (!made) return fail(made.error());
         EXPECT_EQ(entry_id(**made), "n1");
         // The reply's type is x, so the entry is a directory because a folder was asked for, not
         // because of the reply.
         EXPECT_TRUE(entry_is_dir(**made));
         return {};
       },
       "POST",
       "/drive/v3/files?fields=id,name,mimeType,size,createdTime,modifiedTime,thumbnailLink,webContentLink&"
       "supportsAllDrives=true",
       R"({"name":"New \"x\"","mimeType":"application/vnd.google-apps.folder","parents":["p1"]})"},
      {"trash", [&] { return run_sync(api->delete_file(file, false)); }, "PATCH",
       "/drive/v3/files/f1?supportsAllDrives=true", R"({"trashed":true})"},
      {"delete for good", [&] { return run_sync(api->delete_file(file, true)); }, "DELETE",
       "/drive/v3/files/f1?supportsAllDrives=true", ""},
      {"rename", [&] { return run_sync(api->rename_file(file, "b.txt")); }, "PATCH",
       "/drive/v3/files/f1?supportsAllDrives=true", R"({"name":"b.txt"})"},
      {"copy", [&] { return run_sync(api->copy_file(file, dest)); }, "POST",
       "/drive/v3/files/f1/copy?supportsAllDrives=true", R"({"parents":["d1"]})"},
      {"move", [&] { return run_sync(api->move_file(file, dest)); }, "PATCH",
       "/drive/v3/files/f1?addParents=d1&removeParents=p1&supportsAllDrives=true", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The record runs on through all cases, so each one is measured from its own start and must
    // add exactly one request.
    const std::size_t before = drive.drive_requests().size();
    auto r = c.run();
    ASSERT_TRUE(r) << r.error().message();
    const auto seen = drive.drive_requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, c.method);
    EXPECT_EQ(seen.back().target, c.target);
    EXPECT_EQ(seen.back().body, c.body);
    EXPECT_EQ(seen.back().header("Authorization"), "Bearer tok");
    if (!c.body.empty()) {
      EXPECT_EQ(seen.back().header("Content-Type"), "application/json");
    }
  }
  auto space = run_sync(api->get_space_info(parent));
  ASSERT_TRUE(space);
  // The free space, 70, is the limit less the usage.
  EXPECT_EQ(*space, (SpaceInfo{100, 30, 70}));
}

// An upload session kept by the test: received bytes, the ranges of every chunk, scripted
// replies for the status query and for chunks.
struct Session {
  // Held by the server's handler for a whole answer, so the size, the count and the content change
  // together.
  std::mutex mutex;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  int opened = 0;
  std::vector<std::string> ranges;
  // Bytes of the next chunk left unconfirmed.
  std::uint64_t confirm_less = 0;
  std::optional<Reply> status_reply;
  std::optional<Reply> chunk_reply;
  std::string content;

  Reply answer(const SeenRequest& r, const std::string& location) {
    std::lock_guard lock(mutex);
    if (r.method == "POST") {
      ++opened;
      size = std::stoull(*r.header("X-Upload-Content-Length"));
      received = 0;
      content.clear();
      // The address ends in the number of the session, so a test can tell from it which session an
      // entry holds.
      return Reply(200, {{"Location", location + std::to_string(opened)}}, "");
    }
    const std::string range = r.header("Content-Range").value_or("");
    // Recorded before any scripted reply is sent, so refused chunks are in the list too.
    ranges.push_back(range);
    const bool query = range.starts_with("bytes */");
    // The exchange empties the slot, so a scripted reply is given once and the retry meets a
    // normal session. A scripted chunk reply also returns before the bytes are counted, as if the
    // chunk had been lost.
    if (query && status_reply) return std::exchange(status_reply, std::nullopt).value();
    if (!query && chunk_reply) return std::exchange(chunk_reply, std::nullopt).value();
    if (!query) {
      // The cut is limited to the body's length so that the unsigned subtraction cannot wrap. With
      // 1000 held back from 16777216 bytes, 16776216 are kept and the Range reply ends at
      // 16776215.
      const std::uint64_t keep = r.body.size() - std::min<std::uint64_t>(confirm_less, r.body.size());
      confirm_less = 0;
      content += r.body.substr(0, keep);
      received += keep;
    }
    // The file is reported when the last chunk arrives. An empty file has no chunk to send, so its
    // status query must already give the finished record.
    if (received == size && (!query || size == 0)) {
      return json(fmt::format(R"({{"id":"up{}","name":"f.bin","mimeType":"x","size":"{}"}})", opened, size));
    }
    // With nothing received there is no last byte to name, and received - 1 would wrap, so the
    // header is left out.
    if (received == 0) return Reply(308, {}, "");
    return Reply(308, {{"Range", fmt::format("bytes=0-{}", received - 1)}}, "");
  }
};

class GoogleDriveUpload : public GoogleDriveProvider {
 protected:
  void SetUp() override {
    // The token and about requests stay outside the session; only the opening POST and the
    // session's own address reach it.
    drive.set([this](const SeenRequest& r) {
      if (r.target.starts_with("/upload/") || r.target.starts_with("/session"))
        return session.answer(r, drive.server.url("/session/"));
      return json(kAbout);
    });
  }
  // The entry of `content` in folder p1, read from an upload source.
  EntryHandle entry_of(const std::shared_ptr<GoogleDriveAPI>& api, std::string content) {
    source->content = std::move(content);
    registered.add(source);
    // The size is read from the source because the parameter has already been moved from.
    auto entry = entry_new(new_entry("src", "f.bin", FileType::RegularFile, source->content.size()), *source);
    entry_set_parent(*entry, folder(api, "p1"));
    return entry;
  }

  Session session;
  std::shared_ptr<UploadSource> source = std::make_shared<UploadSource>("UploadSource", "src");
  RegisteredProviders registered;
};

// Follows an upload without faults from opening to the finished entry. The 40 MiB are sent as two
// chunks of 16 MiB and one of 8 MiB, after a status query that finds nothing received.
TEST_F(GoogleDriveUpload, FortyMebibytesGoInThreeChunksWithoutTheBearerHeader) {
  auto api = make();
  auto entry = entry_of(api, pattern_body(0, 41'943'040));
  auto opened = run_sync(api->rapid_upload(entry, false, nullptr));
  // This error is the expected outcome: the call has opened the session and left its address in
  // the entry's shadow id, where upload() picks it up.
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ErrorKind::RapidUpload);
  EXPECT_EQ(std::get<RapidUploadError>(opened.error().payload()),
            (RapidUploadError{RapidUploadError::Kind::CantRapidUpload, ""}));
  EXPECT_EQ(entry_shadow_id(*entry), drive.server.url("/session/1"));
  auto done = run_sync(api->upload(entry, nullptr, false, nullptr));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(entry_id(*entry), "up1");
  EXPECT_EQ(session.ranges, (std::vector<std::string>{"bytes */41943040", "bytes 0-16777215/41943040",
                                                      "bytes 16777216-33554431/41943040",
                                                      "bytes 33554432-41943039/41943040"}));
  EXPECT_EQ(session.content, source->content);
  const auto seen = drive.drive_requests();
  // One POST to open the session, one status query and three chunks.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].target, "/upload/drive/v3/files?uploadType=resumable&supportsAllDrives=true");
  EXPECT_EQ(seen[0].body, R"({"name":"f.bin","parents":["p1"]})");
  EXPECT_EQ(seen[0].header("X-Upload-Content-Length"), "41943040");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, "PUT");
    // The session address alone identifies the upload, so the account's token is sent only when
    // the session is opened.
    EXPECT_FALSE(seen[i].header("Authorization")) << i;
  }
}

// Each case disturbs one reply and checks the ranges sent, how many sessions were opened and how
// the upload ended. A lost session or a finished file of the wrong length starts a second session
// from byte 0; a refused chunk or a 308 without Range ends the upload in its first session.
TEST_F(GoogleDriveUpload, SessionFaults) {
  struct Case {
    const char* what;
    std::uint64_t size;
    std::function<void(Session&)> script;
    std::vector<std::string> ranges;
    int sessions;
    const char* error;  // empty: the upload ends with the content whole
  };
  const std::uint64_t mib = 1 << 20;
  const std::string n = std::to_string(20 * mib);
  // In the first case 1000 bytes of the first 16 MiB stay unconfirmed, so the second chunk starts
  // at 16777216 - 1000 = 16776216 and sends them again. The stale record has no size, which reads
  // as 0 and differs from the 3 bytes of the source.
  const std::vector<Case> cases{
      {"a 308 confirms less", 20 * mib, [](Session& s) { s.confirm_less = 1000; },
       {"bytes */" + n, "bytes 0-16777215/" + n, "bytes 16776216-20971519/" + n}, 1, ""},
      {"the status query finds the file complete", 3, [](Session& s) {
         s.status_reply = json(R"({"id":"done","name":"f.bin","mimeType":"x","size":"3"})");
       },
       {"bytes */3"}, 1, ""},
      {"the status query finds a file of another length", 3, [](Session& s) {
         s.status_reply = json(R"({"id":"stale","name":"f.bin","mimeType":"x"})");
       },
       {"bytes */3", "bytes */3", "bytes 0-2/3"}, 2, ""},
      {"the session is gone", 3, [](Session& s) { s.status_reply = json(R"({"error":{"code":404,"message":"x"}})", 404); },
       {"bytes */3", "bytes */3", "bytes 0-2/3"}, 2, ""},
      {"the session expired mid-way", 3, [](Session& s) { s.chunk_reply = Reply(410, {}, "Gone"); },
       {"bytes */3", "bytes 0-2/3", "bytes */3", "bytes 0-2/3"}, 2, ""},
      {"a chunk answered 308 without Range", 3, [](Session& s) { s.chunk_reply = Reply(308, {}, ""); },
       {"bytes */3", "bytes 0-2/3"}, 1, "no range header found"},
      {"a chunk refused", 3, [](Session& s) { s.chunk_reply = Reply(400, {}, "Bad chunk"); },
       {"bytes */3", "bytes 0-2/3"}, 1, "Bad chunk"},
      {"an empty file", 0, [](Session&) {}, {"bytes */0"}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // Setting the count back makes each case open session 1 again, which the address checks
      // below rely on. The scripted fields need no reset, because each case uses up its own.
      std::lock_guard lock(session.mutex);
      session.ranges.clear();
      session.opened = 0;
    }
    auto api = make();
    auto entry = entry_of(api, pattern_body(0, c.size));
    // Has to come before upload(), since it opens the session that the case then disturbs.
    ASSERT_FALSE(run_sync(api->rapid_upload(entry, false, nullptr)));
    c.script(session);
    auto done = run_sync(api->upload(entry, nullptr, false, nullptr));
    EXPECT_EQ(session.ranges, c.ranges);
    EXPECT_EQ(session.opened, c.sessions);
    if (c.error[0]) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind(), ErrorKind::UploadError);
      EXPECT_EQ(done.error().message().find(c.error) != std::string::npos, true) << done.error().message();
      EXPECT_EQ(entry_shadow_id(*entry), drive.server.url("/session/1")) << "a live session is kept";
      continue;
    }
    ASSERT_TRUE(done) << done.error().message();
    // In that case no chunk is sent, so the session's content stays empty. The case is picked by
    // its label, so the two texts must stay the same.
    if (std::string_view(c.what) != "the status query finds the file complete") {
      EXPECT_EQ(session.content, source->content);
    }
    // After a restart the entry holds the address of the newer session.
    EXPECT_EQ(entry_shadow_id(*entry), drive.server.url("/session/" + std::to_string(c.sessions)));
  }
}

// The number after the first dash is read, with or without the bytes= prefix, and one is added:
// 0-1048575 gives 1048576. An end that is missing, has a letter in it or does not fit 64 bits
// counts as 0 and gives 1. Anything after a second dash is ignored.
TEST(GoogleDriveRange, TheNextOffsetIsOnePastTheLastConfirmedByte) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases{
      {"bytes=0-1048575", 1048576}, {"0-9", 10},          {"bytes=0-0", 1},
      {"bytes=0-", 1},              {"bytes=0-12x", 1},    {"bytes=0-99999999999999999999", 1},
      {"bytes=0-5-7", 6},           {"bytes=bytes=0-3", 4},
  };
  for (const auto& [header, offset] : cases) EXPECT_EQ(gdrive_next_offset_from_range(header), offset) << header;
}

TEST_F(GoogleDriveProvider, SavedLoginDownloadAndSettings) {
  auto api = make({"rt", std::nullopt, std::nullopt}, "ya29.kept-secret");
  // The unset client id and secret are written as nil rather than left out, so the saved login
  // keeps its three places.
  EXPECT_EQ(*api->save_to_messagepack(), (Bytes{0x93, 0xA2, 'r', 't', 0xC0, 0xC0}));
  EXPECT_TRUE(api->matches_account("GoogleDrive", "ann@example.com"));
  // The account name is compared with its case.
  EXPECT_FALSE(api->matches_account("GoogleDrive", "Ann@example.com"));
  EXPECT_EQ(api->diagnostic().find("kept-secret"), std::string::npos) << api->diagnostic();

  auto info = run_sync(api->get_download_url(entry_new(new_entry("f1", "a", FileType::RegularFile, 1), *api), false));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->url, drive.server.url("/drive/v3/files/f1?alt=media&acknowledgeAbuse=true"));
  // The download link carries no token in its address, so whoever fetches it must send this header
  // along.
  EXPECT_EQ(info->headers, (std::map<std::string, std::string>{{"Authorization", "Bearer ya29.kept-secret"}}));
  EXPECT_FALSE(info->expires_at);

  // A rate is kept when it is above zero and at most 9; zero, negative and larger values become 9.
  // The account's limit itself does not change with the setting.
  for (auto [given, kept] : std::vector<std::pair<double, double>>{{-1, 9}, {0, 9}, {12, 9}, {0.5, 0.5}, {9, 9}}) {
    CloudAPIDownloaderConfig config;
    config.max_queries_per_second = given;
    api->set_downloader_config(config);
    EXPECT_EQ(api->downloader_config().max_queries_per_second, kept) << given;
  }
  EXPECT_EQ(api->qps_limit().max_queries_per_second_limit, 9.0);
}

}  // namespace
}  // namespace qv::test
