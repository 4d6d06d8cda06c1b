/*
 * Decodes JSON text straight into typed values and writes values back as JSON. JsonReader moves
 * one position through the input; the read_* functions peek at the next byte, pick a parser and
 * pass failures up as a DecodeError, whose position may be filled in later. Containers follow a
 * fixed order: enter, eat, then next_element or next_key with the value reads, then leave and
 * end_seq or end_map. Strings can be views into the shared scratch_ buffer, so they must be used
 * or copied before the next string is parsed. JsonWriter places commas and indentation from its
 * stack of open levels.
 */
#include "config/record_codec.h"

#include <charconv>
#include <clocale>
#include <locale.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace qv {

// ---- errors --------------------------------------------------------------------------------

std::string DecodeError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// This and the next builders give only a message. The position stays unset because they have no
// reader at hand; JsonReader::fix_position adds it further up.
DecodeError missing_field(std::string_view key) {
  return {fmt::format("missing field `{}`", key)};
}
DecodeError duplicate_field(std::string_view key) {
  return {fmt::format("duplicate field `{}`", key)};
}
DecodeError invalid_type(std::string_view unexpected, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", unexpected, expected)};
}
DecodeError invalid_value(std::string_view unexpected, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", unexpected, expected)};
}
DecodeError invalid_length(std::size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected)};
}

// Gives "`a`" for one name, "`a` or `b`" for two and "one of `a`, `b`, `c`" from three on. An
// empty span would yield a bare "one of ", so unknown_variant handles that case before calling.
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return {fmt::format("unknown variant `{}`, there are no variants", name)};
  return {fmt::format("unknown variant `{}`, expected {}", name, one_of(names))};
}

// The position survives only as part of the text; the AppError gets no separate line or column.
AppError to_app_error(const DecodeError& e, ErrorKind kind) { return AppError(kind, e.text()); }

// ---- numbers as errors show them ------------------------------------------------------------

namespace {

// Shortest round-trip digits and decimal exponent: v == 0.d1d2d3... * 10^point.
struct Digits {
  std::string digits;
  int point = 0;  // position of the decimal point relative to the digits
  bool negative = false;
};

// Lets to_chars pick the shortest digits that read back to the same double, then takes its
// scientific form apart. 12.5 prints as "1.25e+01": the digits become "125", the exponent 1, and
// point 2, meaning 0.125 * 10^2. Both callers deal with zero, NaN and infinities first, so the
// text has a mantissa and an exponent here.
Digits shortest_digits(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Digits d;
  if (!s.empty() && s[0] == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  std::size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  for (char c : mant) {
    if (c != '.') d.digits.push_back(c);
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // Scientific form has one digit before the point while Digits puts the point before the first
  // digit, hence the shift by one.
  d.point = exp + 1;
  return d;
}

}  // namespace

// Chooses between plain and exponent notation by magnitude, and keeps a ".0" on whole numbers so
// that they read back as floats and not as integers. JSON has no NaN or infinity, so those become
// null.
std::string format_json_f64(double v) {
  if (!std::isfinite(v)) return "null";
  // Zero has no leading significant digit to scale by, and its sign is visible only through
  // signbit, since -0.0 == 0.0.
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  Digits d = shortest_digits(v);
  const int length = static_cast<int>(d.digits.size());
  const int kk = d.point;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;
  std::string out = d.negative ? "-" : "";
  // Whole numbers of at most 16 digits: 1e15 has digits "1" and kk 16, so k is 15 zeros and the
  // result is "1000000000000000.0". With 1e16, kk is 17 and the exponent form is used.
  if (0 <= k && kk <= 16) {
    out += d.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and kk 2, giving "12" and "5".
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // Small values keep up to four zeros after the point: 0.00001 has kk -4 and stays plain, while
    // 0.000001 has kk -5 and becomes "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else if (length == 1) {
    out += d.digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    // Several digits need a point after the first one; 1.25e20 has kk 21 and is written as
    // "1.25e20", without a plus sign.
    out += d.digits.substr(0, 1);
    out += '.';
    out += d.digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// Unlike format_json_f64 this never switches to an exponent and it spells out NaN and infinities,
// because the text goes into error messages and not into JSON. 1e20 shows as
// "100000000000000000000.0".
std::string format_unexpected_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  // Plain decimal notation of the shortest round-trip digits.
  Digits d = shortest_digits(v);
  const int length = static_cast<int>(d.digits.size());
  std::string out = d.negative ? "-" : "";
  if (d.point >= length) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - length), '0');
    out += ".0";
  } else if (d.point > 0) {
    out += d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  }
  return out;
}

// The kind says which of u, i and f holds the value; reading another member would show a number
// that was not parsed.
std::string JsonNumber::unexpected() const {
  switch (kind) {
    case Kind::U64: return fmt::format("integer `{}`", u);
    case Kind::I64: return fmt::format("integer `{}`", i);
    case Kind::F64: break;
  }
  return fmt::format("floating point `{}`", format_unexpected_f64(f));
}

// ---- the reader ----------------------------------------------------------------------------

namespace {
// Takes the optional that peek returns, so the end of the input simply counts as "not a digit" and
// the digit loops stop there.
bool is_digit(std::optional<char> c) { return c && *c >= '0' && *c <= '9'; }
}  // namespace

// Skips whitespace for good but leaves the returned byte unread; callers must eat it themselves.
// Calling it twice in a row gives the same byte.
std::optional<char> JsonReader::peek_ws() {
  while (pos_ < in_.size()) {
    char c = in_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++pos_;
  }
  return std::nullopt;
}

std::size_t JsonReader::line_col(std::size_t index, std::size_t& column) const {
  std::string_view before = in_.substr(0, index);
  std::size_t nl = before.rfind('\n');
  std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < start; ++i) {
    if (in_[i] == '\n') ++line;
  }
  column = index - start;
  return line;
}

DecodeError JsonReader::error_at(std::size_t index, std::string message) const {
  DecodeError e{std::move(message)};
  e.line = line_col(index, e.column);
  return e;
}

// For errors found after the offending byte was consumed: pos_ is then one past it, which makes
// the column that byte's 1-based place.
DecodeError JsonReader::error(std::string message) const {
  return error_at(pos_, std::move(message));
}

