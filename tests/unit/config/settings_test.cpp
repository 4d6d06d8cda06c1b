/*
 * Checks how the system settings are read from JSON, written back, and kept as a process-wide
 * record with a file behind it. The SettingsTest cases work without loading or saving the settings
 * file: they parse text, compare exact error messages with line and column, and serialize again.
 * The SettingsFileTest cases point the data directory at a fresh temporary one, put text into
 * systemsettings.json there, then load or save and look at both the file and the record. Record
 * and data directory are global, so the fixture saves them first and puts them back afterwards.
 */
#include "config/settings.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs_util.h"
#include "core/globalvars.h"
#include "platform/host.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string fixture_text(const char* name) {
  return read_file(fs::path(QV_TEST_FIXTURES) / "settings" / name).value();
}

// The same document without white space, keys in their order.
std::string compact_form(const std::string& text) {
  return nlohmann::ordered_json::parse(text).dump();
}

// Gives the text of the parse error, or a marker when the input parses, so that an input accepted
// by mistake shows up as a plain mismatch in the caller's comparison.
std::string error_text(std::string_view json) {
  auto s = parse_system_settings(json);
  if (s) return "<ok>";
  EXPECT_EQ(s.error().kind(), ErrorKind::InvalidJsonString);
  return s.error().text();
}

// The closing brace is left off so that tests can append members or end the object themselves. The
// text is 75 characters long, and the expected columns below build on that: with "} x" after it,
// the x stands at column 78.
constexpr const char* kRequired =
    R"({"dir_cache_ttl_secs": 1, "max_preprocess_tasks": 2, "max_process_tasks": 3)";

// The required keys plus one more member.
std::string with(std::string_view member) {
  // The separator takes columns 76 and 77, so the member starts at column 78. For
  // "upload_delay_secs": -1 the key covers 78 to 96 and the number ends at column 100, which is
  // the column in the error.
  return std::string(kRequired) + ", " + std::string(member) + "}";
}

// There are two sets of defaults: the built-in record has an upload delay of 10, while a document
// lacking that key gets 5. The whole-record comparison shows that nothing else differs, since it
// starts from the built-in record and changes just the three given values and the delay.
TEST(SettingsTest, BuiltInAndKeyAbsentValuesDiffer) {
  const SystemSettings built_in = built_in_system_settings();
  EXPECT_EQ(built_in.device_name, host_name());
  EXPECT_EQ(built_in.upload_delay_secs, 10u);
  EXPECT_EQ(built_in.dir_cache_ttl_secs, 40u);

  auto s = parse_system_settings(std::string(kRequired) + "}");
  ASSERT_TRUE(s) << s.error().message();
  SystemSettings expected = built_in;
  expected.dir_cache_ttl_secs = 1;
  expected.max_preprocess_tasks = 2;
  expected.max_process_tasks = 3;
  expected.upload_delay_secs = 5;
  EXPECT_EQ(*s, expected);
  EXPECT_EQ(s->file_log_level, LogLevel::Error);
  EXPECT_EQ(s->backup_log_level, LogLevel::Info);
  EXPECT_EQ(s->terminal_log_level, LogLevel::Error);
  EXPECT_EQ(s->realtime_log_level, LogLevel::Info);
  EXPECT_EQ(s->operator_priority_order,
            (std::vector<std::string>{"Mount", "Backup", "CopyTask", "RemoteUpload"}));
  // A present but empty device name stays empty.
  EXPECT_EQ(parse_system_settings(with(R"("device_name": "")"))->device_name, "");
}

