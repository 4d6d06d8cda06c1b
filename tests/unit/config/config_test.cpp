/*
 * Checks the service configuration from TOML text to values, back to text, and as a file on disk.
 * Reader and writer tests run tables of cases against exact values and exact messages, and a round
 * trip ties the two together. The file tests then follow the states of a ConfigFile: not loaded,
 * loaded, and loaded with a failure, where the defaults are used in memory and the file on disk
 * must stay untouched. A MountManager is built over the same ConfigFile to check that its map of
 * mount points ends up in the file. sample_mount() and doc_with_mount() describe the same mount
 * point as a value and as text, so they must be changed together.
 */
#include "config/config.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "support/test_support.h"

#include "core/fs_util.h"
#include "core/globalvars.h"
#include "support/prerequisite.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The exact text for a default configuration. Certificate paths, the tokenless switch and the
// mount point list are missing because they are written only when set.
const std::string kDefaultFile =
    "[webconfig]\n"
    "www_root = \"./wwwroot\"\n"
    "http_port = 19798\n"
    "https_port = 19799\n"
    "enable_https = true\n"
    "webdav_root = \"/\"\n"
    "webdav_readonly = false\n"
    "webdav_enable_guest = false\n";

MountOptions sample_mount(std::string mount_point = "/mnt/x") {
  MountOptions m;
  m.name = "m";
  m.source_path = "/src";
  m.mount_point = std::move(mount_point);
  m.read_only = false;
  m.uid = 1000;
  m.gid = 1000;
  m.permission = "755";
  m.local_mount = false;
  m.auto_mount = true;
  return m;
}

// [webconfig] (line 1), a blank line, then [[mount_points]] at line 3 with the nine keys of
// sample_mount() on lines 4-12. A key in changes gets the given TOML value instead, or is
// left out when that value is empty; a key not among the nine is appended.
std::string doc_with_mount(const std::map<std::string, std::string>& changes = {}) {
  const std::vector<std::pair<std::string, std::string>> base = {
      {"name", "\"m\""},      {"source_path", "\"/src\""}, {"mount_point", "\"/mnt/x\""},
      {"read_only", "false"}, {"uid", "1000"},            {"gid", "1000"},
      {"permission", "\"755\""}, {"local_mount", "false"}, {"auto_mount", "true"},
  };
  std::string out = "[webconfig]\n\n[[mount_points]]\n";
  // Keys that match one of the nine are erased from this copy as they are used, so what is left at
  // the end are the extra keys.
  auto rest = changes;
  for (const auto& [key, value] : base) {
    std::string v = value;
    if (auto it = rest.find(key); it != rest.end()) {
      v = it->second;
      rest.erase(it);
    }
    // An empty string is no TOML value, so it can stand for leaving the key out. A TOML empty
    // string is passed as two quote characters.
    if (!v.empty()) out += key + " = " + v + "\n";
  }
  for (const auto& [key, value] : rest) out += key + " = " + value + "\n";
  return out;
}

// The list is set even when mounts is empty, so with_mounts({}) differs from a default
// configuration, which has no list at all.
ServiceConfig with_mounts(std::vector<MountOptions> mounts) {
  ServiceConfig c;
  c.mount_points = std::move(mounts);
  return c;
}

struct GoodCase {
  const char* name;
  std::string document;
  ServiceConfig expected;
};

