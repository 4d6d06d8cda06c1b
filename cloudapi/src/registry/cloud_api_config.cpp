/*
 * Converts account configurations between JSON and structs. Reading is driven by static field
 * tables that read_record walks, while writing is spelled out by hand in the write_value
 * overloads, so a new field has to be added in both places. There are two ways to read a list:
 * deserialize_cloud_api_config gives the whole list or an error, and read_account_file keeps the
 * raw text and the outcome of each element. The last functions build a pretty array from element
 * texts that are already formatted.
 */
#include "registry/cloud_api_config.h"

#include <algorithm>

#include <fmt/format.h>

#include "config/settings.h"
#include "core/text.h"

namespace qv {

namespace {

// The table is built on the first call and shared afterwards. An object holding just the three
// required fields gets a buffer pool of 128 MB, -1.0 queries per second and 2 upload threads.
const RecordDef<CloudAPIDownloaderConfig>& downloader_config_def() {
  using D = CloudAPIDownloaderConfig;
  static const RecordDef<D> def{
      "CloudAPIDownloaderConfig",
      {
          required("max_download_threads", &D::max_download_threads, read_u8),
          required("min_read_length_kb", &D::min_read_length_kb, read_u64),
          required("default_read_length_kb", &D::default_read_length_kb, read_u64),
          defaulted("max_buffer_pool_size_mb", &D::max_buffer_pool_size_mb, read_u64, 128),
          defaulted("max_queries_per_second", &D::max_queries_per_second, read_f64, -1.0),
          defaulted("force_ipv4", &D::force_ipv4, read_bool),
          optional_default("api_proxy", &D::api_proxy, read_proxy_info),
          optional_default("data_proxy", &D::data_proxy, read_proxy_info),
          optional("custom_ua_string", &D::custom_ua_string, read_text),
          defaulted("max_upload_threads", &D::max_upload_threads, read_u8, 2),
          defaulted("use_http_download", &D::use_http_download, read_bool),
          defaulted("support_direct_link", &D::support_direct_link, read_bool),
          defaulted("file_buffer_disk_cache_enabled", &D::file_buffer_disk_cache_enabled, read_bool),
          defaulted("file_buffer_disk_cache_max_file_size", &D::file_buffer_disk_cache_max_file_size,
                    read_u64),
          defaulted("use_multithread_downloader_for_copy", &D::use_multithread_downloader_for_copy,
                    read_bool),
      }};
  return def;
}

// Takes the bytes of the decoded string as they are, with no further decoding: "AB" gives 65, 66.
DecodeResult<std::vector<std::uint8_t>> read_text_bytes(JsonReader& r) {
  auto t = read_text(r);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::vector<std::uint8_t>(t->begin(), t->end());
}

const RecordDef<CloudAPILoginInfo>& login_info_def() {
  using L = CloudAPILoginInfo;
  static const RecordDef<L> def{"CloudAPILoginInfo",
                                {
                                    required("name", &L::name, read_text),
                                    required("username", &L::username, read_text),
                                    required("login_info_string", &L::login_info_string, read_text),
                                    optional("login_msgpack", &L::login_msgpack, read_text_bytes),
                                }};
  return def;
}

const RecordDef<CloudAPIConfig>& config_def() {
  using C = CloudAPIConfig;
  // Absent from an object: true; an array must hold it (its first four elements are required).
  FieldDef<C> sync{"sync_to_cloud", Presence::Optional,
                   [](JsonReader& r, C& c) -> DecodeResult<void> {
                     auto v = read_bool(r);
                     if (!v) return std::unexpected(std::move(v.error()));
                     c.sync_to_cloud = *v;
                     return {};
                   },
                   [](C& c) { c.sync_to_cloud = true; }};
  // The order of the fields matters as well as their names, because a record may also come as an
  // array, whose elements are matched by position. Moving an entry would change what such an array
  // means.
  static const RecordDef<C> def{
      "CloudAPIConfig",
      {
          required("dir_name", &C::dir_name, read_text),
          required("login_info", &C::login_info, deserialize_cloud_api_login_info),
          sync,
          optional("downloader_config", &C::downloader_config, read_downloader_config),
          defaulted("file_buffer_disk_cache_enabled", &C::file_buffer_disk_cache_enabled, read_bool),
          defaulted("file_buffer_disk_cache_max_file_size", &C::file_buffer_disk_cache_max_file_size,
                    read_u64),
      }};
  return def;
}

}  // namespace

DecodeResult<CloudAPIDownloaderConfig> read_downloader_config(JsonReader& r) {
  return read_record(r, downloader_config_def());
}

DecodeResult<std::optional<CloudAPIDownloaderConfig>> read_optional_downloader_config(JsonReader& r) {
  return read_optional_record(r, downloader_config_def());
}

DecodeResult<CloudAPILoginInfo> deserialize_cloud_api_login_info(JsonReader& r) {
  return read_record(r, login_info_def());
}

DecodeResult<CloudAPIConfig> read_cloud_api_config(JsonReader& r) { return read_record(r, config_def()); }

// One error fails the whole call, and the parser's message is passed on as InvalidJsonString. Use
// read_account_file where the good elements must survive a bad one.
Result<std::vector<CloudAPIConfig>> deserialize_cloud_api_config(std::string_view text) {
  auto list = read_json_text<std::vector<CloudAPIConfig>>(text, [](JsonReader& r) {
    return read_list<CloudAPIConfig>(r, read_cloud_api_config);
  });
  if (!list) return fail(ErrorKind::InvalidJsonString, list.error().text());
  return std::move(*list);
}

// Despite the name it serves compact output too; the writer passed in decides the layout.
void serialize_pretty_map_entry(JsonWriter& w, std::string_view key,
                                const std::optional<CloudAPIProxyInfo>& proxy) {
  w.member(key, proxy);
}

void write_value(JsonWriter& w, const CloudAPIDownloaderConfig& v) {
  w.begin_object();
  w.member("max_download_threads", v.max_download_threads);
  w.member("min_read_length_kb", v.min_read_length_kb);
  w.member("default_read_length_kb", v.default_read_length_kb);
  w.member("max_buffer_pool_size_mb", v.max_buffer_pool_size_mb);
  w.member("max_queries_per_second", v.max_queries_per_second);
  w.member("force_ipv4", v.force_ipv4);
  // Both proxies go to the writer even when unset, whereas custom_ua_string is left out entirely
  // when it has no value.
  serialize_pretty_map_entry(w, "api_proxy", v.api_proxy);
  serialize_pretty_map_entry(w, "data_proxy", v.data_proxy);
  if (v.custom_ua_string) w.member("custom_ua_string", *v.custom_ua_string);
  w.member("max_upload_threads", v.max_upload_threads);
  w.member("use_http_download", v.use_http_download);
  w.member("support_direct_link", v.support_direct_link);
  w.member("file_buffer_disk_cache_enabled", v.file_buffer_disk_cache_enabled);
  w.member("file_buffer_disk_cache_max_file_size", v.file_buffer_disk_cache_max_file_size);
  w.member("use_multithread_downloader_for_copy", v.use_multithread_downloader_for_copy);
  w.end_object();
}

void write_value(JsonWriter& w, const CloudAPIConfig& v) {
  w.begin_object();
  w.member("dir_name", v.dir_name);
  // The login object is written in place with three members; login_msgpack is accepted on reading
  // but is not among them.
  w.key("login_info");
  w.begin_object();
  w.member("name", v.login_info.name);
  w.member("username", v.login_info.username);
  w.member("login_info_string", v.login_info.login_info_string);
  w.end_object();
  w.member("sync_to_cloud", v.sync_to_cloud);
  if (v.downloader_config) w.member("downloader_config", *v.downloader_config);
  w.member("file_buffer_disk_cache_enabled", v.file_buffer_disk_cache_enabled);
  w.member("file_buffer_disk_cache_max_file_size", v.file_buffer_disk_cache_max_file_size);
  w.end_object();
}

namespace {
// Appends to out and keeps what it already holds, so a caller who wants only the list must pass an
// empty string.
Result<void> serialize_list(std::string& out, const std::vector<CloudAPIConfig>& list, bool pretty) {
  JsonWriter w(pretty);
  write_value(w, list);
  out += w.take();
  return {};
}
}  // namespace

Result<void> serialize_cloud_api_configs(std::string& out, const std::vector<CloudAPIConfig>& list) {
  return serialize_list(out, list, false);
}

Result<void> serialize_cloud_api_configs_pretty(std::string& out,
                                                const std::vector<CloudAPIConfig>& list) {
  return serialize_list(out, list, true);
}

CloudAPIDownloaderConfig clone_downloader_config(const CloudAPIDownloaderConfig& config) {
  return config;
}

// Separates two kinds of trouble. An element that is valid JSON but not a valid configuration gets
// its own error and reading goes on; broken JSON around or inside an element sets damage and
// stops, with the records gathered so far still returned.
AccountFileContents read_account_file(std::string_view text) {
  AccountFileContents out;
  JsonReader r(text);
  auto damaged = [&](const DecodeError& e) {
    out.damage = e.text();
    return std::move(out);
  };
  auto p = r.peek_ws();
  if (!p) return damaged(r.peek_error("EOF while parsing a value"));
  if (*p != '[') return damaged(r.peek_invalid_type("a sequence"));
  if (auto e = r.enter(); !e) return damaged(e.error());
  r.eat();
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return damaged(more.error());
    if (!*more) break;
    // Steps over the white space first, so that start is the element's first byte and raw carries
    // no leading blanks.
    r.peek_ws();
    const std::size_t start = r.offset();
    // Finds the element's end without interpreting it. If this fails, there is no telling where
    // the next element starts, so the loop cannot go on.
    if (auto s = r.skip_value(); !s) return damaged(r.fix_position(s.error()));
    AccountFileRecord item;
    item.raw = std::string(text.substr(start, r.offset() - start));
    item.line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + start, '\n'));
    // The element is parsed again from its own text, so a failure leaves the outer reader's
    // position alone. Positions in the error therefore count from the start of raw, and line tells
    // where that is in the file.
    auto record = read_json_text<CloudAPIConfig>(item.raw, read_cloud_api_config);
    if (record) {
      item.record = std::move(*record);
    } else {
      item.error = record.error().text();
    }
    out.records.push_back(std::move(item));
  }
  r.leave();
  // Damage found from here on, such as a fault after the last element, still returns every record.
  if (auto e = r.end_seq(); !e) return damaged(r.fix_position(e.error()));
  if (auto e = r.end(); !e) return damaged(e.error());
  return out;
}

// Shifts all lines but the first by two spaces, the depth of an element in the array; the first
// gets its indent from pretty_array_of. JSON strings cannot hold a raw newline, so in JSON text
// only the layout changes.
std::string indent_continuation(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 64);
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += "  ";
  }
  return out;
}

std::string pretty_element(const CloudAPIConfig& config) {
  JsonWriter w(true);
  write_value(w, config);
  return indent_continuation(w.take());
}

// Inserts the texts unchanged, so they must already be valid JSON with their later lines indented,
// as pretty_element returns them. Texts 1 and 2 give "[", "  1,", "  2" and "]" on four lines,
// with no newline at the end.
std::string pretty_array_of(const std::vector<std::string>& element_texts) {
  if (element_texts.empty()) return "[]";
  std::string out = "[";
  for (std::size_t i = 0; i < element_texts.size(); ++i) {
    out += i == 0 ? "\n  " : ",\n  ";
    out += element_texts[i];
  }
  out += "\n]";
  return out;
}

}  // namespace qv
