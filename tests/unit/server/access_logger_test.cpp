/*
 * Checks the access log in three stages: the text of one line, the per-day files that
 * AccessLogFiles writes, and the filter that turns a request into an entry or into nothing.
 * LineForm and the redaction test pin literal text; the file tests then build their expected
 * content with access_log_line. The day in a file name comes from an injected date source and not
 * from the entry, so a test can cross midnight by moving a FakeDate. The writer test passes
 * entries through a channel to a task, which ends once its senders are gone. The filter tests
 * install token and WebDAV hooks in SetUp and clear them again in TearDown.
 */
#include "server/access_logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "core/fs_util.h"
#include "server/web_tokens.h"
#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// 2025-03-05 14:07:09.123 UTC, written with offset 0.
const system_clock::time_point kT0 = sys_days{2025y / 3 / 5} + 14h + 7min + 9s + 123ms;

// Leaves username, token, user_agent and error unset, so a line built from this entry ends right
// after status=200. The fixed default time is what makes the expected text exact.
AccessLogEntry entry(AccessLogModule module, std::string url, system_clock::time_point t = kT0) {
  AccessLogEntry e;
  e.method = "GET";
  e.url = std::move(url);
  e.client_host = "10.0.0.7";
  e.client_port = 51000;
  e.status = 200;
  e.module = module;
  e.time = t;
  return e;
}

// A date the test moves.
struct FakeDate {
  // Mutex and date sit behind shared pointers so that the function from source() holds its own
  // share of both: it sees later set() calls and stays usable even after this object is gone. The
  // lock matters when the reader runs on another thread, as a writer task may.
  std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
  std::shared_ptr<year_month_day> d = std::make_shared<year_month_day>(2025y / 3 / 5);
  AccessLogDateSource source() const {
    return [m = m, d = d] {
      std::lock_guard lock(*m);
      return *d;
    };
  }
  // Can be const because the pointer stays the same and the value it points to changes.
  void set(year_month_day v) const {
    std::lock_guard lock(*m);
    *d = v;
  }
};

// Turns a failed read into a marker text, so a missing file shows up as a readable mismatch
// instead of a dereference of an empty result.
std::string content(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string("<missing>");
}

TEST(AccessLoggerTest, LineForm) {
  AccessLogEntry e = entry(AccessLogModule::Webdav, "/dav/a \"b\".txt");
  EXPECT_EQ(access_log_line(e),
            "[2025-03-05 14:07:09.123] module=webdav method=GET url=\"/dav/a \\\"b\\\".txt\" "
            "client=10.0.0.7:51000 status=200\n");
  // Empty is not the same as unset: the line above had no username field, while this one must
  // print username="".
  e.username = "";
  e.token = "my app";
  // The line break has to come out as a space, since one entry must stay one line of the file.
  e.user_agent = "agent\nline";
  e.error = "Not \"Found\"";
  e.status = 404;
  EXPECT_EQ(access_log_line(e),
            "[2025-03-05 14:07:09.123] module=webdav method=GET url=\"/dav/a \\\"b\\\".txt\" "
            "client=10.0.0.7:51000 status=404 username=\"\" token=\"my app\" "
            "user_agent=\"agent line\" error=\"Not \\\"Found\\\"\"\n");
  // The key leaves out the time, the client port and the final newline. Those are the parts that
  // may differ between two requests that count as repeats of each other.
  EXPECT_EQ(access_log_line_key(e),
            "module=webdav method=GET url=\"/dav/a \\\"b\\\".txt\" client=10.0.0.7 status=404 "
            "username=\"\" token=\"my app\" user_agent=\"agent line\" error=\"Not \\\"Found\\\"\"");
  // An offset of 3600 seconds moves the printed hour from 14 to 15 while e.time stays unchanged.
  // The 25 characters compared are the 23 of the timestamp plus its two brackets.
  e.utc_offset_seconds = 3600;
  EXPECT_EQ(access_log_line(e).substr(0, 25), "[2025-03-05 15:07:09.123]");

  EXPECT_EQ(access_log_module_name(AccessLogModule::Grpc), "grpc");
  EXPECT_EQ(access_log_module_name(AccessLogModule::StreamFile), "stream_file");
  EXPECT_EQ(access_log_module_name(AccessLogModule::Static), "static");
  EXPECT_EQ(access_log_file_name(AccessLogModule::Webdav, "2025-03-05"), "webdav-2025-03-05.log");
  // These three modules share one api_token file per day; the module= field inside the line is
  // what still tells them apart.
  for (auto m : {AccessLogModule::Grpc, AccessLogModule::StreamFile, AccessLogModule::Static}) {
    EXPECT_EQ(access_log_file_name(m, "2025-03-05"), "api_token-2025-03-05.log");
  }
}

