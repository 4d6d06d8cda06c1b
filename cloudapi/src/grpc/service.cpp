/*
 * Turns an HTTP request into a call of a registered handler, and the handler's result into a gRPC
 * response. dispatch finds the method, settles compression for both directions and reads the body
 * through one MessageReader; a client-stream handler pulls its requests itself through
 * RequestStream, while the other kinds get one decoded message. Replies leave as body sources that
 * the connection pulls chunk by chunk, with the status in trailers that are read after the last
 * chunk. A failure before a reply body exists goes out through status_response instead.
 */
#include "grpc/service.h"

#include <stdexcept>

#include <fmt/format.h>

#include "grpc/framing.h"
#include "grpc/message_codec.h"

namespace asio = boost::asio;

namespace qv::grpc {

namespace {

constexpr std::string_view kGrpcContentType = "application/grpc";

// Checks a registration against the method table. Throwing here makes a misspelt name or a wrong
// kind fail while the handlers are being set up, not later as an UNIMPLEMENTED answer to a caller.
const MethodInfo& method_of_kind(std::string_view name, MethodKind kind) {
  const MethodInfo* m = find_method(name);
  if (!m) throw std::invalid_argument(fmt::format("no method {} in {}", name, kServiceName));
  if (m->kind != kind) throw std::invalid_argument(fmt::format("method {} has another kind", name));
  return *m;
}

// Gives null for a method without a handler. The pointer goes into the map itself, so it holds
// only while that entry stays in place.
template <class Map>
auto* lookup(const Map& map, std::string_view name) {
  const auto it = map.find(std::string(name));
  return it == map.end() ? nullptr : &it->second;
}

// The reply of a unary call: one framed message, then the OK trailers.
class SingleMessageBody final : public http::BodySource {
 public:
  explicit SingleMessageBody(std::string frame) : frame_(std::move(frame)) {}
  asio::awaitable<http::BodyChunk> next() override {
    // The second call gives the empty optional that marks the end of the body; the frame has been
    // moved out by then.
    if (sent_) co_return std::optional<std::string>{};
    sent_ = true;
    co_return std::optional<std::string>(std::move(frame_));
  }
  http::Headers trailers() override {
    http::Headers t;
    append_status(t, Status{});
    return t;
  }

 private:
  std::string frame_;
  bool sent_ = false;
};

// A server stream's body: each item is framed when the connection asks for the next chunk;
// an error item ends the body and becomes the trailers' status.
class StreamBody final : public http::BodySource {
 public:
  StreamBody(std::unique_ptr<MessageStream> items, bool gzip) : items_(std::move(items)), gzip_(gzip) {}
  asio::awaitable<http::BodyChunk> next() override {
    // Each pass either returns a chunk or breaks, so one call takes at most one item. Once done_
    // is set the loop is skipped, which matters because items_ is null from then on.
    while (!done_) {
      // The message is written after room for its prefix: no second copy to frame it.
      std::string buffer(kFramePrefixSize, '\0');
      if (items_->appends_wire_form()) {
        std::expected<bool, Status> appended = co_await items_->append_next(buffer);
        if (!appended) {
          // The response has already started with HTTP status 200, so the error is kept for the
          // trailers.
          status_ = std::move(appended.error());
          break;
        }
        // A plain end leaves status_ at its default, the same OK status that SingleMessageBody
        // sends.
        if (!*appended) break;
      } else {
        std::optional<std::expected<MessagePtr, Status>> item = co_await items_->next();
        if (!item) break;
        if (!*item) {
          status_ = std::move(item->error());
          break;
        }
        (**item)->AppendToString(&buffer);
      }
      // The buffer still starts with the room left for the prefix, which seal_frame needs in order
      // to complete the frame in place.
      std::expected<std::string, Status> frame = seal_frame(std::move(buffer), gzip_);
      if (!frame) {
        status_ = std::move(frame.error());
        break;
      }
      co_return std::optional<std::string>(std::move(*frame));
    }
    done_ = true;
    items_.reset();  // the handler's work ends with its stream
    co_return std::optional<std::string>{};
  }
  // Has to be called after next() has given the end; before that status_ does not yet tell how the
  // stream finished.
  http::Headers trailers() override {
    http::Headers t;
    append_status(t, status_);
    return t;
  }

