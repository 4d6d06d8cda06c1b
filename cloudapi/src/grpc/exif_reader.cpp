// libexif takes a JPEG stream or a raw "Exif\0\0" + TIFF block; the other containers are
// unwrapped to that block first.
#include "grpc/exif_reader.h"

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <libexif/exif-data.h>

namespace qv::grpc {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::array<std::uint8_t, 6> kExifHeader = {'E', 'x', 'i', 'f', 0, 0};

// A range that is too short simply does not match, so callers may probe any offset without
// checking the length first. A magic containing zero bytes needs an explicit length, because a
// plain literal would end at the first zero.
bool starts_with(Bytes data, std::string_view magic, std::size_t at = 0) {
  return data.size() >= at + magic.size() && std::memcmp(data.data() + at, magic.data(), magic.size()) == 0;
}

// Reads four bytes without a check; the loop conditions of the callers guarantee them. Bytes 00 00
// 01 02 give 258.
std::uint32_t be32(Bytes d, std::size_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) | d[at + 3];
}
// The same for little-endian data, under the same precondition: 02 01 00 00 gives 258.
std::uint32_t le32(Bytes d, std::size_t at) {
  return (std::uint32_t{d[at + 3]} << 24) | (std::uint32_t{d[at + 2]} << 16) | (std::uint32_t{d[at + 1]} << 8) | d[at];
}

// The signatures for little-endian ("II") and big-endian ("MM") TIFF. Without the length 4, the
// second would shrink to "MM" and match far too much.
bool is_tiff(Bytes d) { return starts_with(d, std::string_view("II*\0", 4)) || starts_with(d, std::string_view("MM\0*", 4)); }

// A TIFF block with its "Exif\0\0" header, as libexif wants it.
std::vector<std::uint8_t> with_exif_header(Bytes tiff) {
  // The block from a HEIF file already begins with the header, and one from another container may;
  // a second header would push the TIFF data out of place.
  if (starts_with(tiff, std::string_view("Exif\0\0", 6))) return {tiff.begin(), tiff.end()};
  std::vector<std::uint8_t> out(kExifHeader.begin(), kExifHeader.end());
  out.insert(out.end(), tiff.begin(), tiff.end());
  return out;
}

std::optional<Bytes> png_exif(Bytes d) {
  // Chunks start after the 8-byte PNG signature. Each has 12 bytes besides its data: length, type
  // and checksum, 4 each.
  std::size_t at = 8;
  while (at + 12 <= d.size()) {
    const std::uint32_t len = be32(d, at);
    // The loop condition keeps this subtraction from wrapping. A chunk that claims more than is
    // left ends the search, so subspan stays inside the data.
    if (len > d.size() - at - 12) return std::nullopt;
    if (starts_with(d, "eXIf", at + 4)) return d.subspan(at + 8, len);
    if (starts_with(d, "IEND", at + 4)) return std::nullopt;
    // A first chunk at 8 with 13 data bytes puts the next one at 8 + 12 + 13 = 33.
    at += 12 + std::size_t{len};
  }
  return std::nullopt;
}

std::optional<Bytes> webp_exif(Bytes d) {
  // Skips "RIFF", the file size and "WEBP", 4 bytes each. A chunk is then a 4-byte name, a
  // little-endian length and the data.
  std::size_t at = 12;
  while (at + 8 <= d.size()) {
    const std::uint32_t len = le32(d, at + 4);
    if (len > d.size() - at - 8) return std::nullopt;
    if (starts_with(d, "EXIF", at)) return d.subspan(at + 8, len);
    // RIFF pads odd data to an even length, and the stored length leaves the pad byte out: 5 bytes
    // of data advance by 8 + 5 + 1 = 14.
    at += 8 + std::size_t{len} + (len & 1);
  }
  return std::nullopt;
}

// HEIF keeps EXIF as an item whose data is a 4-byte offset and then the TIFF block, usually
// after an "Exif\0\0" header; the block is found by that header or by a TIFF signature that
// follows the offset field.
std::optional<Bytes> heif_exif(Bytes d) {
  const std::string_view header("Exif\0\0", 6);
  // A hit needs the header with a TIFF signature straight after it, so a stray "Exif" text is
  // passed over. The result runs to the end of the data, since the item's own length is not read.
  for (std::size_t at = 0; at + header.size() + 8 <= d.size(); ++at)
    if (starts_with(d, header, at) && is_tiff(d.subspan(at + header.size()))) return d.subspan(at);
  return std::nullopt;
}