TEST(AccessLoggerTest, LinesCarryNoSecretsAndNoForgedLines) {
  struct Case {
    const char* url;
    const char* want;
  };
  // Query values are masked whatever their key is, so b=2 becomes b=***, while an empty value and
  // a bare flag have nothing to hide and stay. User info before the host and the fragment are cut
  // away. An @ inside a path, as in /dav/@home/x, is not user info and must survive.
  const Case cases[] = {
      {"/static/a.mp4", "/static/a.mp4"},
      {"/log/2025-03-05.log?sig=ABCDEF", "/log/2025-03-05.log?sig=***"},
      {"/s?token=t1&x=&flag&b=2", "/s?token=***&x=&flag&b=***"},
      {"https://user:pw@host:8080/static/f?X-Amz-Signature=abc#frag",
       "https://host:8080/static/f?X-Amz-Signature=***"},
      {"http://host/p#sig=1", "http://host/p"},
      {"/dav/@home/x", "/dav/@home/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(access_log_url(c.url), c.want) << c.url;

  // Without cleaning, this url would put a second, believable log line into the file. Method and
  // host get line breaks as well, because each of these fields reaches the line.
  AccessLogEntry e = entry(AccessLogModule::Static, "/p\r\n[2025-01-01 00:00:00.000] module=grpc");
  e.method = "GET\n";
  e.client_host = "1.2.3.4\r\nx";
  const std::string line = access_log_line(e);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  // find returns the first newline, so finding it at the last position proves that there is no
  // earlier one.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
}

class AccessLogFilesTest : public ::testing::Test {
 protected:
  // Must stay declared before folder, whose initializer reads it; members are initialized in
  // declaration order.
  test::TempDir dir;
  fs::path folder = dir.path() / "log";
  FakeDate date;
};

TEST_F(AccessLogFilesTest, RepeatsCollapseIntoOneSummaryRewrittenInPlace) {
  AccessLogFiles files(folder, date.source());
  AccessLogEntry a = entry(AccessLogModule::Grpc, "/quorvalent.QuorvalentFileSrv/List");
  AccessLogEntry b = a;
  b.client_port = 1;  // a new connection of the same host
  b.time = kT0 + 1s;
  AccessLogEntry c = a;
  c.client_port = 2;
  c.time = kT0 + 2s;
  const fs::path file = folder / "api_token-2025-03-05.log";

  files.handle(a);
  files.handle(b);
  // The first repeat adds a summary line instead of a second copy. With a count of one it names
  // the last time alone, since first and last would be equal.
  EXPECT_EQ(content(file), access_log_line(a) +
                               "[2025-03-05 14:07:10.123] \u2191 Above log repeated 1 time (last: "
                               "14:07:10.123)\n");
  files.handle(c);
  // From two repeats on the summary gives both ends. "First" is the time of the first repeat,
  // 14:07:10.123, and not that of the original line at 14:07:09.123.
  const std::string two = access_log_line(a) +
                          "[2025-03-05 14:07:11.123] \u2191 Above log repeated 2 times (first: "
                          "14:07:10.123, last: 14:07:11.123)\n";
  EXPECT_EQ(content(file), two);

  // Many repeats keep exactly one summary, shorter remains cut away.
  for (int i = 3; i <= 12; ++i) {
    AccessLogEntry r = a;
    r.time = kT0 + seconds(i);
    files.handle(r);
  }
  EXPECT_EQ(content(file), access_log_line(a) +
                               "[2025-03-05 14:07:21.123] \u2191 Above log repeated 12 times (first: "
                               "14:07:10.123, last: 14:07:21.123)\n");

  // A different status is a different line and ends the run.
  AccessLogEntry d = a;
  d.status = 500;
  files.handle(d);
  // Entry a has the same key as the earlier run, but d stands between them, so it has to be
  // written as a full line again.
  files.handle(a);
  const std::string text = content(file);
  // Compares just the tail of the file: a summary line in that place would not match.
  EXPECT_EQ(text.substr(text.size() - access_log_line(a).size()), access_log_line(a));
}

TEST_F(AccessLogFilesTest, ModulesGoToTheirFilesAndWritingAppends) {
  ASSERT_TRUE(create_dirs(folder).has_value());
  // Content from before the logger started must survive, as after a restart on the same day.
  ASSERT_TRUE(write_file_atomic(folder / "webdav-2025-03-05.log", "old\n").has_value());
  {
    // The inner scope destroys the logger before the files are read back.
    AccessLogFiles files(folder, date.source());
    files.handle(entry(AccessLogModule::Webdav, "/dav/x"));
    files.handle(entry(AccessLogModule::StreamFile, "/static/y"));
    files.handle(entry(AccessLogModule::Static, "/missing"));
  }
  EXPECT_EQ(content(folder / "webdav-2025-03-05.log"),
            "old\n" + access_log_line(entry(AccessLogModule::Webdav, "/dav/x")));
  EXPECT_EQ(content(folder / "api_token-2025-03-05.log"),
            access_log_line(entry(AccessLogModule::StreamFile, "/static/y")) +
                access_log_line(entry(AccessLogModule::Static, "/missing")));
}

TEST_F(AccessLogFilesTest, DateChangeStartsNewFilesAndEndsTheRun) {
  AccessLogFiles files(folder, date.source());
  // 14:07:09.123 plus 9 h 52 min 50.876 s is 23:59:59.999, the last millisecond of 5 March.
  AccessLogEntry late = entry(AccessLogModule::Webdav, "/dav/z", kT0 + 9h + 52min + 50s + 876ms);
  files.handle(late);
  date.set(2025y / 3 / 6);
  // The same entry twice would normally collapse into a summary. Here the date source has moved
  // on, so it opens the 6 March file as a full line, still carrying its own 5 March timestamp.
  files.handle(late);  // built before midnight, taken after it
  EXPECT_EQ(content(folder / "webdav-2025-03-05.log"), access_log_line(late));
  EXPECT_EQ(content(folder / "webdav-2025-03-06.log"), access_log_line(late))
      << "the run of the previous day does not continue";
  EXPECT_EQ(access_log_line(late).substr(0, 25), "[2025-03-05 23:59:59.999]");
}

TEST_F(AccessLogFilesTest, MissingFolderDropsEntriesSilentlyAndTheNextOneTriesAgain) {
  // A regular file stands where a parent folder would be needed, so creating the log folder below
  // it must fail.
  ASSERT_TRUE(write_file_atomic(dir.path() / "blocker", "x").has_value());
  AccessLogFiles blocked(dir.path() / "blocker" / "log", date.source());
  blocked.handle(entry(AccessLogModule::Static, "/a"));  // the folder cannot be made

  // A separate logger over a usable folder, which does not exist yet: its first entry has to
  // create both folder and file.
  AccessLogFiles files(folder, date.source());
  files.handle(entry(AccessLogModule::Static, "/a"));
  EXPECT_TRUE(fs::exists(folder / "api_token-2025-03-05.log"));
}

TEST_F(AccessLogFilesTest, PruningKeepsTheTenNewestOfEachKind) {
  ASSERT_TRUE(create_dirs(folder).has_value());
  // Puts the prepared files at least 1000 hours into the past, so that today's file is newer than
  // them.
  const auto base = fs::file_time_type::clock::now() - hours(1000);
  // The lambda returns nothing because ASSERT_TRUE leaves through a plain return, which needs a
  // void function.
  auto make = [&](const std::string& name, int age_hours) {
    ASSERT_TRUE(write_file_atomic(folder / name, "x\n").has_value());
    fs::last_write_time(folder / name, base - hours(age_hours));
  };
  for (int i = 0; i < 12; ++i) {
    // Ages fall from 100 to 89 hours as i grows, so i = 0 is the oldest. The day in the name rises
    // with i too, so order by name and order by time agree.
    make("webdav-2024-01-" + std::to_string(10 + i) + ".log", 100 - i);
    make("api_token-2024-01-" + std::to_string(10 + i) + ".log", 100 - i);
  }
  // These three are far older than the rest and would go first if they were counted, but their
  // names fit neither kind of log file.
  make("webdav-notes.txt", 500);
  make("other-2024.log", 500);
  make("2024-01-01.log", 500);

  AccessLogFiles files(folder, date.source());
  files.handle(entry(AccessLogModule::Grpc, "/g"));
  for (int i = 0; i < 12; ++i) {
    const bool kept = i >= 2;  // the two oldest go
    EXPECT_EQ(fs::exists(folder / ("webdav-2024-01-" + std::to_string(10 + i) + ".log")), kept) << i;
    EXPECT_EQ(fs::exists(folder / ("api_token-2024-01-" + std::to_string(10 + i) + ".log")), kept) << i;
  }
  EXPECT_TRUE(fs::exists(folder / "webdav-notes.txt"));
  EXPECT_TRUE(fs::exists(folder / "other-2024.log"));
  EXPECT_TRUE(fs::exists(folder / "2024-01-01.log"));
  // Today's new file counts too: the api_token kind now holds 11 files until the next day.
  EXPECT_TRUE(fs::exists(folder / "api_token-2025-03-05.log"));
}

TEST(AccessLoggerWriterTest, WriterTaskWritesRealFilesAndEndsWithItsSenders) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "log";
  FakeDate date;
  Runtime rt{"access-log-test", 2, 4};
  // Filled by start_access_logger through the pointer argument, so that the test can wait for the
  // task's end.
  TaskHandle<void> writer;
  {
    // The logger lives inside this block because the writer ends with its senders. A copy that
    // outlived the block would keep the channel open and the wait below would not return.
    AccessLogger logger =
        start_access_logger(folder, boost::asio::any_io_executor(rt.get_executor()), date.source(),
                            &writer);
    EXPECT_EQ(logger.directory, folder);
    // Each url is different, so none of the 300 lines collapses into a summary and their order can
    // be checked.
    for (int i = 0; i < 300; ++i) {
      EXPECT_TRUE(logger.send(entry(AccessLogModule::Webdav, "/dav/" + std::to_string(i))));
    }
    EXPECT_TRUE(logger.send(entry(AccessLogModule::Static, "/x?sig=secret")));
  }
  // Waiting comes before reading: until the task has ended, sent entries may not be in the files
  // yet.
  ASSERT_TRUE(writer.wait().has_value());
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    expected += access_log_line(entry(AccessLogModule::Webdav, "/dav/" + std::to_string(i)));
  }
  EXPECT_EQ(content(folder / "webdav-2025-03-05.log"), expected);
  const std::string other = content(folder / "api_token-2025-03-05.log");
  EXPECT_EQ(other.find("secret"), std::string::npos);
  EXPECT_NE(other.find("url=\"/x?sig=***\""), std::string::npos);
}