DecodeError JsonReader::peek_error(std::string message) const {
  // The offending byte is still unread here, so one is added to name the same column that error
  // would give after consuming it. The limit keeps the index inside the input at its end.
  return error_at(std::min(in_.size(), pos_ + 1), std::move(message));
}

DecodeError JsonReader::fix_position(DecodeError e) const {
  // A position set closer to the fault wins; only errors built without a reader get the current
  // one. Applying this repeatedly on the way up is therefore harmless.
  if (e.line == 0) e.line = line_col(pos_, e.column);
  return e;
}

// Expects the first letter to be eaten already, so "null" is checked with "ull". It does not look
// at the byte after the word; whoever reads on finds a stray one.
DecodeResult<void> JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a value"));
    char c = in_[pos_++];
    if (c != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

DecodeResult<std::uint16_t> JsonReader::decode_hex_escape() {
  if (pos_ + 4 > in_.size()) {
    // Moving to the end makes the error point at the end of the text and not at the start of the
    // short escape.
    pos_ = in_.size();
    return std::unexpected(error("EOF while parsing a string"));
  }
  // Four hex digits fill the 16 bits exactly, so the shift cannot lose a digit: "20aC" gives
  // 0x20AC. Both letter cases are accepted.
  std::uint16_t n = 0;
  for (int i = 0; i < 4; ++i) {
    char c = in_[pos_++];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return std::unexpected(error("invalid escape"));
    }
    n = static_cast<std::uint16_t>((n << 4) + v);
  }
  return n;
}

namespace {
// Encodes a code point in one to four bytes; U+20AC becomes E2 82 AC. It does not check for
// surrogates, which parse_escape keeps out before calling.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
}  // namespace

// Runs with the backslash already consumed and appends the decoded character to scratch_.
// parse_str must have copied the plain text before the escape first, or the order of the output
// would be wrong.
DecodeResult<void> JsonReader::parse_escape() {
  if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a string"));
  char c = in_[pos_++];
  switch (c) {
    case '"': scratch_.push_back('"'); return {};
    case '\\': scratch_.push_back('\\'); return {};
    case '/': scratch_.push_back('/'); return {};
    case 'b': scratch_.push_back('\b'); return {};
    case 'f': scratch_.push_back('\f'); return {};
    case 'n': scratch_.push_back('\n'); return {};
    case 'r': scratch_.push_back('\r'); return {};
    case 't': scratch_.push_back('\t'); return {};
    case 'u': break;
    default: return std::unexpected(error("invalid escape"));
  }
  auto n = decode_hex_escape();
  if (!n) return std::unexpected(n.error());
  // A trailing surrogate cannot start a pair, so it is refused before the test for a leading one
  // below.
  if (*n >= 0xDC00 && *n <= 0xDFFF) {
    return std::unexpected(error("lone leading surrogate in hex escape"));
  }
  // Outside the surrogate range the 16-bit value is the code point itself.
  if (*n < 0xD800 || *n > 0xDBFF) {
    push_utf8(scratch_, *n);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a string"));
    bool ok = in_[pos_] == expected;
    ++pos_;
    if (!ok) return std::unexpected(error("unexpected end of hex escape"));
  }
  auto n2 = decode_hex_escape();
  if (!n2) return std::unexpected(n2.error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) {
    return std::unexpected(error("lone leading surrogate in hex escape"));
  }
  std::uint32_t cp = ((static_cast<std::uint32_t>(*n - 0xD800) << 10) |
                      static_cast<std::uint32_t>(*n2 - 0xDC00)) +
                     0x10000;
  push_utf8(scratch_, cp);
  return {};
}

