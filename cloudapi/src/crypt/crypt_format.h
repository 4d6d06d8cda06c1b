// The stored form of a file in an encrypted folder: a 44-byte header (salt, nonce, block size),
// then the content in blocks sealed with XChaCha20-Poly1305 under a key derived from the folder
// password and the salt. One definition of the layout for every reader of stored files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"

namespace qv {

inline constexpr std::uint64_t CRYPT_HEADER_SIZE = 44;
inline constexpr std::uint64_t CRYPT_SALT_SIZE = 16;
inline constexpr std::uint64_t CRYPT_NONCE_SIZE = 24;
inline constexpr std::uint64_t CRYPT_TAG_SIZE = 16;
// Every file this system creates uses this block size; the header may name another.
inline constexpr std::uint64_t CRYPT_BLOCK_SIZE = 65'536;
inline constexpr std::uint64_t CRYPT_STORED_BLOCK_SIZE = CRYPT_BLOCK_SIZE + CRYPT_TAG_SIZE;
inline constexpr unsigned kCryptKeyIterations = 100'000;

// Key material of one stored file, in memory only. Deliberately without a text form: nothing
// that prints a CryptKeys can leak the key.
struct CryptKeys {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, CRYPT_NONCE_SIZE> nonce{};
  std::uint64_t block_size = CRYPT_BLOCK_SIZE;
  std::uint64_t stored_block_size = CRYPT_STORED_BLOCK_SIZE;
  std::array<std::uint8_t, CRYPT_HEADER_SIZE> header{};

  CryptKeys() = default;
  CryptKeys(const CryptKeys&) = default;
  CryptKeys& operator=(const CryptKeys&) = default;
  ~CryptKeys();

  // Stored offset of block i.
  std::uint64_t block_offset(std::uint64_t i) const { return CRYPT_HEADER_SIZE + i * stored_block_size; }
};

// libsodium's one-time set-up; every user of its random source or ciphers calls it first.
void ensure_sodium();

// PBKDF2 (RFC 8018) with HMAC-SHA256; length bytes of output. Blocking: 100,000 rounds take
// tens of milliseconds, so runtime threads reach it only through the awaitable forms below.
std::vector<std::uint8_t> pbkdf2_hmac_sha256(std::string_view password, std::span<const std::uint8_t> salt,
                                             unsigned iterations, std::size_t length);

// Keys of a new file: a fresh random salt and nonce, the key derived from the password, block
// size CRYPT_BLOCK_SIZE. Blocking (the key derivation).
CryptKeys new_crypt_keys(std::string_view password);
// Keys of an existing file from its first stored bytes. InvalidData "invalid crypt file header"
// when header is not exactly 44 bytes, and zero_crypt_block_size_error's text for a block size
// of 0 (path and base size name the base file in that text). Blocking (the key derivation).
Result<CryptKeys> crypt_keys_from_header(std::string_view password, std::span<const std::uint8_t> header,
                                         std::string_view path = {}, std::uint64_t base_size = 0);

// The same, on the blocking threads of the caller's runtime.
boost::asio::awaitable<CryptKeys> new_crypt_keys_async(std::string password);
boost::asio::awaitable<Result<CryptKeys>> crypt_keys_from_header_async(std::string password,
                                                                       std::vector<std::uint8_t> header,
                                                                       std::string path = {},
                                                                       std::uint64_t base_size = 0);

// The header nonce with its first 8 bytes replaced by i (little-endian).
std::array<std::uint8_t, CRYPT_NONCE_SIZE> crypt_block_nonce(std::span<const std::uint8_t, CRYPT_NONCE_SIZE> nonce,
                                                             std::uint64_t i);

// Block i sealed: the ciphertext (as long as plain) followed by the 16-byte tag; no associated
// data. InvalidData "encrypt error Error" when the cipher refuses.
Result<std::vector<std::uint8_t>> seal_crypt_block(const CryptKeys& keys, std::uint64_t i,
                                                   std::span<const std::uint8_t> plain);
// The plaintext of sealed block i, absent when the tag does not verify (wrong password, damaged
// or truncated bytes). Callers word the error for their context.
std::optional<std::vector<std::uint8_t>> open_crypt_block(const CryptKeys& keys, std::uint64_t i,
                                                          std::span<const std::uint8_t> sealed);

// The same written to out (plain.size() + 16 bytes), and opened into out (sealed.size() - 16
// bytes; false when the tag does not verify), for callers that gather many blocks in one buffer.
Result<void> seal_crypt_block_into(const CryptKeys& keys, std::uint64_t i, std::span<const std::uint8_t> plain,
                                   std::uint8_t* out);
bool open_crypt_block_into(const CryptKeys& keys, std::uint64_t i, std::span<const std::uint8_t> sealed,
                           std::uint8_t* out);

// Stored size of n plaintext bytes with blocks of block_size bytes.
std::uint64_t crypted_stored_size(std::uint64_t n, std::uint64_t block_size = CRYPT_BLOCK_SIZE);
// Plaintext size of a stored file of stored_size bytes, read with 65,536-byte blocks whatever
// the header holds; 0 for anything shorter than a header and one tag.
std::uint64_t crypted_plain_size(std::uint64_t stored_size);

}  // namespace qv