TEST(AccessLoggerWriterTest, SendAfterTheWriterHasEndedIsDropped) {
  auto [tx, rx] = make_unbounded_channel<AccessLogEntry>();
  AccessLogger logger{"/nowhere", tx};
  // Assigning an empty receiver gives up the real one, which leaves the sender in the state it has
  // after the writer is gone. The send must then report false instead of throwing or blocking.
  rx = Receiver<AccessLogEntry>();
  EXPECT_FALSE(logger.send(entry(AccessLogModule::Static, "/a")));
}

// Tokens the filter is asked about: "dev", "adm", "api-log", "api-quiet"; anything else invalid.
class WebAccessFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A token that matches none of the branches gets a default WebTokenInfo, which is how an
    // invalid token looks to the filter.
    set_web_token_lookup([](std::string_view t) {
      WebTokenInfo i;
      if (t == "dev") {
        i.kind = WebTokenKind::Device;
        i.label = "device";
        // Both log flags are on for device and login tokens on purpose: when the filter still logs
        // nothing for them, the kind must be the reason and not the flag.
        i.stream_file_log = i.grpc_log = true;
      } else if (t == "adm") {
        i.kind = WebTokenKind::Login;
        i.label = "admin";
        i.stream_file_log = i.grpc_log = true;
      } else if (t == "api-log" || t == "api-quiet") {
        i.kind = WebTokenKind::Api;
        i.label = t == "api-log" ? "logged app" : "quiet app";
        i.stream_file_log = i.grpc_log = t == "api-log";
      }
      return i;
    });
    // Reads dav_on at call time, so a test can flip it between requests. It captures this, which
    // is why TearDown must clear the hook before the fixture goes away.
    set_dav_access_log_switch([this] { return dav_on; });
  }
  void TearDown() override {
    set_web_token_lookup({});
    set_dav_access_log_switch({});
  }
  std::optional<AccessLogEntry> filter(WebRoute route, std::string_view url, std::uint16_t status,
                                       std::optional<std::string> token,
                                       const http::Headers& headers = {}) {
    return web_access_entry(route, headers, "GET", url, "192.0.2.4:5100", status, std::nullopt, std::nullopt,
                            std::move(token), std::nullopt);
  }
  bool dav_on = false;
};

