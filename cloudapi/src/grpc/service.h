// The service object QuorvalentFileSrvServer and its dispatch: one HTTP request becomes one
// method call. The path picks the method (no match: the UNIMPLEMENTED reply, body unread); the
// body's first message is decoded as the request; the handler's reply, reply stream or status
// becomes the response with "grpc-status" in the trailers, or in the headers alone when the
// call fails before any message.
//
// Handlers are registered per method by the subsystems that serve them; a method without one
// answers UNIMPLEMENTED after its request has been decoded. Reply streams are pulled by the
// connection as it has room to send, so a client that does not read holds at most one item.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <google/protobuf/message.h>

#include "grpc/method_table.h"
#include "grpc/status.h"
#include "server/http.h"

namespace qv::grpc {

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

// What a handler sees of the call besides its message.
struct CallContext {
  const MethodInfo* method = nullptr;
  http::Headers metadata;  // the request headers
  std::string peer;        // the connection's peer address
  http::Scheme scheme = http::Scheme::Http;
  // True once the caller has gone away (its stream reset or its connection closed); long work
  // tests it between steps. Unset: the caller cannot be watched.
  std::function<bool()> client_gone;
};

struct UnaryReply {
  http::Headers metadata;
  MessagePtr message;
};

// A stream of messages (reply items, or the requests of a client stream): a message, an
// error status that ends it, or nullopt at the end.
class MessageStream {
 public:
  virtual ~MessageStream() = default;
  virtual boost::asio::awaitable<std::optional<std::expected<MessagePtr, Status>>> next() = 0;
  // A stream that writes its items' wire form itself, without a message object per item, says
  // so and overrides append_next; the reply body then reads it only that way.
  virtual bool appends_wire_form() const { return false; }
  // The next item's wire form appended to `out`: true when one was appended, false at the end,
  // or the status that ends the stream.
  virtual boost::asio::awaitable<std::expected<bool, Status>> append_next(std::string& out);
};

struct StreamReply {
  http::Headers metadata;
  std::unique_ptr<MessageStream> items;
};

using UnaryHandler = std::function<boost::asio::awaitable<std::expected<UnaryReply, Status>>(
    CallContext&, const google::protobuf::Message&)>;
using ServerStreamHandler = std::function<boost::asio::awaitable<std::expected<StreamReply, Status>>(
    CallContext&, const google::protobuf::Message&)>;
using ClientStreamHandler = std::function<boost::asio::awaitable<std::expected<UnaryReply, Status>>(
    CallContext&, MessageStream&)>;

// The handler object: one entry per served method. Filled before the server starts and read
// only afterwards, so calls share it without locks.
class QuorvalentFileSrv {
 public:
  // Fail with std::invalid_argument for an unknown method or one of another kind.
  void set_unary(std::string_view method, UnaryHandler handler);
  void set_server_stream(std::string_view method, ServerStreamHandler handler);
  void set_client_stream(std::string_view method, ClientStreamHandler handler);

  const UnaryHandler* unary(std::string_view method) const;
  const ServerStreamHandler* server_stream(std::string_view method) const;
  const ClientStreamHandler* client_stream(std::string_view method) const;

 private:
  std::unordered_map<std::string, UnaryHandler> unary_;
  std::unordered_map<std::string, ServerStreamHandler> server_stream_;
  std::unordered_map<std::string, ClientStreamHandler> client_stream_;
};

// The status of a method whose handler is not part of this build.
Status unimplemented_method(std::string_view method);

class QuorvalentFileSrvServer {
 public:
  struct Limits {
    std::optional<std::size_t> max_request_message;  // unset: 4 MiB
    std::optional<std::size_t> max_reply_message;    // unset: no limit of its own
  };

  explicit QuorvalentFileSrvServer(std::shared_ptr<const QuorvalentFileSrv> handlers, Limits limits = {})
      : handlers_(std::move(handlers)), limits_(limits) {}

  // Never fails as a transport: every failure is a status inside the response.
  boost::asio::awaitable<http::Response> dispatch(http::Request& request) const;

  http::Handler handler() const;

 private:
  std::shared_ptr<const QuorvalentFileSrv> handlers_;
  Limits limits_;
};

// The trailers-only response of a status, with "content-type: application/grpc" first.
http::Response status_response(const Status& status);

}  // namespace qv::grpc