// Columns count from 1. A bad value is reported at its last character, a missing field at the
// closing brace, a duplicate at the end of the repeated key, and trailing text at its first
// character.
TEST(SettingsTest, ReadErrors) {
  struct Case {
    std::string input;
    std::string error;
  };
  // When several required keys are missing, the first in field order is named: {} lacks three and
  // reports dir_cache_ttl_secs. A required number does not take null, and variant names must match
  // in case.
  const std::vector<Case> cases = {
      {"{}", "missing field `dir_cache_ttl_secs` at line 1 column 2"},
      {R"({"dir_cache_ttl_secs": 1, "max_preprocess_tasks": 2})",
       "missing field `max_process_tasks` at line 1 column 52"},
      {with(R"("file_log_level": "info")"),
       "unknown variant `info`, expected one of `Trace`, `Debug`, `Info`, `Warn`, `Error` at "
       "line 1 column 101"},
      {with(R"("update_channel": "beta")"),
       "unknown variant `beta`, expected one of `Release`, `Beta`, `Alpha` at line 1 column 101"},
      {with(R"("upload_delay_secs": -1)"),
       "invalid value: integer `-1`, expected u64 at line 1 column 100"},
      {with(R"("read_downloader_timeout_secs": 30.0)"),
       "invalid type: floating point `30.0`, expected u64 at line 1 column 113"},
      {with(R"("save_hash_file": 1)"),
       "invalid type: integer `1`, expected a boolean at line 1 column 96"},
      {with(R"("max_file_log_files": "10")"),
       "invalid type: string \"10\", expected usize at line 1 column 103"},
      {R"({"dir_cache_ttl_secs": null})",
       "invalid type: null, expected u64 at line 1 column 27"},
      {R"({"dir_cache_ttl_secs": 1, "max_preprocess_tasks": null})",
       "invalid type: null, expected usize at line 1 column 54"},
      {with(R"("max_process_tasks": 3)"), "duplicate field `max_process_tasks` at line 1 column 96"},
      {std::string(kRequired) + "} x", "trailing characters at line 1 column 78"},
      {with(R"("update_proxy": {"proxy_type": "socks5", "proxy_host": "h", "proxy_port": 1})"),
       "unknown variant `socks5`, expected one of `System`, `NoProxy`, `Http`, `Socks5` at line 1 "
       "column 116"},
      {"5", "invalid type: integer `5`, expected struct SystemSettings at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.input), c.error) << c.input;
  // The error's message form is the InvalidJsonString display.
  EXPECT_EQ(parse_system_settings("{}").error().message(),
            "invalid json string missing field `dir_cache_ttl_secs` at line 1 column 2");
}

// A variant may also be written as an object with its name as the key and null as the value. A
// whole number is accepted for a floating-point field, null empties an optional one, and an
// unknown key is skipped together with its nested value.
TEST(SettingsTest, ValueForms) {
  auto s = parse_system_settings(with(
      R"("file_log_level": {"Info": null}, "max_download_speed_kbyps": 100, "save_hash_file": null,
          "unknown": {"deep": [1, 2, {"x": null}]}, "file_buffer_disk_cache_eviction_strategy": "LargestFirst")"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->file_log_level, LogLevel::Info);
  EXPECT_EQ(s->max_download_speed_kbyps, 100.0);
  EXPECT_EQ(s->save_hash_file, std::nullopt);
  EXPECT_EQ(s->file_buffer_disk_cache_eviction_strategy, DiskCacheEvictionStrategy::LargestFirst);
  // The speed written back carries a fraction part; the unknown key is gone.
  std::string text = serialize_system_settings(*s).value();
  // The comma in the search text pins the end of the number, so neither 100 nor 100.05 would
  // match.
  EXPECT_NE(text.find("\"max_download_speed_kbyps\": 100.0,"), std::string::npos);
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  // An empty optional setting is left out of the text instead of being written as null.
  EXPECT_EQ(text.find("save_hash_file"), std::string::npos);
}

// The record can also be an array whose values go to the fields by position. An array that ends
// early is accepted if the remaining positions have defaults.
TEST(SettingsTest, ArrayForm) {
  // Joins the first n of the 21 prepared values, so n must not exceed 21. For n = 4 the result is
  // [1,2,3,30], ten characters long, which is why that error names column 10.
  auto values = [](int n) {
    // dir_cache_ttl_secs .. run_after_start in order; later positions as given.
    const std::vector<std::string> all = {
        "1", "2", "3", "30", "null", "null", "false", "false", "5", "[]", "0", "0", "\"linux\"",
        "[]", "\"Beta\"", "\"Error\"", "\"Info\"", "\"Error\"", "\"Info\"", "null", "\"dev\""};
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + all[static_cast<std::size_t>(i)];
    return out + "]";
  };
  // Positions count from 0: after two values the first gap is index 2, which has no default, so
  // the message says length 2.
  EXPECT_EQ(error_text(values(2)),
            "invalid length 2, expected struct SystemSettings with 38 elements at line 1 column 5");
  // The first missing position without a default is reported, not the number of values.
  EXPECT_EQ(error_text(values(5)),
            "invalid length 19, expected struct SystemSettings with 38 elements at line 1 column "
            "15");
  // Index 4 takes null but has no default, so leaving it out is an error even though an explicit
  // null is fine.
  EXPECT_EQ(error_text(values(4)),
            "invalid length 4, expected struct SystemSettings with 38 elements at line 1 column 10");
  EXPECT_EQ(error_text(values(19)),
            "invalid length 19, expected struct SystemSettings with 38 elements at line 1 column "
            "89");
  // Twenty values fill index 19, the last position without a default. Index 20 is device_name,
  // which then falls back to the host name.
  auto s20 = parse_system_settings(values(20));
  ASSERT_TRUE(s20) << s20.error().message();
  EXPECT_EQ(s20->update_channel, UpdateChannel::Beta);
  EXPECT_EQ(s20->device_name, host_name());
  EXPECT_EQ(s20->upload_delay_secs, 5u);
  EXPECT_EQ(parse_system_settings(values(21))->device_name, "dev");
}

TEST(SettingsTest, WritesTheFileFormByteExactly) {
  SystemSettings built_in = built_in_system_settings();
  // The built-in device name is the host name, so it needs a fixed value before the text can be
  // compared with a stored fixture.
  built_in.device_name = "test-host";
  EXPECT_EQ(serialize_system_settings(built_in).value(), fixture_text("builtin.json"));

  // Every key set: reading and writing give the same bytes back.
  const std::string full = fixture_text("full.json");
  auto s = parse_system_settings(full);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->verolin_proxy->proxy_password, "s3cret");
  EXPECT_EQ(s->update_proxy->proxy_username, std::nullopt);
  EXPECT_EQ(s->max_upload_speed_kbyps, 1.5);
  // Quote and tab are stored as JSON escapes and decoded on reading. The byte comparison that
  // follows holds only if the writer escapes them the same way.
  EXPECT_EQ(s->run_after_start, "echo \"started\"\tnow");
  EXPECT_EQ(serialize_system_settings(*s).value(), full);

  // The same record read from its compact form.
  auto compact = parse_system_settings(compact_form(full));
  ASSERT_TRUE(compact);
  EXPECT_EQ(*compact, *s);
}

// Values the file cannot hold fail the write instead of producing a file that does not load.
TEST(SettingsTest, UnwritableValuesFailToSerialize) {
  // Three copies of a valid record are each spoiled in one field, so a failure has a single cause:
  // a path with the byte 0xff, which UTF-8 text cannot contain, and two speeds, infinity and NaN,
  // for which JSON has no number form.
  std::vector<SystemSettings> cases(3, built_in_system_settings());
  cases[0].temp_file_location = fs::path("/tmp/\xff");
  cases[1].max_download_speed_kbyps = std::numeric_limits<double>::infinity();
  cases[2].max_upload_speed_kbyps = std::numeric_limits<double>::quiet_NaN();
  for (const auto& s : cases) {
    auto text = serialize_system_settings(s);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), ErrorKind::JsonError);
  }
}