// Lets unique_ptr give the reference back to libexif on every way out of tags_of.
struct ExifDataFree {
  void operator()(ExifData* data) const { exif_data_unref(data); }
};

// What collect_entry needs, passed through libexif's untyped user pointer. The directory goes
// along because the same tag number can have different names in different directories.
struct Collect {
  std::map<std::string, std::string>* tags;
  ExifIfd ifd;
};

// Removes every double quote at both ends and leaves inner ones alone. A text of quotes only
// becomes empty; the second loop stops at begin, so the length cannot go negative.
std::string trim_quotes(std::string text) {
  std::size_t begin = 0;
  while (begin < text.size() && text[begin] == '"') ++begin;
  std::size_t end = text.size();
  while (end > begin && text[end - 1] == '"') --end;
  return text.substr(begin, end - begin);
}

void collect_entry(ExifEntry* entry, void* user) {
  auto& c = *static_cast<Collect*>(user);
  const char* name = exif_tag_get_name_in_ifd(entry->tag, c.ifd);
  // A tag without a known name is keyed by its directory and its number in four hex digits, so
  // 0x1f is written 0x001f.
  std::string key = name ? std::string(name) : fmt::format("{} 0x{:04x}", exif_ifd_get_name(c.ifd), unsigned{entry->tag});
  // libexif writes at most this many bytes, so longer values are cut.
  std::array<char, 1024> value{};
  exif_entry_get_value(entry, value.data(), value.size());
  (*c.tags)[std::move(key)] = trim_quotes(value.data());
}

std::expected<std::map<std::string, std::string>, std::string> tags_of(const std::uint8_t* data, std::size_t size,
                                                                       std::string_view kind) {
  std::unique_ptr<ExifData, ExifDataFree> exif(exif_data_new());
  if (!exif) return std::unexpected("out of memory");
  // Has to come before loading. With this option on, libexif repairs the data to fit the
  // specification, and tags that are not in the picture could show up in the result.
  exif_data_unset_option(exif.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(exif.get(), data, static_cast<unsigned>(size));
  std::map<std::string, std::string> tags;
  // The directories are read in ascending order into one map, so a name found in both the main and
  // the thumbnail directory keeps the thumbnail's value.
  for (int i = 0; i < EXIF_IFD_COUNT; ++i) {
    Collect c{&tags, static_cast<ExifIfd>(i)};
    if (exif->ifd[i]) exif_content_foreach_entry(exif->ifd[i], collect_entry, &c);
  }
  // Loading returns no result of its own, so unreadable data and data without tags both show up
  // here as an empty map.
  if (tags.empty()) return std::unexpected(fmt::format("No Exif data found in {}", kind));
  return tags;
}

}  // namespace

std::expected<std::map<std::string, std::string>, std::string> read_exif_tags(Bytes data) {
  if (starts_with(data, "\xFF\xD8")) {
    // After the two start bytes a JPEG must go on with another marker, which begins with 0xFF.
    if (data.size() < 4 || data[2] != 0xFF) return std::unexpected("Broken JPEG file");
    return tags_of(data.data(), data.size(), "JPEG");
  }
  std::optional<Bytes> block;
  std::string_view kind;
  if (is_tiff(data)) {
    kind = "TIFF";
    block = data;
  } else if (starts_with(data, "\x89PNG\r\n\x1a\n")) {
    kind = "PNG";
    block = png_exif(data);
  } else if (starts_with(data, "RIFF") && starts_with(data, "WEBP", 8)) {
    kind = "WebP";
    block = webp_exif(data);
  } else if (starts_with(data, "ftyp", 4) && (starts_with(data, "mif1", 8) || starts_with(data, "msf1", 8))) {
    kind = "HEIF";
    block = heif_exif(data);
  } else {
    return std::unexpected("Unknown image format");
  }
  // A container without an EXIF block and one whose block is empty get the same answer.
  if (!block || block->empty()) return std::unexpected(fmt::format("No Exif data found in {}", kind));
  const auto raw = with_exif_header(*block);
  return tags_of(raw.data(), raw.size(), kind);
}

}  // namespace qv::grpc
