// The sending side of a remote upload: the receiver pulls the file. The sender announces it
// (StartRemoteUpload), keeps one event stream per receiver (RemoteUploadChannel), answers
// each read request with RemoteReadData chunks of exactly the bytes asked inside the file and
// each hash request with RemoteHashProgress reports that end with the hash. A
// lost stream is reopened with back-off; an upload the receiver no longer knows is announced
// again; a receiver that stays unreachable ends the waits with a retryable error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/api.h"
#include "api/quorvalent/remote_link.h"
#include "core/clock.h"
#include "grpc/service.h"
#include "grpc/service_client.h"

namespace qv {

// The receiver's service as the sender calls it (a ServiceClient that carries the token).
struct RemoteUploadCalls {
  std::function<boost::asio::awaitable<std::expected<grpc::UnaryReply, grpc::Status>>(
      std::string method, std::shared_ptr<const google::protobuf::Message> request)>
      unary;
  std::function<boost::asio::awaitable<std::expected<grpc::StreamReply, grpc::Status>>(
      std::string method, std::shared_ptr<const google::protobuf::Message> request)>
      server_stream;
};
RemoteUploadCalls remote_upload_calls(std::shared_ptr<const grpc::ServiceClient> client);

struct RemoteUploadTiming {
  std::chrono::milliseconds first_retry{500};
  std::chrono::milliseconds max_retry{8000};
  // How long the receiver may stay unreachable before the waiting uploads fail.
  std::chrono::milliseconds unreachable_limit{120'000};
  // While the stream is open the receiver is asked this often whether it still knows each
  // upload: one it dropped without a word is announced again, so its wait cannot last for ever.
  std::chrono::milliseconds check_interval{60'000};
};

inline constexpr std::uint64_t kRemoteUploadChunk = 1ULL << 20;
inline constexpr int kRemoteUploadReadAttempts = 3;
// Hash progress goes to the receiver at most this often.
inline constexpr std::chrono::milliseconds kRemoteHashReportPeriod{500};

class RemoteUploadSender : public std::enable_shared_from_this<RemoteUploadSender> {
 public:
  // One sender per receiver and token: every upload to it shares the sender's stream.
  static std::shared_ptr<RemoteUploadSender> create(boost::asio::any_io_executor executor, RemoteUploadCalls calls,
                                                    std::string device_id,
                                                    std::shared_ptr<const AsyncClock> clock = nullptr,
                                                    RemoteUploadTiming timing = {});
  ~RemoteUploadSender();

  // Returns when the receiver reports Finish, Skipped or Cancel; fails when the announcement
  // fails, the receiver stays unreachable (ConnectionRefused, worth a retry) or reports an error
  // (its text; a fatal one as a final RapidUpload error of the kind Fatal).
  ApiTask<void> upload(RemoteUploadFile file);
  // Pause, resume or cancel on the receiver; problems are logged, never returned.
  boost::asio::awaitable<void> control(std::string upload_id, RemoteUploadControlKind kind);
  // The keys of the uploads that wait for their end.
  std::vector<std::string> pending_ids() const;

  struct State;

 private:
  RemoteUploadSender() = default;
  std::shared_ptr<State> state_;
};

}  // namespace qv
