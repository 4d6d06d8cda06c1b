// Strict JSON record reading and JSON writing for the service's records.
//
// The reader is a pull cursor over the bytes: value readers take it positioned before a value
// and leave it after the value. Errors carry the texts and positions callers and users see
// ("missing field `x` at line 1 column 2"). Record readers are declared as a table of fields
// (RecordDef) and read in object form or array form by read_record.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv {

// ---- errors --------------------------------------------------------------------------------

// A read failure: the message and, once known, the 1-based line and column (0 = not yet known).
struct DecodeError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // The message followed by " at line {} column {}" when the position is known.
  std::string text() const;
  bool operator==(const DecodeError&) const = default;
};

template <class T>
using DecodeResult = std::expected<T, DecodeError>;

inline std::unexpected<DecodeError> decode_fail(std::string message) {
  return std::unexpected<DecodeError>(DecodeError{std::move(message)});
}

// Data error texts (no position; the enclosing reader adds it).
DecodeError missing_field(std::string_view key);
DecodeError duplicate_field(std::string_view key);
DecodeError invalid_type(std::string_view unexpected, std::string_view expected);
DecodeError invalid_value(std::string_view unexpected, std::string_view expected);
DecodeError invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `x`, expected `A` or `B`" / "expected one of `A`, `B`, `C`".
DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> names);
// The list part of the unknown-variant text.
std::string one_of(std::span<const std::string_view> names);

// Converts a read failure into the central error with the text and position.
AppError to_app_error(const DecodeError& e, ErrorKind kind = ErrorKind::JsonError);

// ---- the reader ----------------------------------------------------------------------------

// A number as written: a non-negative integer, a negative integer or a float (fraction,
// exponent, -0 or an integer beyond the 64-bit range).
struct JsonNumber {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  // How an error shows it: "integer `5`", "integer `-5`", "floating point `1.5`".
  std::string unexpected() const;
};

class JsonReader {
 public:
  static constexpr int kMaxDepth = 128;

  explicit JsonReader(std::string_view input) : in_(input) {}
  explicit JsonReader(std::span<const std::uint8_t> bytes)
      : in_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}

  // Skips white space and returns the next byte without taking it; none at the end.
  std::optional<char> peek_ws();
  std::optional<char> peek() const {
    if (pos_ < in_.size()) return in_[pos_];
    return std::nullopt;
  }
  void eat() { ++pos_; }
  std::size_t offset() const { return pos_; }

  // Errors at the reader's position (after the last byte taken) or at the next byte.
  DecodeError error(std::string message) const;
  DecodeError peek_error(std::string message) const;
  // Gives a position-less error the reader's position.
  DecodeError fix_position(DecodeError e) const;

  // Takes the rest of a literal (the first byte already taken): "expected ident" on mismatch.
  DecodeResult<void> parse_ident(std::string_view rest);
  // Reads a string whose opening quote was taken; the view is valid until the next string.
  DecodeResult<std::string_view> parse_str();
  // Reads a number at the next byte ('-' or a digit).
  DecodeResult<JsonNumber> parse_number();
  DecodeResult<void> parse_object_colon();

  // Opening and closing a container: the 128th open one fails with "recursion limit exceeded".
  DecodeResult<void> enter();
  void leave() { ++remaining_depth_; }

  // Sequence access after '[' was taken: true when an element follows (reader before it).
  DecodeResult<bool> next_element(bool& first);
  // Map access after '{' was taken: the next key (decoded), none at '}'.
  DecodeResult<std::optional<std::string_view>> next_key(bool& first);
  // Checks and takes the closing bracket (also used after a failed read, as the reader does).
  DecodeResult<void> end_seq();
  DecodeResult<void> end_map();
  // Only white space may follow the top-level value ("trailing characters").
  DecodeResult<void> end();

  // The invalid-type error for the value at the next byte, which is taken (positioned).
  DecodeError peek_invalid_type(std::string_view expected);
  // Reads and drops one well-formed value.
  DecodeResult<void> skip_value();

 private:
  std::size_t line_col(std::size_t index, std::size_t& column) const;
  DecodeError error_at(std::size_t index, std::string message) const;
  DecodeResult<void> parse_escape();
  DecodeResult<std::uint16_t> decode_hex_escape();
  DecodeResult<JsonNumber> scan_number(bool compute);

  std::string_view in_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kMaxDepth;
  std::string scratch_;
};

// Reads one value from a whole text with reader(JsonReader&) -> DecodeResult<T>; only white
// space may follow it.
template <class T, class F>
DecodeResult<T> read_json_text(std::string_view text, F&& reader) {
  JsonReader r(text);
  DecodeResult<T> v = std::forward<F>(reader)(r);
  if (!v) return v;
  if (auto e = r.end(); !e) return std::unexpected(e.error());
  return v;
}

