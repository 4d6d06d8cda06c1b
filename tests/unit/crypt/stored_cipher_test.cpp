/*
 * Pins down the password-based encryption of stored data: key derivation, AES-256-CBC with
 * padding, the base64 form around it, and the digests. The derivation is first compared with
 * published vectors; later tests then use it to compute what they expect of the functions built on
 * it. Failures are told apart by layer: text that is not proper base64 gives Base64DecodeError,
 * while cipher text that does not decrypt gives InvalidData.
 */
#include "crypt/stored_cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "crypt/base64.h"

namespace qv {
namespace {

using ByteList = std::vector<std::uint8_t>;

ByteList bytes_of(std::string_view s) { return ByteList(s.begin(), s.end()); }

// Takes two digits at a time, so "0c60" gives 0x0c, 0x60. An odd last digit is dropped by the
// loop's bound.
ByteList from_hex(std::string_view hex) {
  ByteList out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(StoredCipher, Pbkdf2HmacSha1MatchesRfc6070) {
  struct Vector {
    // Password and salt are std::string because the last vector has NUL bytes inside both. Their
    // lengths, 9 and 5, are given explicitly, or the literals would end at the NUL.
    std::string password;
    std::string salt;
    unsigned iterations;
    std::size_t length;
    std::string hex;
  };
  const std::vector<Vector> vectors = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& v : vectors) {
    const ByteList salt = bytes_of(v.salt);
    EXPECT_EQ(pbkdf2_hmac_sha1(v.password, salt, v.iterations, v.length), from_hex(v.hex)) << v.hex;
  }
}

TEST(StoredCipher, KeyAndIvAreTheFirst48DerivedBytes) {
  const auto key_iv = derive_stored_text_key("secret", STORED_TEXT_SALT);
  // 48 is the 32-byte AES-256 key followed by the 16-byte CBC block for the IV. A change to the
  // iterations, the salt or this split would leave existing cipher texts unreadable.
  const ByteList expected = pbkdf2_hmac_sha1("secret", STORED_TEXT_SALT, 1000, 48);
  EXPECT_EQ(ByteList(key_iv.begin(), key_iv.end()), expected);
}

TEST(StoredCipher, RoundTripsAcrossTheBlockBoundaries) {
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 100u}) {
    ByteList plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const ByteList cipher = encrypt_bytes_with_password(plain, "account password");
    // Padding adds 1 to 16 bytes, so the size goes up to the next multiple of 16: 15 bytes give
    // 16, 16 give 32, and empty input still gives 16.
    EXPECT_EQ(cipher.size(), (n / 16 + 1) * 16) << n;
    auto back = decrypt_bytes_with_password(cipher, "account password");
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, plain) << n;
    auto text = decrypt_base64_with_password(encrypt_base64_with_password(plain, "pw"), "pw");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, plain);
  }
}

TEST(StoredCipher, SixteenBytesGetAWholePaddingBlock) {
  const ByteList plain(16, 0x41);
  const ByteList cipher = encrypt_bytes_with_password(plain, "pw");
  ASSERT_EQ(cipher.size(), 32u);
  // Decrypted without removing the padding, the last block is sixteen bytes of 16.
  const auto key_iv = derive_stored_text_key("pw", STORED_TEXT_SALT);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key_iv.data(), key_iv.data() + 32), 1);
  // With padding on, OpenSSL would hold back the last block and strip it, and the padding bytes
  // could not be seen.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  ByteList raw(32);
  int len = 0;
  ASSERT_EQ(EVP_DecryptUpdate(ctx, raw.data(), &len, cipher.data(), 32), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(ByteList(raw.begin() + 16, raw.end()), ByteList(16, 16));
}

TEST(StoredCipher, BadInputIsInvalidDataNeverGarbage) {
  const ByteList cipher = encrypt_bytes_with_password(bytes_of("{\"token\":\"abc\"}"), "right");
  ByteList damaged = cipher;
  // The plain text is 15 bytes, so there is a single cipher block, and changing one bit of it
  // scrambles the whole decrypted block, padding included. Password, salt and input are fixed, so
  // the outcome is the same on each run.
  damaged.back() ^= 0x5A;
  const std::vector<std::pair<std::string, ByteList>> cases = {
      {"empty", {}},
      {"15 bytes", ByteList(15, 1)},
      {"17 bytes", ByteList(17, 1)},
      {"last byte damaged", damaged},
  };
  for (const auto& [what, c] : cases) {
    auto r = decrypt_bytes_with_password(c, "right");
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData) << what;
    EXPECT_EQ(r.error().text(), "invalid data") << what;
  }
  auto wrong = decrypt_bytes_with_password(cipher, "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "invalid data");
  // The password is right here; another salt alone derives a different key and IV.
  auto other_salt = decrypt_bytes_with_password(cipher, "right", ByteList{1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_FALSE(other_salt);
}

TEST(StoredCipher, Base64LayerIsStrict) {
  // Covers a length that is not a multiple of four, data after padding, too much padding and
  // characters outside the alphabet. The error kind shows that the text is turned down before any
  // decryption.
  for (std::string_view text : {"abc", "ab=c", "a===", "!!!!", "QQ==QQ==", "QQ=A"}) {
    auto r = decrypt_base64_with_password(text, "pw");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Base64DecodeError) << text;
  }
  EXPECT_EQ(base64_decode("QQ==").value(), bytes_of("A"));
  EXPECT_EQ(base64_decode("").value(), ByteList{});
  EXPECT_EQ(base64_encode(std::string_view("hello")), "aGVsbG8=");
}

TEST(StoredCipher, DigestsAsHexAndBytesAgree) {
  EXPECT_EQ(md5_hex(std::string_view("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex(std::string_view("abc")), "900150983cd24fb0d6963f7d28e17f72");
  const ByteList abc = bytes_of("abc");
  const auto digest = md5_digest(abc);
  EXPECT_EQ(hex_lower(digest), md5_hex(abc));
  EXPECT_EQ(sha1_hex(abc), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace qv
