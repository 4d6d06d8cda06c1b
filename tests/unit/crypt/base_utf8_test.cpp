/*
 * Checks a text encoding that cuts bytes into groups of 14 bits and writes each group as one
 * character from a table of 16384. Bits left over at the end are padded with zeros to a full
 * group, and a closing marker character tells how many were added. The tests fix the tables first,
 * then the exact output, then round trips, and last the texts the decoder must refuse.
 */
#include "crypt/base_utf8.h"

#include <gtest/gtest.h>

#include <latch>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace qv {
namespace {

// Writes each character as three UTF-8 bytes, which is right only from U+0800 to U+FFFF; the whole
// alphabet lies in that range. U+4E00 becomes E4 B8 80.
std::string utf8_of(std::u32string chars) {
  std::string out;
  for (char32_t c : chars) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

TEST(BaseUtf8Test, Tables) {
  const auto& alphabet = ENCRYPTED_NAME_ALPHABET();
  ASSERT_EQ(alphabet.size(), 16384u);
  EXPECT_EQ(alphabet[0], U'\u4E00');
  EXPECT_EQ(alphabet[13], U'\u4E0D');
  EXPECT_EQ(alphabet[16383], U'\u8DFF');
  EXPECT_TRUE(std::is_sorted(alphabet.begin(), alphabet.end()));
  // Sorted, without repeats and with ends exactly 16383 apart, the table has to be one unbroken
  // run, so entry i is U+4E00 + i.
  EXPECT_EQ(std::set<char32_t>(alphabet.begin(), alphabet.end()).size(), 16384u);

  const auto& small = ENCRYPTED_NAME_SMALL_ALPHABET();
  ASSERT_EQ(small.size(), 14u);
  // The markers are the first 14 data characters again, so a character alone does not show whether
  // it is data or a marker.
  EXPECT_TRUE(std::equal(small.begin(), small.end(), alphabet.begin()));
  EXPECT_EQ(small.back(), U'\u4E0D');

  const auto& index = ENCRYPTED_NAME_ALPHABET_INDEX();
  EXPECT_EQ(index.size(), 16384u);
  EXPECT_EQ(index.at(U'\u4E00'), 0u);
  EXPECT_EQ(index.at(U'\u8DFF'), 16383u);
  EXPECT_FALSE(index.contains(U'\u4DFF'));
  EXPECT_FALSE(index.contains(U'\u8E00'));
  for (std::uint32_t i = 0; i < alphabet.size(); ++i) ASSERT_EQ(index.at(alphabet[i]), i);
}

// Run alone (each test is a process of its own under ctest), the threads are the table's first
// users; each must find it whole.
TEST(BaseUtf8Test, ConcurrentFirstUsersSeeTheWholeTable) {
  constexpr std::size_t kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::string> round_trips(kThreads);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The latch holds every thread until the last has arrived, so their first uses of the
        // table fall as close together as possible.
        start.arrive_and_wait();
        const std::vector<std::uint8_t> bytes = {0xFF, 0x00, static_cast<std::uint8_t>(t), 0x5A};
        auto decoded = decode_name_alphabet(encode_name_alphabet(bytes));
        round_trips[t] = decoded && *decoded == bytes ? "ok" : "broken";
      });
    }
  }
  EXPECT_EQ(round_trips, std::vector<std::string>(kThreads, "ok"));
}

TEST(BaseUtf8Test, EncodingFollowsTheGroupAndMarkerRule) {
  const auto& a = ENCRYPTED_NAME_ALPHABET();
  const auto& small = ENCRYPTED_NAME_SMALL_ALPHABET();
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::u32string chars;
  };
  // The marker's index is the number of padding bits less one. One byte needs 6 bits of padding
  // and gets small[5]; two bytes leave 2 bits over, need 12 and get small[11].
  const Case cases[] = {
      {{}, U""},
      // 8 bits: one value (byte << 6) and the marker for 8 bits left over.
      {{0xAB}, {a[0xAB << 6], small[5]}},
      {{0x00}, {a[0], small[5]}},
      // 16 bits: one full group, 2 bits left over.
      {{0xFF, 0xFF}, {a[0x3FFF], a[0x3 << 12], small[11]}},
      // 56 bits: four full groups, no marker.
      {{0, 0, 0, 0, 0, 0, 0}, {a[0], a[0], a[0], a[0]}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {a[0x3FFF], a[0x3FFF], a[0x3FFF], a[0x3FFF]}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_name_alphabet(c.bytes), utf8_of(c.chars)) << c.bytes.size() << " bytes";
  }
}

TEST(BaseUtf8Test, RoundTripsOfEveryLength) {
  // The fixed seed makes a failure repeatable. The pattern of groups recurs every 7 bytes, so
  // lengths up to 64 meet each remainder several times.
  std::mt19937 gen(12345);
  for (std::size_t len = 0; len <= 64; ++len) {
    for (int round = 0; round < 20; ++round) {
      std::vector<std::uint8_t> bytes(len);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
      const std::string text = encode_name_alphabet(bytes);
      ASSERT_EQ(decode_name_alphabet(text), bytes) << "length " << len;
    }
  }
}

TEST(BaseUtf8Test, DecodingRefusesForeignText) {
  const auto& a = ENCRYPTED_NAME_ALPHABET();
  // Empty text is valid and gives no bytes, which differs from the refusals below.
  EXPECT_EQ(decode_name_alphabet(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(decode_name_alphabet("abc"), std::nullopt) << "characters outside the alphabet";
  EXPECT_EQ(decode_name_alphabet(utf8_of(std::u32string{U'\u8E00'})), std::nullopt);
  EXPECT_EQ(decode_name_alphabet("\xE4\xB8"), std::nullopt) << "cut UTF-8";
  EXPECT_EQ(decode_name_alphabet("\xED\xA0\x80"), std::nullopt) << "surrogate";
  // One lone full group is 14 bits: not whole bytes.
  EXPECT_EQ(decode_name_alphabet(utf8_of(std::u32string{a[100]})), std::nullopt);
  // A marker for 8 bits whose padding bits are not zero.
  EXPECT_EQ(decode_name_alphabet(utf8_of(std::u32string{a[(0xAB << 6) | 1], a[5]})), std::nullopt);
}

}  // namespace
}  // namespace qv
