/*
 * Packs bytes into 14-bit values and writes each value as one character, or reads such text back.
 * Encoding keeps leftover bits in an accumulator and looks each full group up in a table; decoding
 * goes from UTF-8 to characters, to table positions, to bytes, and stops at the first step that
 * refuses the text. The tables are built on first use and then shared unchanged. Both directions
 * must agree on the bit order and on the marker that tells how much of a partial last group
 * counts.
 */
#include "crypt/base_utf8.h"

namespace qv {

namespace {

constexpr unsigned kGroupBits = 14;
constexpr std::uint32_t kGroupMask = (1u << kGroupBits) - 1;

bool is_scalar_value(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Strict UTF-8 decoding (no overlongs, no surrogates).
std::optional<std::u32string> utf8_to_chars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size() / 3 + 1);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    char32_t c = 0;
    // The smallest code point that needs this length. The bytes C0 80 decode to 0, below the 0x80
    // of a two-byte form, so they are refused; otherwise one character would have several
    // spellings.
    char32_t min = 0;
    if (b0 < 0x80) {
      len = 1, c = b0, min = 0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, c = b0 & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (b & 0x3F);
    }
    if (c < min || !is_scalar_value(c)) return std::nullopt;
    out.push_back(c);
    i += len;
  }
  return out;
}

// Values of the characters, most significant bits first, into whole bytes. `last_bits` is
// the number of meaningful bits of the final value; the rest must be zero.
std::optional<std::vector<std::uint8_t>> values_to_bytes(const std::vector<std::uint32_t>& values,
                                                         unsigned last_bits) {
  if (values.empty()) return std::vector<std::uint8_t>{};
  const std::size_t bits = (values.size() - 1) * kGroupBits + last_bits;
  if (bits % 8 != 0) return std::nullopt;
  const unsigned padding = kGroupBits - last_bits;
  // The encoder fills the unused low bits with zeros, so set bits there mean text it did not
  // write, or a last character that is no marker.
  if (padding > 0 && (values.back() & ((1u << padding) - 1)) != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(bits / 8);
  std::uint32_t acc = 0;
  unsigned held = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const bool last = i + 1 == values.size();
    const unsigned take = last ? last_bits : kGroupBits;
    // At most 7 bits are left over from the round before, so acc never holds more than 21 bits.
    // The last value drops its padding first, which keeps the final byte aligned.
    acc = (acc << take) | (last ? values[i] >> padding : values[i]);
    held += take;
    while (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> held) & 0xFF));
    }
    acc &= (1u << held) - 1;
  }
  return out;
}

}  // namespace

const std::vector<char32_t>& ENCRYPTED_NAME_ALPHABET() {
  static const std::vector<char32_t> table = [] {
    std::vector<char32_t> t;
    t.reserve(ENCRYPTED_NAME_ALPHABET_SIZE);
    for (char32_t c = ENCRYPTED_NAME_FIRST_CHAR;
         c < ENCRYPTED_NAME_FIRST_CHAR + ENCRYPTED_NAME_ALPHABET_SIZE; ++c) {
      if (is_scalar_value(c)) t.push_back(c);
    }
    return t;
  }();
  return table;
}

const std::vector<char32_t>& ENCRYPTED_NAME_SMALL_ALPHABET() {
  static const std::vector<char32_t> table = [] {
    std::vector<char32_t> t;
    t.reserve(ENCRYPTED_NAME_SMALL_ALPHABET_SIZE);
    for (char32_t i = 0; i < ENCRYPTED_NAME_SMALL_ALPHABET_SIZE; ++i) {
      t.push_back(ENCRYPTED_NAME_FIRST_CHAR + i);
    }
    return t;
  }();
  return table;
}

// The marker characters are the first 14 of the large alphabet, so this one index also resolves a
// marker, to its position 0 to 13.
const std::unordered_map<char32_t, std::uint32_t>& ENCRYPTED_NAME_ALPHABET_INDEX() {
  static const std::unordered_map<char32_t, std::uint32_t> index = [] {
    const std::vector<char32_t>& alphabet = ENCRYPTED_NAME_ALPHABET();
    std::unordered_map<char32_t, std::uint32_t> m;
    m.reserve(alphabet.size());
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
      m.insert_or_assign(alphabet[i], static_cast<std::uint32_t>(i));
    }
    return m;
  }();
  return index;
}

std::string encode_name_alphabet(std::span<const std::uint8_t> bytes) {
  const std::vector<char32_t>& alphabet = ENCRYPTED_NAME_ALPHABET();
  std::string out;
  // Three UTF-8 bytes for each character, with room for a partial group and its marker.
  out.reserve((bytes.size() * 8 / kGroupBits + 2) * 3);
  std::uint32_t acc = 0;
  unsigned held = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    held += 8;
    // At most 13 bits wait here before a byte is added, which makes 21, so one byte completes no
    // more than one group.
    if (held >= kGroupBits) {
      held -= kGroupBits;
      append_utf8(out, alphabet[(acc >> held) & kGroupMask]);
      acc &= (1u << held) - 1;
    }
  }
  // The single byte FF leaves 8 bits: shifted up by 6 they give the value 0x3FC0, written as
  // U+8DC0, and the marker is element 13 - 8 = 5, U+4E05. Input of a multiple of 7 bytes ends on a
  // full group and gets no marker.
  if (held > 0) {
    append_utf8(out, alphabet[(acc << (kGroupBits - held)) & kGroupMask]);
    append_utf8(out, ENCRYPTED_NAME_SMALL_ALPHABET()[13 - held]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_name_alphabet(std::string_view text) {
  std::optional<std::u32string> chars = utf8_to_chars(text);
  if (!chars) return std::nullopt;
  const auto& index = ENCRYPTED_NAME_ALPHABET_INDEX();
  std::vector<std::uint32_t> values;
  values.reserve(chars->size());
  for (char32_t c : *chars) {
    auto it = index.find(c);
    if (it == index.end()) return std::nullopt;
    values.push_back(it->second);
  }
  // Position 13 would mean a group of 0 bits, which the encoder never writes, so only 0 to 12
  // count as markers. A marker also needs a group before it. If this reading does not give whole
  // bytes, the last character is taken as a full group below.
  if (values.size() >= 2 && values.back() < ENCRYPTED_NAME_SMALL_ALPHABET_SIZE - 1) {
    const unsigned last_bits = 13 - values.back();
    std::vector<std::uint32_t> groups(values.begin(), values.end() - 1);
    if (auto bytes = values_to_bytes(groups, last_bits)) return bytes;
  }
  return values_to_bytes(values, kGroupBits);
}

}  // namespace qv
