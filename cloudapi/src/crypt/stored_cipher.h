// The cipher under every stored text (login records of saved accounts, stored passwords):
// AES-256-CBC with PKCS#7 padding, the key and IV the first 48 bytes of PBKDF2-HMAC-SHA1 over
// the passphrase (1000 iterations). Nothing but the cipher text is stored; the salt is one
// fixed value of the program. Also the digests request signing and rapid upload use.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv {

// The salt of every stored text.
inline constexpr std::array<std::uint8_t, 8> STORED_TEXT_SALT = {0x51, 0x76, 0x32, 0xA7,
                                                                 0x1C, 0xE4, 0x5B, 0x90};
inline constexpr unsigned kStoredTextIterations = 1000;

// PBKDF2 (RFC 8018) with HMAC-SHA1; length bytes of output.
std::vector<std::uint8_t> pbkdf2_hmac_sha1(std::string_view password,
                                           std::span<const std::uint8_t> salt,
                                           unsigned iterations, std::size_t length);

// Key (32 bytes) then IV (16 bytes).
std::array<std::uint8_t, 48> derive_stored_text_key(std::string_view passphrase,
                                                    std::span<const std::uint8_t> salt);

// (n / 16 + 1) * 16 cipher bytes for n plain bytes.
std::vector<std::uint8_t> encrypt_bytes_with_password(
    std::span<const std::uint8_t> plain, std::string_view passphrase,
    std::span<const std::uint8_t> salt = STORED_TEXT_SALT);
// Every failure (length, padding, wrong passphrase noticed by the padding) is InvalidData
// "invalid data"; nothing partial is returned.
Result<std::vector<std::uint8_t>> decrypt_bytes_with_password(
    std::span<const std::uint8_t> cipher, std::string_view passphrase,
    std::span<const std::uint8_t> salt = STORED_TEXT_SALT);

// The Base64 layer around the cipher, with the fixed salt.
std::string encrypt_base64_with_password(std::span<const std::uint8_t> plain,
                                         std::string_view passphrase);
// Base64DecodeError for text that is not padded standard Base64, else as the cipher.
Result<std::vector<std::uint8_t>> decrypt_base64_with_password(std::string_view text,
                                                               std::string_view passphrase);

std::array<std::uint8_t, 16> md5_digest(std::span<const std::uint8_t> bytes);
// 32 lower-case hexadecimal digits.
std::string md5_hex(std::span<const std::uint8_t> bytes);
std::string md5_hex(std::string_view text);
// 40 lower-case hexadecimal digits.
std::string sha1_hex(std::span<const std::uint8_t> bytes);
// Lower-case hexadecimal, two digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace qv