TEST(ConfigReaderTest, ReadsValidDocuments) {
  // Shared by the table form and the array form, which must read the same. The array has no keys,
  // so its nine values are matched by position in this order.
  ServiceConfig full_web;
  full_web.webconfig = WebConfig{"/srv/www", 80, 443, "/c.pem", "/k.pem", false, "/dav", true, true};
  MountOptions unnamed = sample_mount();
  unnamed.name = "Quorvalent";
  // An absent name reads as a default name, while a name given as empty stays empty.
  MountOptions empty_name = sample_mount();
  empty_name.name = "";
  MountOptions maxed = sample_mount();
  // 4294967295 is the largest 32-bit unsigned value; one more is among the rejected cases.
  maxed.uid = 4294967295u;
  maxed.gid = 0;

  const std::vector<GoodCase> cases = {
      {"empty webconfig table", "[webconfig]\n", default_service_config()},
      {"all web keys",
       "[webconfig]\nwww_root = \"/srv/www\"\nhttp_port = 80\nhttps_port = 443\n"
       "cert_file = \"/c.pem\"\nkey_file = \"/k.pem\"\nenable_https = false\n"
       "webdav_root = \"/dav\"\nwebdav_readonly = true\nwebdav_enable_guest = true\n",
       full_web},
      {"web config in array form",
       "webconfig = [\"/srv/www\", 80, 443, \"/c.pem\", \"/k.pem\", false, \"/dav\", true, true]\n",
       full_web},
      {"tokenless streaming switch", "[webconfig]\nstream_without_token = true\n",
       [] {
         ServiceConfig c;
         c.webconfig.stream_without_token = true;
         return c;
       }()},
      {"web config as a date-time reads as an empty table", "webconfig = 1979-05-27\n",
       default_service_config()},
      {"ports at the edges", "[webconfig]\nhttp_port = 0\nhttps_port = 65535\n",
       [] {
         // Both ends of the 16-bit port range are accepted, 0 included.
         ServiceConfig c;
         c.webconfig.http_port = 0;
         c.webconfig.https_port = 65535;
         return c;
       }()},
      {"one mount point", doc_with_mount(), with_mounts({sample_mount()})},
      {"mount point without name", doc_with_mount({{"name", ""}}), with_mounts({unnamed})},
      {"mount point with empty name", doc_with_mount({{"name", "\"\""}}), with_mounts({empty_name})},
      {"id limits", doc_with_mount({{"uid", "4294967295"}, {"gid", "0"}}), with_mounts({maxed})},
      {"unknown keys everywhere are ignored",
       "title = 1\n[other]\nx = [1, {a = 2}]\n" + doc_with_mount({{"moutn_point", "5"}}) +
           "[webconfig.extra]\ny = 1\n",
       with_mounts({sample_mount()})},
      {"empty mount point list", "mount_points = []\n[webconfig]\n", with_mounts({})},
      {"mount point in array form",
       "mount_points = [[\"m\", \"/src\", \"/mnt/x\", false, 1000, 1000, \"755\", false, true]]\n"
       "[webconfig]\n",
       with_mounts({sample_mount()})},
      {"mount point in short array form without name",
       "mount_points = [[\"m\", \"/src\", \"/mnt/x\", false, 1000, 1000, \"755\", false, true], "
       "{name = \"n\", source_path = \"/src\", mount_point = \"/mnt/y\", read_only = false, "
       "uid = 1000, gid = 1000, permission = \"755\", local_mount = false, auto_mount = true}]\n"
       "[webconfig]\n",
       [] {
         // One list may mix the two forms: its first element is positional and its second is an
         // inline table with keys.
         MountOptions second = sample_mount("/mnt/y");
         second.name = "n";
         return with_mounts({sample_mount(), second});
       }()},
      {"file order of mount points is kept",
       "[webconfig]\n" + doc_with_mount({{"mount_point", "\"/b\""}}).substr(12) +
           doc_with_mount({{"mount_point", "\"/a\""}}).substr(12),
       with_mounts({sample_mount("/b"), sample_mount("/a")})},
  };
  // Whole configurations are compared, so a key the document leaves out must come back with its
  // default. Where documents are joined, substr(12) drops the 11 characters of "[webconfig]" and
  // the newline, since TOML does not allow the same table to be defined twice.
  for (const auto& c : cases) {
    auto r = read_config_toml(c.document);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

// error is the complete message, position included, so a change of wording or of a reported place
// fails the test.
struct BadCase {
  const char* name;
  std::string document;
  std::string error;
};

TEST(ConfigReaderTest, RejectsInvalidDocumentsWithExactTexts) {
  // For an array that is too short the message gives the position of the first element that has no
  // default, not the array's length. An empty webconfig array therefore says 3, because the three
  // values before cert_file may be left out, and an empty mount point says 1, because only the
  // name may. An array that is too long is reported with its real length, such as 10. When several
  // fields of a table are missing, the first in field order is named.
  const std::vector<BadCase> cases = {
      {"empty document", "", "missing field `webconfig`"},
      {"mount points without webconfig",
       doc_with_mount().substr(12),  // drops "[webconfig]\n"
       "missing field `webconfig`"},
      {"syntax error", "[webconfig\n",
       "Error while parsing table header: expected ']', saw '\\n' at line 1 column 11"},
      {"http port too large", "[webconfig]\nhttp_port = 70000\n",
       "invalid value: integer `70000`, expected u16 for key `webconfig.http_port` at line 2 "
       "column 13"},
      {"negative https port", "[webconfig]\nhttps_port = -1\n",
       "invalid value: integer `-1`, expected u16 for key `webconfig.https_port` at line 2 column 14"},
      {"www_root not a string", "[webconfig]\nwww_root = 5\n",
       "invalid type: integer `5`, expected a string for key `webconfig.www_root` at line 2 column 12"},
      {"enable_https as integer", "[webconfig]\nenable_https = 1\n",
       "invalid type: integer `1`, expected a boolean for key `webconfig.enable_https` at line 2 "
       "column 16"},
      {"stream_without_token as integer", "[webconfig]\nstream_without_token = 1\n",
       "invalid type: integer `1`, expected a boolean for key `webconfig.stream_without_token` at "
       "line 2 column 24"},
      {"webconfig as integer", "webconfig = 5\n",
       "invalid type: integer `5`, expected struct WebConfig for key `webconfig` at line 1 column 13"},
      {"webconfig as empty array", "webconfig = []\n",
       "invalid length 3, expected struct WebConfig with 9 elements for key `webconfig` at line 1 "
       "column 13"},
      {"webconfig array without key_file", "webconfig = [\"/w\", 1, 2, \"/c.pem\"]\n",
       "invalid length 4, expected struct WebConfig with 9 elements for key `webconfig` at line 1 "
       "column 13"},
      {"missing uid", doc_with_mount({{"uid", ""}}),
       "missing field `uid` for key `mount_points[0]` at line 3 column 1"},
      {"missing auto_mount", doc_with_mount({{"auto_mount", ""}}),
       "missing field `auto_mount` for key `mount_points[0]` at line 3 column 1"},
      {"missing source_path and uid names source_path",
       doc_with_mount({{"source_path", ""}, {"uid", ""}}),
       "missing field `source_path` for key `mount_points[0]` at line 3 column 1"},
      {"misspelt key does not stand in for the real one",
       doc_with_mount({{"mount_point", ""}, {"mount_piont", "\"/mnt/x\""}}),
       "missing field `mount_point` for key `mount_points[0]` at line 3 column 1"},
      {"negative uid", doc_with_mount({{"uid", "-1"}}),
       "invalid value: integer `-1`, expected u32 for key `mount_points[0].uid` at line 8 column 7"},
      {"uid above u32", doc_with_mount({{"uid", "4294967296"}}),
       "invalid value: integer `4294967296`, expected u32 for key `mount_points[0].uid` at line 8 "
       "column 7"},
      {"gid as float", doc_with_mount({{"gid", "1.0"}}),
       "invalid type: floating point `1.0`, expected u32 for key `mount_points[0].gid` at line 9 "
       "column 7"},
      {"read_only as string", doc_with_mount({{"read_only", "\"true\""}}),
       "invalid type: string \"true\", expected a boolean for key `mount_points[0].read_only` at "
       "line 7 column 13"},
      {"read_only as integer", doc_with_mount({{"read_only", "5"}}),
       "invalid type: integer `5`, expected a boolean for key `mount_points[0].read_only` at line 7 "
       "column 13"},
      {"permission as integer", doc_with_mount({{"permission", "755"}}),
       "invalid type: integer `755`, expected a string for key `mount_points[0].permission` at "
       "line 10 column 14"},
      {"error in second mount point names its index",
       "[webconfig]\n" + doc_with_mount().substr(12) + doc_with_mount({{"gid", "-2"}}).substr(12),
       "invalid value: integer `-2`, expected u32 for key `mount_points[1].gid` at line 20 column 7"},
      {"mount_points as a table", "[webconfig]\n[mount_points]\nname = \"m\"\n",
       "invalid type: map, expected a sequence for key `mount_points` at line 2 column 1"},
      {"mount_points as a string", "mount_points = \"/mnt\"\n[webconfig]\n",
       "invalid type: string \"/mnt\", expected a sequence for key `mount_points` at line 1 column 16"},
      {"mount point as an integer", "mount_points = [1]\n[webconfig]\n",
       "invalid type: integer `1`, expected struct MountOptions for key `mount_points[0]` at line 1 "
       "column 17"},
      {"mount point as a date-time", "mount_points = [1979-05-27T07:32:00Z]\n[webconfig]\n",
       "missing field `source_path` for key `mount_points[0]` at line 1 column 17"},
      {"mount point as an empty array", "mount_points = [[]]\n[webconfig]\n",
       "invalid length 1, expected struct MountOptions with 9 elements for key `mount_points[0]` "
       "at line 1 column 17"},
      {"mount point array of eight",
       "mount_points = [[\"m\", \"/src\", \"/mnt/x\", false, 1000, 1000, \"755\", false]]\n"
       "[webconfig]\n",
       "invalid length 8, expected struct MountOptions with 9 elements for key `mount_points[0]` "
       "at line 1 column 17"},
      {"mount point array of ten",
       "mount_points = [[\"m\", \"/src\", \"/mnt/x\", false, 1000, 1000, \"755\", false, true, 1]]\n"
       "[webconfig]\n",
       "invalid length 10, expected struct MountOptions with 9 elements for key `mount_points[0]` "
       "at line 1 column 17"},
      {"wrong type inside the array form",
       "mount_points = [[\"m\", \"/src\", \"/mnt/x\", \"no\", 1000, 1000, \"755\", false, true]]\n"
       "[webconfig]\n",
       "invalid type: string \"no\", expected a boolean for key `mount_points[0][3]` at line 1 "
       "column 41"},
  };
  for (const auto& c : cases) {
    auto r = read_config_toml(c.document);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::TomlDeserialze) << c.name;
    // The document is printed on failure so that the line and column can be checked by eye.
    EXPECT_EQ(r.error().text(), c.error) << c.name << "\n" << c.document;
  }
}

TEST(ConfigWriterTest, WritesExactText) {
  ServiceConfig certs;
  certs.webconfig.cert_file = "/etc/c.pem";
  certs.webconfig.key_file = "/etc/k.pem";

  // Turns round each boolean of the sample and uses both ends of the id range, so a field written
  // from the wrong source shows.
  MountOptions m = sample_mount();
  m.read_only = true;
  m.uid = 0;
  m.gid = 4294967295u;
  m.local_mount = true;
  m.auto_mount = false;

  // Begins with a blank line, so the text can be appended once per mount point and the tables stay
  // separated.
  const std::string mount_text =
      "\n[[mount_points]]\n"
      "name = \"m\"\n"
      "source_path = \"/src\"\n"
      "mount_point = \"/mnt/x\"\n"
      "read_only = true\n"
      "uid = 0\n"
      "gid = 4294967295\n"
      "permission = \"755\"\n"
      "local_mount = true\n"
      "auto_mount = false\n";

  // An empty list is written ahead of [webconfig], because in TOML a key after a table header
  // belongs to that table. A missing list writes nothing, and a list with entries becomes
  // [[mount_points]] tables after the web settings.
  const std::vector<std::pair<ServiceConfig, std::string>> cases = {
      {default_service_config(), kDefaultFile},
      {certs,
       "[webconfig]\n"
       "www_root = \"./wwwroot\"\n"
       "http_port = 19798\n"
       "https_port = 19799\n"
       "cert_file = \"/etc/c.pem\"\n"
       "key_file = \"/etc/k.pem\"\n"
       "enable_https = true\n"
       "webdav_root = \"/\"\n"
       "webdav_readonly = false\n"
       "webdav_enable_guest = false\n"},
      {[] {
         ServiceConfig c;
         c.webconfig.stream_without_token = true;
         return c;
       }(),
       kDefaultFile + "stream_without_token = true\n"},
      {with_mounts({}), "mount_points = []\n\n" + kDefaultFile},
      {with_mounts({m}), kDefaultFile + mount_text},
      {with_mounts({m, m}), kDefaultFile + mount_text + mount_text},
  };
  for (const auto& [config, text] : cases) {
    auto r = serialize_service_config(config);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, text);
  }
}

