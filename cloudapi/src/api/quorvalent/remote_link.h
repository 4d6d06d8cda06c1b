// The calls one instance makes to another: a connected link to the other instance's
// quorvalent.QuorvalentFileSrv. The provider sees only this interface; the gRPC transport
// installs the connector at start-up (grpc/remote_instance_link.*), so the provider keeps below
// the front ends and its tests can answer calls themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <google/protobuf/message.h>

#include "api/api.h"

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

// One file the other instance pulls from this one (it asks for the content piece by piece).
struct RemoteUploadFile {
  std::string remote_path;  // the receiver's path
  std::uint64_t size = 0;
  std::map<HashType, std::string> known_hashes;
  // The local content; a read may return fewer bytes than asked (it is asked again).
  std::function<ApiTask<Bytes>(std::uint64_t offset, std::uint64_t length)> read;
  // Every status the receiver reports (TransferState numbers).
  std::function<void(std::int32_t status, std::string message)> on_status;
  // The local task: it shows the receiver's statuses, and its pause holds the reads.
  std::shared_ptr<UploadTask> task;
  // A key of an earlier attempt to reuse, and where a new key is kept.
  std::optional<std::string> upload_id;
  std::function<void(const std::string& upload_id)> on_upload_id;
};

enum class RemoteUploadControlKind : std::uint8_t { Cancel, Pause, Resume };

class RemoteLink {
 public:
  virtual ~RemoteLink() = default;
  // `method` is the bare method name ("GetSubFiles"). The reply has the method's reply type.
  virtual boost::asio::awaitable<RemoteResult<RemoteMessage>> unary(std::string_view method,
                                                                    const google::protobuf::Message& request) = 0;
  virtual boost::asio::awaitable<RemoteResult<std::unique_ptr<RemoteStream>>> server_stream(
      std::string_view method, const google::protobuf::Message& request) = 0;
  // Returns when the other instance has the whole file (or skipped or cancelled it). A link
  // without an upload channel refuses.
  virtual ApiTask<void> remote_upload(RemoteUploadFile file);
  // Pause, resume or cancel an upload the other instance runs; problems are logged.
  virtual boost::asio::awaitable<void> remote_upload_control(std::string upload_id, RemoteUploadControlKind kind);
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
// The installed connector (empty when none), for one that wraps it.
RemoteConnector remote_connector();
// Fails with a description when nothing was installed.
boost::asio::awaitable<std::expected<std::shared_ptr<RemoteLink>, RemoteConnectError>> connect_remote(
    RemoteLinkOptions options);

}  // namespace qv
