/*
 * Validates and repairs UTF-8, then trims, splits, quotes and lower-cases text. Checking and
 * repair share one strict sequence test, so text that passes is_valid_utf8 comes out of
 * to_lossy_utf8 unchanged. The white-space functions step through next_code_point, which tests
 * nothing, so bytes of unknown origin must be checked or repaired before they get there. Quoting
 * and lower-casing work byte by byte and leave bytes from 0x80 up as they are. No state is kept
 * between calls.
 */
#include "core/text.h"

namespace qv {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

// Length of the valid UTF-8 sequence starting at pos, or 0 when it is invalid.
std::size_t valid_sequence_length(std::string_view s, std::size_t pos) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(pos);
  std::size_t left = s.size() - pos;
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t i) { return (b(i) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 fall through to the final 0, as they could only encode values below
  // 0x80, which belong in one byte.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(pos + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(pos + 1) || !cont(pos + 2)) return 0;
    unsigned char c1 = b(pos + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(pos + 1) || !cont(pos + 2) || !cont(pos + 3)) return 0;
    unsigned char c1 = b(pos + 1);
    // After 0xF0 a second byte below 0x90 would encode a value under U+10000, an overlong form;
    // after 0xF4 one above 0x8F would pass U+10FFFF, the last code point.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// Length of the maximal invalid prefix to replace by one U+FFFD.
std::size_t invalid_prefix_length(std::string_view s, std::size_t pos) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(pos);
  std::size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
  std::size_t n = 1;
  while (n < need && pos + n < s.size() && (b(pos + n) & 0xC0) == 0x80) {
    // The second byte has narrower limits after these four leads. ED A0 80 stops here with 1, and
    // the two stray continuation bytes are then replaced singly, giving three U+FFFD in all.
    if (n == 1) {
      unsigned char c1 = b(pos + 1);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
          (c == 0xF4 && c1 > 0x8F))
        break;
    }
    ++n;
  }
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = valid_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_lossy_utf8(std::string_view bytes) {
  std::string out;
  // Only a first guess: a replacement takes three bytes, so a single bad byte makes the output
  // longer than the input.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = valid_sequence_length(bytes, i);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += invalid_prefix_length(bytes, i);
    }
  }
  return out;
}

// Picks the length from the lead byte alone and reads the following bytes without a bounds check,
// so pos must be at the start of a complete sequence. E2 82 AC gives 0x2000 + 0x80 + 0x2C = U+20AC
// and moves pos by 3.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(pos);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  if (c < 0xE0) {
    char32_t cp = ((c & 0x1F) << 6) | (b(pos + 1) & 0x3F);
    pos += 2;
    return cp;
  }
  if (c < 0xF0) {
    char32_t cp = ((c & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
    pos += 3;
    return cp;
  }
  char32_t cp = ((c & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) |
                (b(pos + 3) & 0x3F);
  pos += 4;
  return cp;
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start_unicode_whitespace(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decoding moves a copy, so pos still marks the start of the first character that is kept.
    std::size_t next = pos;
    if (!is_unicode_whitespace(next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  text = trim_start_unicode_whitespace(text);
  // Scans forward, as sequences are decoded from their lead byte, and end stays just past the last
  // character that is not white space. "a b " sets end to 1, then 3, and yields "a b"; text of
  // white space alone leaves 0 and yields an empty view. The view points into the caller's buffer.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = next_code_point(text, pos);
    if (!is_unicode_whitespace(c)) end = pos;
  }
  return text.substr(0, end);
}

std::vector<std::string> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    char32_t c = next_code_point(text, pos);
    if (is_unicode_whitespace(c)) {
      // The test for an empty word makes a run of separators count as one and drops leading ones.
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is cleared before the next word is
      // gathered.
      current.clear();
    } else {
      current.append(text.substr(start, pos - start));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

void append_quoted_escaped(std::string& out, std::string_view text, bool escape_del,
                           bool upper_hex) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper_hex ? kUpper : kLower;
  out.push_back('"');
  for (char ch : text) {
    // Without the unsigned cast, UTF-8 bytes would be negative where char is signed and would pass
    // the test for control characters below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || (escape_del && c == 0x7f)) {
          out += "\\u00";
          out.push_back(digits[c >> 4]);
          out.push_back(digits[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace qv
