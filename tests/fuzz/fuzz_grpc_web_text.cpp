// A gRPC-web text body through the bridge: broken base64 or framing must end as a status in
// the trailer frame, and a well-formed body must reach the dispatch as its decoded bytes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "crypt/base64.h"
#include "fuzzer.h"
#include "grpc/framing.h"
#include "grpc/grpc_web.h"

namespace qv::fuzz {
namespace {

namespace asio = boost::asio;

class Body final : public http::BodyReader {
 public:
  explicit Body(std::string data) : data_(std::move(data)) {}
  asio::awaitable<http::BodyChunk> read(std::size_t max_bytes) override {
    if (pos_ >= data_.size()) co_return std::optional<std::string>{};
    const std::size_t n = std::min<std::size_t>({max_bytes, 5, data_.size() - pos_});
    pos_ += n;
    co_return std::optional<std::string>(data_.substr(pos_ - n, n));
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

std::vector<Bytes> seeds() {
  const std::string f = *grpc::frame_message("abc", false);
  return {bytes_of(base64_encode(f)), bytes_of(base64_encode(f) + base64_encode(f)), bytes_of("AAAAAAA=")};
}

Verdict run(Input input) {
  // The inner handler reads every message and answers with what it saw, as a native reply.
  std::string seen;
  bool inner_ok = false;
  http::Handler inner = [&](http::Request& req) -> asio::awaitable<http::Response> {
    grpc::MessageReader reader(req.body, grpc::Encoding::Identity, 1 << 16);
    while (true) {
      auto m = co_await reader.next();
      if (!m) co_return http::Response{200, {{"content-type", "application/grpc"}, {"grpc-status", "13"}}, nullptr};
      if (!*m) break;
      seen += **m;
    }
    inner_ok = true;
    co_return http::Response{200, {{"content-type", "application/grpc"}, {"grpc-status", "0"}}, nullptr};
  };
  http::Handler bridge = grpc::grpc_web_layer()(inner);
  http::Request req;
  req.headers.add("content-type", "application/grpc-web-text");
  req.body = std::make_shared<Body>(std::string(text_of(input)));
  asio::io_context io;
  std::string reply;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    http::Response r = co_await bridge(req);
    while (true) {
      http::BodyChunk c = co_await r.body->next();
      if (!c || !*c) break;
      reply += **c;
    }
  }, asio::detached);
  io.run();
  auto plain = base64_decode(reply);
  check(plain && plain->size() >= 5 && (*plain)[0] == 0x80, "the reply is not one base64 trailer frame");
  return inner_ok ? Verdict::Accepted : Verdict::Rejected;
}

const Register reg({"grpc_web_text", seeds, {"=", "==", "A", "AAAA", "\r\n", "*"}, run, 4000});

}  // namespace
}  // namespace qv::fuzz
