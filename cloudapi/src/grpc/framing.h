// gRPC message framing: every message is a flag byte (0 plain, 1 compressed), a 4-byte
// big-endian length and the message bytes. The decoder checks the length against the limit as
// soon as the prefix is complete, so an oversized message is refused before any of it is held,
// and a compressed message is inflated only up to the limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "grpc/status.h"
#include "server/http.h"

namespace qv::grpc {

inline constexpr std::size_t kDefaultMaxRequestMessage = 4 * 1024 * 1024;
inline constexpr std::size_t kFramePrefixSize = 5;

// The request's message encoding, from "grpc-encoding".
enum class Encoding : std::uint8_t { Identity, Gzip };

// The encoding named by a "grpc-encoding" value (absent: identity); the UNIMPLEMENTED status
// for one we do not take.
std::expected<Encoding, Status> request_encoding(std::optional<std::string_view> header);
// Whether a "grpc-accept-encoding" list names gzip.
bool accepts_gzip(std::optional<std::string_view> header);

// One framed message; compressed with gzip when asked. Fails with RESOURCE_EXHAUSTED for a
// message the 32-bit length cannot carry.
std::expected<std::string, Status> frame_message(std::string_view message, bool gzip);
// The same for a message written after kFramePrefixSize bytes left for the prefix: the prefix
// goes into that room, or with gzip the message is compressed into a new frame.
std::expected<std::string, Status> seal_frame(std::string buffer, bool gzip);

std::string gzip_compress(std::string_view data);
// Inflates a gzip stream; OUT_OF_RANGE once the output passes `limit`, INTERNAL for a
// malformed stream.
std::expected<std::string, Status> gzip_decompress(std::string_view data, std::size_t limit);

// The OUT_OF_RANGE status of a message over the limit.
Status message_too_large(std::uint64_t length, std::size_t limit);

// Incremental decoder: feed() bytes as they arrive, next() hands out complete messages
// (inflated when flagged) in order.
class FrameDecoder {
 public:
  FrameDecoder(Encoding encoding, std::size_t limit) : encoding_(encoding), limit_(limit) {}

  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // A message, nullopt when more bytes are needed, or the status the stream fails with.
  std::expected<std::optional<std::string>, Status> next();
  // Bytes of an unfinished message are held.
  bool has_partial() const { return !buffer_.empty(); }
  // Bytes still wanted for the message in progress (at least 1 while a prefix is incomplete).
  std::size_t wanted() const;

 private:
  Encoding encoding_;
  std::size_t limit_;
  std::string buffer_;
};

// Reads messages from a request body.
class MessageReader {
 public:
  MessageReader(std::shared_ptr<http::BodyReader> body, Encoding encoding, std::size_t limit)
      : body_(std::move(body)), decoder_(encoding, limit) {}

  // The next message, nullopt at the end of the body, or the failure.
  boost::asio::awaitable<std::expected<std::optional<std::string>, Status>> next();

 private:
  std::shared_ptr<http::BodyReader> body_;
  FrameDecoder decoder_;
  bool ended_ = false;
};

}  // namespace qv::grpc