TEST_F(WebAccessFilterTest, RoutesAndTheirSwitchesDecide) {
  using R = WebRoute;
  struct Case {
    R route;
    const char* url;
    std::uint16_t status;
    std::optional<std::string> token;
    bool dav;
    std::optional<AccessLogModule> logged;
  };
  // Static requests are logged by status, so 399 is dropped and 404 kept, while log downloads stay
  // out even at 500. StreamFile and Grpc need an Api token with its flag on. Webdav follows its
  // switch and needs no token.
  const Case cases[] = {
      {R::Static, "/index.html", 399, std::nullopt, false, std::nullopt},
      {R::Static, "/index.html", 404, std::nullopt, false, AccessLogModule::Static},
      {R::LogDownload, "/log/x.log?sig=1", 500, std::nullopt, false, std::nullopt},
      {R::LogDownload, "https://h:1/log/x.log", 403, std::nullopt, false, std::nullopt},
      {R::StreamFile, "http://h:1/static/http/h/false/a.mp4", 200, "api-log", false, AccessLogModule::StreamFile},
      {R::StreamFile, "/static/http/h/false/a.mp4", 200, "api-quiet", false, std::nullopt},
      {R::StreamFile, "/static/http/h/false/a.mp4", 200, "dev", false, std::nullopt},
      {R::StreamFile, "/static/http/h/false/a.mp4", 200, "adm", false, std::nullopt},
      {R::StreamFile, "/static/http/h/false/a.mp4", 401, "bogus", false, std::nullopt},
      {R::StreamFile, "/static/http/h/false/a.mp4", 401, std::nullopt, false, std::nullopt},
      {R::Grpc, "/quorvalent.QuorvalentFileSrv/GetSubFiles", 200, std::nullopt, false, std::nullopt},
      {R::Grpc, "/quorvalent.QuorvalentFileSrv/GetSubFiles", 200, "api-log", false, AccessLogModule::Grpc},
      {R::Grpc, "/quorvalent.QuorvalentFileSrv/GetSubFiles", 200, "dev", false, std::nullopt},
      {R::Webdav, "/dav/a", 207, std::nullopt, false, std::nullopt},
      {R::Webdav, "/dav/a", 207, std::nullopt, true, AccessLogModule::Webdav},
      // The url's words do not move a request to another route's file or switch.
      {R::StreamFile, "/static/http/h/false/dav/a.mp4", 200, "api-log", false, AccessLogModule::StreamFile},
      {R::StreamFile, "/static/http/h/false/log/a.mp4", 200, "api-log", false, AccessLogModule::StreamFile},
      {R::StreamFile, "/static/http/h/false/quorvalent.QuorvalentFileSrv/a", 200, "api-log", false,
       AccessLogModule::StreamFile},
      {R::Static, "/davinci/missing.png", 404, std::nullopt, false, AccessLogModule::Static},
      {R::Webdav, "/dav/static/a", 207, std::nullopt, true, AccessLogModule::Webdav},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + std::to_string(c.status) + " " + c.token.value_or("-"));
    dav_on = c.dav;
    const std::optional<AccessLogEntry> e = filter(c.route, c.url, c.status, c.token);
    // Stops the test on a mismatch, so the dereference of c.logged below is reached just when it
    // holds a value.
    ASSERT_EQ(e.has_value(), c.logged.has_value());
    if (e) {
      EXPECT_EQ(e->module, *c.logged);
    }
  }
}