// Starts after the opening quote and consumes the closing one. Without escapes the result is a
// view into the input and nothing is copied; with at least one escape it is a view into scratch_,
// which the next call clears. Callers cannot tell the two apart and must treat both as
// short-lived.
DecodeResult<std::string_view> JsonReader::parse_str() {
  scratch_.clear();
  bool copied = false;
  std::size_t start = pos_;
  for (;;) {
    while (pos_ < in_.size()) {
      // The cast matters: where char is signed, bytes of 0x80 and above would be negative and pass
      // for control characters in the test below.
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a string"));
    char c = in_[pos_];
    if (c == '"') {
      std::string_view out;
      if (copied) {
        // The text since the last escape has not been copied yet, so it is added before scratch_
        // is complete.
        scratch_.append(in_.substr(start, pos_ - start));
        out = scratch_;
      } else {
        out = in_.substr(start, pos_ - start);
      }
      ++pos_;
      // The check covers the whole decoded string at once. The quote is already consumed, so the
      // error points at the end of the string and not at the bad byte.
      if (!is_valid_utf8(out)) return std::unexpected(error("invalid unicode code point"));
      return out;
    }
    if (c == '\\') {
      // Flushes the plain run before the escape; start is set again after it, so that the escape's
      // own bytes are never copied.
      scratch_.append(in_.substr(start, pos_ - start));
      copied = true;
      ++pos_;
      if (auto e = parse_escape(); !e) return std::unexpected(e.error());
      start = pos_;
      continue;
    }
    ++pos_;
    return std::unexpected(
        error("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

// Walks the JSON number grammar first and converts afterwards. With compute false it stops after
// the grammar and returns a default JsonNumber, so a skipped number such as 1e999 passes although
// reading it would fail as out of range.
DecodeResult<JsonNumber> JsonReader::scan_number(bool compute) {
  const std::size_t begin = pos_;
  bool positive = true;
  if (peek() == '-') {
    positive = false;
    ++pos_;
  }
  if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a value"));
  const std::size_t int_begin = pos_;
  char c = in_[pos_++];
  if (c == '0') {
    // JSON forbids leading zeros: "01" fails at the 1. A lone 0, or a 0 before a point or an
    // exponent, goes on.
    if (is_digit(peek())) return std::unexpected(peek_error("invalid number"));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) ++pos_;
  } else {
    return std::unexpected(error("invalid number"));
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (peek() == '.') {
    ++pos_;
    // At least one digit must follow the point. The end of the input is told apart from a wrong
    // byte so that cut-off text gets its own message.
    if (!is_digit(peek())) {
      if (!peek()) return std::unexpected(peek_error("EOF while parsing a value"));
      return std::unexpected(peek_error("invalid number"));
    }
    while (is_digit(peek())) ++pos_;
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a value"));
    char d = in_[pos_++];
    if (d < '0' || d > '9') return std::unexpected(error("invalid number"));
    while (is_digit(peek())) ++pos_;
    is_float = true;
  }
  JsonNumber n;
  if (!compute) return n;
  if (!is_float) {
    std::uint64_t sig = 0;
    // Converts the digits without the sign. If they exceed 64 bits, from_chars reports an error
    // and the number falls through to the double conversion below, so 20000000000000000000 is read
    // as a float.
    auto res = std::from_chars(in_.data() + int_begin, in_.data() + int_end, sig);
    if (res.ec == std::errc()) {
      if (positive) {
        n.kind = JsonNumber::Kind::U64;
        n.u = sig;
        return n;
      }
      // -0 and values below the signed range become floats.
      std::int64_t neg = static_cast<std::int64_t>(0ULL - sig);
      // Negating in unsigned arithmetic avoids signed overflow, and the sign of the result shows
      // whether the value fits. A magnitude of 2^63 wraps to the smallest int64 and is kept; 2^63
      // + 1 wraps to a positive number and becomes a double. For 0 this yields -0.0. Kind I64 thus
      // holds only negative values.
      if (neg >= 0) {
        n.kind = JsonNumber::Kind::F64;
        n.f = -static_cast<double>(sig);
      } else {
        n.kind = JsonNumber::Kind::I64;
        n.i = neg;
      }
      return n;
    }
  }
  // Correctly rounded and independent of the process locale; too small reads as zero.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  // strtod_l needs a terminated string, which a view into the middle of the input is not. The copy
  // starts at begin and so includes the minus sign.
  const std::string text(in_.substr(begin, pos_ - begin));
  const double f = ::strtod_l(text.c_str(), nullptr, c_locale);
  if (std::isinf(f)) return std::unexpected(error("number out of range"));
  n.kind = JsonNumber::Kind::F64;
  n.f = f;
  return n;
}

DecodeResult<JsonNumber> JsonReader::parse_number() { return scan_number(true); }

DecodeResult<void> JsonReader::parse_object_colon() {
  auto p = peek_ws();
  if (p == ':') {
    eat();
    return {};
  }
  if (p) return std::unexpected(peek_error("expected `:`"));
  return std::unexpected(peek_error("EOF while parsing an object"));
}

// Spends one level of nesting, and must be paired with leave once the container is done. The byte
// that opens the container is still unread, so the error names it. This limit bounds the recursion
// of skip_value and of the nested readers.
DecodeResult<void> JsonReader::enter() {
  if (--remaining_depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
  return {};
}

// Returns true when an element is waiting and false at the closing bracket, which it leaves for
// end_seq. Callers start with first set to true and pass the same variable on each round; it
// decides whether a comma is required.
DecodeResult<bool> JsonReader::next_element(bool& first) {
  auto p = peek_ws();
  if (p == ']') return false;
  // A comma before the first element is not eaten. It reaches the value reader, which rejects it
  // there as not being a value.
  if (p == ',' && !first) {
    eat();
    p = peek_ws();
  } else if (p) {
    if (!first) return std::unexpected(peek_error("expected `,` or `]`"));
    first = false;
  } else {
    return std::unexpected(peek_error("EOF while parsing a list"));
  }
  // A bracket here can only follow a comma, since the plain closing case returned above.
  if (p == ']') return std::unexpected(peek_error("trailing comma"));
  if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
  return true;
}

// The object counterpart of next_element: an empty optional means the closing brace, still unread.
// The key may be a view into scratch_, so it is gone once the value is read, and the colon after
// it is left to parse_object_colon.
DecodeResult<std::optional<std::string_view>> JsonReader::next_key(bool& first) {
  auto p = peek_ws();
  if (p == '}') return std::optional<std::string_view>{};
  if (p == ',' && !first) {
    eat();
    p = peek_ws();
  } else if (p) {
    if (!first) return std::unexpected(peek_error("expected `,` or `}`"));
    first = false;
  } else {
    return std::unexpected(peek_error("EOF while parsing an object"));
  }
  if (p == '"') {
    eat();
    auto s = parse_str();
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string_view>(*s);
  }
  if (p == '}') return std::unexpected(peek_error("trailing comma"));
  if (p) return std::unexpected(peek_error("key must be a string"));
  return std::unexpected(peek_error("EOF while parsing a value"));
}

// Consumes the bracket that next_element left. It also catches lists longer than their reader
// wanted: if a record of two fields is given as [1,2,3], two elements are read and the comma
// before the 3 ends in "trailing characters".
DecodeResult<void> JsonReader::end_seq() {
  auto p = peek_ws();
  if (p == ']') {
    eat();
    return {};
  }
  if (p == ',') {
    eat();
    if (peek_ws() == ']') return std::unexpected(peek_error("trailing comma"));
    return std::unexpected(peek_error("trailing characters"));
  }
  if (p) return std::unexpected(peek_error("trailing characters"));
  return std::unexpected(peek_error("EOF while parsing a list"));
}

// Normally finds the brace next_key stopped at. The other branches matter after a reader has
// stopped early with an error, or has not read the object to its end.
DecodeResult<void> JsonReader::end_map() {
  auto p = peek_ws();
  if (p == '}') {
    eat();
    return {};
  }
  if (p == ',') return std::unexpected(peek_error("trailing comma"));
  if (p) return std::unexpected(peek_error("trailing characters"));
  return std::unexpected(peek_error("EOF while parsing an object"));
}

// Call this after the top-level value; without it, text after a complete value would go unnoticed.
DecodeResult<void> JsonReader::end() {
  if (peek_ws()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

// Builds the "invalid type" error by parsing the value found, so that the message can show it. If
// that value is itself malformed, its syntax error is returned instead. Whitespace must already be
// skipped, because this uses peek.
DecodeError JsonReader::peek_invalid_type(std::string_view expected) {
  auto p = peek();
  DecodeError err;
  if (p == 'n') {
    eat();
    if (auto e = parse_ident("ull"); !e) return e.error();
    err = invalid_type("null", expected);
  } else if (p == 't') {
    eat();
    if (auto e = parse_ident("rue"); !e) return e.error();
    err = invalid_type("boolean `true`", expected);
  } else if (p == 'f') {
    eat();
    if (auto e = parse_ident("alse"); !e) return e.error();
    err = invalid_type("boolean `false`", expected);
  } else if (p == '-' || is_digit(p)) {
    auto n = parse_number();
    if (!n) return n.error();
    err = invalid_type(n->unexpected(), expected);
  } else if (p == '"') {
    eat();
    auto s = parse_str();
    if (!s) return s.error();
    err = invalid_type("string " + debug_quote(*s), expected);
  } else if (p == '[') {
    // Lists and maps are named but not consumed, so the position is that of the bytes before the
    // bracket.
    err = invalid_type("sequence", expected);
  } else if (p == '{') {
    err = invalid_type("map", expected);
  } else {
    return peek_error("expected value");
  }
  return fix_position(std::move(err));
}

// Passes over one value of whatever type, still checking its syntax, including string contents and
// nesting depth. Unknown record fields go through here, so a broken value in one still fails the
// whole document.
DecodeResult<void> JsonReader::skip_value() {
  auto p = peek_ws();
  if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
  switch (*p) {
    case 'n': eat(); return parse_ident("ull");
    case 't': eat(); return parse_ident("rue");
    case 'f': eat(); return parse_ident("alse");
    case '"': {
      eat();
      auto s = parse_str();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case '[':
    case '{': {
      const bool object = *p == '{';
      if (auto e = enter(); !e) return e;
      eat();
      // Errors are kept and not returned at once, so that leave runs on failure as well and the
      // depth count stays balanced.
      std::optional<DecodeError> err;
      bool first = true;
      for (;;) {
        if (object) {
          auto k = next_key(first);
          if (!k) {
            err = std::move(k.error());
            break;
          }
          if (!*k) break;
          if (auto c = parse_object_colon(); !c) {
            err = std::move(c.error());
            break;
          }
        } else {
          auto more = next_element(first);
          if (!more) {
            err = std::move(more.error());
            break;
          }
          if (!*more) break;
        }
        if (auto v = skip_value(); !v) {
          err = std::move(v.error());
          break;
        }
      }
      leave();
      if (err) return std::unexpected(std::move(*err));
      // The loops stop in front of the closing bracket; this consumes it.
      return object ? end_map() : end_seq();
    }
    default:
      if (*p == '-' || is_digit(p)) {
        auto n = scan_number(false);
        if (!n) return std::unexpected(n.error());
        return {};
      }
      return std::unexpected(peek_error("expected value"));
  }
}

// ---- value readers -------------------------------------------------------------------------

namespace {

// min is signed and max unsigned so that one struct can hold both the lowest int64 and the highest
// uint64. The name is what error messages show as the expected type.
struct IntRange {
  std::string_view name;
  std::int64_t min;
  std::uint64_t max;
};

// Reads an integer of the given range; fractions and exponents are type errors, values out of
// the range value errors.
DecodeResult<JsonNumber> read_integer(JsonReader& r, const IntRange& range) {
  auto p = r.peek_ws();
  if (!p) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (*p != '-' && !is_digit(p)) return std::unexpected(r.peek_invalid_type(range.name));
  auto n = r.parse_number();
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    // A value of this kind is never negative, so only the upper limit needs a test; the negative
    // kind below needs only the lower one. For u8, 300 and -5 are both value errors.
    case JsonNumber::Kind::U64:
      if (n->u > range.max) {
        return std::unexpected(r.fix_position(invalid_value(n->unexpected(), range.name)));
      }
      return n;
    case JsonNumber::Kind::I64:
      if (n->i < range.min) {
        return std::unexpected(r.fix_position(invalid_value(n->unexpected(), range.name)));
      }
      return n;
    // Also reached by -0 and by integers too large for 64 bits, which scan_number turns into
    // doubles; they are reported as type errors.
    case JsonNumber::Kind::F64: break;
  }
  return std::unexpected(r.fix_position(invalid_type(n->unexpected(), range.name)));
}

template <class T>
DecodeResult<T> read_unsigned(JsonReader& r, std::string_view name) {
  auto n = read_integer(r, {name, 0, std::numeric_limits<T>::max()});
  if (!n) return std::unexpected(std::move(n.error()));
  // With a minimum of 0 the I64 kind, which holds only negative numbers, has been refused, so u is
  // the member that was set and the cast cannot cut it.
  return static_cast<T>(n->u);
}

template <class T>
DecodeResult<T> read_signed(JsonReader& r, std::string_view name) {
  auto n = read_integer(r, {name, std::numeric_limits<T>::min(),
                            static_cast<std::uint64_t>(std::numeric_limits<T>::max())});
  if (!n) return std::unexpected(std::move(n.error()));
  // Positive numbers arrive as U64 even for a signed target, so the kind must choose the member.
  if (n->kind == JsonNumber::Kind::U64) return static_cast<T>(n->u);
  return static_cast<T>(n->i);
}

// The view has the short life described at parse_str; the callers copy or parse it before they
// touch the reader again.
DecodeResult<std::string_view> read_str_view(JsonReader& r, std::string_view expected) {
  auto p = r.peek_ws();
  if (!p) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (*p != '"') return std::unexpected(r.peek_invalid_type(expected));
  r.eat();
  return r.parse_str();
}

}  // namespace

DecodeResult<std::string> read_text(JsonReader& r) {
  auto s = read_str_view(r, "a string");
  if (!s) return std::unexpected(std::move(s.error()));
  return std::string(*s);
}

DecodeResult<std::filesystem::path> read_path(JsonReader& r) {
  auto s = read_str_view(r, "path string");
  if (!s) return std::unexpected(std::move(s.error()));
  return std::filesystem::path(std::string(*s));
}

DecodeResult<std::uint8_t> read_u8(JsonReader& r) { return read_unsigned<std::uint8_t>(r, "u8"); }
DecodeResult<std::uint16_t> read_u16(JsonReader& r) {
  return read_unsigned<std::uint16_t>(r, "u16");
}
DecodeResult<std::uint32_t> read_u32(JsonReader& r) {
  return read_unsigned<std::uint32_t>(r, "u32");
}
DecodeResult<std::uint64_t> read_u64(JsonReader& r) {
  return read_unsigned<std::uint64_t>(r, "u64");
}
// Same 64-bit range as read_u64 on each platform; only the type name in errors differs.
DecodeResult<std::uint64_t> read_usize(JsonReader& r) {
  return read_unsigned<std::uint64_t>(r, "usize");
}
DecodeResult<std::int32_t> read_i32(JsonReader& r) { return read_signed<std::int32_t>(r, "i32"); }
DecodeResult<std::int64_t> read_i64(JsonReader& r) { return read_signed<std::int64_t>(r, "i64"); }

// Accepts integers as well as floats. Above 2^53 an integer may be rounded to the nearest double
// without an error.
DecodeResult<double> read_f64(JsonReader& r) {
  auto p = r.peek_ws();
  if (!p) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (*p != '-' && !is_digit(p)) return std::unexpected(r.peek_invalid_type("f64"));
  auto n = r.parse_number();
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case JsonNumber::Kind::U64: return static_cast<double>(n->u);
    case JsonNumber::Kind::I64: return static_cast<double>(n->i);
    case JsonNumber::Kind::F64: break;
  }
  return n->f;
}

DecodeResult<bool> read_bool(JsonReader& r) {
  auto p = r.peek_ws();
  if (!p) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (*p == 't' || *p == 'f') {
    r.eat();
    // p is a copy of the peeked byte, so it still tells true from false after eat has moved on.
    if (auto e = r.parse_ident(*p == 't' ? "rue" : "alse"); !e) return std::unexpected(e.error());
    return *p == 't';
  }
  return std::unexpected(r.peek_invalid_type("a boolean"));
}

// Accepts null and nothing else; there is no value to return.
DecodeResult<void> read_unit(JsonReader& r) {
  auto p = r.peek_ws();
  if (!p) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (*p == 'n') {
    r.eat();
    return r.parse_ident("ull");
  }
  return std::unexpected(r.peek_invalid_type("unit"));
}

DecodeResult<std::vector<std::string>> read_text_list(JsonReader& r) {
  return read_list<std::string>(r, read_text);
}
DecodeResult<std::vector<std::uint8_t>> read_byte_list(JsonReader& r) {
  return read_list<std::uint8_t>(r, read_u8);
}
DecodeResult<std::vector<std::uint32_t>> read_u32_list(JsonReader& r) {
  return read_list<std::uint32_t>(r, read_u32);
}
DecodeResult<std::vector<std::uint64_t>> read_u64_list(JsonReader& r) {
  return read_list<std::uint64_t>(r, read_u64);
}
DecodeResult<std::map<std::string, std::string>> read_text_map(JsonReader& r) {
  return read_map<std::string>(r, read_text);
}

DecodeResult<std::optional<std::string>> read_optional_text(JsonReader& r) {
  return read_optional<std::string>(r, read_text);
}
// Reads a JSON string or null, exactly as read_optional_text does, and not an array of numbers.
DecodeResult<std::optional<std::string>> read_optional_text_bytes(JsonReader& r) {
  return read_optional<std::string>(r, read_text);
}
DecodeResult<std::optional<std::filesystem::path>> read_optional_path(JsonReader& r) {
  return read_optional<std::filesystem::path>(r, read_path);
}
DecodeResult<std::optional<bool>> read_optional_bool(JsonReader& r) {
  return read_optional<bool>(r, read_bool);
}
DecodeResult<std::optional<std::uint64_t>> read_optional_u64(JsonReader& r) {
  return read_optional<std::uint64_t>(r, read_u64);
}
DecodeResult<std::optional<double>> read_optional_f64(JsonReader& r) {
  return read_optional<double>(r, read_f64);
}
DecodeResult<std::optional<std::vector<std::uint32_t>>> read_optional_u32_list(JsonReader& r) {
  return read_optional<std::vector<std::uint32_t>>(r, read_u32_list);
}
DecodeResult<std::optional<std::vector<std::uint8_t>>> read_optional_byte_list(JsonReader& r) {
  return read_optional<std::vector<std::uint8_t>>(r, read_byte_list);
}
DecodeResult<std::optional<std::map<std::string, std::string>>> read_optional_text_map(
    JsonReader& r) {
  return read_optional<std::map<std::string, std::string>>(r, read_text_map);
}

// Tells only whether something other than null was there: false for null, true for a value, which
// is checked for syntax and dropped.
DecodeResult<bool> read_optional_ignored(JsonReader& r) {
  if (r.peek_ws() == 'n') {
    r.eat();
    if (auto e = r.parse_ident("ull"); !e) return std::unexpected(e.error());
    return false;
  }
  if (auto e = r.skip_value(); !e) return std::unexpected(e.error());
  return true;
}

// ---- date-time texts -----------------------------------------------------------------------

DecodeResult<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
  const auto too_short = [] { return decode_fail("premature end of input"); };
  const auto invalid = [] { return decode_fail("input contains invalid characters"); };
  const auto out_of_range = [] { return decode_fail("input is out of range"); };
  // 19 is the length of "2024-01-31T12:00:00", so the fixed positions up to the seconds can be
  // indexed below without further checks.
  if (s.size() < 19) return too_short();
  auto digit = [&](std::size_t i) -> int {
    char c = s[i];
    return c >= '0' && c <= '9' ? c - '0' : -1;
  };
  auto two = [&](std::size_t i, int& out) {
    // The second digit is looked at only if the first is one, and out is written only on success.
    int a = digit(i), b = a < 0 ? -1 : digit(i + 1);
    if (a < 0 || b < 0) return false;
    out = a * 10 + b;
    return true;
  };
  int y1, y2, month, day, hour, minute, second;
  if (!two(0, y1) || !two(2, y2)) return invalid();
  if (s[4] != '-') return invalid();
  if (!two(5, month)) return invalid();
  if (s[7] != '-') return invalid();
  if (!two(8, day)) return invalid();
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return invalid();
  if (!two(11, hour)) return invalid();
  if (s[13] != ':') return invalid();
  if (!two(14, minute)) return invalid();
  if (s[16] != ':') return invalid();
  if (!two(17, second)) return invalid();
  const int year = y1 * 100 + y2;
  // Second 60 is let through for leap seconds. Day 31 passes for each month here; the calendar
  // check further down refuses dates such as 30 February.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return out_of_range();
  }
  std::string_view rest = s.substr(19);
  std::int64_t nanos = 0;
  if (!rest.empty() && rest[0] == '.') {
    rest.remove_prefix(1);
    if (rest.empty()) return too_short();
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 0) return invalid();
    std::int64_t scale = 100000000;
    // Fills nine places from the left: ".5" gives 500000000. Digits after the ninth are accepted
    // but cut off, not rounded.
    for (std::size_t i = 0; i < n && i < 9; ++i) {
      nanos += (rest[i] - '0') * scale;
      scale /= 10;
    }
    rest.remove_prefix(n);
  }
  int offset = 0;
  if (rest.empty()) return too_short();
  if (rest[0] == 'Z' || rest[0] == 'z') {
    rest.remove_prefix(1);
  } else {
    bool negative;
    if (rest[0] == '+') {
      negative = false;
      rest.remove_prefix(1);
    } else if (rest[0] == '-') {
      negative = true;
      rest.remove_prefix(1);
    } else if (rest.starts_with("\xE2\x88\x92")) {  // U+2212 MINUS SIGN
      negative = true;
      rest.remove_prefix(3);
    } else {
      return invalid();
    }
    auto is_d = [](char c) { return c >= '0' && c <= '9'; };
    if (rest.size() < 2) return too_short();
    if (!is_d(rest[0]) || !is_d(rest[1])) return invalid();
    int oh = (rest[0] - '0') * 10 + (rest[1] - '0');
    rest.remove_prefix(2);
    if (rest.empty()) return too_short();
    if (rest[0] != ':') return invalid();
    rest.remove_prefix(1);
    if (rest.size() < 2) return too_short();
    // Keeps two kinds of failure apart: "+05:75" is well formed but out of range, while "+05:7x"
    // has an invalid character.
    if (rest[0] >= '6' && rest[0] <= '9' && is_d(rest[1])) return out_of_range();
    if (!(rest[0] >= '0' && rest[0] <= '5') || !is_d(rest[1])) return invalid();
    int om = (rest[0] - '0') * 10 + (rest[1] - '0');
    rest.remove_prefix(2);
    offset = (oh * 60 + om) * 60;
    // Hours have no test of their own; the total is limited to 23:59, so "+24:00" fails here.
    if (offset > (23 * 60 + 59) * 60) return out_of_range();
    if (negative) offset = -offset;
  }
  if (!rest.empty()) return decode_fail("trailing input");
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return out_of_range();
  // Whole seconds since the epoch (a leap second 60 counts as the next second).
  const std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
  // The offset is subtracted because the text gives local time: 12:00:00+02:00 has offset 7200 and
  // becomes 10:00:00 UTC.
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  using Dur = std::chrono::system_clock::duration;
  constexpr std::int64_t per_sec = std::chrono::duration_cast<Dur>(std::chrono::seconds(1)).count();
  // How many seconds fit depends on the tick of the platform's clock. The one second held back
  // leaves room for the fraction added at the end.
  const std::int64_t max_secs = std::numeric_limits<Dur::rep>::max() / per_sec - 1;
  if (secs > max_secs || secs < -max_secs) return out_of_range();
  auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(secs));
  // The fraction is added forwards before the epoch too: 1969-12-31T23:59:59.5Z is -1 s plus 0.5
  // s. The cast drops digits finer than the clock's tick.
  return tp + std::chrono::duration_cast<Dur>(std::chrono::nanoseconds(nanos));
}

DecodeResult<std::chrono::system_clock::time_point> read_rfc3339_system_time(JsonReader& r) {
  auto s = read_str_view(r, "a string");
  if (!s) return std::unexpected(std::move(s.error()));
  return parse_rfc3339(*s);
}

namespace {

struct TimeParts {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
};

// The definition is built on the first call and shared afterwards; a function-local static is
// initialised once even with several threads.
const RecordDef<TimeParts>& time_parts_def() {
  static const RecordDef<TimeParts> def{
      "SystemTime",
      {required("secs_since_epoch", &TimeParts::secs, read_u64),
       required("nanos_since_epoch", &TimeParts::nanos, read_u32)}};
  return def;
}

}  // namespace

DecodeResult<std::chrono::system_clock::time_point> read_system_time(JsonReader& r) {
  auto parts = read_record(r, time_parts_def());
  if (!parts) return std::unexpected(std::move(parts.error()));
  using Dur = std::chrono::system_clock::duration;
  constexpr std::int64_t per_sec = std::chrono::duration_cast<Dur>(std::chrono::seconds(1)).count();
  constexpr auto max_secs = static_cast<std::uint64_t>(std::numeric_limits<Dur::rep>::max() / per_sec - 1);
  // Whole seconds carried out of the nanoseconds count too; the sum is checked before it is formed.
  const std::uint64_t carry = parts->nanos / 1000000000u;
  // The order of the two tests matters: max_secs - secs is unsigned and would wrap if secs were
  // larger, so that case is settled first.
  if (parts->secs > max_secs || carry > max_secs - parts->secs) {
    return std::unexpected(r.fix_position({"overflow deserializing SystemTime"}));
  }
  const std::uint64_t secs = parts->secs + carry;
  const std::uint64_t nanos = parts->nanos % 1000000000u;
  return std::chrono::system_clock::time_point(
      std::chrono::seconds(static_cast<std::int64_t>(secs)) +
      std::chrono::duration_cast<Dur>(std::chrono::nanoseconds(nanos)));
}

DecodeResult<std::optional<std::chrono::system_clock::time_point>> read_optional_system_time(
    JsonReader& r) {
  return read_optional<std::chrono::system_clock::time_point>(r, read_system_time);
}

// ---- free-form values ----------------------------------------------------------------------

DecodeResult<nlohmann::json> read_json_value(JsonReader& r) {
  auto p = r.peek_ws();
  if (!p) return std::unexpected(r.peek_error("EOF while parsing a value"));
  switch (*p) {
    case 'n':
      r.eat();
      if (auto e = r.parse_ident("ull"); !e) return std::unexpected(e.error());
      return nlohmann::json(nullptr);
    case 't':
    case 'f': {
      auto b = read_bool(r);
      if (!b) return std::unexpected(std::move(b.error()));
      return nlohmann::json(*b);
    }
    case '"': {
      auto s = read_text(r);
      if (!s) return std::unexpected(std::move(s.error()));
      return nlohmann::json(std::move(*s));
    }
    case '[': {
      auto list = read_list<nlohmann::json>(r, read_json_value);
      if (!list) return std::unexpected(std::move(list.error()));
      nlohmann::json out = nlohmann::json::array();
      for (auto& v : *list) out.push_back(std::move(v));
      return out;
    }
    case '{': {
      auto map = read_map<nlohmann::json>(r, read_json_value);
      if (!map) return std::unexpected(std::move(map.error()));
      nlohmann::json out = nlohmann::json::object();
      for (auto& [k, v] : *map) out[k] = std::move(v);
      return out;
    }
    default: break;
  }
  // Since a value of whatever type is welcome here, a wrong byte is a syntax error and not a type
  // mismatch.
  if (*p != '-' && !is_digit(p)) return std::unexpected(r.peek_error("expected value"));
  auto n = r.parse_number();
  if (!n) return std::unexpected(n.error());
  // The kind is carried over into the json number type, which read_u64_number_or_text and
  // read_i64_number_or_text depend on to tell integers from floats.
  switch (n->kind) {
    case JsonNumber::Kind::U64: return nlohmann::json(n->u);
    case JsonNumber::Kind::I64: return nlohmann::json(n->i);
    case JsonNumber::Kind::F64: break;
  }
  return nlohmann::json(n->f);
}

namespace {

// The decimal text of a number-or-text value: an optional sign ('-' only when signed), then
// digits; the magnitude limit is the type's largest value (one more for a negative one).
DecodeResult<std::uint64_t> decimal_magnitude(std::string_view s, bool allow_minus, std::uint64_t limit,
                                              std::uint64_t negative_limit, bool& negative) {
  negative = false;
  if (s.empty()) return decode_fail("cannot parse integer from empty string");
  std::string_view digits = s;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
  } else if (digits[0] == '-' && allow_minus) {
    negative = true;
    digits.remove_prefix(1);
  }
  // A lone sign ends up here. A '-' that is not allowed was left in place and fails in the loop as
  // an invalid digit.
  if (digits.empty()) return decode_fail("invalid digit found in string");
  const std::uint64_t max = negative ? negative_limit : limit;
  std::uint64_t out = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return decode_fail("invalid digit found in string");
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so out never wraps. With the int64 limit ending in 807, out
    // 922337203685477580 and digit 8, (max - 8) / 10 ends in 579 and the digit does not fit; with
    // the negative limit ending in 808 it ends in 580 and does. The loop goes on after an overflow
    // so that a bad character further on is still reported as such.
    if (out > (max - d) / 10) overflow = true;
    if (!overflow) out = out * 10 + d;
  }
  if (overflow) {
    return decode_fail(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  }
  return out;
}

}  // namespace

DecodeResult<std::uint64_t> read_u64_number_or_text(JsonReader& r) {
  auto v = read_json_value(r);
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Negative numbers and floats land here; 5.0 is refused although its value is whole.
  if (v->is_number()) return decode_fail("Invalid number");
  if (!v->is_string()) return decode_fail("wrong type");
  bool negative = false;
  const auto max = std::numeric_limits<std::uint64_t>::max();
  return decimal_magnitude(v->get_ref<const std::string&>(), false, max, max, negative);
}

DecodeResult<std::int64_t> read_i64_number_or_text(JsonReader& r) {
  auto v = read_json_value(r);
  if (!v) return std::unexpected(std::move(v.error()));
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The unsigned test must come first, because is_number_integer is also true for unsigned numbers
  // and would skip the range check.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > kMax) return decode_fail("Invalid number");
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number()) return decode_fail("Invalid number");
  if (!v->is_string()) return decode_fail("wrong type");
  bool negative = false;
  // A negative number may be one larger in magnitude than a positive one, hence kMax + 1.
  auto magnitude = decimal_magnitude(v->get_ref<const std::string&>(), true, kMax, kMax + 1, negative);
  if (!magnitude) return std::unexpected(std::move(magnitude.error()));
  if (!negative) return static_cast<std::int64_t>(*magnitude);
  // The magnitude 2^63 has no positive int64 to negate, so the minimum is returned directly.
  return *magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*magnitude);
}

