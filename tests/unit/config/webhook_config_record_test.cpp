/*
 * Checks how TOML text becomes a WebhookConfigFile through read_webhook_config. The first test
 * covers accepted input: empty text, tables, positional arrays and inline tables, with absent
 * optional parts left empty. The second feeds in documents that must fail as a whole and compares
 * the error kind and the start of its text.
 */
#include "config/webhook_config_record.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(WebhookConfigRecord, ReadsTablesAndArraysAndTakesDefaults) {
  auto empty = read_webhook_config("");
  ASSERT_TRUE(empty) << empty.error().message();
  // Empty text is not an error; it gives the same record as default construction, in which the
  // global switch is on.
  EXPECT_EQ(*empty, WebhookConfigFile{});
  EXPECT_TRUE(empty->global_params.enabled);

  auto full = read_webhook_config(R"(
extra = 1
[global_params]
enabled = false
base_url = "http://127.0.0.1:9"
time_format = "%Y"
unknown = [1, 2]
[global_params.default_headers]
X-A = "1"
[file_system_watcher]
enabled = true
url = "{base_url}/files"
method = "PUT"
headers = { "X-B" = "2" }
body = '''{"p": "{path}"}'''
[mount_point_watcher]
enabled = true
url = "http://127.0.0.1:9/mounts"
)");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_FALSE(full->global_params.enabled);
  EXPECT_EQ(full->global_params.default_headers, (std::map<std::string, std::string>{{"X-A", "1"}}));
  ASSERT_TRUE(full->file_system_watcher);
  EXPECT_EQ(full->file_system_watcher->headers, (std::map<std::string, std::string>{{"X-B", "2"}}));
  // The placeholder stays in the body as written; reading the configuration fills nothing in.
  EXPECT_EQ(full->file_system_watcher->body, R"({"p": "{path}"})");
  ASSERT_TRUE(full->mount_point_watcher);
  // Absent optional keys stay empty instead of receiving a default, so a user of the record can
  // tell "not given" from a given value.
  EXPECT_FALSE(full->mount_point_watcher->method);
  EXPECT_FALSE(full->mount_point_watcher->headers);
  EXPECT_FALSE(full->mount_point_watcher->body);

  // An array fills the fields by position: enabled, url, method, headers, body.
  auto array = read_webhook_config(R"(mount_point_watcher = [true, "http://h/m", "POST", {}, "b"])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->mount_point_watcher->method, "POST");
  // Inline and section header tables read the same.
  auto section = read_webhook_config("[mount_point_watcher]\nenabled = true\nurl = \"u\"\n[mount_point_watcher.headers]\nA = \"1\"\n");
  auto inline_form = read_webhook_config("mount_point_watcher = { enabled = true, url = \"u\", headers = { A = \"1\" } }");
  ASSERT_TRUE(section && inline_form);
  EXPECT_EQ(*section, *inline_form);
}

TEST(WebhookConfigRecord, RefusesWholeDocumentsWithTheReadersTexts) {
  struct Case {
    std::string_view text;
    // An empty prefix matches whatever text there is, so for the syntax error just the kind is
    // checked.
    std::string_view error_start;
  };
  // Values are not converted: neither the string "true" nor the integer 1 passes as a boolean. A
  // missing [global_params] table takes defaults, but once it is present it must contain enabled.
  for (const Case& c : {
           Case{"[global_params]\nbase_url = \"x\"", "missing field `enabled`"},
           Case{"[file_system_watcher]\nenabled = true", "missing field `url`"},
           Case{"[file_system_watcher]\nenabled = \"true\"\nurl = \"u\"", "invalid type: string \"true\", expected"},
           Case{"[file_system_watcher]\nenabled = 1\nurl = \"u\"", "invalid type: integer `1`, expected"},
           Case{"[file_system_watcher]\nenabled = true\nurl = \"u\"\nheaders = { A = 1 }", "invalid type: integer `1`"},
           Case{"mount_point_watcher = [true, \"u\"]", "invalid length 2, expected struct WebHookConfigItem with 5 elements"},
           Case{"global_params = 5", "invalid type: integer `5`, expected struct GlobalParams"},
           Case{"[global_params", ""},
       }) {
    auto r = read_webhook_config(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::TomlDeserialze);
    // Uses text() because message() puts the prefix of the error kind in front, which would defeat
    // starts_with.
    EXPECT_TRUE(r.error().text().starts_with(c.error_start)) << c.text << " -> " << r.error().text();
  }
}

}  // namespace
}  // namespace qv
