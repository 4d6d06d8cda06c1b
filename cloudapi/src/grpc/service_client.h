// The calling side of quorvalent.QuorvalentFileSrv, for one instance to use another: a channel
// is one HTTP/2 connection ("http://" speaks h2c with prior knowledge, "https://" TLS with ALPN
// h2, optionally without checking the certificate), made on first use and shared by every
// call on it; calls are multiplexed as HTTP/2 streams. Messages use the same framing and
// message codec as the server side.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "grpc/service.h"
#include "grpc/status.h"

namespace qv::grpc {

class ClientChannel {
 public:
  struct Options {
    std::string url;  // "http://host:port" or "https://host:port"
    bool insecure_tls = false;
  };

  static std::shared_ptr<ClientChannel> create(boost::asio::any_io_executor executor, Options options);
  virtual ~ClientChannel() = default;

  // Connects when not connected; the failure's text.
  virtual boost::asio::awaitable<std::expected<void, std::string>> ready() = 0;

  // One call: the request's frame to `path` with the extra headers; the reply stream's
  // messages as raw bytes, then the status. Unary callers read one message.
  struct Reply {
    http::Headers headers;
    std::unique_ptr<MessageStream> messages;
  };
  virtual boost::asio::awaitable<std::expected<Reply, Status>> start_call(
      std::string path, http::Headers metadata, std::string frame, const google::protobuf::Message& reply_type) = 0;
};

class ServiceClient {
 public:
  // token and user_agent go out as "authorization: Bearer <token>" and "user-agent" when they
  // are valid header values; empty ones are left out.
  ServiceClient(std::shared_ptr<ClientChannel> channel, std::string token, std::string user_agent);

  // Fails with std::invalid_argument for a method the service does not have.
  boost::asio::awaitable<std::expected<UnaryReply, Status>> unary(std::string_view method,
                                                                  const google::protobuf::Message& request) const;
  boost::asio::awaitable<std::expected<StreamReply, Status>> server_stream(std::string_view method,
                                                                           const google::protobuf::Message& request) const;
  // Without authorization and user agent (the token check made while an account is added).
  boost::asio::awaitable<std::expected<UnaryReply, Status>> unary_without_metadata(
      std::string_view method, const google::protobuf::Message& request) const;

 private:
  boost::asio::awaitable<std::expected<ClientChannel::Reply, Status>> start(std::string_view method,
                                                                            const google::protobuf::Message& request,
                                                                            bool with_metadata) const;
  boost::asio::awaitable<std::expected<UnaryReply, Status>> finish_unary(std::expected<ClientChannel::Reply, Status> r) const;

  std::shared_ptr<ClientChannel> channel_;
  http::Headers metadata_;
};

// A text that may go out as a header value: visible ASCII, spaces and tabs, no line breaks.
bool valid_header_value(std::string_view text);

}  // namespace qv::grpc
