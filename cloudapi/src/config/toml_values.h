// Readers of typed values out of a parsed TOML document, shared by the TOML record readers
// (config.toml, webhook.toml). Every error is a TomlDeserialze AppError whose text is the
// reader's message, then " for key `<path>`" and " at line L column C" when the value has a
// key path and a position in the source.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <toml++/toml.h>

#include "core/error.h"

namespace qv {

// The single key under which a TOML date, time or date-time is seen when a table is expected.
inline constexpr std::string_view kTomlDatetimeKey = "$__toml_private_datetime";

// Parses a whole TOML document. A syntax error becomes TomlDeserialze with the parser's
// description and position.
Result<toml::table> parse_toml_document(std::string_view text);

// Key paths as written in errors: "a.b" for a key of a table, "a[0]" for an array element.
std::string toml_key_path(std::string_view parent, std::string_view key);
std::string toml_index_path(std::string_view parent, std::size_t index);

// A value as an error describes it: boolean `true`, integer `5`, floating point `1.5`,
// string "x", sequence, map (tables and date-times).
std::string toml_unexpected(const toml::node& node);

// Error at a node. The position is added only for a node below the root (non-empty path).
AppError toml_error(const toml::node& at, std::string_view key_path, std::string_view message);
// "invalid type: <node>, expected <expected>" at the node.
AppError toml_invalid_type(const toml::node& node, std::string_view key_path,
                           std::string_view expected);

// Message templates shared by the record readers.
std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
std::string invalid_length_message(std::size_t length, std::string_view expected);

// True for a TOML date, time or date-time, which reads as a one-key table.
bool is_toml_datetime(const toml::node& node);

// A TOML boolean only.
Result<bool> read_toml_bool(const toml::node& node, std::string_view key_path);
// A TOML string.
Result<std::string> read_toml_text(const toml::node& node, std::string_view key_path);
// A TOML string as a present optional text (absence is the caller's business).
Result<std::optional<std::string>> read_toml_optional_text(const toml::node& node,
                                                           std::string_view key_path);
// A table whose values are all strings; a date-time reads as a one-entry map.
Result<std::map<std::string, std::string>> read_toml_text_map(const toml::node& node,
                                                              std::string_view key_path);

// A TOML integer range-checked for T; type_name is the expected text ("u16", "i32", ...).
Result<std::int64_t> read_toml_integer_in(const toml::node& node, std::string_view key_path,
                                          std::int64_t min, std::int64_t max,
                                          std::string_view type_name);

template <class T>
Result<T> read_toml_integer(const toml::node& node, std::string_view key_path,
                            std::string_view type_name) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= sizeof(std::int64_t));
  constexpr std::int64_t lo = static_cast<std::int64_t>(std::numeric_limits<T>::min());
  // A TOML integer is at most the largest i64, so u64 keeps that bound.
  constexpr std::int64_t hi = std::is_same_v<T, std::uint64_t>
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : static_cast<std::int64_t>(std::numeric_limits<T>::max());
  auto v = read_toml_integer_in(node, key_path, lo, hi, type_name);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<T>(*v);
}

inline Result<std::uint16_t> read_toml_u16(const toml::node& n, std::string_view path) {
  return read_toml_integer<std::uint16_t>(n, path, "u16");
}
inline Result<std::uint32_t> read_toml_u32(const toml::node& n, std::string_view path) {
  return read_toml_integer<std::uint32_t>(n, path, "u32");
}
inline Result<std::uint64_t> read_toml_u64(const toml::node& n, std::string_view path) {
  return read_toml_integer<std::uint64_t>(n, path, "u64");
}
inline Result<std::int32_t> read_toml_i32(const toml::node& n, std::string_view path) {
  return read_toml_integer<std::int32_t>(n, path, "i32");
}
inline Result<std::int64_t> read_toml_i64(const toml::node& n, std::string_view path) {
  return read_toml_integer<std::int64_t>(n, path, "i64");
}

// Writes text as a TOML basic string (quoted, escaped); fails with TomlSerialze when the
// text is not valid UTF-8, which no TOML document may hold.
Result<std::string> toml_quote(std::string_view text);

}  // namespace qv
