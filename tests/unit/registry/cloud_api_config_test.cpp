/*
 * These tests pin down the JSON form of cloud account settings in both directions. One shared
 * sample account is written in pretty and compact form and compared byte for byte, written lists
 * are read back and compared as values, and a table of small documents fixes which input is
 * refused and with which words. The last two tests use the account file reader instead. Where the
 * strict list reader fails as a whole, that reader returns a result per array element and reports
 * damage to the surrounding document separately.
 */
#include "registry/cloud_api_config.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// The folder name holds a quote, a backslash and a tab so that the writer has to escape all three.
// The two login_msgpack bytes are set on purpose: they must not show up in written text, which
// could not be tested if the field were empty.
CloudAPIConfig sample() {
  CloudAPIConfig c;
  c.dir_name = "/a\"b\\c\td";
  c.login_info = {"S3", "u", "ZZ==", std::vector<std::uint8_t>{1, 2}};
  CloudAPIDownloaderConfig d;
  // Only data_proxy is filled and its password is left out, so one sample covers a nested proxy
  // object, a null proxy and a null password.
  d.data_proxy = CloudAPIProxyInfo{ProxyType::Socks5, "127.0.0.1", 1080, "pu", std::nullopt};
  c.downloader_config = d;
  return c;
}

// This is a raw string, so the backslash sequences are the JSON escapes themselves and the line
// breaks and two-space indents count in the comparison. An unset proxy is written as null, but an
// unset custom_ua_string leaves no key at all.
constexpr std::string_view kSamplePretty = R"([
  {
    "dir_name": "/a\"b\\c\td",
    "login_info": {
      "name": "S3",
      "username": "u",
      "login_info_string": "ZZ=="
    },
    "sync_to_cloud": true,
    "downloader_config": {
      "max_download_threads": 2,
      "min_read_length_kb": 512,
      "default_read_length_kb": 2048,
      "max_buffer_pool_size_mb": 128,
      "max_queries_per_second": -1.0,
      "force_ipv4": false,
      "api_proxy": null,
      "data_proxy": {
        "proxy_type": "Socks5",
        "proxy_host": "127.0.0.1",
        "proxy_port": 1080,
        "proxy_username": "pu",
        "proxy_password": null
      },
      "max_upload_threads": 2,
      "use_http_download": false,
      "support_direct_link": false,
      "file_buffer_disk_cache_enabled": false,
      "file_buffer_disk_cache_max_file_size": 0,
      "use_multithread_downloader_for_copy": false
    },
    "file_buffer_disk_cache_enabled": false,
    "file_buffer_disk_cache_max_file_size": 0
  }
])";

// Output is compared as text, so a change in key order, indentation, number format or the
// treatment of absent values fails here even if the result would still parse to the same accounts.
TEST(CloudApiConfigJson, PrettyAndCompactForms) {
  std::string pretty;
  ASSERT_TRUE(serialize_cloud_api_configs_pretty(pretty, {sample()}));
  EXPECT_EQ(pretty, kSamplePretty);
  EXPECT_EQ(pretty.find("login_msgpack"), std::string::npos);
  // The element writer used by the saves gives the same document.
  EXPECT_EQ(pretty_array_of({pretty_element(sample())}), pretty);
  // An empty list has no line break between its brackets, in both the list writer and the element
  // joiner.
  std::string empty;
  ASSERT_TRUE(serialize_cloud_api_configs_pretty(empty, {}));
  EXPECT_EQ(empty, "[]");
  EXPECT_EQ(pretty_array_of({}), "[]");

  CloudAPIConfig bare = sample();
  // Without downloader settings the key disappears from the object; it is not written as null.
  bare.downloader_config.reset();
  bare.dir_name = "/x\x01";
  std::string compact;
  ASSERT_TRUE(serialize_cloud_api_configs(compact, {bare}));
  EXPECT_EQ(compact,
            "[{\"dir_name\":\"/x\\u0001\",\"login_info\":{\"name\":\"S3\",\"username\":\"u\",\"login_info_string\":"
            "\"ZZ==\"},\"sync_to_cloud\":true,\"file_buffer_disk_cache_enabled\":false,"
            "\"file_buffer_disk_cache_max_file_size\":0}]");
  // Once set, the user agent takes its place directly before max_upload_threads, between
  // data_proxy and that key.
  CloudAPIConfig with_ua = sample();
  with_ua.downloader_config->custom_ua_string = "agent";
  std::string ua;
  ASSERT_TRUE(serialize_cloud_api_configs(ua, {with_ua}));
  EXPECT_NE(ua.find("\"custom_ua_string\":\"agent\",\"max_upload_threads\""), std::string::npos);
}

