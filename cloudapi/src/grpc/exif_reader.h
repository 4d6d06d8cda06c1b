// EXIF tags of a picture held in memory, on libexif. The container (TIFF, JPEG, HEIF, PNG, WebP)
// is recognised here and its EXIF block handed to the library; the texts of the failures reach
// API callers unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>

namespace qv::grpc {

// How much of a file GetMetaData reads: EXIF sits near the front of every container it knows,
// and a whole large video must not be held in memory for it.
inline constexpr std::size_t kExifReadLimit = 16 * 1024 * 1024;

// Tag name -> displayed value (double quotes trimmed); a tag that recurs keeps its last value.
// Failures: "Unknown image format", "No Exif data found in <kind>", "Broken JPEG file".
std::expected<std::map<std::string, std::string>, std::string> read_exif_tags(std::span<const std::uint8_t> data);

}  // namespace qv::grpc
