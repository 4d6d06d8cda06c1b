/*
 * Pins down how MessagePack is written and read for the configuration code. The writer cases
 * compare exact bytes, many of them at sizes where the encoding changes form. The reader cases
 * follow two paths: decode_msgpack_text wants a single string and answers from the type of the
 * first value, while MsgPackReader::skip_value walks a whole value with its contents. Much of the
 * input is cut short, claims too much or nests too deeply. For those inputs the tests also require
 * the reader's offset to stay at 0, so a failed skip consumes nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/msgpack_codec.h"

namespace qv {
namespace {

using ByteList = std::vector<std::uint8_t>;

// Takes the head by value and appends n copies of c, so the case table keeps its own heads
// unchanged. For n = 0 the head alone is the expected encoding.
ByteList with_text(ByteList head, std::size_t n, char c = 'x') {
  head.insert(head.end(), n, static_cast<std::uint8_t>(c));
  return head;
}

TEST(MsgPackWriter, ShortestForms) {
  struct UintCase {
    std::uint64_t v;
    ByteList bytes;
  };
  // 127 still fits in the marker byte itself, while 128 needs 0xCC and one more byte. Longer
  // values are big-endian: 2222 is 0x08AE, so the bytes are 0xCD, 0x08, 0xAE. 2^32 is the first
  // value that needs the eight-byte form.
  const UintCase uints[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0xCC, 0x80}},
      {255, {0xCC, 0xFF}},
      {22, {0x16}},
      {2222, {0xCD, 0x08, 0xAE}},
      {65536, {0xCE, 0x00, 0x01, 0x00, 0x00}},
      {1ULL << 32, {0xCF, 0, 0, 0, 1, 0, 0, 0, 0}},
  };
  for (const auto& c : uints) {
    // A fresh writer for each case, because bytes() returns everything written so far, as the
    // mixed sequence at the end of this test shows.
    MsgPackWriter w;
    w.uint(c.v);
    EXPECT_EQ(w.bytes(), c.bytes) << c.v;
  }
  struct IntCase {
    std::int64_t v;
    ByteList bytes;
  };
  // -32 is the lowest value held in the marker byte. -33 takes 0xD0 and its two's complement byte,
  // 256 - 33 = 0xDF, and -200 needs two bytes, 65536 - 200 = 0xFF38. A non-negative value given to
  // integer() must come out in the same form as from uint(), so 5 is just 0x05.
  const IntCase ints[] = {{-1, {0xFF}}, {-32, {0xE0}}, {-33, {0xD0, 0xDF}}, {-200, {0xD1, 0xFF, 0x38}}, {5, {0x05}}};
  for (const auto& c : ints) {
    MsgPackWriter w;
    w.integer(c.v);
    EXPECT_EQ(w.bytes(), c.bytes) << c.v;
  }
  struct StrCase {
    std::size_t n;
    ByteList head;
  };
  // Up to 31 bytes the length is part of the marker, 0xA0 + 31 = 0xBF. From 32 it moves into one
  // byte after 0xD9, from 256 into two after 0xDA, and from 65536 into four after 0xDB.
  const StrCase strs[] = {{0, {0xA0}},         {31, {0xBF}},         {32, {0xD9, 0x20}},
                          {255, {0xD9, 0xFF}}, {256, {0xDA, 1, 0}},  {65535, {0xDA, 0xFF, 0xFF}},
                          {65536, {0xDB, 0, 1, 0, 0}}};
  for (const auto& c : strs) {
    EXPECT_EQ(encode_msgpack_text(std::string(c.n, 'x')), with_text(c.head, c.n)) << c.n;
  }
  MsgPackWriter w;
  // The header calls write a marker and a count and do not wait for elements, so the map and the
  // last array may stay without contents here. 16 is one more than the short array marker can
  // hold, hence 0xDC with a two-byte count.
  w.array_header(3);
  w.nil();
  w.boolean(false);
  w.boolean(true);
  w.map_header(1);
  w.array_header(16);
  EXPECT_EQ(w.bytes(), (ByteList{0x93, 0xC0, 0xC2, 0xC3, 0x81, 0xDC, 0x00, 0x10}));
}

TEST(MsgPackReader, ReadsTextsAndRejectsEverythingElse) {
  EXPECT_EQ(decode_msgpack_text(encode_msgpack_text("D:\\data")).value(), "D:\\data");
  // The encoded length counts bytes, not characters: these two characters take six bytes in UTF-8.
  EXPECT_EQ(decode_msgpack_text(encode_msgpack_text("日本")).value(), "日本");
  EXPECT_EQ(decode_msgpack_text(ByteList{0xC4, 0x02, 'h', 'i'}).value(), "hi");  // bin of UTF-8
  // Bytes after the record are never looked at.
  EXPECT_EQ(decode_msgpack_text(ByteList{0xA1, 'a', 0xC1, 0xFF}).value(), "a");

  struct Bad {
    ByteList bytes;
    std::string message;
  };
  // A wrong type is reported from the marker alone, with the value quoted for booleans and
  // integers. 0xDA, 0x00 stops inside the length field itself. In the UTF-8 case 0xC3 opens a
  // two-byte character and 0x28 cannot continue it; the message for bad bytes differs between the
  // string and the binary form.
  const Bad bad[] = {
      {{0x81, 0xA1, 'k', 0x01}, "invalid type: map, expected a string"},
      {{0x91, 0xA1, 'k'}, "invalid type: sequence, expected a string"},
      {{0xC0}, "invalid type: unit value, expected a string"},
      {{0xC3}, "invalid type: boolean `true`, expected a string"},
      {{0x05}, "invalid type: integer `5`, expected a string"},
      {{0xFF}, "invalid type: integer `-1`, expected a string"},
      {{0xA3, 'a', 'b'}, "error while reading data: failed to fill whole buffer"},
      {{}, "error while reading data: failed to fill whole buffer"},
      {{0xDA, 0x00}, "error while reading data: failed to fill whole buffer"},
      {{0xA2, 0xC3, 0x28}, "invalid value: string with invalid UTF-8, expected a string"},
      {{0xC4, 0x01, 0xFF}, "invalid value: byte array, expected a string"},
  };
  for (const auto& b : bad) {
    auto r = decode_msgpack_text(b.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, b.message);
    // The messages differ, but the application sees one error kind for all of them.
    EXPECT_EQ(to_app_error(r.error()).kind(), ErrorKind::MsgPackError);
  }
}

TEST(MsgPackReader, SkipsNestedValuesUpToTheDepthLimit) {
  // Builds `depth` one-element arrays around a nil. The nil is a level of its own, so
  // kMsgPackMaxDepth - 1 arrays put it exactly on the last level allowed.
  auto nested = [](int depth) {
    ByteList b(static_cast<std::size_t>(depth), 0x91);
    b.push_back(0xC0);
    return b;
  };
  {
    auto bytes = nested(kMsgPackMaxDepth - 1);
    MsgPackReader r(bytes);
    ASSERT_TRUE(r.skip_value());
    EXPECT_TRUE(r.at_end());
  }
  {
    auto bytes = nested(kMsgPackMaxDepth + 1);
    MsgPackReader r(bytes);
    auto s = r.skip_value();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "depth limit exceeded");
    EXPECT_EQ(r.offset(), 0u);
  }
  // Two pairs: "a" with the array [1], then the integer key 2 with an eight-byte float. The string
  // "z" behind the map shows that the skip stops exactly at the map's end, since one byte too few
  // or too many would spoil the next read.
  ByteList map{0x82, 0xA1, 'a', 0x91, 0x01, 0x02, 0xCB, 0, 0, 0, 0, 0, 0, 0, 0, 0xA1, 'z'};
  MsgPackReader r(map);
  // Peeking does not consume: the skip that follows still starts at the map's marker.
  ASSERT_EQ(r.peek_type().value(), MsgPackType::Map);
  ASSERT_TRUE(r.skip_value());
  EXPECT_EQ(r.read_text().value(), "z");
  EXPECT_FALSE(r.peek_type());
}

// Headers that claim more than the input holds: every length and count is checked against
// the bytes that remain, so each read fails cleanly and nothing past the end is touched.
TEST(MsgPackReader, HostileLengthsAndCountsNeverReachPastTheInput) {
  const std::string eof = "error while reading data: failed to fill whole buffer";
  // One input can give two messages. Decoding a text refuses a container or extension by its type
  // without looking at the count, while skipping has to go inside and meets the shortage there.
  struct Case {
    const char* what;
    ByteList bytes;
    std::string text_error;  // of decode_msgpack_text
    std::string skip_error;  // of skip_value
  };
  // Some claims cannot be refused by comparing the count with the bytes left. The fixmap needs a
  // key and a value and has two bytes behind its marker, but the key uses both. The last array
  // claims two elements and has two bytes, so the reader gets as far as 0xC1, which is no valid
  // marker.
  const Case cases[] = {
      // An array-32 header claiming 2.8 billion elements, then a short string.
      {"array 32 of 2.8 billion", {0xDD, 0xA7, 0x2F, 0x61, 0x2F, 0x72, 0x6F, 0x6F, 0x74},
       "invalid type: sequence, expected a string", eof},
      {"array 32 of 2^32-1", {0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0}, "invalid type: sequence, expected a string", eof},
      {"array 32 of 2^31", {0xDD, 0x80, 0x00, 0x00, 0x00, 0x01, 0x02}, "invalid type: sequence, expected a string", eof},
      {"array 16 of 65535", {0xDC, 0xFF, 0xFF, 0x01}, "invalid type: sequence, expected a string", eof},
      // Twice the count wraps to 0 in 32 bits.
      {"map 32 of 2^31 pairs", {0xDF, 0x80, 0x00, 0x00, 0x00, 0xA1, 'k', 0x01}, "invalid type: map, expected a string", eof},
      {"map 32 whose doubled count wraps", {0xDF, 0xD6, 0xFF, 0x36, 0x00, 0xE0, 0x01},
       "invalid type: map, expected a string", eof},
      {"map 32 of 2^32-1 pairs", {0xDF, 0xFF, 0xFF, 0xFF, 0xFF}, "invalid type: map, expected a string", eof},
      {"map 16 of 65535 pairs", {0xDE, 0xFF, 0xFF, 0xC0, 0xC0}, "invalid type: map, expected a string", eof},
      {"fixmap one key short", {0x81, 0xA1, 'k'}, "invalid type: map, expected a string", eof},
      {"str 32 of 4 GiB", {0xDB, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, eof, eof},
      {"str 32 of 2 GiB", {0xDB, 0x80, 0x00, 0x00, 0x00, 'a'}, eof, eof},
      {"str 16 one byte short", {0xDA, 0x00, 0x03, 'a', 'b'}, eof, eof},
      {"str 8 one byte short", {0xD9, 0x02, 'a'}, eof, eof},
      {"bin 32 of 4 GiB", {0xC6, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, eof, eof},
      {"bin 16 of 65535", {0xC5, 0xFF, 0xFF, 'a'}, eof, eof},
      {"ext 32 of 4 GiB", {0xC9, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'a'}, "invalid type: extension, expected a string", eof},
      {"ext 16 of 65535", {0xC8, 0xFF, 0xFF, 0x01}, "invalid type: extension, expected a string", eof},
      {"fixext 16 short", {0xD8, 0x01, 0x00}, "invalid type: extension, expected a string", eof},
      // Counts inside counts: the inner claim is checked as well.
      {"array holding a huge map", {0x92, 0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0}, "invalid type: sequence, expected a string", eof},
      {"array holding a huge string", {0x91, 0xDB, 0x7F, 0xFF, 0xFF, 0xFF, 'x'}, "invalid type: sequence, expected a string", eof},
      {"reserved marker inside an array", {0x92, 0xC1, 0xC0}, "invalid type: sequence, expected a string", "invalid marker byte 0xc1"},
  };
  for (const auto& c : cases) {
    auto text = decode_msgpack_text(c.bytes);
    ASSERT_FALSE(text) << c.what;
    EXPECT_EQ(text.error().message, c.text_error) << c.what;
    MsgPackReader r(c.bytes);
    auto skipped = r.skip_value();
    ASSERT_FALSE(skipped) << c.what;
    EXPECT_EQ(skipped.error().message, c.skip_error) << c.what;
    // The error may lie well inside the value, as with the marker at the second byte, yet the
    // position is still that of the value's start.
    EXPECT_EQ(r.offset(), 0u) << c.what;
  }
}

// Every proper prefix of a complete value is a short read, whatever header it stops in.
TEST(MsgPackReader, TruncatedAtEveryLengthIsAShortRead) {
  // Single-byte values are left out because they have no prefix that keeps the marker. In the
  // extension entries with a length field, the length comes before the type byte: 0xC7, 0x01, 0x05
  // is one byte of data with type 5.
  const ByteList complete[] = {
      {0xCC, 0xFF},
      {0xCD, 0x01, 0x02},
      {0xCE, 0x01, 0x02, 0x03, 0x04},
      {0xCF, 1, 2, 3, 4, 5, 6, 7, 8},
      {0xD0, 0x80},
      {0xD1, 0x80, 0x00},
      {0xD2, 0x80, 0, 0, 0},
      {0xD3, 0x80, 0, 0, 0, 0, 0, 0, 0},
      {0xCA, 0x3F, 0x80, 0, 0},
      {0xCB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0},
      {0xA3, 'a', 'b', 'c'},
      {0xD9, 0x02, 'a', 'b'},
      {0xDA, 0x00, 0x02, 'a', 'b'},
      {0xDB, 0x00, 0x00, 0x00, 0x02, 'a', 'b'},
      {0xC4, 0x01, 'a'},
      {0xC5, 0x00, 0x01, 'a'},
      {0xC6, 0x00, 0x00, 0x00, 0x01, 'a'},
      {0xD4, 0x01, 0x02},
      {0xD5, 0x01, 0x02, 0x03},
      {0xD6, 0x01, 1, 2, 3, 4},
      {0xD7, 0x01, 1, 2, 3, 4, 5, 6, 7, 8},
      {0xD8, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
      {0xC7, 0x01, 0x05, 'a'},
      {0xC8, 0x00, 0x01, 0x05, 'a'},
      {0xC9, 0x00, 0x00, 0x00, 0x01, 0x05, 'a'},
      {0x92, 0x01, 0xA1, 'a'},
      {0xDC, 0x00, 0x02, 0x01, 0x02},
      {0xDD, 0x00, 0x00, 0x00, 0x02, 0x01, 0x02},
      {0x81, 0xA1, 'k', 0xC3},
      {0xDE, 0x00, 0x01, 0xA1, 'k', 0xC3},
      {0xDF, 0x00, 0x00, 0x00, 0x01, 0xA1, 'k', 0xC3},
  };
  for (const auto& value : complete) {
    {
      // The complete value must pass first. If an entry were malformed, the failures of its
      // prefixes would prove nothing about truncation.
      MsgPackReader r(value);
      ASSERT_TRUE(r.skip_value()) << ::testing::PrintToString(value);
      EXPECT_TRUE(r.at_end());
    }
    // Starts at 1 so that the marker is present. The 18-byte 0xD8 entry gives 17 prefixes, ending
    // one byte short of the value.
    for (std::size_t n = 1; n < value.size(); ++n) {
      // A copy of exactly n bytes, so the sanitizer sees any read past it.
      const ByteList prefix(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n));
      MsgPackReader r(prefix);
      auto skipped = r.skip_value();
      ASSERT_FALSE(skipped) << ::testing::PrintToString(prefix);
      EXPECT_EQ(skipped.error().message, "error while reading data: failed to fill whole buffer");
      EXPECT_EQ(r.offset(), 0u);
      (void)r.describe_next();
      (void)decode_msgpack_text(prefix);
    }
  }
}

// Nesting beyond the limit fails at the first value too deep, whether or not the input
// would have completed it, and never recurses on the stack.
TEST(MsgPackReader, DeepNestingFailsWithoutWalkingIt) {
  struct Case {
    const char* what;
    ByteList bytes;
  };
  ByteList fixarrays(200000, 0x91);
  ByteList maps;
  // Each step is a one-pair map with an empty key, so the next map becomes its value and the
  // nesting runs through map values instead of array elements.
  for (int i = 0; i < 50000; ++i) maps.insert(maps.end(), {0x81, 0xA0});
  ByteList arrays32;
  for (int i = 0; i < 20000; ++i) arrays32.insert(arrays32.end(), {0xDD, 0x00, 0x00, 0x00, 0x01});
  const Case cases[] = {{"fixarrays without an end", fixarrays},
                        {"map values", maps},
                        {"array 32 headers", arrays32}};
  for (const auto& c : cases) {
    MsgPackReader r(c.bytes);
    auto skipped = r.skip_value();
    ASSERT_FALSE(skipped) << c.what;
    EXPECT_EQ(skipped.error().message, "depth limit exceeded") << c.what;
    EXPECT_EQ(r.offset(), 0u);
  }
  // The deepest value allowed is at level 1024.
  ByteList deepest(static_cast<std::size_t>(kMsgPackMaxDepth - 1), 0x91);
  // 0x90 is an empty array, so this input is complete and its innermost value sits on the last
  // permitted level.
  deepest.push_back(0x90);
  MsgPackReader r(deepest);
  EXPECT_TRUE(r.skip_value());
  // Turns the innermost array into one that holds another empty array, which adds exactly one
  // level to an otherwise complete input.
  deepest.back() = 0x91;
  deepest.push_back(0x90);
  MsgPackReader too_deep(deepest);
  EXPECT_EQ(too_deep.skip_value().error().message, "depth limit exceeded");
}

}  // namespace
}  // namespace qv