TEST(ConfigWriterTest, RoundTripKeepsEveryValue) {
  // Values picked to strain the quoting: backslashes, both kinds of quotes, a tab, a newline, and
  // text beyond ASCII.
  ServiceConfig odd;
  // The path ends in a backslash, which would escape the closing quote if it were written as it is
  // into a basic string.
  odd.webconfig = WebConfig{"C:\\Program Files\\Quorvalent\\wwwroot\\", 0, 65535,
                            "D:\\certs\\\"quoted\" cert.pem", "it's a 'key'\tfile", false,
                            "/日本語/dav", true, false};
  MountOptions a = sample_mount("C:\\mnt\\");
  a.name = "Grüße \"x\" \\ 🎉\n";
  // Holds three single and three double quotes in a row, so neither of TOML's multi-line string
  // forms could take it without escaping.
  a.source_path = "\\\\server\\share\\'''\"\"\"";
  a.permission = "";
  a.uid = 4294967295u;
  MountOptions b = sample_mount("/mnt/y");
  b.name = "";
  b.read_only = true;
  b.local_mount = true;
  b.auto_mount = false;
  odd.mount_points = std::vector<MountOptions>{a, b};

  // The middle case must come back as an empty list and not as a missing one; the comparison below
  // tells these apart.
  const std::vector<ServiceConfig> cases = {default_service_config(), with_mounts({}), odd};
  for (const auto& config : cases) {
    auto text = serialize_service_config(config);
    ASSERT_TRUE(text);
    auto back = read_config_toml(*text);
    ASSERT_TRUE(back) << *text << "\n" << back.error().text();
    EXPECT_EQ(*back, config) << *text;
  }
}