TEST(CloudApiConfigJson, WrittenListsReadBack) {
  CloudAPIConfig a = sample();
  a.login_info.login_msgpack.reset();  // never written, so never read back
  // The second account differs from the first in having no downloader settings and turns each
  // plain setting away from its default, so a reader that ignored those keys would be caught.
  CloudAPIConfig b;
  b.dir_name = "B";
  b.login_info = {"WebDAV", "w", "QQ==", std::nullopt};
  b.sync_to_cloud = false;
  b.file_buffer_disk_cache_enabled = true;
  b.file_buffer_disk_cache_max_file_size = 99;
  for (bool pretty : {false, true}) {
    std::string text;
    ASSERT_TRUE(pretty ? serialize_cloud_api_configs_pretty(text, {a, b}) : serialize_cloud_api_configs(text, {a, b}));
    auto back = deserialize_cloud_api_config(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, (std::vector<CloudAPIConfig>{a, b}));
  }
}

// Each refused document has to fail with InvalidJsonString and contain the given words. The match
// is on a part of the message, so the reader may add a position or other context around it.
TEST(CloudApiConfigJson, ReadingRules) {
  const std::string login = R"({"name":"S3","username":"u","login_info_string":"x"})";
  struct Case {
    std::string what;
    std::string text;
    bool ok;
    std::string error_part;
  };
  // The array forms show where defaults apply. An account needs four elements, the fourth being
  // the downloader settings, and only the two cache values after it may be missing; three elements
  // fail even though the object form can omit that key. A thread count of 256 is one above what
  // eight bits hold. Unknown keys are skipped together with their nested value, while a repeated
  // known key is an error.
  const std::vector<Case> cases = {
      {"empty list", " [ ] ", true, ""},
      {"null", "null", false, "invalid type: null, expected a sequence"},
      {"object", "{}", false, "invalid type: map, expected a sequence"},
      {"trailing characters", "[] x", false, "trailing characters"},
      {"missing dir_name", "[{\"login_info\":" + login + "}]", false, "missing field `dir_name`"},
      {"duplicate key", "[{\"dir_name\":\"a\",\"dir_name\":\"b\",\"login_info\":" + login + "}]", false,
       "duplicate field `dir_name`"},
      {"four-element array", "[[\"a\"," + login + ",true,null]]", true, ""},
      {"three-element array", "[[\"a\"," + login + ",true]]", false, "invalid length 3"},
      {"login info without name", R"([{"dir_name":"a","login_info":{"username":"u","login_info_string":"x"}}])", false,
       "missing field `name`"},
      {"wrong type", "[{\"dir_name\":1,\"login_info\":" + login + "}]", false, "invalid type: integer `1`"},
      {"future key", "[{\"dir_name\":\"a\",\"future\":{\"x\":[1]},\"login_info\":" + login + "}]", true, ""},
      {"downloader threads 256",
       "[{\"dir_name\":\"a\",\"login_info\":" + login +
           ",\"downloader_config\":{\"max_download_threads\":256,\"min_read_length_kb\":1,\"default_read_length_kb\":1}}]",
       false, "invalid value: integer `256`"},
      {"downloader short array",
       "[{\"dir_name\":\"a\",\"login_info\":" + login + ",\"downloader_config\":[8,1024]}]", false,
       "invalid length 2, expected struct CloudAPIDownloaderConfig with 15 elements"},
      {"downloader array stopping before the user agent",
       "[{\"dir_name\":\"a\",\"login_info\":" + login + ",\"downloader_config\":[8,1024,4096,1,1,false,null,null]}]",
       false, "invalid length 8"},
      {"proxy port as text",
       "[{\"dir_name\":\"a\",\"login_info\":" + login +
           R"(,"downloader_config":{"max_download_threads":1,"min_read_length_kb":1,"default_read_length_kb":1,"api_proxy":{"proxy_type":"Http","proxy_host":"h","proxy_port":"80"}}}])",
       false, "invalid type: string"},
      {"proxy type in lower case",
       "[{\"dir_name\":\"a\",\"login_info\":" + login +
           R"(,"downloader_config":{"max_download_threads":1,"min_read_length_kb":1,"default_read_length_kb":1,"api_proxy":{"proxy_type":"socks5","proxy_host":"h","proxy_port":80}}}])",
       false, "unknown variant `socks5`"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_cloud_api_config(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidJsonString) << c.what;
      EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << c.what << ": " << r.error().message();
    }
  }
}

