// The program's version and build texts, and the debug form used when printing values.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.h"

namespace qv {

inline constexpr std::string_view EXE_VERSION = "1.0.13";
inline constexpr std::string_view EXE_BUILD_TIME = "26-07-23 20:43:29";
inline constexpr std::string_view CLOUDAPI_VERSION = "1.0.13";
inline constexpr std::string_view CLOUDAPI_BUILD_TIME = "26-07-23 20:43:23";
// Build features in report order: the mount layer and the TLS implementation.
inline constexpr std::array<std::string_view, 2> BUILD_FEATURES = {"mount", "openssl"};

// VERSION: FORCED_VERSION when set and valid UTF-8 (even empty), else EXE_VERSION. Read once.
const std::string& version();

// APP_VERSION starts as CLOUDAPI_VERSION, BUILD_TIME as CLOUDAPI_BUILD_TIME.
void set_app_version(std::string_view version);
void set_build_time(std::string_view build_time);
std::string app_version_string();
std::string build_time_string();

// ---- debug form -------------------------------------------------------------------------

// A text prints in double quotes with backslash escapes.
inline std::string debug_form(std::string_view text) { return debug_quote(text); }
inline std::string debug_form(const std::string& text) { return debug_quote(text); }
inline std::string debug_form(const char* text) { return debug_quote(text); }
inline std::string debug_form(std::int64_t n) { return fmt::format("{}", n); }
inline std::string debug_form(std::uint64_t n) { return fmt::format("{}", n); }
inline std::string debug_form(std::int32_t n) { return fmt::format("{}", n); }
inline std::string debug_form(std::uint32_t n) { return fmt::format("{}", n); }

// None, or Some(value's debug form).
template <class T>
std::string debug_form(const std::optional<T>& value) {
  if (!value) return "None";
  return "Some(" + debug_form(*value) + ")";
}

// {key: value, ...}
template <class K, class V>
std::string debug_form(const std::map<K, V>& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ", ";
    first = false;
    out += debug_form(k);
    out += ": ";
    out += debug_form(v);
  }
  out += "}";
  return out;
}

}  // namespace qv
