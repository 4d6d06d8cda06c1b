// Text helpers: UTF-8 validation and repair, Unicode white space.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The value of a hexadecimal digit, or -1 for any other character.
int hex_value(char c);

bool is_valid_utf8(std::string_view bytes);
// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string to_lossy_utf8(std::string_view bytes);
// Decodes one code point at pos (the text must be valid UTF-8); advances pos.
char32_t next_code_point(std::string_view text, std::size_t& pos);
bool is_unicode_whitespace(char32_t c);
// Splits at runs of Unicode white space; leading and trailing white space is ignored.
std::vector<std::string> split_unicode_whitespace(std::string_view text);
std::string_view trim_unicode_whitespace(std::string_view text);
std::string_view trim_start_unicode_whitespace(std::string_view text);

// Appends text in double quotes with the escapes JSON and TOML basic strings share (quote,
// backslash, b f n r t), other control characters as u00XX escapes, and DEL too when
// escape_del.
void append_quoted_escaped(std::string& out, std::string_view text, bool escape_del,
                           bool upper_hex);

// ASCII letters to lower case; every other byte (UTF-8 sequences included) unchanged.
std::string ascii_lowercase(std::string_view text);

}  // namespace qv