TEST_F(WebAccessFilterTest, EntryCarriesTheLabelNeverTheTokenAndTheClientAddress) {
  // The token comes in twice, in the url's query and as the argument, so the entry has two ways to
  // leak it.
  const auto e = filter(WebRoute::StreamFile, "/static/http/h/false/a.mp4?token=api-log", 206, "api-log");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->token, "logged app");
  EXPECT_EQ(e->client_host, "192.0.2.4");
  EXPECT_EQ(e->client_port, 5100);
  // Holds because the url value is masked and the token field carries the label "logged app",
  // which does not contain the searched text.
  EXPECT_EQ(access_log_line(*e).find("api-log"), std::string::npos) << access_log_line(*e);

  // A proxy header is believed only from a loopback peer.
  const http::Headers proxied{{"x-real-ip", "203.0.113.9"}};
  const auto remote = filter(WebRoute::Static, "/missing", 404, std::nullopt, proxied);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->client_host, "192.0.2.4");
  // Calls web_access_entry directly because filter() has a fixed peer address that is not
  // loopback.
  const auto local = web_access_entry(WebRoute::Static, proxied, "GET", "/missing", "127.0.0.1:7", 404,
                                      std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->client_host, "203.0.113.9");
  // The header names an address without a port, and port 7 belongs to the proxy's own connection,
  // so the entry records 0.
  EXPECT_EQ(local->client_port, 0);
  EXPECT_FALSE(local->token.has_value());
}

}  // namespace
}  // namespace qv