TEST(SettingsTest, ProxyRecord) {
  // Reads a proxy record on its own through the reader for an optional one, which takes null as no
  // proxy at all.
  auto read = [](std::string_view text) {
    return read_json_text<std::optional<CloudAPIProxyInfo>>(text, read_optional_proxy_info);
  };
  auto a = read(R"({"proxy_type": "Socks5", "proxy_host": "h", "proxy_port": 1080})");
  auto b = read(R"({"proxy_type": {"Socks5": null}, "proxy_host": "h", "proxy_port": 1080,
                    "proxy_username": null})");
  ASSERT_TRUE(a && b);
  // The first star opens the result, the second the optional inside it. A username given as null
  // equals one left out, and the object form of the variant equals the plain string.
  EXPECT_EQ(**a, **b);
  EXPECT_EQ((*a)->proxy_password, std::nullopt);
  EXPECT_EQ(read("null").value(), std::nullopt);
  // In the array form even the optional fields must be present. The closing null stands for no
  // password, and the four-value array below fails for want of it.
  auto arr = read(R"(["Http", "h", 8080, "u", null])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(**arr, (CloudAPIProxyInfo{ProxyType::Http, "h", 8080, "u", std::nullopt}));

  struct Case {
    std::string input;
    std::string error;
  };
  // 65536 is one above the largest u16, so it is a value error, while the quoted "8080" is a type
  // error because text is not converted to a number.
  const std::vector<Case> cases = {
      {R"({"proxy_type": "Http", "proxy_host": "h"})",
       "missing field `proxy_port` at line 1 column 41"},
      {R"({"proxy_type": "Http", "proxy_host": "h", "proxy_port": "8080"})",
       "invalid type: string \"8080\", expected u16 at line 1 column 62"},
      {R"({"proxy_type": "Http", "proxy_host": "h", "proxy_port": 65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 61"},
      {R"(["Http", "h", 8080, null])",
       "invalid length 4, expected struct CloudAPIProxyInfo with 5 elements at line 1 column 25"},
      {"true", "invalid type: boolean `true`, expected struct CloudAPIProxyInfo at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto v = read(c.input);
    ASSERT_FALSE(v) << c.input;
    EXPECT_EQ(v.error().text(), c.error) << c.input;
  }

  CloudAPIProxyInfo p{ProxyType::Http, "h", 8080, "user", "hunter2"};
  const std::string diag = p.diagnostic();
  // The password is replaced by a fixed mask, so neither its text nor its length appears, while
  // the username is shown in clear.
  EXPECT_EQ(diag.find("hunter2"), std::string::npos);
  EXPECT_EQ(diag,
            "CloudAPIProxyInfo { proxy_type: Http, proxy_host: \"h\", proxy_port: 8080, "
            "proxy_username: Some(\"user\"), proxy_password: *** }");
  p.proxy_password.reset();
  EXPECT_EQ(p.diagnostic(), diag);  // the mask does not tell whether a password is set
  JsonWriter w;
  write_value(w, p);
  // Here an empty password is written as null, unlike an empty optional setting such as
  // save_hash_file, whose key is dropped.
  EXPECT_EQ(w.text(),
            R"({"proxy_type":"Http","proxy_host":"h","proxy_port":8080,"proxy_username":"user","proxy_password":null})");
}

// Repeated and trailing slashes do not count, but letter case and a leading slash do. A backslash
// is an ordinary character of a name, so temp with one appended is a different component.
TEST(SettingsTest, PathsCompareByComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"/d/temp", "/d/temp", true},     {"/d/temp/", "/d/temp", true},
      {"/d//temp", "/d/temp", true},    {"d/temp", "/d/temp", false},
      {"/d/Temp", "/d/temp", false},    {"/d/temp\\", "/d/temp", false},
      {"/d/temp/x", "/d/temp", false},  {"/", "//", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path_components(c.a, c.b), c.same) << c.a << " " << c.b;
}

