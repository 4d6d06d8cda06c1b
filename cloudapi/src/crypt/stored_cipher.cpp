/*
 * Derives AES key material from a passphrase, runs byte strings through one shared AES-256-CBC
 * pass, and computes hexadecimal digests. Both directions derive the same 48 bytes again, call
 * aes_cbc and wipe the key material. The Base64 functions wrap the byte functions and leave the
 * salt at its default. Writer and reader must agree on salt, iteration count and the key and IV
 * split, or existing stored texts no longer open.
 */
#include "crypt/stored_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include "crypt/base64.h"

namespace qv {

namespace {

AppError invalid_data() { return AppError(ErrorKind::InvalidData, "invalid data"); }

// Runs one AES-256-CBC pass; false on any failure of the library (a padding error included).
bool aes_cbc(bool encrypt, const std::array<std::uint8_t, 48>& key_iv,
             std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  // Padding adds 1 to 16 bytes when encrypting, so one spare block is enough: 5 bytes become 16,
  // and 16 become 32. The resize below cuts the buffer to what was written.
  out.assign(in.size() + 16, 0);
  int len = 0;
  int fin = 0;
  // The first 32 bytes are the key and the 16 from offset 32 are the IV.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key_iv.data(), key_iv.data() + 32,
                              encrypt ? 1 : 0) == 1;
  ok = ok && EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, out.data() + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // A padding error shows up only in the final step, when earlier blocks are already decrypted
    // into out, so the buffer is wiped before it is emptied.
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    return false;
  }
  out.resize(static_cast<std::size_t>(len + fin));
  return true;
}

}  // namespace

std::vector<std::uint8_t> pbkdf2_hmac_sha1(std::string_view password,
                                           std::span<const std::uint8_t> salt,
                                           unsigned iterations, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt.data(),
                         static_cast<int>(salt.size()), static_cast<int>(iterations),
                         static_cast<int>(length), out.data());
  return out;
}

std::array<std::uint8_t, 48> derive_stored_text_key(std::string_view passphrase,
                                                    std::span<const std::uint8_t> salt) {
  std::array<std::uint8_t, 48> key_iv{};
  // Key and IV come from one derivation, so the same passphrase and salt give the IV again and it
  // need not be stored.
  auto bytes = pbkdf2_hmac_sha1(passphrase, salt, kStoredTextIterations, key_iv.size());
  std::copy(bytes.begin(), bytes.end(), key_iv.begin());
  // Wipes the intermediate copy; the returned array is the caller's to wipe, as both callers here
  // do.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key_iv;
}

std::vector<std::uint8_t> encrypt_bytes_with_password(std::span<const std::uint8_t> plain,
                                                      std::string_view passphrase,
                                                      std::span<const std::uint8_t> salt) {
  auto key_iv = derive_stored_text_key(passphrase, salt);
  std::vector<std::uint8_t> out;
  // Encryption with a 32-byte key and a 16-byte IV cannot fail short of memory exhaustion.
  aes_cbc(true, key_iv, plain, out);
  OPENSSL_cleanse(key_iv.data(), key_iv.size());
  return out;
}

Result<std::vector<std::uint8_t>> decrypt_bytes_with_password(std::span<const std::uint8_t> cipher,
                                                              std::string_view passphrase,
                                                              std::span<const std::uint8_t> salt) {
  // Padded cipher text has at least one whole block, so other lengths are refused before the
  // costly key derivation.
  if (cipher.empty() || cipher.size() % 16 != 0) return fail(invalid_data());
  auto key_iv = derive_stored_text_key(passphrase, salt);
  std::vector<std::uint8_t> out;
  // Padding is the sole check here. A wrong passphrase can pass it by chance, so a caller that
  // must be sure has to examine the plain bytes too.
  const bool ok = aes_cbc(false, key_iv, cipher, out);
  OPENSSL_cleanse(key_iv.data(), key_iv.size());
  if (!ok) return fail(invalid_data());
  return out;
}

std::string encrypt_base64_with_password(std::span<const std::uint8_t> plain,
                                         std::string_view passphrase) {
  return base64_encode(encrypt_bytes_with_password(plain, passphrase));
}

Result<std::vector<std::uint8_t>> decrypt_base64_with_password(std::string_view text,
                                                               std::string_view passphrase) {
  auto raw = base64_decode(text);
  if (!raw) return fail(ErrorKind::Base64DecodeError, "Invalid symbol or padding");
  return decrypt_bytes_with_password(*raw, passphrase);
}

std::array<std::uint8_t, 16> md5_digest(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 16> out{};
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first, so 0xA7 becomes "a7".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string md5_hex(std::span<const std::uint8_t> bytes) { return hex_lower(md5_digest(bytes)); }

std::string md5_hex(std::string_view text) {
  return md5_hex(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string sha1_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 20> out{};
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha1(), nullptr);
  return hex_lower(out);
}

}  // namespace qv