TEST(ConfigWriterTest, TextThatIsNotUtf8FailsToSerialize) {
  // The byte 0xff put into the path below never occurs in UTF-8, and TOML text has to be UTF-8.
  // The writer must return an error and not pass the byte on.
  ServiceConfig c = with_mounts({sample_mount()});
  (*c.mount_points)[0].source_path = "/bad\xff";
  auto r = serialize_service_config(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::TomlSerialze);
}

// A fresh data folder per test.
class ConfigFileTest : public ::testing::Test {
 protected:
  std::string read(const fs::path& p) {
    auto r = read_file(p);
    // EXPECT and not ASSERT, as ASSERT can only be used in functions that return void. A failed
    // read gives an empty string and the test goes on.
    EXPECT_TRUE(r);
    return r ? *r : std::string();
  }
  void write(const fs::path& p, std::string_view text) {
    // A failure here ends only this helper; the calling test continues without the file.
    ASSERT_TRUE(write_file_atomic(p, text));
  }
  // Sorted because a directory iterator gives no fixed order. Tests compare the full list to show
  // that a save leaves no temporary file beside the configuration.
  std::vector<std::string> dir_entries(const fs::path& p) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(p)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay ahead of dir_, whose initializer reads its path.
  test::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST_F(ConfigFileTest, MissingFileWritesDefaultsCreatingParents) {
  ConfigFile file(dir_ / "a" / "b" / "config.toml");
  ASSERT_TRUE(file.load());
  EXPECT_EQ(read(file.path()), kDefaultFile);
  // The record has no mount point list, while mount_points() below gives an empty one: a missing
  // list is not an error to the caller.
  EXPECT_EQ(file.record(), default_service_config());
  EXPECT_EQ(file.load_failure(), std::nullopt);
  auto mounts = file.mount_points();
  ASSERT_TRUE(mounts);
  EXPECT_TRUE(mounts->empty());
  EXPECT_EQ(dir_entries(dir_ / "a" / "b"), std::vector<std::string>{"config.toml"});
}

TEST_F(ConfigFileTest, ValidFileIsLoadedAndNotRewritten) {
  // The comment line would be lost if the file were written again from the record, so equal bytes
  // prove that loading did not save.
  const std::string text = "# mine\n" + doc_with_mount();
  write(dir_ / "config.toml", text);
  ConfigFile file(dir_ / "config.toml");
  ASSERT_TRUE(file.load());
  EXPECT_EQ(file.record(), with_mounts({sample_mount()}));
  EXPECT_EQ(read(file.path()), text);
  auto mounts = file.mount_points();
  ASSERT_TRUE(mounts);
  EXPECT_EQ(*mounts, std::vector<MountOptions>{sample_mount()});
}

TEST_F(ConfigFileTest, InvalidFileKeepsItsBytesAndRefusesLaterSaves) {
  const std::string text = doc_with_mount({{"uid", ""}});
  write(dir_ / "config.toml", text);
  ConfigFile file(dir_ / "config.toml");
  // Loading succeeds even though the file is invalid. The problem is kept in load_failure() and
  // the record falls back to defaults, so the service can still start.
  ASSERT_TRUE(file.load());
  EXPECT_EQ(file.record(), default_service_config());
  ASSERT_TRUE(file.load_failure());
  EXPECT_EQ(*file.load_failure(),
            "TomlDeserialze(\"missing field `uid` for key `mount_points[0]` at line 3 column 1\")");

  // Saving now would replace the user's settings with defaults, so it is refused, and the message
  // repeats the original reason.
  auto saved = file.save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::GeneralFailure);
  EXPECT_EQ(saved.error().text(),
            "config.toml could not be read at start-up; not overwriting it: " + *file.load_failure());