// ---- value readers -------------------------------------------------------------------------

DecodeResult<std::string> read_text(JsonReader& r);
DecodeResult<std::filesystem::path> read_path(JsonReader& r);
DecodeResult<std::uint8_t> read_u8(JsonReader& r);
DecodeResult<std::uint16_t> read_u16(JsonReader& r);
DecodeResult<std::uint32_t> read_u32(JsonReader& r);
DecodeResult<std::uint64_t> read_u64(JsonReader& r);
// 64 bits wide; errors name usize.
DecodeResult<std::uint64_t> read_usize(JsonReader& r);
DecodeResult<std::int32_t> read_i32(JsonReader& r);
DecodeResult<std::int64_t> read_i64(JsonReader& r);
DecodeResult<double> read_f64(JsonReader& r);
DecodeResult<bool> read_bool(JsonReader& r);
// A null value (the value of a unit); expected text "unit".
DecodeResult<void> read_unit(JsonReader& r);

// A JSON array read with elem(JsonReader&) -> DecodeResult<T>; expected "a sequence".
template <class T, class F>
DecodeResult<std::vector<T>> read_list(JsonReader& r, F&& elem);
// A JSON object of text keys, values read with value(JsonReader&); a repeated key keeps its
// last value; expected "a map".
template <class T, class F>
DecodeResult<std::map<std::string, T>> read_map(JsonReader& r, F&& value);
// Null gives none, anything else is read with inner(JsonReader&).
template <class T, class F>
DecodeResult<std::optional<T>> read_optional(JsonReader& r, F&& inner);

DecodeResult<std::vector<std::string>> read_text_list(JsonReader& r);
DecodeResult<std::vector<std::uint8_t>> read_byte_list(JsonReader& r);
DecodeResult<std::vector<std::uint32_t>> read_u32_list(JsonReader& r);
DecodeResult<std::vector<std::uint64_t>> read_u64_list(JsonReader& r);
DecodeResult<std::map<std::string, std::string>> read_text_map(JsonReader& r);

DecodeResult<std::optional<std::string>> read_optional_text(JsonReader& r);
// The same reader over a byte buffer (the input of every reader is bytes).
DecodeResult<std::optional<std::string>> read_optional_text_bytes(JsonReader& r);
DecodeResult<std::optional<std::filesystem::path>> read_optional_path(JsonReader& r);
DecodeResult<std::optional<bool>> read_optional_bool(JsonReader& r);
DecodeResult<std::optional<std::uint64_t>> read_optional_u64(JsonReader& r);
DecodeResult<std::optional<double>> read_optional_f64(JsonReader& r);
DecodeResult<std::optional<std::vector<std::uint32_t>>> read_optional_u32_list(JsonReader& r);
DecodeResult<std::optional<std::vector<std::uint8_t>>> read_optional_byte_list(JsonReader& r);
DecodeResult<std::optional<std::map<std::string, std::string>>> read_optional_text_map(
    JsonReader& r);
// Null gives false, any other well-formed value is skipped and gives true.
DecodeResult<bool> read_optional_ignored(JsonReader& r);

// An RFC 3339 date-time text as a point in time. Instants outside the clock's range (about
// the years 1678 to 2261) fail with "input is out of range".
DecodeResult<std::chrono::system_clock::time_point> read_rfc3339_system_time(JsonReader& r);
// The same rules applied to a text.
DecodeResult<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);
// A point in time written as {secs_since_epoch, nanos_since_epoch} ("struct SystemTime").
DecodeResult<std::chrono::system_clock::time_point> read_system_time(JsonReader& r);
DecodeResult<std::optional<std::chrono::system_clock::time_point>> read_optional_system_time(
    JsonReader& r);
// A u64 given as a JSON number or as decimal text.
DecodeResult<std::uint64_t> read_u64_number_or_text(JsonReader& r);
// An i64 given as a JSON number or as decimal text with an optional sign.
DecodeResult<std::int64_t> read_i64_number_or_text(JsonReader& r);
// Any JSON value: integers stay unsigned or signed, other numbers are floats; objects keep the
// last of repeated keys.
DecodeResult<nlohmann::json> read_json_value(JsonReader& r);

// ---- record readers ------------------------------------------------------------------------

enum class Presence : std::uint8_t {
  Required,         // absent: "missing field"; array form: its position must be filled
  Optional,         // absent or null: none; array form: its position must be filled
  OptionalDefault,  // absent or null: none; may be left out at the end of an array
  Defaulted,        // absent: the default; may be left out at the end of an array
};

template <class T>
struct FieldDef {
  std::string_view key;
  Presence presence = Presence::Required;
  std::function<DecodeResult<void>(JsonReader&, T&)> read;
  // Gives the field its key-absent value (not used for required fields).
  std::function<void(T&)> absent;
};

