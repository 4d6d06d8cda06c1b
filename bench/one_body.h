// A request body that hands out one prepared buffer, for benchmarks that dispatch gRPC calls
// in-process.
#pragma once

#include <string>

#include "server/http.h"

namespace qv::bench {

class OneBody final : public qv::http::BodyReader {
 public:
  explicit OneBody(std::string data) : data_(std::move(data)) {}
  boost::asio::awaitable<qv::http::BodyChunk> read(std::size_t) override {
    if (done_) co_return std::optional<std::string>{};
    done_ = true;
    co_return std::optional<std::string>(data_);
  }

 private:
  std::string data_;
  bool done_ = false;
};

}  // namespace qv::bench
