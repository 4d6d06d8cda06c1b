// gRPC status codes and the status a call ends with, with their header forms. A status travels
// as "grpc-status" (the decimal code) and "grpc-message" (the text, percent-encoded outside
// printable ASCII), either in the trailers or, for a call that fails before any message, in
// the response headers alone ("trailers-only").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"

namespace qv::grpc {

enum class StatusCode : std::uint8_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

struct Status {
  StatusCode code = StatusCode::Ok;
  std::string message;
  // Extra header fields sent with the status.
  http::Headers metadata;

  Status() = default;
  Status(StatusCode c, std::string text) : code(c), message(std::move(text)) {}

  bool ok() const { return code == StatusCode::Ok; }
};

// "grpc-message" encoding: bytes outside 0x20-0x7E and '%' become "%XX".
std::string encode_status_message(std::string_view text);
// The reverse; a malformed escape is kept as it is.
std::string decode_status_message(std::string_view text);

// Appends "grpc-status", then "grpc-message" when the text is not empty, then the metadata.
void append_status(http::Headers& headers, const Status& status);

// The status carried by header or trailer fields; nullopt without a valid "grpc-status".
std::optional<Status> status_from_fields(const http::Headers& fields);

}  // namespace qv::grpc
