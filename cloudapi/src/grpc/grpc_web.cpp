/*
 * Lets gRPC-web clients talk to a native gRPC handler. The layer picks a mode from the content
 * type; bridge() then rewrites the request, swaps in a decoding body reader for the text form and
 * calls the inner handler. The native answer is wrapped in a WebBody, which streams its chunks and
 * closes with one frame made from the status fields and trailers.
 */
#include "grpc/grpc_web.h"

#include <memory>
#include <optional>

#include "crypt/base64.h"
#include "grpc/status.h"

namespace asio = boost::asio;

namespace qv::grpc {

namespace {

enum class WebMode : std::uint8_t { None, Binary, Text };

WebMode web_mode(std::optional<std::string_view> content_type) {
  if (!content_type) return WebMode::None;
  std::string_view t = *content_type;
  // Drops parameters such as a charset; without a semicolon the whole value is kept.
  t = t.substr(0, t.find(';'));
  // Must be tested before the shorter name, which is a prefix of this one and would claim text
  // requests as binary.
  if (t.starts_with("application/grpc-web-text")) return WebMode::Text;
  if (t.starts_with("application/grpc-web")) return WebMode::Binary;
  return WebMode::None;
}

bool is_status_field(std::string_view name) { return name == "grpc-status" || name == "grpc-message"; }

// Decodes a base64 request body group by group; each group of four may carry its own padding,
// since clients may encode every message on its own.
class Base64BodyReader final : public http::BodyReader {
 public:
  explicit Base64BodyReader(std::shared_ptr<http::BodyReader> inner) : inner_(std::move(inner)) {}

  asio::awaitable<http::BodyChunk> read(std::size_t max_bytes) override {
    while (true) {
      // The failure sticks: once a group was bad, each later read reports it again.
      if (failed_) co_return fail(ErrorKind::Base64DecodeError, "invalid base64 in the grpc-web-text request body");
      // Only full groups are decoded: of 10 characters held, 8 are used and 2 wait for the next
      // chunk.
      const std::size_t whole = pending_.size() / 4 * 4;
      if (whole > 0) {
        std::string out;
        for (std::size_t i = 0; i < whole; i += 4) {
          const auto group = base64_decode(std::string_view(pending_).substr(i, 4));
          if (!group) {
            failed_ = true;
            break;
          }
          out.append(group->begin(), group->end());
        }
        // Groups decoded before the bad one in this pass are dropped, and the top of the loop
        // reports the error.
        if (failed_) continue;
        pending_.erase(0, whole);
        if (!out.empty()) co_return std::optional<std::string>(std::move(out));
      }
      if (ended_) {
        // One to three characters left at the end cannot form a group, so the body was cut off or
        // malformed.
        if (!pending_.empty()) {
          failed_ = true;
          continue;
        }
        co_return std::optional<std::string>{};
      }
      // Four characters carry three bytes: for 65536 bytes this asks for 21845 * 4 = 87380
      // characters, which decode to 65535. The floor of 4 keeps a request for a single byte from
      // asking for nothing.
      http::BodyChunk chunk = co_await inner_->read(std::max<std::size_t>(max_bytes / 3 * 4, 4));
      if (!chunk) co_return chunk;
      if (!*chunk) {
        ended_ = true;
        continue;
      }
      for (char c : **chunk) {
        // Line breaks are dropped before grouping, or they would shift the groups of four.
        if (c != '\r' && c != '\n') pending_.push_back(c);
      }
    }
  }

 private:
  std::shared_ptr<http::BodyReader> inner_;
  std::string pending_;
  bool ended_ = false;
  bool failed_ = false;
};

// The native answer's body followed by its trailers as a trailer frame; base64 per chunk in
// the text form.
class WebBody final : public http::BodySource {
 public:
  WebBody(std::shared_ptr<http::BodySource> inner, http::Headers status_fields, bool text)
      : inner_(std::move(inner)), status_fields_(std::move(status_fields)), text_(text) {}

  asio::awaitable<http::BodyChunk> next() override {
    if (done_) co_return std::optional<std::string>{};
    // Null for a trailers-only answer, whose body is then just the trailer frame.
    if (inner_) {
      http::BodyChunk chunk = co_await inner_->next();
      if (!chunk) co_return chunk;
      if (*chunk) co_return std::optional<std::string>(encode(**chunk));
      // Read after the body has ended and before the source is released; the fields are added
      // behind those taken from the headers.
      const http::Headers trailers = inner_->trailers();
      for (const auto& f : trailers.fields()) status_fields_.add(f.name, f.value);
      inner_.reset();
    }
    // Set first, so the call after the trailer frame reports the end of the body.
    done_ = true;
    co_return std::optional<std::string>(encode(web_trailer_frame(status_fields_)));
  }

 private:
  // Each chunk is encoded on its own and may end in padding, so the text body is a run of base64
  // pieces, not one long one.
  std::string encode(std::string bytes) const { return text_ ? base64_encode(bytes) : bytes; }

  std::shared_ptr<http::BodySource> inner_;
  http::Headers status_fields_;
  bool text_;
  bool done_ = false;
};

asio::awaitable<http::Response> bridge(const http::Handler& inner, http::Request& request, WebMode mode) {
  const std::string content_type = mode == WebMode::Text ? "application/grpc-web-text+proto" : "application/grpc-web+proto";
  // Rewritten in the caller's request, before the inner handler runs, so that it takes the call
  // for native gRPC.
  request.headers.set("content-type", "application/grpc");
  if (mode == WebMode::Text) request.body = std::make_shared<Base64BodyReader>(request.body);
  http::Response native = co_await inner(request);

  http::Response out;
  out.status = native.status;
  http::Headers status_fields;
  for (const auto& f : native.headers.fields()) {
    // Replaced below by the gRPC-web type that matches the request's mode.
    if (f.name == "content-type") continue;
    // A trailers-only answer's status moves into the trailer frame.
    if (!native.body && is_status_field(f.name)) {
      status_fields.add(f.name, f.value);
      continue;
    }
    out.headers.add(f.name, f.value);
  }
  out.headers.add("content-type", content_type);
  // The body is moved only now, because the loop above tests whether there is one.
  out.body = std::make_shared<WebBody>(std::move(native.body), std::move(status_fields), mode == WebMode::Text);
  co_return out;
}

}  // namespace

std::string web_trailer_frame(const http::Headers& fields) {
  std::string block;
  // A lone grpc-status of 0 gives "grpc-status:0\r\n", 15 bytes, so the frame starts with 80 00 00
  // 00 0F.
  for (const auto& f : fields.fields()) block += f.name + ":" + f.value + "\r\n";
  std::string out;
  const auto n = static_cast<std::uint32_t>(block.size());
  out.push_back(static_cast<char>(0x80));
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out += block;
  return out;
}

http::Layer grpc_web_layer() {
  return [](http::Handler inner) -> http::Handler {
    // The coroutine reads `inner` from the closure, so the handler object has to outlive the
    // awaitable it returns.
    return [inner = std::move(inner)](http::Request& request) -> asio::awaitable<http::Response> {
      const WebMode mode = web_mode(request.headers.get("content-type"));
      if (mode == WebMode::None) co_return co_await inner(request);
      co_return co_await bridge(inner, request, mode);
    };
  };
}

}  // namespace qv::grpc
