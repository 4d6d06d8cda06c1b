#include "crypt/crypted_name.h"

#include <gtest/gtest.h>

#include <set>

#include "crypt/base_utf8.h"
#include "crypt/stored_cipher.h"

namespace qv {
namespace {

constexpr std::string_view kPassword = "folder password";

// Code points of a UTF-8 text made of three-byte characters (the alphabet's).
std::size_t cjk_length(std::string_view text) { return text.size() / 3; }

std::string text_before_marker(const std::string& stored) {
  return stored.substr(0, stored.size() - CRYPTED_NAME_MARKER.size());
}

NameSaltSource salts(std::vector<std::array<std::uint8_t, 8>> list, int* drawn) {
  return [list = std::move(list), drawn]() mutable {
    return list.at(static_cast<std::size_t>((*drawn)++));
  };
}

TEST(CryptedNames, RoundTripAndStoredShape) {
  struct Case {
    std::string name;
    std::size_t d_bytes;     // salt and cipher text behind the characters
    std::size_t characters;  // before ".qvcrypto", a marker included
  };
  const Case cases[] = {
      {"", 24, 15},
      {"a", 24, 15},
      {"fifteen bytes..", 24, 15},
      {"sixteen bytes...", 40, 24},  // 320 bits: 22 groups, 12 bits, marker
      {std::string(32, 'x'), 56, 32},  // 448 bits: 32 whole groups, no marker
      {std::string(47, 'y'), 56, 32},
      {"Übersicht 2026 – 東京.pdf", 40, 24},
      {"emoji 🙂.txt", 24, 15},
  };
  for (const auto& c : cases) {
    auto stored = encrypt_file_name(c.name, kPassword);
    ASSERT_TRUE(stored.has_value()) << c.name;
    ASSERT_TRUE(stored->ends_with(".qvcrypto")) << c.name;
    const std::string text = text_before_marker(*stored);
    EXPECT_EQ(cjk_length(text), c.characters) << c.name;
    auto d = decode_name_alphabet(text);
    ASSERT_TRUE(d.has_value()) << c.name;
    EXPECT_EQ(d->size(), c.d_bytes) << c.name;
    auto back = decrypt_file_name(*stored, kPassword);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().text();
    EXPECT_EQ(*back, c.name);
    // The marker repeated is still one marker.
    EXPECT_EQ(decrypt_file_name(*stored + ".qvcrypto", kPassword), c.name);
  }
}

TEST(CryptedNames, EveryEncryptionDrawsANewSalt) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) seen.insert(*encrypt_file_name("report.txt", kPassword));
  EXPECT_EQ(seen.size(), 8u);
}

// A 33-byte name gives 56 bytes, whose 448 bits make 32 characters and no marker. Under this
// salt the last character is U+4E01 and the character before it ends in two zero bits, so the
// text also reads as 54 bytes followed by a marker, the form the reader prefers: the stored name
// would never open. The salt was found once by searching counters with an independent AES.
TEST(CryptedNames, AMarkerlessTextEndingInAMarkerCharacterDrawsANewSalt) {
  const std::string name = "quarterly report 2026 (final).ods";
  const std::array<std::uint8_t, 8> unreadable = {0x63, 0x03, 0, 0, 0, 0, 0, 0};
  const std::array<std::uint8_t, 8> next = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

  std::vector<std::uint8_t> d(unreadable.begin(), unreadable.end());
  const auto cipher = encrypt_bytes_with_password(
      std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()), kPassword, unreadable);
  d.insert(d.end(), cipher.begin(), cipher.end());
  const std::string naive = encode_name_alphabet(d);
  ASSERT_EQ(cjk_length(naive), 32u);
  ASSERT_EQ(naive.substr(naive.size() - 3), "\xE4\xB8\x81");  // U+4E01
  ASSERT_EQ(decode_name_alphabet(naive)->size(), 54u);
  auto naive_read = decrypt_file_name(naive + ".qvcrypto", kPassword);
  ASSERT_FALSE(naive_read.has_value());
  EXPECT_EQ(naive_read.error().text(), "invalid file name or password");

  int drawn = 0;
  auto stored = encrypt_file_name(name, kPassword, salts({unreadable, next}, &drawn));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(drawn, 2);
  auto back = decrypt_file_name(*stored, kPassword);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, name);
  auto used = decode_name_alphabet(text_before_marker(*stored));
  ASSERT_TRUE(used.has_value());
  EXPECT_TRUE(std::equal(next.begin(), next.end(), used->begin()));

  // A source that only ever yields unreadable salts is refused instead of looping.
  int forever = 0;
  auto stuck = encrypt_file_name(name, kPassword, [&] { ++forever; return unreadable; });
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(forever, 64);
}

TEST(CryptedNames, UnreadableNamesAreInvalidData) {
  int drawn = 0;
  const std::string good = *encrypt_file_name("notes.md", kPassword, salts({{9, 8, 7, 6, 5, 4, 3, 2}}, &drawn));
  const std::string text = text_before_marker(good);
  struct Case {
    std::string stored;
    std::string_view password;
    std::string_view error;
  };
  const Case cases[] = {
      {"", kPassword, "invalid file name"},
      {".qvcrypto", kPassword, "invalid file name"},
      {"notes.md", kPassword, "invalid file name"},
      {text, kPassword, "invalid file name"},
      {"abc.qvcrypto.qvcrypto", kPassword, "invalid file name"},
      // Fewer than 9 bytes behind the characters.
      {encode_name_alphabet(std::vector<std::uint8_t>(8, 0x33)) + ".qvcrypto", kPassword, "invalid file name"},
      {good, "another password", "invalid file name or password"},
      // The cipher text cut to a length that is not whole blocks.
      {encode_name_alphabet(std::vector<std::uint8_t>(20, 0x33)) + ".qvcrypto", kPassword,
       "invalid file name or password"},
  };
  for (const auto& c : cases) {
    auto r = decrypt_file_name(c.stored, c.password);
    ASSERT_FALSE(r.has_value()) << c.stored;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData) << c.stored;
    EXPECT_EQ(r.error().text(), c.error) << c.stored;
  }
}

TEST(CryptedNames, InvalidUtf8ReadsAsReplacementCharacters) {
  auto stored = encrypt_file_name("a\xFF" "b", kPassword);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(decrypt_file_name(*stored, kPassword), "a\xEF\xBF\xBD" "b");
}

TEST(CryptedNames, AWrongPasswordThatMeetsValidPaddingStillFailsToOpen) {
  // Salts drawn in turn until the wrong password's noise ends in valid padding (about one
  // name in 256): the lossy reading takes it for a name, opening a stored item does not.
  std::uint64_t next = 0;
  const NameSaltSource draw = [&next] {
    std::array<std::uint8_t, 8> salt{};
    for (int b = 0; b < 8; ++b) salt[b] = static_cast<std::uint8_t>(next >> (8 * b));
    ++next;
    return salt;
  };
  std::optional<std::string> fooled;
  while (!fooled && next < 5000) {
    auto stored = encrypt_file_name("report.txt", kPassword, draw);
    ASSERT_TRUE(stored.has_value());
    if (decrypt_file_name(*stored, "not the password")) fooled = *stored;
  }
  ASSERT_TRUE(fooled.has_value());
  auto opened = decrypt_own_file_name(*fooled, "not the password");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "invalid file name or password");
  EXPECT_EQ(decrypt_own_file_name(*fooled, kPassword).value(), "report.txt");
}

}  // namespace
}  // namespace qv
