/*
 * Checks the stored form of encrypted files: a 44-byte header, then blocks sealed one by one, each
 * with a 16-byte tag. Password and header together give the keys, and the block's index goes into
 * its nonce, so a block opens only in its own place. Helpers chain the per-block calls into whole
 * images. Published vectors fix the primitives, and files are exchanged with another
 * implementation in both directions, because a mistake shared by sealing and opening would not
 * show in round trips alone.
 */
#include "crypt/crypt_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include "core/runtime.h"
#include "support/prerequisite.h"

namespace qv {
namespace {

// Reads two digits at a time, so "8081" gives 0x80 and 0x81. A single digit left at the end is
// ignored.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The result borrows the characters, so the text behind it must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The content both sides of the fixture agree on (tests/fixtures/crypt/stored_file.py).
std::vector<std::uint8_t> fixture_content(std::size_t n) {
  // The bytes start 7, 38, 69 and repeat every 256. As 65536 is a multiple of 256, all full blocks
  // hold the same plaintext, and only the nonce makes their sealed forms differ.
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + 7) % 256);
  return out;
}

// The stored image of plain under keys, sealed block by block.
std::vector<std::uint8_t> stored_image(const CryptKeys& keys, std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> out(keys.header.begin(), keys.header.end());
  // Empty content makes no block at all, so its image is just the header.
  for (std::uint64_t i = 0; i * keys.block_size < plain.size(); ++i) {
    // The last block takes what is left and is not padded: 65537 bytes make one block of 65536 and
    // one of 1.
    const auto part = plain.subspan(i * keys.block_size, std::min<std::uint64_t>(keys.block_size, plain.size() - i * keys.block_size));
    auto sealed = seal_crypt_block(keys, i, part);
    EXPECT_TRUE(sealed.has_value());
    out.insert(out.end(), sealed->begin(), sealed->end());
  }
  return out;
}

// Every block of a stored image opened in turn; absent when one does not open.
std::optional<std::vector<std::uint8_t>> plain_of_image(const CryptKeys& keys, std::span<const std::uint8_t> image) {
  std::vector<std::uint8_t> plain;
  // Blocks are found by their stored offset, past the header and counting each tag. An image that
  // ends right after the header yields empty content, not a failure.
  for (std::uint64_t i = 0; keys.block_offset(i) < image.size(); ++i) {
    const auto at = keys.block_offset(i);
    // The length is capped at the image's end because the last stored block may be short, and
    // subspan must not reach past the data.
    auto block = open_crypt_block(keys, i, image.subspan(at, std::min<std::uint64_t>(keys.stored_block_size, image.size() - at)));
    if (!block) return std::nullopt;
    plain.insert(plain.end(), block->begin(), block->end());
  }
  return plain;
}

TEST(CryptKnownAnswers, XChaChaPoly1305AeadVectorThroughTheBlockNonce) {
  // The AEAD vector of the IETF XChaCha20-Poly1305 draft. Its nonce begins 40..47, which is
  // block 0x4746454443424140's nonce for a header nonce with the same last 16 bytes, and its
  // associated data is empty here (blocks carry none), so the vector is checked through libsodium
  // directly and through the block layer on the same key with no associated data.
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
  const auto key = from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = from_hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const auto expected = from_hex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c2"
      "16cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c6"
      "8b13b52ec0875924c1c7987947deafd8780acf49");
  // sodium_init gives 1 when the library was already set up, so any result that is not negative
  // will do.
  ASSERT_EQ(sodium_init() >= 0, true);
  // The extra 16 bytes are room for the tag, which the library writes right after the ciphertext.
  std::vector<std::uint8_t> sealed(plain.size() + 16);
  unsigned long long len = 0;
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &len, bytes_of(plain).data(), plain.size(),
                                                       aad.data(), aad.size(), nullptr, nonce.data(), key.data()),
            0);
  EXPECT_EQ(sealed, expected);

  CryptKeys keys;
  std::copy(key.begin(), key.end(), keys.key.begin());
  std::copy(nonce.begin(), nonce.end(), keys.nonce.begin());
  // Stored with its lowest byte first, this index gives 40, 41 and so on up to 47, the very bytes
  // it overwrites, so the nonce stays that of the vector.
  const std::uint64_t block = 0x4746454443424140ULL;
  auto ours = seal_crypt_block(keys, block, bytes_of(plain));
  ASSERT_TRUE(ours.has_value());
  ASSERT_EQ(ours->size(), plain.size() + 16);
  // Same key stream (the associated data changes only the tag).
  EXPECT_TRUE(std::equal(ours->begin(), ours->end() - 16, expected.begin()));
  auto opened = open_crypt_block(keys, block, *ours);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);
  // The draft's sealed bytes carry a tag over its associated data, which blocks never have.
  EXPECT_FALSE(open_crypt_block(keys, block, expected).has_value());
}

