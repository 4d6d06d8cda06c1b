/*
 * Writes a call's final status into header fields and reads it back. The message text is
 * percent-encoded on the way out and decoded on the way in, while the code travels as a decimal
 * number. Extra metadata is appended on writing but is not collected again on reading.
 */
#include "grpc/status.h"

#include <charconv>

#include "core/text.h"

namespace qv::grpc {

std::string encode_status_message(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps bytes above 0x7F positive, so the shift gives a valid index: 0xC3
  // becomes "%C3". A literal "100%" becomes "100%25".
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string decode_status_message(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

void append_status(http::Headers& headers, const Status& status) {
  headers.add("grpc-status", std::to_string(static_cast<int>(status.code)));
  if (!status.message.empty()) headers.add("grpc-message", encode_status_message(status.message));
  for (const http::Headers::Field& f : status.metadata.fields()) headers.add(f.name, f.value);
}

std::optional<Status> status_from_fields(const http::Headers& fields) {
  const std::optional<std::string_view> code = fields.get("grpc-status");
  if (!code) return std::nullopt;
  int value = 0;
  const auto [end, ec] = std::from_chars(code->data(), code->data() + code->size(), value);
  // The number must fill the whole field and fit the one-byte code, so "5x" and "256" are
  // rejected, while 200 passes without having a name.
  if (ec != std::errc{} || end != code->data() + code->size() || value < 0 || value > 255) {
    return std::nullopt;
  }
  Status s(static_cast<StatusCode>(value), "");
  if (const auto msg = fields.get("grpc-message")) s.message = decode_status_message(*msg);
  return s;
}

}  // namespace qv::grpc