// ---- record readers ------------------------------------------------------------------------

namespace detail {

// The type-independent core of the record readers: it knows fields only by index, below
// field_count, and reaches them through the callbacks. A record may be an object, matched by key,
// or an array, matched by position. On failure some fields may already have been filled through
// read_field.
DecodeResult<void> read_record_erased(
    JsonReader& r, std::string_view expecting, std::string_view length_text,
    std::size_t field_count, const std::function<std::string_view(std::size_t)>& key_of,
    const std::function<Presence(std::size_t)>& presence,
    const std::function<DecodeResult<void>(std::size_t)>& read_field,
    const std::function<void(std::size_t)>& absent) {
  auto p = r.peek_ws();
  if (!p) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (*p != '{' && *p != '[') return std::unexpected(r.peek_invalid_type(expecting));
  const bool object = *p == '{';
  if (auto e = r.enter(); !e) return e;
  r.eat();

  // Keys may come in any order. The key view may be overwritten by the value read, so only the
  // index is used after that point.
  auto visit_map = [&]() -> DecodeResult<void> {
    std::vector<bool> seen(field_count, false);
    bool first = true;
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      // Matched in place: by length, then by bytes.
      std::optional<std::size_t> idx;
      for (std::size_t i = 0; i < field_count; ++i) {
        std::string_view k = key_of(i);
        if (k.size() == (*key)->size() && k == **key) {
          idx = i;
          break;
        }
      }
      // Duplicates are refused only for known fields, and before their second value is read, so
      // the first value is not overwritten.
      if (idx && seen[*idx]) return std::unexpected(duplicate_field(**key));
      if (auto c = r.parse_object_colon(); !c) return c;
      if (!idx) {
        // Unknown keys are tolerated, but their value must be consumed for next_key to find the
        // comma or brace.
        if (auto s = r.skip_value(); !s) return s;
        continue;
      }
      if (auto v = read_field(*idx); !v) return v;
      seen[*idx] = true;
    }
    // Missing required fields are looked for in a pass of their own, so absent is not called for a
    // record that fails on one.
    for (std::size_t i = 0; i < field_count; ++i) {
      if (seen[i]) continue;
      if (presence(i) == Presence::Required) return std::unexpected(missing_field(key_of(i)));
    }
    for (std::size_t i = 0; i < field_count; ++i) {
      if (!seen[i]) absent(i);
    }
    return {};
  };