TEST(CryptKnownAnswers, Pbkdf2HmacSha256) {
  struct Case {
    std::string_view password, salt;
    unsigned rounds;
    std::size_t length;
    std::string_view hex;
  };
  const Case cases[] = {
      // RFC 7914, section 11.
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd50911"
       "2041d3a19783"},
      {"Password", "NaCl", 80000, 64,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d07847"
       "8f62b397f33c8d"},
      // The round count of stored files.
      {"password", "salt", kCryptKeyIterations, 32, "0390382f331b7c6659a9301b156e7adaa3daad51b3443652fc4e459b95ebde37"},
  };
  for (const auto& c : cases) {
    // An output of 64 bytes spans two SHA-256 results and so also checks the step from one to the
    // next; 32 bytes need only one.
    EXPECT_EQ(pbkdf2_hmac_sha256(c.password, bytes_of(c.salt), c.rounds, c.length), from_hex(c.hex)) << c.password;
  }
}

TEST(CryptKnownAnswers, BlockNonceReplacesTheFirstEightBytes) {
  std::array<std::uint8_t, 24> nonce{};
  // The bytes run from A0 to B7, all different and none zero, so a byte wrongly kept, cleared or
  // moved is noticed.
  for (std::size_t k = 0; k < nonce.size(); ++k) nonce[k] = static_cast<std::uint8_t>(0xA0 + k);
  struct Case {
    std::uint64_t block;
    std::array<std::uint8_t, 8> first;
  };
  // The index is written lowest byte first whatever the machine's order: 0x0102 becomes 2, 1 and
  // then six zeros.
  const Case cases[] = {
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {2, {2, 0, 0, 0, 0, 0, 0, 0}},
      {0x0102, {2, 1, 0, 0, 0, 0, 0, 0}},
      {0x0807060504030201ULL, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    const auto n = crypt_block_nonce(nonce, c.block);
    EXPECT_TRUE(std::equal(c.first.begin(), c.first.end(), n.begin())) << c.block;
    EXPECT_TRUE(std::equal(nonce.begin() + 8, nonce.end(), n.begin() + 8)) << c.block;
  }
  // Distinct blocks of one file never share a nonce, so the same plaintext seals differently.
  const CryptKeys keys = new_crypt_keys("pw");
  const std::vector<std::uint8_t> same(100, 0x55);
  EXPECT_NE(*seal_crypt_block(keys, 0, same), *seal_crypt_block(keys, 1, same));
  // A block opens only at its own index: moved blocks are refused.
  EXPECT_FALSE(open_crypt_block(keys, 1, *seal_crypt_block(keys, 0, same)).has_value());
}

TEST(CryptHeader, NewKeysWriteAHeaderThatDerivesTheSameKey) {
  const CryptKeys made = new_crypt_keys("pässwörd");
  EXPECT_EQ(made.block_size, 65'536u);
  // A stored block is the 65536 plain bytes plus 16 for the tag.
  EXPECT_EQ(made.stored_block_size, 65'552u);
  // The header holds 16 bytes of salt, then the 24-byte nonce, then the block size in four bytes,
  // lowest first: 00 00 01 00 is 0x10000, or 65536. Files already stored depend on this layout.
  EXPECT_TRUE(std::equal(made.nonce.begin(), made.nonce.end(), made.header.begin() + 16));
  EXPECT_EQ(std::vector<std::uint8_t>(made.header.begin() + 40, made.header.end()),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x01, 0x00}));
  auto loaded = crypt_keys_from_header("pässwörd", made.header);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->key, made.key);
  EXPECT_EQ(loaded->nonce, made.nonce);
  EXPECT_EQ(loaded->header, made.header);
  // A second file never repeats the salt or nonce.
  const CryptKeys other = new_crypt_keys("pässwörd");
  EXPECT_NE(other.header, made.header);
  EXPECT_NE(other.key, made.key);
  // A wrong password derives another key, noticed only when a block fails to open.
  auto wrong = crypt_keys_from_header("passwort", made.header);
  // Loading succeeds even with the wrong password, so callers must not take a loaded key as proof
  // that the password was right.
  ASSERT_TRUE(wrong.has_value());
  const std::vector<std::uint8_t> plain = {1, 2, 3};
  EXPECT_FALSE(open_crypt_block(*wrong, 0, *seal_crypt_block(made, 0, plain)).has_value());
}

