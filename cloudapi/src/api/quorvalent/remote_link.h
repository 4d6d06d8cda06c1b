// The calls one instance makes to another: a connected link to the other instance's
// quorvalent.QuorvalentFileSrv. The provider sees only this interface; the gRPC transport
// installs the connector at start-up (grpc/remote_instance_link.*), so the provider keeps below
// the front ends and its tests can answer calls themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <google/protobuf/message.h>

namespace qv {

// A failed call: the gRPC status code (0-16 and whatever else the peer sent), its message and,
// when the transport knows one, the underlying error.
struct RemoteStatus {
  std::uint32_t code = 2;
  std::string message;
  std::optional<std::string> source;
};

using RemoteMessage = std::unique_ptr<google::protobuf::Message>;

template <class T>
using RemoteResult = std::expected<T, RemoteStatus>;

// The reply items of a server-streaming call; nullopt at the end.
class RemoteStream {
 public:
  virtual ~RemoteStream() = default;
  virtual boost::asio::awaitable<std::optional<RemoteResult<RemoteMessage>>> next() = 0;
};

class RemoteLink {
 public:
  virtual ~RemoteLink() = default;
  // `method` is the bare method name ("GetSubFiles"). The reply has the method's reply type.
  virtual boost::asio::awaitable<RemoteResult<RemoteMessage>> unary(std::string_view method,
                                                                    const google::protobuf::Message& request) = 0;
  virtual boost::asio::awaitable<RemoteResult<std::unique_ptr<RemoteStream>>> server_stream(
      std::string_view method, const google::protobuf::Message& request) = 0;
};

struct RemoteLinkOptions {
  std::string url;
  bool insecure_tls = false;
  // Sent as "authorization: Bearer <token>" when that is a valid header value; never logged.
  std::string token;
  std::string user_agent;
  // False for the login's token probe: neither authorization nor user agent goes out.
  bool with_metadata = true;
  // Limit of the connection attempt; none waits as long as the transport does.
  std::optional<std::chrono::milliseconds> connect_timeout;
};

// How connecting failed: the transport's short description, or the attempt ran out of time.
struct RemoteConnectError {
  bool timed_out = false;
  std::string description;
};

// Connects eagerly (returns once the transport is up) and returns the link.
using RemoteConnector = std::function<boost::asio::awaitable<std::expected<std::shared_ptr<RemoteLink>, RemoteConnectError>>(
    RemoteLinkOptions)>;

void set_remote_connector(RemoteConnector connector);
// Fails with a description when nothing was installed.
boost::asio::awaitable<std::expected<std::shared_ptr<RemoteLink>, RemoteConnectError>> connect_remote(
    RemoteLinkOptions options);

}  // namespace qv
