// The strict JSON reader and the settings record it reads from systemsettings.json.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "config/record_codec.h"
#include "config/settings.h"
#include "fuzzer.h"

namespace qv::fuzz {
namespace {

// The array form of a record written in object form: its values in the file's order.
Bytes array_form(const std::string& object_text) {
  const auto object = nlohmann::ordered_json::parse(object_text);
  auto values = nlohmann::ordered_json::array();
  for (const auto& [key, value] : object.items()) values.push_back(value);
  return bytes_of(values.dump());
}

std::vector<Bytes> seeds() {
  const Bytes full = fixture("settings/full.json");
  const std::string built_in = serialize_system_settings(built_in_system_settings()).value();
  return {full, fixture("settings/builtin.json"), bytes_of(built_in),
          array_form(std::string(full.begin(), full.end())), bytes_of(R"({"dir_cache_ttl_secs":1,
"max_preprocess_tasks":2,"max_process_tasks":3,"update_proxy":null,"device_name":"\u00e9\ud83d\ude00"})")};
}

// An error's position lies within the text.
void check_position(const DecodeError& e, std::string_view text) {
  if (e.line == 0) return;
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  check(e.line <= lines && e.column <= text.size(), "error position outside the text: " + e.text());
}

// Deepest nesting of brackets, those inside strings counted too (an upper bound is enough).
std::size_t bracket_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  for (char c : text) {
    if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// nlohmann's parser is strict JSON too: both accept the same texts and read the same values,
// except where ours is specified to differ (a depth limit, numbers beyond the float range) or
// nlohmann's does (a byte-order mark is skipped, a NUL byte ends the input).
void compare_with_nlohmann(std::string_view text, const DecodeResult<nlohmann::json>& ours) {
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return;
  if (bracket_depth(text) >= JsonReader::kMaxDepth - 1) return;
  if (!ours && ours.error().message == "number out of range") return;
  const auto theirs = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  check(theirs.is_discarded() != ours.has_value(),
        ours ? "nlohmann refuses a text we accept" : "nlohmann accepts a text we refuse: " + ours.error().text());
  if (ours) check(theirs == *ours, "nlohmann reads another value");
}

template <class T, class F>
void read_whole(std::string_view text, F reader) {
  auto v = read_json_text<T>(text, reader);
  if (!v) check_position(v.error(), text);
}

Verdict run(Input input) {
  const std::string_view text = text_of(input);

  // Free-form values read back the same after writing, and are skipped alike.
  auto value = read_json_text<nlohmann::json>(text, read_json_value);
  if (value) {
    JsonWriter w;
    write_value(w, *value);
    auto again = read_json_text<nlohmann::json>(w.text(), read_json_value);
    check(again && *again == *value, "a value does not read back the same: " + w.text());
    auto skipped = read_json_text<bool>(text, [](JsonReader& r) -> DecodeResult<bool> {
      if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
      return true;
    });
    check(skipped.has_value(), "skip_value refuses a value read_json_value reads");
  } else {
    check_position(value.error(), text);
  }
  compare_with_nlohmann(text, value);
  read_whole<std::string>(text, read_text);
  read_whole<std::uint64_t>(text, read_u64);
  read_whole<std::int32_t>(text, read_i32);
  read_whole<double>(text, read_f64);
  read_whole<std::vector<std::string>>(text, read_text_list);
  read_whole<std::map<std::string, std::string>>(text, read_text_map);
  read_whole<std::chrono::system_clock::time_point>(text, read_system_time);
  read_whole<std::chrono::system_clock::time_point>(text, read_rfc3339_system_time);
  read_whole<std::uint64_t>(text, read_u64_number_or_text);
  read_whole<CloudAPIProxyInfo>(text, read_proxy_info);
  (void)parse_rfc3339(text);

  auto settings = parse_system_settings(text);
  if (!settings) return Verdict::Rejected;
  auto written = serialize_system_settings(*settings);
  check(written.has_value(), "settings that were read cannot be written");
  auto back = parse_system_settings(*written);
  check(back && *back == *settings, "settings do not read back the same: " + *written);
  return Verdict::Accepted;
}

const Register reg({"json_settings", seeds,
                    [] {
                      auto words = text_dictionary();
                      for (const char* key : {"\"dir_cache_ttl_secs\"", "\"update_proxy\"", "\"proxy_port\"",
                                              "\"secs_since_epoch\"", "\"nanos_since_epoch\"",
                                              "\"update_channel\"", "\"Beta\"", "\"Socks5\"", "\"Lru\"",
                                              "\"file_log_level\"", "\"Trace\""}) {
                        words.emplace_back(key);
                      }
                      return words;
                    }(),
                    run, 3000});

}  // namespace
}  // namespace qv::fuzz