  // In an array a value belongs to the field at the same index. Once the bracket is reached,
  // next_element leaves it unread and keeps returning false, so the remaining fields are handled
  // one by one.
  auto visit_seq = [&]() -> DecodeResult<void> {
    bool first = true;
    for (std::size_t i = 0; i < field_count; ++i) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        Presence pr = presence(i);
        // Stricter than the object form: an Optional field may be left out of an object but not
        // off the end of an array. The index i equals the number of elements that were read.
        if (pr == Presence::Required || pr == Presence::Optional) {
          return std::unexpected(invalid_length(i, length_text));
        }
        absent(i);
        continue;
      }
      if (auto v = read_field(i); !v) return v;
    }
    return {};
  };

  DecodeResult<void> ret = object ? visit_map() : visit_seq();
  // Runs on failure as well, to give back the level taken by enter. The closing bracket is then
  // tried even if ret holds an error.
  r.leave();
  DecodeResult<void> end = object ? r.end_map() : r.end_seq();
  // The error from the fields takes precedence over one from the end. If it has no position it
  // gets the current one, so a missing field is reported just after the closing brace.
  if (!ret) return std::unexpected(r.fix_position(std::move(ret.error())));
  if (!end) return std::unexpected(r.fix_position(std::move(end.error())));
  return {};
}

}  // namespace detail

