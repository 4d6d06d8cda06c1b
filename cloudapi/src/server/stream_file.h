// File streaming: GET and HEAD of "/static/{scheme}/{host}/{preview}/{*path}" serve the content
// of a file of the virtual file system with byte ranges (a one-shot read or a body streamed
// through an open handle), or the playlist of a folder's media files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "fs/fs.h"
#include "server/http.h"

namespace qv {

enum class ReadPriority : std::uint8_t { Low = 0, Normal = 1, High = 2 };
std::string_view read_priority_name(ReadPriority priority);
// The "x-qv-priority" value: "low" and "high" (trimmed, any case), anything else Normal.
ReadPriority parse_read_priority(std::optional<std::string_view> header);

// The preview segment: at least four bytes, beginning with "true" or "True".
bool preview_switch(std::string_view segment);
// A query switch: exactly "true" or "TRUE"-like spellings of true (case-insensitive).
bool query_switch(std::string_view value);

// The byte range a request gets from a file of the given size.
struct ByteSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // last byte, inclusive
  bool operator==(const ByteSpan&) const = default;
};
struct StreamRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // last byte, inclusive
  bool ranged = false;    // a range of the header was applied: 206 (or 416)
  bool satisfiable = true;
  std::uint64_t length = 0;  // bytes to send: 0 for an empty file or a range it cannot serve
  // Two or more spans that stay apart, in the order asked: a multipart/byteranges answer (start,
  // end and length are then those of the first span). Empty for a single range.
  std::vector<ByteSpan> parts;
};
// Items of "bytes=a-b,c-,-n": malformed items and suffixes longer than the file are skipped;
// items that start at or past the end of a non-empty file, or start after their end, cannot be
// served. None servable: 416. Overlapping or touching items are merged (in ascending order);
// one item left is a plain 206, several are parts, and more than MAX_RANGE_PARTS of them are
// answered with the whole file.
StreamRange resolve_stream_range(std::optional<std::string_view> range_header, std::uint64_t size);
inline constexpr std::size_t MAX_RANGE_PARTS = 32;

// Xunlei's hash request: "bytes=S-E" whose length is exactly 20480; gives S and E.
std::optional<std::pair<std::uint64_t, std::uint64_t>> xunlei_hash_request(std::string_view range_header);

// Closes one open handle of the file-system layer in a background task when dropped (on the
// runtime current at construction); release() hands the handle back instead.
class FileHandleCloser {
 public:
  FileHandleCloser(VirtualFs fs, std::uint64_t fh);
  ~FileHandleCloser();
  FileHandleCloser(const FileHandleCloser&) = delete;
  FileHandleCloser& operator=(const FileHandleCloser&) = delete;
  std::uint64_t fh() const { return fh_.value_or(0); }

 private:
  VirtualFs fs_;
  std::optional<std::uint64_t> fh_;
  std::optional<boost::asio::any_io_executor> ex_;
};
// Spawns close_file for the handle on the current runtime; nothing without one.
void close_file_in_background(VirtualFs fs, std::optional<std::uint64_t>& fh);

// The bytes [start, start + length) of the file open under fh, as a response body: read through
// the layer a piece ahead of the connection, or copied in the kernel from a local folder's file
// on a cleartext HTTP/1.1 connection. The body owns the handle and closes it once it ends or is
// dropped. length > 0.
std::shared_ptr<http::BodySource> file_range_body(VirtualFs fs, std::string path, const EntryHandle& entry,
                                                  std::uint64_t fh, std::uint64_t start, std::uint64_t length,
                                                  ReadPriority priority);

// The route's handler, over the process-wide file system. Requests without a token are served
// (as with a full-access token) only to loopback clients and only when the web settings'
// stream_without_token is on; otherwise they answer 401.
boost::asio::awaitable<http::Response> stream_file(http::Request& request);

// Makes the web server mount stream_file on its streaming route.
void install_file_stream_route();

}  // namespace qv
