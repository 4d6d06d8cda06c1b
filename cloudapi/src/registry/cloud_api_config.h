// The saved form of a cloud account: CloudAPIConfig with its login descriptor and download
// settings, read from and written to the JSON account lists (cloudapidata.json,
// cloudapidata_local.json and the account service's copy).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "config/record_codec.h"
#include "core/error.h"

namespace qv {

struct CloudAPILoginInfo {
  // The provider's api_name: the key the creators are chosen by.
  std::string name;
  std::string username;
  // Base64 of the login record encrypted with the account password.
  std::string login_info_string;
  // In memory only: the login record the save encrypts. Never written.
  std::optional<std::vector<std::uint8_t>> login_msgpack;
  bool operator==(const CloudAPILoginInfo&) const = default;
};

struct CloudAPIConfig {
  std::string dir_name;
  CloudAPILoginInfo login_info;
  bool sync_to_cloud = true;
  std::optional<CloudAPIDownloaderConfig> downloader_config;
  bool file_buffer_disk_cache_enabled = false;
  std::uint64_t file_buffer_disk_cache_max_file_size = 0;
  bool operator==(const CloudAPIConfig&) const = default;
};

// Readers (object or array form, unknown keys skipped).
DecodeResult<CloudAPIDownloaderConfig> read_downloader_config(JsonReader& r);
DecodeResult<std::optional<CloudAPIDownloaderConfig>> read_optional_downloader_config(JsonReader& r);
DecodeResult<CloudAPILoginInfo> deserialize_cloud_api_login_info(JsonReader& r);
DecodeResult<CloudAPIConfig> read_cloud_api_config(JsonReader& r);
// A whole account list; any failure fails the list (InvalidJsonString with the reader's text).
Result<std::vector<CloudAPIConfig>> deserialize_cloud_api_config(std::string_view text);

// Writers: login_msgpack is never written; an absent downloader_config is left out, and inside
// it an absent custom_ua_string, while absent proxies are null.
void write_value(JsonWriter& w, const CloudAPIDownloaderConfig& v);
void write_value(JsonWriter& w, const CloudAPIConfig& v);
// The compact form (account service) and the pretty form (the files), appended to out.
Result<void> serialize_cloud_api_configs(std::string& out, const std::vector<CloudAPIConfig>& list);
Result<void> serialize_cloud_api_configs_pretty(std::string& out,
                                                const std::vector<CloudAPIConfig>& list);
// One optional proxy member in the pretty form.
void serialize_pretty_map_entry(JsonWriter& w, std::string_view key,
                                const std::optional<CloudAPIProxyInfo>& proxy);

// An independent copy (proxies and user agent included).
CloudAPIDownloaderConfig clone_downloader_config(const CloudAPIDownloaderConfig& config);

// ---- account files read record by record ---------------------------------------------------

// One element of an account file: its text as stored and, when it reads, the record.
struct AccountFileRecord {
  std::string raw;
  // 1-based line of the element's first character in the file.
  std::size_t line = 0;
  std::optional<CloudAPIConfig> record;
  // Why the element does not read as a record.
  std::optional<std::string> error;
};

struct AccountFileContents {
  std::vector<AccountFileRecord> records;
  // The file is not a complete JSON array (cut short, damaged, another value): the records
  // before the damage are listed, and the file must not be written over.
  std::optional<std::string> damage;
};

// Reads an account list element by element, so one bad record spoils only itself.
AccountFileContents read_account_file(std::string_view text);

// The pretty document of a list whose elements are given as their texts (each a pretty
// value at the level of an array element, as read_account_file keeps them).
std::string pretty_array_of(const std::vector<std::string>& element_texts);
// Indents every line after the first by two spaces: a pretty value moved one level down, to
// stand as an array element.
std::string indent_continuation(std::string_view text);
// The pretty text of one record as an array element.
std::string pretty_element(const CloudAPIConfig& config);

}  // namespace qv
