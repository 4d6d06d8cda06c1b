// Request bodies and response readers for the gRPC tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "grpc/framing.h"
#include "grpc/method_table.h"
#include "grpc/service.h"
#include "server/http.h"
#include "support/test_support.h"

namespace qv::grpc::test {

// A body handed out in steps of at most `step` bytes; counts what it gave.
class ChunkedBody final : public http::BodyReader {
 public:
  explicit ChunkedBody(std::string data, std::size_t step = 1 << 20) : data_(std::move(data)), step_(step) {}
  boost::asio::awaitable<http::BodyChunk> read(std::size_t max_bytes) override {
    if (pos_ >= data_.size()) co_return std::optional<std::string>{};
    const std::size_t n = std::min({max_bytes, step_, data_.size() - pos_});
    std::string out = data_.substr(pos_, n);
    pos_ += n;
    co_return std::optional<std::string>(std::move(out));
  }
  std::size_t handed_out() const { return pos_; }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

inline std::string frame(std::string_view message, bool gzip = false) { return *frame_message(message, gzip); }

inline std::string drain(const std::shared_ptr<http::BodySource>& body) {
  if (!body) return {};
  return qv::test::run_sync([body]() -> boost::asio::awaitable<std::string> {
    std::string out;
    while (true) {
      http::BodyChunk c = co_await body->next();
      if (!c || !*c) break;
      out += **c;
    }
    co_return out;
  }());
}

// The payloads of a framed body (flag byte dropped).
inline std::vector<std::pair<int, std::string>> split_frames(std::string_view body) {
  std::vector<std::pair<int, std::string>> out;
  while (body.size() >= 5) {
    const auto* u = reinterpret_cast<const unsigned char*>(body.data());
    const std::size_t n = (std::size_t{u[1]} << 24) | (std::size_t{u[2]} << 16) | (std::size_t{u[3]} << 8) | u[4];
    out.emplace_back(u[0], std::string(body.substr(5, n)));
    body.remove_prefix(5 + n);
  }
  return out;
}

// The reply of a unary method called with a bearer token, or the call's status.
template <class Reply>
std::expected<Reply, Status> call_unary(const QuorvalentFileSrv& srv, std::string_view method,
                                        const google::protobuf::Message& req, const std::string& token) {
  CallContext ctx;
  ctx.method = find_method(method);
  ctx.metadata.add("authorization", "Bearer " + token);
  auto r = qv::test::run_sync([&]() -> boost::asio::awaitable<std::expected<UnaryReply, Status>> {
    co_return co_await (*srv.unary(method))(ctx, req);
  }());
  if (!r) return std::unexpected(r.error());
  return static_cast<const Reply&>(*r->message);
}

}  // namespace qv::grpc::test