TEST(CryptHeader, MalformedHeadersAreInvalidData) {
  std::array<std::uint8_t, 44> zero_block{};
  // The length is right, but the size field at the end is zero, and no content can be cut into
  // blocks of zero bytes. The path and sizes passed here appear in the message; without them, as
  // below, the text stays short.
  auto zero = crypt_keys_from_header("pw", zero_block, "/acct/f.qvcrypto", 44);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(zero.error().text(),
            "invalid crypt file header for /acct/f.qvcrypto: block_size is zero (base size=44, header read 44 bytes)");
  // The header must be exactly 44 bytes: none, one too few and one too many all fail. The filler 1
  // keeps the block size field from being zero, so the length is what is refused.
  for (std::size_t n : {0u, 43u, 45u}) {
    std::vector<std::uint8_t> header(n, 1);
    auto r = crypt_keys_from_header("pw", header);
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(r.error().text(), "invalid crypt file header");
  }
}

TEST(CryptHeader, AwaitableFormsDeriveTheSameKey) {
  Runtime runtime("qv-crypt-t", 1, 2);
  // The lambda is kept in a variable so that it outlives the coroutine made from it, which
  // block_on runs to its end. The header copy lives in the coroutine's frame and so stays valid
  // while the second derivation is awaited.
  auto task = [&]() -> boost::asio::awaitable<std::pair<CryptKeys, Result<CryptKeys>>> {
    CryptKeys made = co_await new_crypt_keys_async("secret");
    std::vector<std::uint8_t> header(made.header.begin(), made.header.end());
    Result<CryptKeys> loaded = co_await crypt_keys_from_header_async("secret", header);
    co_return std::pair{made, std::move(loaded)};
  };
  auto [made, loaded] = block_on(runtime, task());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->key, made.key);
}

