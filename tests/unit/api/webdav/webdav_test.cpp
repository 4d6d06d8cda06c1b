// What is particular to the WebDAV provider: building it from a login or a saved record, the
// multistatus replies, the requests it sends, its error texts against a real Apache mod_dav
// (and a mock for a server that answers 200), and uploads that fail without harming the file
// they were to replace. The file-system behaviour is the conformance suite's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/webdav/apiwebdav.h"
#include "api/webdav/webdav_multistatus.h"
#include "config/msgpack_codec.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "entry/entry.h"
#include "registry/creators.h"
#include "support/apache_dav.h"
#include "support/http_test_server.h"
#include "support/memory_provider.h"
#include "support/upload_source.h"
#include "support/prerequisite.h"
#include "support/test_support.h"

namespace qv::test {
namespace {

using Items = std::vector<DavListItem>;

// FileTime counts 100-nanosecond steps, so one second is 10,000,000 of them on top of the offset
// of the Unix epoch. secs(0) is therefore exactly the epoch, the time the tables below expect for
// an item that carries no usable date.
FileTime secs(std::uint64_t s) { return FileTime{kUnixEpochIntervals + s * 10'000'000ULL}; }

// Builds a provider straight from a login, without the probe that webdav_login_probe sends first.
// A failure is recorded here and comes back as a null pointer, so a caller has to ASSERT the
// result before using it.
std::shared_ptr<WebDavAPI> built(const std::string& url, const std::string& user, const std::string& password,
                                 bool sync = true) {
  auto api = WebDavAPI::create(WebDavLogin{url, user, password, sync});
  // gtest evaluates the streamed part when the check fails and not otherwise, so error() is not
  // called on a result that holds a value.
  EXPECT_TRUE(api) << url << ": " << api.error().message();
  return api ? *api : nullptr;
}

// ---- building ------------------------------------------------------------------------------

TEST(WebDavBuilding, AddressUserRootAndBasicValue) {
  const struct {
    const char* what;
    std::string url, user, password;
    std::string server_url, root, account_user, basic;
  } cases[] = {
      {"IPv4 host, port and path with a trailing slash", "http://192.168.1.10:8080/dav/files/", "alice", "pw",
       "http://192.168.1.10:8080/dav/files", "/dav/files", "alice@192.168.1.10-8080-dav-files", "Basic YWxpY2U6cHc="},
      {"the http default port given", "http://10.0.0.1:80/", "alice", "pw", "http://10.0.0.1", "", "alice@10.0.0.1",
       "Basic YWxpY2U6cHc="},
      {"the https default port given", "https://dav.example.com:443/remote/", "alice", "pw",
       "https://dav.example.com/remote", "/remote", "alice@dav.example.com-remote", "Basic YWxpY2U6cHc="},
      {"a host alone", "https://dav.example.com", "u", "p", "https://dav.example.com", "", "u@dav.example.com",
       "Basic dTpw"},
      {"scheme and host in upper case", "HTTPS://Dav.Example.COM/Remote.PHP", "u", "p",
       "https://dav.example.com/Remote.PHP", "/Remote.PHP", "u@dav.example.com-Remote.PHP", "Basic dTpw"},
      {"IPv6 host compressed, doubled trailing slash", "http://[2001:db8:0:0:0:0:0:1]/dav//", "bob", "x",
       "http://[2001:db8::1]/dav", "/dav", "bob@[2001:db8::1]-dav", "Basic Ym9iOng="},
      {"IPv6 loopback with a port", "http://[::1]:8443/", "bob", "x", "http://[::1]:8443", "", "bob@[::1]-8443",
       "Basic Ym9iOng="},
      // One rule for the login and the saved record: the root stays encoded in the user.
      {"an encoded path", "https://h.example/a%20b/c%C3%A9/", "u", "p", "https://h.example/a%20b/c%C3%A9",
       "/a%20b/c%C3%A9", "u@h.example-a%20b-c%C3%A9", "Basic dTpw"},
      {"a user name with a slash, an at sign and a colon", "https://h.example/", "a/b@c:d", "pw", "https://h.example",
       "", "a/b@c:d@h.example", "Basic YS9iQGM6ZDpwdw=="},
      {"no user name and no password", "https://h.example/", "", "", "https://h.example", "", "@h.example",
       "Basic Og=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto api = built(c.url, c.user, c.password);
    ASSERT_TRUE(api);
    EXPECT_EQ(api->server_url(), c.server_url);
    EXPECT_EQ(api->root(), c.root);
    EXPECT_EQ(api->api_user(), c.account_user);
    EXPECT_EQ(api->nick_name(), c.account_user);
    EXPECT_EQ(api->client().authorization, c.basic);
    // The whole map is compared, so an extra header would fail as well as a missing one. Downloads
    // must carry the same credentials as the client, under the lower-case key.
    EXPECT_EQ(run_sync(api->get_download_headers()).value(), (std::map<std::string, std::string>{{"authorization", c.basic}}));
    EXPECT_TRUE(api->matches_account("WebDAV", c.account_user));
  }
  // In order: no scheme, nothing at all, an empty scheme, and a scheme without a host. Each must
  // be refused while building, with the URL error kind and not a WebDAV one.
  for (const std::string bad : {"dav/files", "", "://x", "http://"}) {
    SCOPED_TRACE(bad);
    auto api = WebDavAPI::create(WebDavLogin{bad, "u", "p", true});
    ASSERT_FALSE(api);
    EXPECT_EQ(api.error().kind(), ErrorKind::UrlParse);
    EXPECT_TRUE(api.error().message().starts_with("url parse error ")) << api.error().message();
  }
}

// Gives a row direct control of the MessagePack bytes, so it can hold shapes that
// save_to_messagepack does not write, such as maps, repeated keys or too many elements.
Bytes record(const std::function<void(MsgPackWriter&)>& fill) {
  MsgPackWriter w;
  fill(w);
  return w.take();
}

TEST(WebDavBuilding, SavedRecordsOfBothShapes) {
  using W = MsgPackWriter;
  // Two shapes are read: an array of three or four elements, and a map keyed by name or by field
  // position. In both, a missing sync flag means true. The error column is searched for inside the
  // message, since other text may surround it.
  const struct {
    const char* what;
    Bytes bytes;
    std::optional<bool> sync;  // none: refused
    std::string error;
  } cases[] = {
      {"three texts", record([](W& w) { w.array_header(3), w.str("https://h/d"), w.str("u"), w.str("p"); }), true, ""},
      {"four, the last false",
       record([](W& w) { w.array_header(4), w.str("https://h/d"), w.str("u"), w.str("p"), w.boolean(false); }), false, ""},
      {"a map without sync_to_cloud, other keys ignored", record([](W& w) {
         // A map header counts pairs, so 4 is followed by eight values. The comma operator runs
         // the writes from left to right, which keeps each key ahead of its value.
         w.map_header(4), w.str("server_url"), w.str("https://h/d"), w.str("username"), w.str("u"), w.str("password"),
             w.str("p"), w.str("other"), w.uint(1);
       }),
       true, ""},
      {"a text sync_to_cloud read as the older shape", record([](W& w) {
         // The flag is present but is text where a boolean belongs. The record is then read as if
         // it had no flag, so sync becomes true; the word "no" is not taken as false.
         w.map_header(4), w.str("server_url"), w.str("https://h/d"), w.str("username"), w.str("u"), w.str("password"),
             w.str("p"), w.str("sync_to_cloud"), w.str("no");
       }),
       true, ""},
      {"integer keys", record([](W& w) {
         // The keys 0, 1 and 2 are the positions of server_url, username and password, and reading
         // them must give the same login as the names do.
         w.map_header(3), w.uint(0), w.str("https://h/d"), w.uint(1), w.str("u"), w.uint(2), w.str("p");
       }),
       true, ""},
      {"zero bytes", Bytes{}, std::nullopt, "msgpack error"},
      {"server_url twice", record([](W& w) {
         // A repeated key is refused instead of letting the later value win, so the record cannot
         // silently point at "b" in place of "a".
         w.map_header(4), w.str("server_url"), w.str("a"), w.str("server_url"), w.str("b"), w.str("username"), w.str("u"),
             w.str("password"), w.str("p");
       }),
       std::nullopt, "duplicate field `server_url`"},
      {"two texts", record([](W& w) { w.array_header(2), w.str("https://h/d"), w.str("u"); }), std::nullopt,
       "invalid length 2, expected struct LoginInfoV1 with 3 elements"},
      {"five elements", record([](W& w) {
         // A fifth element is an error, although unknown keys in a map are ignored. Two elements
         // are refused as well, with a different message.
         w.array_header(5), w.str("https://h/d"), w.str("u"), w.str("p"), w.boolean(true), w.str("x");
       }),
       std::nullopt, "array had incorrect length"},
      {"a nil server address", record([](W& w) { w.array_header(3), w.nil(), w.str("u"), w.str("p"); }), std::nullopt,
       "msgpack error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto api = webdav_api_from_saved_login(c.bytes);
    if (!c.sync) {
      ASSERT_FALSE(api);
      EXPECT_EQ(api.error().kind(), ErrorKind::MsgPackError);
      EXPECT_NE(api.error().message().find(c.error), std::string::npos) << api.error().message();
      continue;
    }
    ASSERT_TRUE(api) << api.error().message();
    // The address comes back exactly as saved, and dereferencing c.sync is allowed here because
    // the rows without a value have already left through the continue.
    EXPECT_EQ((*api)->login_info(), (WebDavLogin{"https://h/d", "u", "p", *c.sync}));
    EXPECT_EQ((*api)->is_login_local_only(), !*c.sync);
    // Written back as three elements, or four with the false.
    const Bytes saved = (*api)->save_to_messagepack().value();
    ASSERT_FALSE(saved.empty());
    // MessagePack stores a short array's length in the first byte as 0x90 plus the count: 0x93 for
    // three elements, 0x94 for four. A true flag is left out, which keeps the record in the older
    // three-element shape.
    EXPECT_EQ(saved[0], *c.sync ? 0x93 : 0x94);
    // Reading the saved bytes again proves that the omission loses nothing: three elements must
    // come back with sync true, four with sync false.
    auto again = webdav_api_from_saved_login(saved);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->login_info(), (*api)->login_info());
  }
  // The registry's creator for the type key builds the provider.
  const auto& creators = provider_creators();
  // at() below throws for an unknown key, so the key is asserted first to get an ordinary test
  // failure.
  ASSERT_TRUE(creators.contains("WebDAV"));
  auto made = creators.at("WebDAV")(WebDavLoginInfo{"http://[::1]:8080/dav/", "u", "p", true}.to_msgpack(), CloudAPIConfig{});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ((*made)->api_type(), "WebDAV");
  EXPECT_EQ((*made)->api_user(), "u@[::1]-8080-dav");
  EXPECT_EQ((*made)->data_source_type(), DataSourceType::HttpUrl);
  EXPECT_TRUE((*made)->support_direct_download_url());
  // A saved server address that is no URL.
  auto bad = webdav_api_from_saved_login(record([](W& w) { w.array_header(3), w.str("dav/files"), w.str("u"), w.str("p"); }));
  // These bytes are a well-formed three-element record, so decoding succeeds and the failure comes
  // from the address. That is why the kind is UrlParse here and MsgPackError in the table.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::UrlParse);
}

TEST(WebDavBuilding, DebugFormAndRecordsShowNoSecret) {
  auto api = built("https://h.example/dav/", "alice", "s3cret-pw");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->diagnostic(), R"(WebDavAPI { server_url: "https://h.example/dav", user: "alice@h.example-dav", root: "/dav" })");
  const auto& l = api->login_info();
  // The saved record is a separate type with its own debug text, so it is built from the same
  // login and checked beside the provider's.
  const std::string record = WebDavLoginInfo{l.server_url, l.username, l.password, l.sync_to_cloud}.diagnostic();
  for (const std::string& text : {api->diagnostic(), record}) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    // substr(6) cuts off "Basic " and leaves the Base64 text. That text decodes straight back to
    // the user name and password, so showing it would leak as much as the password itself.
    EXPECT_EQ(text.find(api->client().authorization.substr(6)), std::string::npos) << text;
  }
}

// ---- multistatus ---------------------------------------------------------------------------

std::string multistatus(const std::string& responses) {
  // Uses the D: prefix throughout; the row on other prefixes writes its whole document by hand.
  return R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)" + responses + "</D:multistatus>";
}
// Inserts its arguments as raw XML without escaping, so an href with "&" must be passed as an
// entity. The last argument lands after the first propstat, which is where a second propstat has
// to go.
std::string response(const std::string& href, const std::string& props, const std::string& more = {}) {
  return fmt::format("<D:response><D:href>{}</D:href><D:propstat><D:prop>{}</D:prop><D:status>HTTP/1.1 200 OK</D:status>"
                     "</D:propstat>{}</D:response>",
                     href, props, more);
}
const std::string kFolder = "<D:resourcetype><D:collection/></D:resourcetype>";
// An empty resourcetype marks a plain file. Leaving the element out altogether is an error, so
// rows about files have to include it.
const std::string kFile = "<D:resourcetype/>";

TEST(WebDavMultistatus, ResponsesBecomeItems) {
  const std::uint64_t rfc1123 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  // The time is the last modification if it parses, else the creation date, else the epoch.
  // 05:04:05+02:00 and 03:04:05Z are the same moment, hence 1577934245 in two rows. Lengths differ
  // by how they are wrong: "abc" is read as 0, a missing length on a file fails the whole reply,
  // and a folder without one gets 0.
  const struct {
    const char* what;
    std::string body;
    std::optional<Items> items;  // none: fails
    std::string error;
  } cases[] = {
      {"a folder, its file and a subfolder",
       multistatus(response("/d/", kFolder + "<D:quota-used-bytes>10</D:quota-used-bytes>") +
                   response("/d/a%20b.txt", kFile + "<D:getcontentlength>12</D:getcontentlength>"
                                                    "<D:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</D:getlastmodified>") +
                   response("/d/sub/", kFolder + "<D:creationdate>2020-01-02T03:04:05Z</D:creationdate>")),
       Items{{true, "/d/", secs(0), 0, 10, std::nullopt},
             {false, "/d/a%20b.txt", secs(rfc1123), 12, std::nullopt, std::nullopt},
             {true, "/d/sub/", secs(1577934245), 0, std::nullopt, std::nullopt}},
       ""},
      {"any prefix, or none, and entities decoded",
       R"(<multistatus xmlns="DAV:"><response><href>/x&amp;y</href><propstat><prop><resourcetype/>)"
       R"(<getcontentlength>+7</getcontentlength></prop></propstat></response></multistatus>)",
       Items{{false, "/x&y", secs(0), 7, std::nullopt, std::nullopt}}, ""},
      {"a length that is no number, a creation date with an offset",
       multistatus(response("/f", kFile + "<D:getcontentlength>abc</D:getcontentlength>"
                                          "<D:creationdate>2020-01-02T05:04:05+02:00</D:creationdate>")),
       Items{{false, "/f", secs(1577934245), 0, std::nullopt, std::nullopt}}, ""},
      {"a modification time in another form falls back to the creation time",
       multistatus(response("/f", kFile + "<D:getcontentlength>1</D:getcontentlength><D:getlastmodified>1994-11-06"
                                          "</D:getlastmodified><D:creationdate>1994-11-06T08:49:37Z</D:creationdate>")),
       Items{{false, "/f", secs(rfc1123), 1, std::nullopt, std::nullopt}}, ""},
      {"only the first propstat counts",
       multistatus(response("/f", kFile + "<D:getcontentlength>3</D:getcontentlength>",
                            "<D:propstat><D:prop><D:getcontentlength>9</D:getcontentlength></D:prop></D:propstat>")),
       Items{{false, "/f", secs(0), 3, std::nullopt, std::nullopt}}, ""},
      {"a file without a length", multistatus(response("/f", kFile)), std::nullopt,
       "web_dav client error decode error: content_length not found"},
      {"a redirect reference",
       multistatus(response("/r", "<D:resourcetype><D:redirectref/></D:resourcetype>")), std::nullopt,
       "web_dav client error decode error: redirect not support"},
      {"no resourcetype", multistatus(response("/r", "<D:getcontentlength>1</D:getcontentlength>")), std::nullopt,
       "web_dav client error decode error: \"/r\": no resourcetype"},
      {"not XML", "<html><body>hello", std::nullopt, "web_dav client error decode error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto items = parse_multistatus(c.body);
    if (!c.items) {
      ASSERT_FALSE(items);
      EXPECT_EQ(items.error().kind(), ErrorKind::WebDavClientError);
      // Compared from the start only, because the row that is not XML is followed by the parser's
      // own words.
      EXPECT_TRUE(items.error().message().starts_with(c.error)) << items.error().message();
      continue;
    }
    ASSERT_TRUE(items) << items.error().message();
    EXPECT_EQ(*items, *c.items);
  }
}

TEST(WebDavMultistatus, ItemsBecomeChildEntries) {
  auto api = built("https://h.example/dav", "u", "p");
  ASSERT_TRUE(api);
  // The listed folder must be recognised and dropped however the server spells it, so paths are
  // compared decoded while ids keep the server's spelling. Decoding happens once: /x%2541 decodes
  // to /x%41, but the href /x%41/ decodes to /xA/, so that one is a child. Decoding twice would
  // make the two equal and lose it.
  const struct {
    const char* what;
    std::string folder_id;
    // The skipped names would be unusable after decoding: %FF is not valid UTF-8, %2F puts a slash
    // inside a name, %00 is a zero byte and ".." means the parent. Each is left out without
    // failing the rest of the listing.
    Items items;
    // The id is the href without scheme, host and root. The root goes once, so /dav/dav/x/ becomes
    // /dav/x/, and it must end at a segment boundary, so /davx/f stays as it is.
    std::vector<std::pair<std::string, std::string>> children;  // id, name
    // Rows use this value unless they give their own, as the last one does for a root with an
    // escaped letter.
    std::string root = "/dav";
  } cases[] = {
      {"the root is removed once, the folder itself dropped", "/",
       Items{{true, "/dav/", secs(0), 0, {}, {}}, {false, "/dav/a/b.txt", secs(0), 1, {}, {}},
             {true, "/dav/dav/x/", secs(0), 0, {}, {}}},
       {{"/a/b.txt", "b.txt"}, {"/dav/x/", "x"}}},
      {"the folder itself with or without a slash", "/sub",
       Items{{true, "/dav/sub/", secs(0), 0, {}, {}}, {true, "/dav/sub/in/", secs(0), 0, {}, {}}},
       {{"/sub/in/", "in"}}},
      {"names decoded, ids kept encoded", "/",
       Items{{false, "/dav/a%20b%23.txt", secs(0), 1, {}, {}}, {false, "/dav/caf%C3%A9", secs(0), 1, {}, {}}},
       {{"/a%20b%23.txt", "a b#.txt"}, {"/caf%C3%A9", "café"}}},
      {"an href outside the root stays whole; unreadable names are skipped", "/",
       Items{{false, "/other/f", secs(0), 1, {}, {}}, {false, "/dav/bad%FF", secs(0), 1, {}, {}},
             {false, "/dav/..", secs(0), 1, {}, {}}, {false, "/dav/a%2Fb", secs(0), 1, {}, {}},
             {false, "/dav/n%00", secs(0), 1, {}, {}}},
       {{"/other/f", "f"}}},
      {"a root that is no whole segment is no root", "/",
       Items{{false, "/davx/f", secs(0), 1, {}, {}}}, {{"/davx/f", "f"}}},
      {"lower-case escapes match the folder the provider encoded in upper case", "/caf%C3%A9",
       Items{{true, "/dav/caf%c3%a9/", secs(0), 0, {}, {}}, {false, "/dav/caf%c3%a9/x", secs(0), 1, {}, {}}},
       {{"/caf%c3%a9/x", "x"}}},
      {"upper-case escapes and raw bytes match a folder spelled in lower case", "/caf%c3%a9/a%20b/",
       Items{{true, "/dav/caf%C3%A9/a%20b", secs(0), 0, {}, {}}, {true, "/dav/café/a b/", secs(0), 0, {}, {}},
             {true, "/dav/caf%C3%A9/a%20b/in/", secs(0), 0, {}, {}}},
       {{"/caf%C3%A9/a%20b/in/", "in"}}},
      {"absolute hrefs lose scheme and host", "/sub",
       Items{{true, "https://h.example/dav/sub/", secs(0), 0, {}, {}},
             {false, "HTTPS://h.example:443/dav/sub/f%23", secs(0), 1, {}, {}},
             {true, "http://h.example/dav/sub/in/", secs(0), 0, {}, {}}},
       {{"/sub/f%23", "f#"}, {"/sub/in/", "in"}}},
      {"an escaped \"%\" is not decoded twice", "/x%2541",
       Items{{true, "/dav/x%2541/", secs(0), 0, {}, {}}, {true, "/dav/x%41/", secs(0), 0, {}, {}}},
       {{"/x%41/", "xA"}}},
      {"the root matches in any spelling", "/", Items{{true, "/d%c3%a9v/", secs(0), 0, {}, {}},
                                                     {false, "http://h.example/dév/f", secs(0), 1, {}, {}}},
       {{"/f", "f"}}, "/d%C3%A9v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto folder = entry_new(new_entry(c.folder_id, "f", FileType::Directory, 0), *api);
    std::vector<std::pair<std::string, std::string>> got;
    // The root is passed in from the row and need not equal api->root(), which is /dav here. The
    // results are collected in order, so the comparison also checks that children keep the order
    // of the items.
    for (const auto& e : webdav_items_to_entries(*api, c.root, *folder, c.items)) got.emplace_back(entry_id(*e), entry_name(*e));
    EXPECT_EQ(got, c.children);
  }
}

// ---- requests, against a mock --------------------------------------------------------------

TEST(WebDavRequests, ProbeListingMoveAndSpaceSendWhatTheServerExpects) {
  // One answer serves both PROPFIND requests, the probe and the space query. The negative
  // available amount stands for a server that reports no usable limit; every other method, here
  // MOVE, gets 201.
  TestHttpServer server([](const SeenRequest& r) {
    if (r.method == "PROPFIND") {
      return Reply(207, {{"Content-Type", "application/xml"}},
                   multistatus(response("/dav/", kFolder + "<D:quota-used-bytes>100</D:quota-used-bytes>"
                                                           "<D:quota-available-bytes>-3</D:quota-available-bytes>")));
    }
    return Reply(201);
  });
  // The fourth field of this request has the opposite sense to the one in WebDavLogin: true here
  // gives a login that is local only, as the next check shows, whereas true there means sync.
  auto api = run_sync(webdav_login_probe(WebDavLoginRequest{server.url("/dav/"), "u", "p", true, std::nullopt, std::nullopt}));
  ASSERT_TRUE(api) << api.error().message();
  EXPECT_TRUE((*api)->is_login_local_only());
  auto folder = entry_new(new_entry("/x/", "x", FileType::Directory, 0), **api);
  auto moved = entry_new(new_entry("/old/a%20b/", "a b", FileType::Directory, 0), **api);
  ASSERT_TRUE(run_sync((*api)->move_file(moved, folder)));
  // A successful move rewrites the id in the handle that was passed in. The last segment is
  // carried over as encoded, with its trailing slash: /old/a%20b/ into /x/ gives /x/a%20b/.
  EXPECT_EQ(entry_id(*moved), "/x/a%20b/");
  auto file = entry_new(new_entry("/x/old.txt", "old.txt", FileType::RegularFile, 1), **api);
  ASSERT_TRUE(run_sync((*api)->rename_file(file, "n é%.txt")));
  // The new name arrives as plain text and is encoded for the id: the space becomes %20, é its two
  // UTF-8 bytes %C3%A9, and "%" becomes %25. Left bare, that "%" would be read as the start of an
  // escape.
  EXPECT_EQ(entry_id(*file), "/x/n%20%C3%A9%25.txt");
  // The available amount of -3 is replaced by 2^40 = 1,099,511,627,776 bytes. The first number is
  // that plus the 100 bytes used, 1,099,511,627,876.
  EXPECT_EQ(run_sync((*api)->get_space_info(folder)).value(), (SpaceInfo{1'099'511'627'876, 100, 1'099'511'627'776}));

  // Listings, moves, uploads and reads alike give up on a peer that does not connect or stalls.
  for (const auto& client : {(*api)->request_client(), (*api)->api_http_client(), (*api)->data_http_client(false)}) {
    EXPECT_EQ(client->options().transport.connect_timeout, kWebDavConnectTimeout);
    EXPECT_EQ(client->options().transport.stall_timeout, kWebDavStallTimeout);
  }

  const auto seen = server.requests();
  // The probe, two moves and the space query make four. An exact count also catches a hidden extra
  // request, and run_sync finishes each call before the next, so the indexes below follow the
  // order of the calls.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "PROPFIND");
  EXPECT_EQ(seen[0].target, "/dav/");
  // Depth 0 asks about the folder itself and not its children, which keeps the probe small however
  // full the folder is.
  EXPECT_EQ(seen[0].header("depth"), "0");
  EXPECT_EQ(seen[0].header("authorization"), "Basic dTpw");
  EXPECT_EQ(seen[0].body.size(), 143u);
  EXPECT_EQ(seen[1].method, "MOVE");
  EXPECT_EQ(seen[1].target, "/dav/old/a%20b/");
  // WebDAV's Destination header takes the full address, so the server URL is put before the
  // encoded id. The request target above carries the path alone.
  EXPECT_EQ(seen[1].header("destination"), server.url("/dav/x/a%20b/"));
  // Without this header WebDAV treats a move as allowed to replace the target. "F" makes the
  // server answer 412 instead, which the Apache test below relies on.
  EXPECT_EQ(seen[1].header("overwrite"), "F");
  EXPECT_EQ(seen[2].header("destination"), server.url("/dav/x/n%20%C3%A9%25.txt"));
  EXPECT_EQ(seen[2].header("overwrite"), "F");
  EXPECT_EQ(seen[3].header("depth"), "0");
  EXPECT_NE(seen[3].body.find("quota-available-bytes"), std::string::npos);
}

// ---- against Apache ------------------------------------------------------------------------

class WebDavApache : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before anything is started, so a machine without Apache reports what is missing
    // instead of a server that failed to start.
    if (auto why = ApacheDav::missing()) QV_MISSING_PREREQUISITE(*why);
    ApacheDav::Options options;
    options.path = "/dav/";
    server_ = std::make_unique<ApacheDav>(options);
    ASSERT_TRUE(server_->ready()) << server_->error_log();
  }
  // Goes through the real probe, so each test begins with credentials the running server has
  // accepted. As with built, the result is null after a recorded failure.
  std::shared_ptr<WebDavAPI> login() {
    auto api = run_sync(webdav_login_probe(
        WebDavLoginRequest{server_->url(), server_->options().user, server_->options().password, false, {}, {}}));
    EXPECT_TRUE(api) << api.error().message();
    return api ? *api : nullptr;
  }
  // Writes into the server's data folder directly, so the starting content does not depend on the
  // upload code being tested. The stream is a temporary that closes at the end of its statement,
  // so the bytes are written out before own is called.
  void put(const std::string& name, const std::string& content) {
    std::ofstream(server_->data() / name, std::ios::binary) << content;
    server_->own(server_->data() / name);
  }
  std::string stored(const std::string& name) { return file_content(server_->data() / name); }

  // Held by pointer so that a test can replace a server it has killed with a new one.
  std::unique_ptr<ApacheDav> server_;
};

TEST_F(WebDavApache, ErrorTexts) {
  // Every log line of the run, to show that no secret reaches one.
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  // Log lines may come from threads other than the test's, so both sinks take the same mutex
  // before they add to the vector.
  set_provider_log_sink([&](LogLevel, std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  set_realtime_log_publisher([&](LogRecord r) {
    std::lock_guard lock(lines_mutex);
    lines.push_back(r.message);
  });

  TestHttpServer plain_http([](const SeenRequest&) { return Reply(200, {{"Content-Type", "text/html"}}, "<html/>"); });
  ApacheDav::Options digest_options;
  digest_options.digest = true;
  ApacheDav digest(digest_options);
  ASSERT_TRUE(digest.ready()) << digest.error_log();
  const std::string& user = server_->options().user;
  const std::string& password = server_->options().password;
  // Any status but 207 ends in this one text. A wrong password, a server that refuses Basic and a
  // plain web page answering 200 therefore look alike to the user.
  const std::string not_207 = "web_dav client error decode error: list response code not 207";
  // The names under .invalid are reserved and do not resolve. The row with nothing listening dials
  // port 1, or port 2 if the Apache server itself happens to hold port 1.
  const struct {
    const char* what;
    std::string url, user, password;
    std::string error;  // the start of the message; empty: succeeds
  } cases[] = {
      {"the right password", server_->url(), user, password, ""},
      {"a wrong password", server_->url(), user, "wrong", not_207},
      {"no credentials", server_->url(), "", "", not_207},
      {"an unknown host", "http://no-such-host.invalid/dav/", user, password, "web_dav client error http client error: "},
      {"nothing listening", fmt::format("http://127.0.0.1:{}/", server_->port() == 1 ? 2 : 1), user, password,
       "web_dav client error http client error: "},
      {"a web server that answers 200", plain_http.url("/"), user, password, not_207},
      {"a server that takes Digest only", digest.url(), digest.options().user, digest.options().password, not_207},
      {"no URL", "dav/files", user, password, "url parse error "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto api = run_sync(webdav_login_probe(WebDavLoginRequest{c.url, c.user, c.password, false, {}, {}}));
    if (c.error.empty()) {
      EXPECT_TRUE(api) << api.error().message();
      continue;
    }
    ASSERT_FALSE(api);
    EXPECT_TRUE(api.error().message().starts_with(c.error)) << api.error().message();
  }

  // A move onto an existing name is refused and replaces nothing.
  auto api = login();
  ASSERT_TRUE(api);
  put("a.txt", "alpha");
  put("b.txt", "beta");
  auto root = entry_new(new_entry("/", "", FileType::Directory, 0), *api);
  // The handle to rename is taken from a real listing, so its id is the one the server supplied.
  auto listed = run_sync(api->get_subfiles(root, true));
  ASSERT_TRUE(listed) << listed.error().message();
  EntryHandle a;
  for (const auto& e : *listed) {
    if (entry_name(*e) == "a.txt") a = e;
  }
  // A default handle is empty, so this fails if the listing had no a.txt.
  ASSERT_TRUE(a);
  auto moved = run_sync(api->rename_file(a, "b.txt"));
  ASSERT_FALSE(moved);
  // This is Apache's answer to "Overwrite: F" when the target exists. The status is passed on in
  // the message, unlike the listing errors above.
  EXPECT_TRUE(moved.error().message().starts_with("web_dav client error decode error: 412 Precondition Failed"))
      << moved.error().message();
  EXPECT_EQ(stored("a.txt"), "alpha");
  EXPECT_EQ(stored("b.txt"), "beta");
  // The id changes after a successful move and not before, so the handle still names the file that
  // exists.
  EXPECT_EQ(entry_id(*a), "/a.txt");

  // The sinks are removed first because the loop below reads the lines without taking the mutex.
  set_provider_log_sink({});
  set_realtime_log_publisher({});
  const std::string basic = webdav_basic_auth(user, password).substr(6);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(line.find(basic), std::string::npos) << line;
  }
}

// The content of the uploads below; it can fail a read, or call a hook before one.
TEST_F(WebDavApache, AnUploadThatFailsLeavesTheOldFileWhole) {
  const std::string old_content = "the old content, still whole";
  // 20 << 20 is 20 MiB, or 20,971,520 bytes. That is large enough to be read in several pieces, so
  // a fault can strike after the body has begun.
  const std::string fresh = pattern_body(0, 20 << 20);
  enum class Fault { None, ReadFails, SourceEndsEarly, ServerKilled, Cancelled };
  const struct {
    const char* what;
    Fault fault;
    // Searched for inside the message. It is empty for the cancelled and the successful upload,
    // whose outcomes are checked in other ways.
    std::string says;
  } cases[] = {
      {"a local read fails", Fault::ReadFails, "the local copy"},
      {"the local source ends early", Fault::SourceEndsEarly, "the source ended at 16777216 of 20971520 bytes"},
      {"the server is killed mid-upload", Fault::ServerKilled, "web_dav client error http client error: "},
      {"the upload is cancelled mid-body", Fault::Cancelled, ""},
      {"nothing goes wrong", Fault::None, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The row that kills the server leaves it not ready, so the next row starts a new one with the
    // same options. The login and the old file are made again in each row for the same reason.
    if (!server_->ready()) {
      ApacheDav::Options options = server_->options();
      server_ = std::make_unique<ApacheDav>(options);
      ASSERT_TRUE(server_->ready()) << server_->error_log();
    }
    auto api = login();
    ASSERT_TRUE(api);
    put("f.bin", old_content);
    auto source = std::make_shared<UploadSource>("UploadSource", "src");
    RegisteredProviders registered;
    registered.add(source);
    source->content = fresh;
    // Both local faults come at 16 << 20 = 16,777,216 bytes, with 4 MiB still to go. A source that
    // simply ends there must count as a failure, or a shortened file would replace the old one.
    if (c.fault == Fault::ReadFails) source->fail_at = 16 << 20;
    if (c.fault == Fault::SourceEndsEarly) source->end_at = 16 << 20;
    ApacheDav* server = server_.get();
    if (c.fault == Fault::ServerKilled) {
      source->before_read = [server](std::uint64_t offset) {
        // The read at offset 0 is let through and the server is killed at the next one, so the
        // upload breaks partway and not while connecting.
        if (offset > 0) server->kill();
      };
    }
    // Cancelled as the transfer queue cancels a task: its coroutine is aborted mid-body.
    std::mutex mid_mutex;
    std::condition_variable mid_body;
    bool reached = false;
    if (c.fault == Fault::Cancelled) {
      source->before_read = [&](std::uint64_t offset) {
        if (offset == 0) return;
        std::lock_guard lock(mid_mutex);
        // The flag is what the waiting side tests, so a signal sent before the wait begins is not
        // lost and a spurious wake-up is not taken for one.
        reached = true;
        mid_body.notify_all();
      };
    }
    auto parent = entry_new(new_entry("/", "", FileType::Directory, 0), *api);
    // The entry belongs to the local source under the id "src", while its parent is the WebDAV
    // root. Its name and that parent decide the target, /f.bin, which is the file put there above.
    auto entry = entry_new(new_entry("src", "f.bin", FileType::RegularFile, fresh.size()), *source);
    entry_set_parent(*entry, parent);
    const std::filesystem::path data = server_->data();
    if (c.fault == Fault::Cancelled) {
      auto runtime = create_runtime("qv-dav-cancel", 2);
      // Spawned on a runtime of its own and not run with run_sync, because this thread has to stay
      // free to wait for the middle of the body and then abort.
      auto task = spawn(*runtime, api->upload(entry, nullptr, false, nullptr));
      {
        std::unique_lock lock(mid_mutex);
        ASSERT_TRUE(mid_body.wait_for(lock, std::chrono::seconds(30), [&] { return reached; }));
      }
      task.abort();
      auto joined = task.wait_for(std::chrono::seconds(30));
      ASSERT_TRUE(joined);
      // Two outcomes are accepted: no result because the task was aborted, or a result that holds
      // an error. An upload that finished successfully fails the check.
      EXPECT_TRUE(!*joined || !**joined);
      EXPECT_EQ(entry_id(*entry), "src");
      EXPECT_EQ(file_content(data / "f.bin"), old_content);
      continue;
    }
    auto up = run_sync(api->upload(entry, nullptr, false, nullptr));
    if (c.fault == Fault::None) {
      ASSERT_TRUE(up) << up.error().message();
      EXPECT_EQ(entry_id(*entry), "/f.bin");
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 20 MiB strings on a
      // mismatch.
      EXPECT_TRUE(file_content(data / "f.bin") == fresh);
      continue;
    }
    ASSERT_FALSE(up);
    EXPECT_NE(up.error().message().find(c.says), std::string::npos) << up.error().message();
    // A failed upload must leave the entry with its source id, so that it still names the local
    // copy and not a remote file that was not completed.
    EXPECT_EQ(entry_id(*entry), "src");
    // Read from disk and not over HTTP, so the check also works in the row where the server is
    // dead.
    EXPECT_EQ(file_content(data / "f.bin"), old_content);
  }
}

}  // namespace
}  // namespace qv::test
