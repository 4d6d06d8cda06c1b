/*
 * Parses TOML text with toml++ and reads typed values out of the resulting nodes, turning each
 * mismatch into an AppError that says what was found and what was expected. Callers build a key
 * path as they descend with toml_key_path() and toml_index_path() and hand it to the readers,
 * which pass it to toml_error() to name the place. Dates and times are treated throughout as a map
 * with one key. toml_quote() goes the other way and produces a quoted string.
 */
#include "config/toml_values.h"

#include <cmath>
#include <sstream>

#include <fmt/format.h>

#include "core/text.h"

namespace qv {

namespace {

// These fragments are matched against the wording of toml++ messages. Should that wording differ,
// parse_error_message() still works but passes the library's own text through.
constexpr std::string_view kNotRepresentable = "is not representable in 64 bits";
constexpr std::string_view kNotInterpretable = "could not be interpreted as a value";
constexpr std::string_view kFloatPrefix = "Error while parsing floating-point";

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The parser reports number literals out of range in its own words; the service names them
// the same way whatever parser is used.
std::string parse_error_message(std::string_view description) {
  if (description.starts_with(kFloatPrefix) &&
      (contains(description, kNotRepresentable) || contains(description, kNotInterpretable)))
    return "floating-point number overflowed";
  if (contains(description, "integer") && contains(description, kNotRepresentable))
    return "integer number overflowed";
  return std::string(description);
}

// NaN and the infinities are handled first, as their text has no point and would get ".0"
// appended. A whole number such as 3 gives "3.0", so a message does not make it look like an
// integer; 1e+20 already has an exponent and stays.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Gives an empty text for a node that is none of the three kinds, so callers check
// is_toml_datetime() first.
std::string datetime_text(const toml::node& node) {
  std::ostringstream out;
  if (auto* d = node.as_date_time()) {
    out << d->get();
  } else if (auto* dd = node.as_date()) {
    out << dd->get();
  } else if (auto* t = node.as_time()) {
    out << t->get();
  }
  return out.str();
}

}  // namespace

// toml++ reports bad syntax by throwing; the exception is caught here so that callers deal with a
// Result alone. The position is added only when the parser supplies one.
Result<toml::table> parse_toml_document(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::string message = parse_error_message(e.description());
    const auto& begin = e.source().begin;
    if (begin)
      message += fmt::format(" at line {} column {}", begin.line, begin.column);
    return fail(ErrorKind::TomlDeserialze, std::move(message));
  }
}

// A key at the top level stands alone; below it "proxy" and "host" give "proxy.host". Keys that
// contain dots are not quoted, so the path is for messages and not for looking values up.
std::string toml_key_path(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return fmt::format("{}.{}", parent, key);
}

std::string toml_index_path(std::string_view parent, std::size_t index) {
  return fmt::format("{}[{}]", parent, index);
}

bool is_toml_datetime(const toml::node& node) {
  return node.is_date() || node.is_time() || node.is_date_time();
}

std::string toml_unexpected(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + debug_quote(node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    default:  // tables, and date-times, which read as one-key tables
      return "map";
  }
}

AppError toml_error(const toml::node& at, std::string_view key_path, std::string_view message) {
  std::string text(message);
  if (!key_path.empty()) {
    text += fmt::format(" for key `{}`", key_path);
    const auto& begin = at.source().begin;
    if (begin) text += fmt::format(" at line {} column {}", begin.line, begin.column);
  }
  return AppError(ErrorKind::TomlDeserialze, std::move(text));
}

AppError toml_invalid_type(const toml::node& node, std::string_view key_path,
                           std::string_view expected) {
  return toml_error(node, key_path,
                    fmt::format("invalid type: {}, expected {}", toml_unexpected(node), expected));
}

std::string missing_field_message(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}
std::string duplicate_field_message(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}
std::string invalid_length_message(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

// Nothing is converted: the string "true" and the integer 1 are both refused.
Result<bool> read_toml_bool(const toml::node& node, std::string_view key_path) {
  if (auto* b = node.as_boolean()) return b->get();
  return fail(toml_invalid_type(node, key_path, "a boolean"));
}

Result<std::string> read_toml_text(const toml::node& node, std::string_view key_path) {
  if (auto* s = node.as_string()) return s->get();
  return fail(toml_invalid_type(node, key_path, "a string"));
}

// TOML has no null, so a key that is present always yields a text here, possibly an empty one.
// None arises only when the key is absent and this reader is not called.
Result<std::optional<std::string>> read_toml_optional_text(const toml::node& node,
                                                           std::string_view key_path) {
  auto text = read_toml_text(node, key_path);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

Result<std::map<std::string, std::string>> read_toml_text_map(const toml::node& node,
                                                              std::string_view key_path) {
  std::map<std::string, std::string> out;
  // This has to come before the table test, since a date-time node is not a table in toml++ and
  // would be refused there.
  if (is_toml_datetime(node)) {
    out.emplace(std::string(kTomlDatetimeKey), datetime_text(node));
    return out;
  }
  const toml::table* table = node.as_table();
  if (table == nullptr) return fail(toml_invalid_type(node, key_path, "a map"));
  for (const auto& [key, value] : *table) {
    // One value that is not a string fails the whole map, with the path of that entry in the
    // error.
    auto text = read_toml_text(value, toml_key_path(key_path, key.str()));
    if (!text) return std::unexpected(std::move(text.error()));
    out.insert_or_assign(std::string(key.str()), std::move(*text));
  }
  return out;
}

// Both bounds are inclusive, and type_name serves as the expected text in both errors. With a
// range of 0 to 65535, 65535 passes, 70000 is an invalid value, and 5.0 is an invalid type because
// floats are not converted.
Result<std::int64_t> read_toml_integer_in(const toml::node& node, std::string_view key_path,
                                          std::int64_t min, std::int64_t max,
                                          std::string_view type_name) {
  const auto* i = node.as_integer();
  if (i == nullptr) return fail(toml_invalid_type(node, key_path, type_name));
  std::int64_t v = i->get();
  if (v < min || v > max)
    return fail(toml_error(node, key_path,
                           fmt::format("invalid value: integer `{}`, expected {}", v, type_name)));
  return v;
}

Result<std::string> toml_quote(std::string_view text) {
  // The error shows a repaired copy, because the raw bytes would make the message itself invalid
  // UTF-8.
  if (!is_valid_utf8(text))
    return fail(ErrorKind::TomlSerialze, "text is not valid UTF-8: " + debug_quote(to_lossy_utf8(text)));
  std::string out;
  out.reserve(text.size() + 2);
  // DEL is escaped because TOML does not allow it raw in a basic string. The reserved size covers
  // the text and its two quotes; escapes can make the string grow beyond it.
  append_quoted_escaped(out, text, /*escape_del=*/true, /*upper_hex=*/true);
  return out;
}

}  // namespace qv