  WebConfig web;
  web.http_port = 1234;
  // The write is refused but the new values are kept in the record; the port read at the end is
  // 1234.
  EXPECT_FALSE(file.save_web_config(web, true));
  MountManager manager(file);
  // The map is filled directly, as the save only needs an entry to write. Each value holds the
  // options, the last error text and a pointer that is left empty here.
  manager.mount_points().write([](MountPointMap& m) { m["/mnt/z"] = {sample_mount("/mnt/z"), "", nullptr}; });
  EXPECT_FALSE(save_mount_points_config(manager));

  EXPECT_EQ(read(file.path()), text);
  EXPECT_EQ(dir_entries(dir_), std::vector<std::string>{"config.toml"});
  // The run goes on with the changed record in memory.
  auto now = file.web_config();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->http_port, 1234);
}

TEST_F(ConfigFileTest, UnreadableFileIsKeptAndDefaultsUsed) {
  // A folder where the file should be cannot be read as a file, even by root.
  fs::create_directory(dir_ / "config.toml");
  fs::path inside = dir_ / "config.toml" / "keep";
  write(inside, "x");
  ConfigFile file(dir_ / "config.toml");
  ASSERT_TRUE(file.load());
  EXPECT_EQ(file.record(), default_service_config());
  ASSERT_TRUE(file.load_failure());
  // Code 21 is "is a directory" on Linux. Only the start is compared, which leaves out the
  // system's own message.
  EXPECT_TRUE(file.load_failure()->starts_with("Io(Os { code: 21,")) << *file.load_failure();
  EXPECT_FALSE(file.save());
  EXPECT_TRUE(fs::is_directory(dir_ / "config.toml"));
  // The file inside shows that the folder was not removed and put back by the load or the refused
  // save.
  EXPECT_EQ(read(inside), "x");
}