template <class T>
struct RecordDef {
  std::string_view name;
  std::vector<FieldDef<T>> fields;
  // "struct Name"
  std::string expecting() const { return "struct " + std::string(name); }
  // "struct Name with N elements" ("1 element")
  std::string length_text() const {
    return expecting() + " with " + std::to_string(fields.size()) +
           (fields.size() == 1 ? " element" : " elements");
  }
};

namespace detail {
template <class V, class R>
DecodeResult<void> read_into(JsonReader& r, V& out, R& reader) {
  auto v = reader(r);
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}
}  // namespace detail

// Field builders. reader(JsonReader&) -> DecodeResult<V> reads the value of the member; for the
// optional kinds it reads the inner value and null gives none.
template <class T, class V, class R>
FieldDef<T> required(std::string_view key, V T::*member, R reader) {
  return {key, Presence::Required,
          [member, reader](JsonReader& r, T& t) mutable {
            return detail::read_into(r, t.*member, reader);
          },
          {}};
}

template <class T, class V, class R>
FieldDef<T> optional_field(std::string_view key, std::optional<V> T::*member, R reader,
                            Presence presence = Presence::Optional) {
  return {key, presence,
          [member, reader](JsonReader& r, T& t) mutable -> DecodeResult<void> {
            auto v = read_optional<V>(r, reader);
            if (!v) return std::unexpected(std::move(v.error()));
            t.*member = std::move(*v);
            return {};
          },
          [member](T& t) { t.*member = std::nullopt; }};
}

// A plain optional field: absent or null gives none, in an array its position must be filled.
template <class T, class V, class R>
FieldDef<T> optional(std::string_view key, std::optional<V> T::*member, R reader) {
  return optional_field(key, member, reader, Presence::Optional);
}

// An optional field that may also be left out at the end of an array.
template <class T, class V, class R>
FieldDef<T> optional_default(std::string_view key, std::optional<V> T::*member, R reader) {
  return optional_field(key, member, reader, Presence::OptionalDefault);
}

// A defaulted field; dflt is a value or a callable computing it when the key is absent.
template <class T, class V, class R, class D>
FieldDef<T> defaulted(std::string_view key, V T::*member, R reader, D dflt) {
  std::function<void(T&)> absent;
  if constexpr (std::is_invocable_v<D>) {
    absent = [member, dflt](T& t) { t.*member = V(dflt()); };
  } else {
    absent = [member, value = V(dflt)](T& t) { t.*member = value; };
  }
  return {key, Presence::Defaulted,
          [member, reader](JsonReader& r, T& t) mutable {
            return detail::read_into(r, t.*member, reader);
          },
          std::move(absent)};
}

// A defaulted field whose default is the value type's empty value (0, false, "", []).
template <class T, class V, class R>
FieldDef<T> defaulted(std::string_view key, V T::*member, R reader) {
  return defaulted(key, member, reader, [] { return V{}; });
}

namespace detail {
DecodeResult<void> read_record_erased(
    JsonReader& r, std::string_view expecting, std::string_view length_text,
    std::size_t field_count, const std::function<std::string_view(std::size_t)>& key_of,
    const std::function<Presence(std::size_t)>& presence,
    const std::function<DecodeResult<void>(std::size_t)>& read_field,
    const std::function<void(std::size_t)>& absent);
}  // namespace detail

// Reads a record in object form or array form; initial is the value the fields are filled into.
// A record reader is its table of fields in declaration order:
//
//   const RecordDef<Proxy>& proxy_def() {
//     static const RecordDef<Proxy> def{"Proxy", {
//         required("host", &Proxy::host, read_text),
//         defaulted("port", &Proxy::port, read_u16, 8080),
//         optional("user", &Proxy::user, read_text),
//     }};
//     return def;
//   }
//   DecodeResult<Proxy> read_proxy(JsonReader& r) { return read_record(r, proxy_def()); }
template <class T>
DecodeResult<T> read_record(JsonReader& r, const RecordDef<T>& def, T initial = T{}) {
  T value = std::move(initial);
  const auto& fields = def.fields;
  auto res = detail::read_record_erased(
      r, def.expecting(), def.length_text(), fields.size(),
      [&fields](std::size_t i) { return fields[i].key; },
      [&fields](std::size_t i) { return fields[i].presence; },
      [&](std::size_t i) { return fields[i].read(r, value); },
      [&](std::size_t i) { fields[i].absent(value); });
  if (!res) return std::unexpected(std::move(res.error()));
  return value;
}

// Null gives none, else the record.
template <class T>
DecodeResult<std::optional<T>> read_optional_record(JsonReader& r, const RecordDef<T>& def) {
  return read_optional<T>(r, [&def](JsonReader& rr) { return read_record(rr, def); });
}

// ---- template definitions ------------------------------------------------------------------