// ---- the writer ----------------------------------------------------------------------------

void JsonWriter::indent() {
  // Two spaces per open level. The end functions pop their level first, which lines the closing
  // bracket up with its parent.
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

void JsonWriter::before_value() {
  // After a key the comma and line break are already written, so the value follows directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no neighbours and needs no separator.
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.first) out_.push_back(',');
  top.first = false;
  if (pretty_) indent();
}

void JsonWriter::key(std::string_view k) {
  // Needs an open object: back on an empty stack is undefined. The value must follow next, since
  // after_key_ suppresses its separator.
  Level& top = stack_.back();
  if (!top.first) out_.push_back(',');
  top.first = false;
  if (pretty_) indent();
  escaped(k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::begin_object() {
  before_value();
  stack_.push_back({true, true});
  // Cleared on opening so that an empty container closes as "{}" on one line; whatever is written
  // inside sets it again.
  has_value_ = false;
  out_.push_back('{');
}

void JsonWriter::end_object() {
  stack_.pop_back();
  if (pretty_ && has_value_) indent();
  out_.push_back('}');
  // The finished object is itself a value of its parent, so the parent's bracket goes on a new
  // line even if this object was empty.
  has_value_ = true;
}

void JsonWriter::begin_array() {
  before_value();
  stack_.push_back({false, true});
  has_value_ = false;
  out_.push_back('[');
}

void JsonWriter::end_array() {
  stack_.pop_back();
  if (pretty_ && has_value_) indent();
  out_.push_back(']');
  has_value_ = true;
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
  has_value_ = true;
}

void JsonWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  has_value_ = true;
}

void JsonWriter::u64(std::uint64_t v) {
  before_value();
  out_ += fmt::format("{}", v);
  has_value_ = true;
}

void JsonWriter::i64(std::int64_t v) {
  before_value();
  out_ += fmt::format("{}", v);
  has_value_ = true;
}

void JsonWriter::f64(double v) {
  before_value();
  // NaN and infinities come out as null, so they do not survive a round trip as numbers.
  out_ += format_json_f64(v);
  has_value_ = true;
}

void JsonWriter::string(std::string_view v) {
  before_value();
  escaped(v);
  has_value_ = true;
}

void JsonWriter::escaped(std::string_view v) {
  // Declared outside the if because v may point into it until the text is appended. Keys and
  // strings both pass through here, so invalid UTF-8 is repaired in either.
  std::string repaired;
  if (!is_valid_utf8(v)) {
    repaired = to_lossy_utf8(v);
    v = repaired;
  }
  append_quoted_escaped(out_, v, /*escape_del=*/false, /*upper_hex=*/false);
}

void write_value(JsonWriter& w, bool v) { w.boolean(v); }
void write_value(JsonWriter& w, double v) { w.f64(v); }
void write_value(JsonWriter& w, std::string_view v) { w.string(v); }
void write_value(JsonWriter& w, const std::string& v) { w.string(v); }
// Without this overload a string literal would go to the bool version, since pointer to bool is a
// standard conversion and beats the one to string_view.
void write_value(JsonWriter& w, const char* v) { w.string(v); }
void write_value(JsonWriter& w, const std::filesystem::path& v) { w.string(v.native()); }

// Writes a json tree by calling itself for nested values, in the order the json object iterates
// its keys.
void write_value(JsonWriter& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: w.null(); return;
    case nlohmann::json::value_t::boolean: w.boolean(v.get<bool>()); return;
    case nlohmann::json::value_t::number_unsigned: w.u64(v.get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_integer: w.i64(v.get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_float: w.f64(v.get<double>()); return;
    case nlohmann::json::value_t::string: w.string(v.get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::array:
      w.begin_array();
      for (const auto& e : v) write_value(w, e);
      w.end_array();
      return;
    case nlohmann::json::value_t::object:
      w.begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.key(it.key());
        write_value(w, it.value());
      }
      w.end_object();
      return;
    // JSON has no binary type, so the bytes are written as an array of numbers and read back as a
    // plain list.
    case nlohmann::json::value_t::binary:
      w.begin_array();
      for (auto b : v.get_binary()) w.u64(b);
      w.end_array();
      return;
  }
}

}  // namespace qv