TEST_F(ConfigFileTest, EverythingFailsBeforeTheFirstLoad) {
  ConfigFile file(dir_ / "config.toml");
  MountManager manager(file);
  // Drops the value and keeps the error, so that calls with different result types fit into one
  // table.
  auto outcome = [](const auto& r) -> Result<void> {
    if (r) return {};
    return std::unexpected(r.error());
  };
  // The calls run here, while the table is built and before any load(). They all must give the
  // same error, whatever they would read or write.
  const std::vector<std::pair<const char*, Result<void>>> results = {
      {"save", file.save()},
      {"save_web_config", file.save_web_config(WebConfig{}, false)},
      {"set_mount_points", file.set_mount_points(std::nullopt)},
      {"save_mount_points_config", save_mount_points_config(manager)},
      {"mount_points", outcome(file.mount_points())},
      {"web_config", outcome(file.web_config())},
  };
  for (const auto& [name, r] : results) {
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), AppError(ErrorKind::GeneralFailure, "config not loaded")) << name;
  }
  // A refused save must not create the file either, or the next load would find it and take it for
  // the user's own.
  EXPECT_FALSE(fs::exists(file.path()));
}

TEST_F(ConfigFileTest, SaveWebConfigWritesOnlyWhenAsked) {
  write(dir_ / "config.toml", doc_with_mount());
  ConfigFile file(dir_ / "config.toml");
  ASSERT_TRUE(file.load());
  const std::string before = read(file.path());

  WebConfig web;
  web.enable_https = false;
  web.cert_file = "/c.pem";
  // false changes the record only: the getter gives the new values while the file keeps its bytes.
  ASSERT_TRUE(file.save_web_config(web, false));
  EXPECT_EQ(file.web_config(), web);
  EXPECT_EQ(read(file.path()), before);

  // The same values again, this time written. The mount point read from the file has to survive,
  // because a save writes the whole record and not just the web part.
  ASSERT_TRUE(file.save_web_config(web, true));
  auto back = read_config_toml(read(file.path()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->webconfig, web);
  EXPECT_EQ(back->mount_points, std::optional(std::vector<MountOptions>{sample_mount()}));
  EXPECT_EQ(dir_entries(dir_), std::vector<std::string>{"config.toml"});
}

TEST_F(ConfigFileTest, SaveMountPointsConfigMirrorsTheMap) {
  write(dir_ / "config.toml", doc_with_mount());
  ConfigFile file(dir_ / "config.toml");
  ASSERT_TRUE(file.load());
  MountManager manager(file);

  // The file starts with /mnt/x, which is not in the map. After the save it is gone from the file,
  // so the map replaces the stored list and is not merged into it.
  manager.mount_points().write([](MountPointMap& m) {
    m["/mnt/a"] = {sample_mount("/mnt/a"), "last error", nullptr};
    m["/mnt/b"] = {sample_mount("/mnt/b"), "", nullptr};
  });
  ASSERT_TRUE(save_mount_points_config(manager));
  auto back = read_config_toml(read(file.path()));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->mount_points);
  std::vector<std::string> points;
  for (const auto& m : *back->mount_points) points.push_back(m.mount_point);
  // Sorted, so the test does not rely on the order in which the map hands out its entries.
  std::sort(points.begin(), points.end());
  EXPECT_EQ(points, (std::vector<std::string>{"/mnt/a", "/mnt/b"}));

  // The last one removed: the key goes away.
  manager.mount_points().set({});
  // An empty map removes the list from the record altogether. The file then equals the default
  // text, without the "mount_points = []" line that an empty list would give.
  ASSERT_TRUE(save_mount_points_config(manager));
  EXPECT_EQ(read(file.path()), kDefaultFile);
  EXPECT_EQ(file.record(), default_service_config());
}