template <class T, class F>
DecodeResult<std::vector<T>> read_list(JsonReader& r, F&& elem) {
  auto peek = r.peek_ws();
  if (!peek) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (*peek != '[') return std::unexpected(r.peek_invalid_type("a sequence"));
  if (auto e = r.enter(); !e) return std::unexpected(e.error());
  r.eat();
  std::vector<T> out;
  std::optional<DecodeError> err;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) {
      err = std::move(more.error());
      break;
    }
    if (!*more) break;
    auto v = elem(r);
    if (!v) {
      err = std::move(v.error());
      break;
    }
    out.push_back(std::move(*v));
  }
  r.leave();
  auto end = r.end_seq();
  if (err) return std::unexpected(r.fix_position(std::move(*err)));
  if (!end) return std::unexpected(r.fix_position(std::move(end.error())));
  return out;
}

template <class T, class F>
DecodeResult<std::map<std::string, T>> read_map(JsonReader& r, F&& value) {
  auto peek = r.peek_ws();
  if (!peek) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (*peek != '{') return std::unexpected(r.peek_invalid_type("a map"));
  if (auto e = r.enter(); !e) return std::unexpected(e.error());
  r.eat();
  std::map<std::string, T> out;
  std::optional<DecodeError> err;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) {
      err = std::move(key.error());
      break;
    }
    if (!*key) break;
    std::string k(**key);
    if (auto c = r.parse_object_colon(); !c) {
      err = std::move(c.error());
      break;
    }
    auto v = value(r);
    if (!v) {
      err = std::move(v.error());
      break;
    }
    out.insert_or_assign(std::move(k), std::move(*v));
  }
  r.leave();
  auto end = r.end_map();
  if (err) return std::unexpected(r.fix_position(std::move(*err)));
  if (!end) return std::unexpected(r.fix_position(std::move(end.error())));
  return out;
}

template <class T, class F>
DecodeResult<std::optional<T>> read_optional(JsonReader& r, F&& inner) {
  if (r.peek_ws() == 'n') {
    r.eat();
    if (auto e = r.parse_ident("ull"); !e) return std::unexpected(e.error());
    return std::optional<T>{};
  }
  auto v = inner(r);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>(std::move(*v));
}

// ---- the writer ----------------------------------------------------------------------------

// Writes JSON compact or pretty (two-space indentation, ": " after keys, empty containers as
// [] and {}). Floats are written in the shortest form that reads back the same, with a
// fraction part when integral (0.0, 100.0); non-finite floats as null. Texts are escaped
// per the JSON standard (control characters, quote and backslash); invalid UTF-8 is repaired.
class JsonWriter {
 public:
  explicit JsonWriter(bool pretty = false) : pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The next value is this key's value.
  void key(std::string_view k);

  void null();
  void boolean(bool v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void string(std::string_view v);

  // key(k) then the value, through write_value.
  template <class V>
  void member(std::string_view k, const V& v);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void indent();
  void escaped(std::string_view v);

  struct Level {
    bool object = false;
    bool first = true;
  };
  bool pretty_;
  bool has_value_ = false;
  bool after_key_ = false;
  std::vector<Level> stack_;
  std::string out_;
};

// The float text the writer uses (shortest round trip, "1.0", "1e20"); "null" when not finite.
std::string format_json_f64(double v);
// The float text errors use ("1.0", "100000000000000000000.0", "0.0001").
std::string format_unexpected_f64(double v);

void write_value(JsonWriter& w, bool v);
void write_value(JsonWriter& w, double v);
void write_value(JsonWriter& w, std::string_view v);
void write_value(JsonWriter& w, const std::string& v);
void write_value(JsonWriter& w, const char* v);
// The path's text (invalid UTF-8 repaired; check first where that must fail).
void write_value(JsonWriter& w, const std::filesystem::path& v);
void write_value(JsonWriter& w, const nlohmann::json& v);
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
void write_value(JsonWriter& w, I v) {
  if constexpr (std::is_signed_v<I>) {
    w.i64(static_cast<std::int64_t>(v));
  } else {
    w.u64(static_cast<std::uint64_t>(v));
  }
}
template <class V>
void write_value(JsonWriter& w, const std::optional<V>& v) {
  if (v) {
    write_value(w, *v);
  } else {
    w.null();
  }
}
template <class V>
void write_value(JsonWriter& w, const std::vector<V>& v) {
  w.begin_array();
  for (const auto& e : v) write_value(w, e);
  w.end_array();
}
template <class V>
void write_value(JsonWriter& w, const std::map<std::string, V>& v) {
  w.begin_object();
  for (const auto& [k, e] : v) {
    w.key(k);
    write_value(w, e);
  }
  w.end_object();
}

template <class V>
void JsonWriter::member(std::string_view k, const V& v) {
  key(k);
  write_value(*this, v);
}

}  // namespace qv