// Accounts a and b leave downloader_config out or set it to null, which must both read as no
// settings. Account c gives the three required numbers plus two more, and account d uses the array
// form with nine elements, the shortest that reaches the user agent.
TEST(CloudApiConfigJson, DefaultsOfAbsentKeys) {
  auto r = deserialize_cloud_api_config(
      R"([{"dir_name":"a","login_info":{"name":"S3","username":"u","login_info_string":"x","login_msgpack":"kept"}},
          {"dir_name":"b","login_info":["S3","v","y",null],"downloader_config":null},
          {"dir_name":"c","login_info":["S3","w","z",null],
           "downloader_config":{"max_download_threads":8,"min_read_length_kb":1024,"default_read_length_kb":4096,
                                "max_queries_per_second":3,"api_proxy":{"proxy_type":{"Socks5":null},"proxy_host":"h","proxy_port":1}}},
          {"dir_name":"d","login_info":["S3","x","z",null],"downloader_config":[8,1024,4096,1,1,false,null,null,null]}])");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 4u);
  const CloudAPIConfig& a = (*r)[0];
  EXPECT_TRUE(a.sync_to_cloud);
  EXPECT_FALSE(a.downloader_config);
  EXPECT_FALSE(a.file_buffer_disk_cache_enabled);
  EXPECT_EQ(a.file_buffer_disk_cache_max_file_size, 0u);
  // A text given for login_msgpack is taken as its raw bytes, one list entry per character.
  EXPECT_EQ(a.login_info.login_msgpack, (std::vector<std::uint8_t>{'k', 'e', 'p', 't'}));
  EXPECT_FALSE((*r)[1].downloader_config);
  const CloudAPIDownloaderConfig& d = *(*r)[2].downloader_config;
  EXPECT_EQ(d.max_buffer_pool_size_mb, 128u);
  EXPECT_EQ(d.max_upload_threads, 2u);
  // The document has the integer 3 here, and the field takes it as a floating point value.
  EXPECT_EQ(d.max_queries_per_second, 3.0);
  EXPECT_EQ(d.api_proxy->proxy_type, ProxyType::Socks5);
  EXPECT_FALSE(d.api_proxy->proxy_password);
  EXPECT_FALSE(d.custom_ua_string);
  EXPECT_TRUE((*r)[3].downloader_config);
}

// The second record lacks its username. It has to keep its place in the list with an error and its
// original text, so that a later save can put it back.
TEST(AccountFile, OneBadRecordSpoilsOnlyItself) {
  const std::string text = R"([
  {"dir_name": "/A", "login_info": {"name": "S3", "username": "a", "login_info_string": "x"}},
  {"dir_name": "/B", "login_info": {"name": "S3"}},
  {"dir_name": "/C", "login_info": {"name": "S3", "username": "c", "login_info_string": "y"}, "later": [1, {"k": null}]}
])";
  AccountFileContents c = read_account_file(text);
  EXPECT_FALSE(c.damage);
  ASSERT_EQ(c.records.size(), 3u);
  EXPECT_TRUE(c.records[0].record);
  EXPECT_FALSE(c.records[1].record);
  EXPECT_NE(c.records[1].error->find("missing field `username`"), std::string::npos);
  EXPECT_EQ(c.records[1].line, 3u);
  EXPECT_EQ(c.records[1].raw, R"({"dir_name": "/B", "login_info": {"name": "S3"}})");
  ASSERT_TRUE(c.records[2].record);
  EXPECT_EQ(c.records[2].record->dir_name, "/C");
  // Element texts go back into a document unchanged.
  EXPECT_EQ(pretty_array_of({c.records[0].raw, c.records[1].raw, c.records[2].raw}), text);
}

TEST(AccountFile, DamageKeepsTheRecordsBeforeIt) {
  const std::string whole = R"([{"dir_name":"/A","login_info":["S3","a","x",null]},{"dir_name":"/B","login_info":["S3","b","y",null]}])";
  // Every proper prefix is tried, from the empty text up to the one lacking just the final
  // bracket. That last one has two complete records and must still be reported as damaged.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    AccountFileContents c = read_account_file(std::string_view(whole).substr(0, cut));
    EXPECT_TRUE(c.damage) << cut;
    EXPECT_LE(c.records.size(), 2u);
  }
  // Dropping ten characters ends the text inside the last login's third string, so /A is complete
  // and /B must not be returned as a record.
  AccountFileContents truncated = read_account_file(whole.substr(0, whole.size() - 10));
  ASSERT_TRUE(truncated.damage);
  ASSERT_EQ(truncated.records.size(), 1u);
  EXPECT_EQ(truncated.records[0].record->dir_name, "/A");
  // A document of another type, an unclosed list and text after the closing bracket all count as
  // damage to the file, not as one bad record.
  for (std::string_view bad : {"", "{}", "null", "[1] x", "[", "[{\"a\":]"}) {
    EXPECT_TRUE(read_account_file(bad).damage) << bad;
  }
  EXPECT_FALSE(read_account_file("[]").damage);
}

}  // namespace
}  // namespace qv