TEST_F(ConfigFileTest, PathWithoutParentIsRefused) {
  fs::path old = fs::current_path();
  // A bare file name is resolved against the working directory, so the test moves into its own
  // folder, where a file written by mistake would be found by the last check.
  fs::current_path(dir_);
  ConfigFile file("config.toml");
  auto r = file.load();
  // The working directory belongs to the whole process. It is put back before the first ASSERT,
  // which could leave the test early and strand later tests in a deleted folder.
  fs::current_path(old);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError(ErrorKind::NotDirectory,
                                "can't file parent path of config file config.toml"));
  EXPECT_FALSE(fs::exists(dir_ / "config.toml"));
}

TEST_F(ConfigFileTest, ProcessWideFileLivesInTheDataDirectory) {
  // The path is fixed at first use, from the data directory set then.
  const std::string old_data_dir = data_dir_string();
  // Has to come before the call to CONFIG_FILE() below, since a later change of the data directory
  // no longer moves the path.
  set_data_dir(dir_.string());
  const fs::path path = CONFIG_FILE().path();
  // Restored before the check that may end the test, so other tests see the old directory in
  // either case.
  set_data_dir(old_data_dir);
  // If something in this process used CONFIG_FILE() before, its path points elsewhere and the rule
  // cannot be tested here.
  if (path != dir_ / "config.toml") QV_MISSING_PREREQUISITE("CONFIG_FILE was first used earlier: " + path.string());
  // Addresses are compared: the process-wide manager must work on the very same object, or its
  // saves would go through a record of its own.
  EXPECT_EQ(&MOUNT_MANAGER().config_file(), &CONFIG_FILE());
}

}  // namespace
}  // namespace qv
