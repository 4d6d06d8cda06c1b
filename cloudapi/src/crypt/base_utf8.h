// The text form of encrypted names: cipher bytes written as CJK ideographs, 14 bits per
// character, with a small alphabet for the length marker of a final partial group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv {

inline constexpr char32_t ENCRYPTED_NAME_FIRST_CHAR = 0x4E00;
inline constexpr std::size_t ENCRYPTED_NAME_ALPHABET_SIZE = 16384;  // 2^14
inline constexpr std::size_t ENCRYPTED_NAME_SMALL_ALPHABET_SIZE = 14;

// U+4E00 .. U+8DFF in ascending order; element i is the character of the 14-bit value i.
const std::vector<char32_t>& ENCRYPTED_NAME_ALPHABET();
// U+4E00 .. U+4E0D; element 13 - r marks a final group that holds r bits (1 to 13).
const std::vector<char32_t>& ENCRYPTED_NAME_SMALL_ALPHABET();
// Character -> position in ENCRYPTED_NAME_ALPHABET; exactly its 16384 characters.
const std::unordered_map<char32_t, std::uint32_t>& ENCRYPTED_NAME_ALPHABET_INDEX();

// The bytes as alphabet characters (UTF-8): the bit string, most significant bit of the first
// byte first, cut into 14-bit groups; a final group of r < 14 bits is shifted to the top of its
// value and followed by the marker ENCRYPTED_NAME_SMALL_ALPHABET[13 - r].
std::string encode_name_alphabet(std::span<const std::uint8_t> bytes);

// The reverse of encode_name_alphabet. Absent for text that is not valid UTF-8, holds a
// character outside the alphabet or does not make whole bytes. A text whose last character
// can be read both as a marker and as a full group is read as a marker (the form that gives
// whole bytes with zero padding bits).
std::optional<std::vector<std::uint8_t>> decode_name_alphabet(std::string_view text);

}  // namespace qv