// A temporary data directory; the process-wide settings and data directory are restored after.
class SettingsFileTest : public ::testing::Test {
 protected:
  // The global state is saved before anything changes, because TearDown restores from these
  // members. The data directory must be switched before a test loads or saves, or the calls would
  // work on a file other than file_.
  void SetUp() override {
    saved_dir_ = data_dir_string();
    saved_settings_ = system_settings_clone();
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/qv-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    set_data_dir(dir_.string());
    file_ = dir_ / "systemsettings.json";
  }
  // The directory is removed last, when the data directory no longer points to it.
  void TearDown() override {
    replace_system_settings(saved_settings_);
    set_data_dir(saved_dir_);
    fs::remove_all(dir_);
  }
  // ASSERT_TRUE returns from the enclosing function without a value, so this helper has to return
  // void.
  void write(const std::string& text) { ASSERT_TRUE(write_file_atomic(file_, text)); }
  std::string content() { return read_file(file_).value(); }

  std::string saved_dir_;
  SystemSettings saved_settings_;
  fs::path dir_;
  fs::path file_;
};

TEST_F(SettingsFileTest, MissingFileIsCreatedWithBuiltInValuesForOwnerOnly) {
  replace_system_settings(built_in_system_settings());
  ASSERT_TRUE(load_system_settings());
  EXPECT_EQ(content(), serialize_system_settings(built_in_system_settings()).value());
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask 0777 drops the file type bits, which stat puts into the same field, and keeps the
  // permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(system_settings_clone(), built_in_system_settings());
  EXPECT_EQ(system_settings_clone().upload_delay_secs, 10u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// The unknown key x shows that the file is left alone, since a rewrite from the record would drop
// it. Nothing needs adding to the priority order, as the default for an absent key already
// contains RemoteUpload.
TEST_F(SettingsFileTest, RequiredKeysOnlyLoadWithoutRewrite) {
  const std::string text = std::string(kRequired) + ", \"x\": 1}";
  write(text);
  ASSERT_TRUE(load_system_settings());
  EXPECT_EQ(content(), text);
  EXPECT_EQ(system_settings_clone().upload_delay_secs, 5u);
  EXPECT_EQ(system_settings_clone().max_process_tasks, 3u);
}

TEST_F(SettingsFileTest, AppendsRemoteUploadAndClearsDefaultLocations) {
  // With D as the temporary directory, D/temp/ and D//file_buffer_cache match the default
  // locations by components and are cleared, while D/elsewhere differs from the default and stays.
  write(with(R"("operator_priority_order": ["Backup", "Mount"], "temp_file_location": ")" +
             dir_.string() + R"(/temp/", "file_buffer_disk_cache_location": ")" + dir_.string() +
             R"(//file_buffer_cache", "dir_cache_persistence_location": ")" + dir_.string() +
             R"(/elsewhere")"));
  ASSERT_TRUE(load_system_settings());
  const SystemSettings s = system_settings_clone();
  // RemoteUpload goes to the end and the given order is kept. CopyTask, also absent from the
  // input, is not added.
  EXPECT_EQ(s.operator_priority_order,
            (std::vector<std::string>{"Backup", "Mount", "RemoteUpload"}));
  EXPECT_EQ(s.temp_file_location, std::nullopt);
  EXPECT_EQ(s.file_buffer_disk_cache_location, std::nullopt);
  EXPECT_EQ(s.dir_cache_persistence_location, dir_ / "elsewhere");
  // Saved again: the file now holds exactly the loaded record.
  EXPECT_EQ(content(), serialize_system_settings(s).value());
  EXPECT_EQ(content().find("temp_file_location"), std::string::npos);
}

TEST_F(SettingsFileTest, FailedLoadKeepsRecordAndFile) {
  SystemSettings before = built_in_system_settings();
  // 99 differs from the built-in 40 and from the 1 in the inputs, so a record that was reset or
  // partly loaded would be noticed.
  before.dir_cache_ttl_secs = 99;
  replace_system_settings(before);
  // The inputs are a variant in the wrong case, an object cut short, an empty file and a second
  // document after the first. An empty file is an error and is not treated like a missing one,
  // which would be created with built-in values.
  const std::vector<std::string> bad = {
      with(R"("update_channel": "beta")"),
      "{\"dir_cache_ttl_secs\": 1,",
      "",
      std::string(kRequired) + "} {}",
  };
  for (const auto& text : bad) {
    write(text);
    auto r = load_system_settings();
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidJsonString);
    EXPECT_EQ(content(), text);
    EXPECT_EQ(system_settings_clone(), before);
  }
  // An exact variant name loads.
  write(with(R"("update_channel": "Beta")"));
  ASSERT_TRUE(load_system_settings());
  EXPECT_EQ(system_settings_clone().update_channel, UpdateChannel::Beta);
}

TEST_F(SettingsFileTest, SaveReplacesFileMakingItPrivate) {
  // The old text is not valid JSON, yet saving succeeds and replaces it whole.
  write("old");
  ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
  SystemSettings s = built_in_system_settings();
  s.sync_with_cloud = true;
  replace_system_settings(s);
  ASSERT_TRUE(save_systemsettings());
  EXPECT_EQ(content(), serialize_system_settings(s).value());
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // It may hold proxy passwords: a group-readable file becomes private.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Saving does not create a missing data directory but reports an Io error.
TEST_F(SettingsFileTest, SaveWithoutDataDirFailsWithIo) {
  set_data_dir((dir_ / "missing").string());
  auto r = save_systemsettings();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

// The delay comes straight from the file, with no load before it. A missing file gives 0 and is
// not created, unlike with load_system_settings, and a negative value gives 0 too.
TEST_F(SettingsFileTest, HousekeeperDelayReadOnly) {
  EXPECT_EQ(read_housekeeper_start_delay(), 0u);
  EXPECT_FALSE(fs::exists(file_));
  write(with(R"("housekeeper_start_delay_secs": 7)"));
  EXPECT_EQ(read_housekeeper_start_delay(), 7u);
  write(with(R"("housekeeper_start_delay_secs": -7)"));
  EXPECT_EQ(read_housekeeper_start_delay(), 0u);
}

TEST_F(SettingsFileTest, Accessors) {
  replace_system_settings(built_in_system_settings());
  set_sync_with_cloud(true);
  EXPECT_TRUE(settings_sync_with_cloud());
  SystemSettings s = system_settings_clone();
  EXPECT_TRUE(s.sync_with_cloud);
  // s is a copy, so these changes reach the accessors only through replace_system_settings.
  s.process_black_list = {"explorer.exe"};
  s.realtime_log_level = LogLevel::Warn;
  s.backup_log_level = LogLevel::Trace;
  replace_system_settings(s);
  EXPECT_EQ(process_black_list(), (std::vector<std::string>{"explorer.exe"}));
  EXPECT_EQ(realtime_log_level(), LogLevel::Warn);
  EXPECT_EQ(settings_backup_log_level(), LogLevel::Trace);
  // The default lies below the current data directory and so follows set_data_dir.
  EXPECT_EQ(default_disk_cache_location(), dir_ / "file_buffer_cache");
  EXPECT_EQ(disk_cache_location_or_default(s), dir_ / "file_buffer_cache");
  // Only the local copy changes here: disk_cache_location_or_default goes by the record it is
  // given, not by the global one.
  s.file_buffer_disk_cache_location = "/cache";
  EXPECT_EQ(disk_cache_location_or_default(s), fs::path("/cache"));
}

}  // namespace
}  // namespace qv