 private:
  std::unique_ptr<MessageStream> items_;
  bool gzip_;
  bool done_ = false;
  Status status_;
};

// The requests of a client stream, decoded one at a time as the handler asks.
class RequestStream final : public MessageStream {
 public:
  // Keeps references only: the reader lives in dispatch's coroutine, so a handler must not use the
  // stream after it has returned.
  RequestStream(MessageReader& reader, const google::protobuf::Message& prototype)
      : reader_(reader), prototype_(prototype) {}
  asio::awaitable<std::optional<std::expected<MessagePtr, Status>>> next() override {
    // After the end or a read error each further call gives nullopt without touching the reader.
    if (ended_) co_return std::nullopt;
    std::expected<std::optional<std::string>, Status> bytes = co_await reader_.next();
    if (!bytes) {
      ended_ = true;
      co_return std::unexpected(std::move(bytes.error()));
    }
    if (!*bytes) {
      ended_ = true;
      co_return std::nullopt;
    }
    // A message that cannot be decoded is returned as an error but does not set ended_, so another
    // call reads the message after it.
    co_return decode_message(prototype_, **bytes);
  }

 private:
  MessageReader& reader_;
  const google::protobuf::Message& prototype_;
  bool ended_ = false;
};

// The gzip flag must be the one the body's frames were made with, because it decides whether
// grpc-encoding is announced. HTTP status is 200 for failed calls too, as gRPC reports the outcome
// in grpc-status.
http::Response message_response(http::Headers metadata, bool gzip, std::shared_ptr<http::BodySource> body) {
  http::Response r;
  r.status = 200;
  r.headers = std::move(metadata);
  r.headers.add("content-type", kGrpcContentType);
  if (gzip) r.headers.add("grpc-encoding", "gzip");
  r.body = std::move(body);
  return r;
}

}  // namespace

// Builds the wire form from next() for streams that do not write it themselves. It appends and
// does not clear, so bytes already in the buffer, such as room for a frame prefix, stay.
asio::awaitable<std::expected<bool, Status>> MessageStream::append_next(std::string& out) {
  std::optional<std::expected<MessagePtr, Status>> item = co_await next();
  if (!item) co_return false;
  if (!*item) co_return std::unexpected(std::move(item->error()));
  (**item)->AppendToString(&out);
  co_return true;
}

// Stored under the table's own name for the method, which is the name dispatch looks up. Setting a
// method twice replaces the first handler.
void QuorvalentFileSrv::set_unary(std::string_view method, UnaryHandler handler) {
  unary_[method_of_kind(method, MethodKind::Unary).name] = std::move(handler);
}
void QuorvalentFileSrv::set_server_stream(std::string_view method, ServerStreamHandler handler) {
  server_stream_[method_of_kind(method, MethodKind::ServerStream).name] = std::move(handler);
}
void QuorvalentFileSrv::set_client_stream(std::string_view method, ClientStreamHandler handler) {
  client_stream_[method_of_kind(method, MethodKind::ClientStream).name] = std::move(handler);
}
const UnaryHandler* QuorvalentFileSrv::unary(std::string_view method) const { return lookup(unary_, method); }
const ServerStreamHandler* QuorvalentFileSrv::server_stream(std::string_view method) const {
  return lookup(server_stream_, method);
}
const ClientStreamHandler* QuorvalentFileSrv::client_stream(std::string_view method) const {
  return lookup(client_stream_, method);
}

Status unimplemented_method(std::string_view method) {
  return Status(StatusCode::Unimplemented, fmt::format("{} is not available in this build", method));
}

http::Response status_response(const Status& status) {
  http::Response r;
  r.status = 200;
  r.headers.add("content-type", kGrpcContentType);
  append_status(r.headers, status);
  return r;
}

asio::awaitable<http::Response> QuorvalentFileSrvServer::dispatch(http::Request& request) const {
  const MethodInfo* method = find_method_by_path(request.path);
  if (!method) {
    http::Response r;
    r.status = 200;
    // 12 is gRPC's UNIMPLEMENTED.
    r.headers.add("grpc-status", "12");
    r.headers.add("content-type", kGrpcContentType);
    co_return r;
  }
  const std::expected<Encoding, Status> encoding = request_encoding(request.headers.get("grpc-encoding"));
  if (!encoding) co_return status_response(encoding.error());
  const bool gzip_replies = accepts_gzip(request.headers.get("grpc-accept-encoding"));

  CallContext call{method, request.headers, request.peer, request.scheme, {}};
  // The callback holds its own copy of the body handle, so it does not depend on the request
  // object. A request without a body counts as still connected.
  call.client_gone = [body = request.body] { return body && body->client_gone(); };
  MessageReader reader(request.body, *encoding, limits_.max_request_message.value_or(kDefaultMaxRequestMessage));

  // Handled before the first read below, because here the handler takes every message from the
  // reader, the first included.
  if (method->kind == MethodKind::ClientStream) {
    const ClientStreamHandler* h = handlers_->client_stream(method->name);
    if (!h) co_return status_response(unimplemented_method(method->name));
    RequestStream requests(reader, *method->request);
    std::expected<UnaryReply, Status> reply = co_await (*h)(call, requests);
    if (!reply) co_return status_response(reply.error());
    std::expected<std::string, Status> frame = frame_message(reply->message->SerializeAsString(), gzip_replies);
    if (!frame) co_return status_response(frame.error());
    co_return message_response(std::move(reply->metadata), gzip_replies,
                               std::make_shared<SingleMessageBody>(std::move(*frame)));
  }

  std::expected<std::optional<std::string>, Status> first = co_await reader.next();
  if (!first) co_return status_response(first.error());
  // The body ended before any message. A request with no fields set still arrives as a frame of
  // length 0 and does not end up here.
  if (!*first) co_return status_response(Status(StatusCode::Internal, "Missing request message."));
  std::expected<MessagePtr, Status> message = decode_message(*method->request, **first);
  if (!message) co_return status_response(message.error());

  if (method->kind == MethodKind::ServerStream) {
    const ServerStreamHandler* h = handlers_->server_stream(method->name);
    if (!h) co_return status_response(unimplemented_method(method->name));
    // The items are pulled after dispatch has returned, when call and message are gone, so the
    // handler must copy what its stream needs from them.
    std::expected<StreamReply, Status> reply = co_await (*h)(call, **message);
    if (!reply) co_return status_response(reply.error());
    co_return message_response(std::move(reply->metadata), gzip_replies,
                               std::make_shared<StreamBody>(std::move(reply->items), gzip_replies));
  }

  const UnaryHandler* h = handlers_->unary(method->name);
  if (!h) co_return status_response(unimplemented_method(method->name));
  std::expected<UnaryReply, Status> reply = co_await (*h)(call, **message);
  if (!reply) co_return status_response(reply.error());
  // A reply that cannot be framed is dropped together with its metadata, and the caller gets the
  // framing status alone.
  std::expected<std::string, Status> frame = frame_message(reply->message->SerializeAsString(), gzip_replies);
  if (!frame) co_return status_response(frame.error());
  co_return message_response(std::move(reply->metadata), gzip_replies,
                             std::make_shared<SingleMessageBody>(std::move(*frame)));
}

// The lambda holds a copy of the server, which shares the handlers, so it may outlive this object.
// Its coroutine reads that copy from the lambda, so the returned handler has to stay alive until
// the calls it started have ended.
http::Handler QuorvalentFileSrvServer::handler() const {
  return [server = *this](http::Request& request) -> asio::awaitable<http::Response> {
    co_return co_await server.dispatch(request);
  };
}

}  // namespace qv::grpc