TEST(CryptSizes, StoredAndPlainSizesRoundTrip) {
  struct Case {
    std::uint64_t plain, stored;
  };
  // The sizes sit on both sides of a block boundary. One byte past it opens a second block with
  // its own tag: 44 + 65552 + 1 + 16 is 65613.
  const Case cases[] = {
      {0, 44},
      {1, 44 + 1 + 16},
      {65'535, 44 + 65'535 + 16},
      {65'536, 44 + 65'552},
      {65'537, 65'613},
      {3 * 65'536, 44 + 3 * 65'552},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypted_stored_size(c.plain), c.stored) << c.plain;
    EXPECT_EQ(crypted_plain_size(c.stored), c.plain) << c.plain;
    // The sealed image has exactly that size and opens to the same bytes.
    const CryptKeys keys = new_crypt_keys("sizes");
    const auto plain = fixture_content(c.plain);
    const auto image = stored_image(keys, plain);
    EXPECT_EQ(image.size(), c.stored) << c.plain;
    // Comparing with the optional also fails when a block does not open, as an absent value equals
    // no content.
    EXPECT_EQ(plain_of_image(keys, image), plain) << c.plain;
  }
  // Shorter than a header and one tag: nothing readable.
  for (std::uint64_t stored = 0; stored < 60; ++stored) EXPECT_EQ(crypted_plain_size(stored), 0u) << stored;
  // 60 bytes are the header and one tag with nothing between them, so there is still no content.
  EXPECT_EQ(crypted_plain_size(60), 0u);
  // Other block sizes a header may name.
  EXPECT_EQ(crypted_stored_size(10, 4), 44u + 2 * 20 + 2 + 16);
  // Eight bytes fill two blocks of 4 exactly and add no empty third one, giving 84. The ten bytes
  // above need a third block for the last 2.
  EXPECT_EQ(crypted_stored_size(8, 4), 44u + 2 * 20);
}

// The password goes between single quotes in a shell command below, so it must not contain one
// itself.
constexpr std::string_view kFixturePassword = "correct horse, 電池";
// One full block and a short one of 464 bytes, which makes 66076 bytes stored with the header and
// two tags.
constexpr std::size_t kFixtureLength = 66'000;

TEST(CryptFixture, OpensAFileWrittenByAnotherImplementation) {
  std::ifstream in(std::string(QV_TEST_FIXTURES) + "/crypt/two_blocks.qvc", std::ios::binary);
  ASSERT_TRUE(in.good());
  const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The size has to be settled before first(44) below, which requires at least that many bytes.
  ASSERT_EQ(image.size(), crypted_stored_size(kFixtureLength));
  EXPECT_EQ(crypted_plain_size(image.size()), kFixtureLength);
  auto keys = crypt_keys_from_header(kFixturePassword, std::span(image).first(44));
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(plain_of_image(*keys, image), fixture_content(kFixtureLength));
  auto wrong = crypt_keys_from_header("correct horse", std::span(image).first(44));
  ASSERT_TRUE(wrong.has_value());
  // The header loads with the wrong password too; the first block then fails its tag, and the
  // whole image counts as unreadable.
  EXPECT_EQ(plain_of_image(*wrong, image), std::nullopt);
}

TEST(CryptFixture, AnotherImplementationOpensOurs) {
  // The probe uses the same interpreter path as the command below, so it looks for the modules
  // where the script will.
  if (std::system("/usr/bin/python3 -c 'import nacl.bindings, cryptography' >/dev/null 2>&1") != 0) {
    QV_MISSING_PREREQUISITE("python3-nacl and python3-cryptography are not installed");
  }
  // Two full blocks and a last one of 5 bytes, so the other side has to handle both whole and
  // short blocks.
  const std::size_t length = 2 * 65'536 + 5;
  const CryptKeys keys = new_crypt_keys(kFixturePassword);
  const auto image = stored_image(keys, fixture_content(length));
  // The process id in the name keeps test processes that run at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / fmt::format("qv-crypt-{}.qvc", ::getpid());
  {
    // The inner scope closes the stream, and so writes out its buffer, before the script opens the
    // file.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  const auto command = [&](std::string_view password) {
    // Only the length is passed along, because both sides build the expected content from the same
    // formula.
    return fmt::format("/usr/bin/python3 {}/crypt/stored_file.py open '{}' '{}' {} 2>/dev/null", QV_TEST_FIXTURES,
                       path.string(), password, length);
  };
  EXPECT_EQ(std::system(command(kFixturePassword).c_str()), 0);
  // The failure with a wrong password shows that the 0 above is a verdict and not what the script
  // returns in any case.
  EXPECT_NE(std::system(command("correct horse").c_str()), 0);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace qv
