#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/msgpack_codec.h"

namespace qv {
namespace {

using ByteList = std::vector<std::uint8_t>;

ByteList with_text(ByteList head, std::size_t n, char c = 'x') {
  head.insert(head.end(), n, static_cast<std::uint8_t>(c));
  return head;
}

TEST(MsgPackWriter, ShortestForms) {
  struct UintCase {
    std::uint64_t v;
    ByteList bytes;
  };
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
    MsgPackWriter w;
    w.uint(c.v);
    EXPECT_EQ(w.bytes(), c.bytes) << c.v;
  }
  struct IntCase {
    std::int64_t v;
    ByteList bytes;
  };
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
  const StrCase strs[] = {{0, {0xA0}},         {31, {0xBF}},         {32, {0xD9, 0x20}},
                          {255, {0xD9, 0xFF}}, {256, {0xDA, 1, 0}},  {65535, {0xDA, 0xFF, 0xFF}},
                          {65536, {0xDB, 0, 1, 0, 0}}};
  for (const auto& c : strs) {
    EXPECT_EQ(encode_msgpack_text(std::string(c.n, 'x')), with_text(c.head, c.n)) << c.n;
  }
  MsgPackWriter w;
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
  EXPECT_EQ(decode_msgpack_text(encode_msgpack_text("日本")).value(), "日本");
  EXPECT_EQ(decode_msgpack_text(ByteList{0xC4, 0x02, 'h', 'i'}).value(), "hi");  // bin of UTF-8
  // Bytes after the record are never looked at.
  EXPECT_EQ(decode_msgpack_text(ByteList{0xA1, 'a', 0xC1, 0xFF}).value(), "a");

  struct Bad {
    ByteList bytes;
    std::string message;
  };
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
    EXPECT_EQ(to_app_error(r.error()).kind(), ErrorKind::MsgPackError);
  }
}

TEST(MsgPackReader, SkipsNestedValuesUpToTheDepthLimit) {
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
  ByteList map{0x82, 0xA1, 'a', 0x91, 0x01, 0x02, 0xCB, 0, 0, 0, 0, 0, 0, 0, 0, 0xA1, 'z'};
  MsgPackReader r(map);
  ASSERT_EQ(r.peek_type().value(), MsgPackType::Map);
  ASSERT_TRUE(r.skip_value());
  EXPECT_EQ(r.read_text().value(), "z");
  EXPECT_FALSE(r.peek_type());
}

}  // namespace
}  // namespace qv
