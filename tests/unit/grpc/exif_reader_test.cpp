/*
 * Builds tiny image files byte by byte and checks that the reader finds the same tags in each
 * container, or names the reason when it cannot. One TIFF block is made first and then wrapped as
 * JPEG, PNG or WebP. The helpers only append, so fields are written in file order, and byte order
 * changes with the format: little-endian for this TIFF and RIFF, big-endian for PNG and JPEG
 * lengths.
 */
#include "grpc/exif_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::grpc {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put32be(Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_text(Bytes& b, std::string_view s) {
  for (const char c : s) b.push_back(static_cast<std::uint8_t>(c));
}

// A little-endian TIFF block whose first directory holds Make = make and one private tag.
Bytes tiff_with_make(std::string_view make) {
  Bytes b;
  // The length is given because the literal holds a zero byte, at which a plain conversion would
  // stop.
  put_text(b, std::string_view("II*\0", 4));
  put32(b, 8);
  put16(b, 2);
  // Header 8, entry count 2, two entries of 12 and the next-directory offset 4 put the text at
  // byte 38. TIFF keeps values of up to four bytes inside the entry, so make needs at least four
  // characters.
  const std::uint32_t text_at = 8 + 2 + 2 * 12 + 4;
  put16(b, 0x010F);  // Make, ASCII
  put16(b, 2);
  put32(b, static_cast<std::uint32_t>(make.size() + 1));
  put32(b, text_at);
  put16(b, 0x0112);  // Orientation, SHORT 1
  put16(b, 3);
  put32(b, 1);
  put32(b, 1);
  put32(b, 0);
  put_text(b, make);
  b.push_back(0);
  return b;
}

Bytes jpeg_of(const Bytes& tiff) {
  Bytes b = {0xFF, 0xD8, 0xFF, 0xE1};
  // The length counts its own two bytes: 2 + 6 + 46 = 54 for the block used below.
  const std::size_t len = 2 + 6 + tiff.size();
  b.push_back(static_cast<std::uint8_t>(len >> 8));
  b.push_back(static_cast<std::uint8_t>(len & 0xFF));
  put_text(b, std::string_view("Exif\0\0", 6));
  b.insert(b.end(), tiff.begin(), tiff.end());
  b.push_back(0xFF);
  b.push_back(0xD9);
  return b;
}

Bytes png_of(const Bytes& tiff) {
  Bytes b;
  put_text(b, "\x89PNG\r\n\x1a\n");
  // An empty IHDR and zero checksums suffice only while the reader validates neither.
  put32be(b, 0);
  put_text(b, "IHDR");
  put32be(b, 0);
  put32be(b, static_cast<std::uint32_t>(tiff.size()));
  put_text(b, "eXIf");
  b.insert(b.end(), tiff.begin(), tiff.end());
  put32be(b, 0);
  put32be(b, 0);
  put_text(b, "IEND");
  put32be(b, 0);
  return b;
}

Bytes webp_of(const Bytes& tiff) {
  Bytes chunks;
  put_text(chunks, "VP8X");
  put32(chunks, 10);
  chunks.resize(chunks.size() + 10, 0);
  put_text(chunks, "EXIF");
  put32(chunks, static_cast<std::uint32_t>(tiff.size()));
  chunks.insert(chunks.end(), tiff.begin(), tiff.end());
  // RIFF chunks start at even offsets; the pad byte is not part of the chunk's size.
  if (tiff.size() % 2) chunks.push_back(0);
  Bytes b;
  put_text(b, "RIFF");
  put32(b, static_cast<std::uint32_t>(4 + chunks.size()));
  put_text(b, "WEBP");
  b.insert(b.end(), chunks.begin(), chunks.end());
  return b;
}

TEST(ExifReader, ContainersGiveTheirTags) {
  // The quotes are stored in the tag and must be gone from the value read back.
  const Bytes tiff = tiff_with_make("\"Canon\"");
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"TIFF", tiff}, {"JPEG", jpeg_of(tiff)}, {"PNG", png_of(tiff)}, {"WebP", webp_of(tiff)}};
  for (const auto& [kind, data] : cases) {
    auto tags = read_exif_tags(data);
    ASSERT_TRUE(tags) << kind << ": " << tags.error();
    EXPECT_EQ(tags->at("Make"), "Canon") << kind;
    EXPECT_TRUE(tags->contains("Orientation")) << kind;
  }
}

TEST(ExifReader, Failures) {
  const Bytes no_exif_png = [] {
    Bytes b;
    put_text(b, "\x89PNG\r\n\x1a\n");
    put32be(b, 0);
    put_text(b, "IEND");
    put32be(b, 0);
    return b;
  }();
  // The fourth row is a readable JPEG without Exif; the last has 0x00 where a marker's 0xFF
  // belongs.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{}, "Unknown image format"},
      {Bytes{'h', 'e', 'l', 'l', 'o'}, "Unknown image format"},
      {no_exif_png, "No Exif data found in PNG"},
      {Bytes{0xFF, 0xD8, 0xFF, 0xDB, 0, 2, 0xFF, 0xD9}, "No Exif data found in JPEG"},
      {Bytes{0xFF, 0xD8, 0x00}, "Broken JPEG file"},
  };
  for (const auto& [data, want] : cases) {
    auto tags = read_exif_tags(data);
    ASSERT_FALSE(tags) << want;
    EXPECT_EQ(tags.error(), want);
  }
}

}  // namespace
}  // namespace qv::grpc
