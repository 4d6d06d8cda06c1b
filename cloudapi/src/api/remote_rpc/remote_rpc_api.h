// The source side of a remote upload: the content stays with the gRPC client until the upload
// reads it, piece by piece, with read requests sent over the client's event stream and answered
// with RemoteReadData. The provider holds no state; a remote upload lives in its session in
// REMOTE_UPLOAD_TASKS and, while a piece is awaited, in its waiter in REMOTE_READ_CHANNELS.
// A hash the client can compute is asked of it the same way and awaited in
// REMOTE_UPLOAD_SERVER_SESSIONS.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "core/channels.h"
#include "core/clock.h"
#include "core/sync.h"
#include "entry/entry.h"

namespace qv {

// One started remote upload (filled by StartRemoteUpload).
struct RemoteUploadTask {
  std::string target_path;
  std::string task_key;
  // Bearer token of the call that started it; only that caller may answer for it.
  std::string token;
  std::map<HashType, std::string> known_hashes;
  std::uint64_t file_size = 0;
  Guarded<std::optional<std::string>> device_id;
  bool client_can_calculate_hashes = false;
};

// The waiter of one outstanding read: the sending side of a one-value reply slot. Dropping it
// (a replaced or removed registration) closes the slot.
struct RemoteReadChannel {
  Sender<Bytes> reply;
};

struct RemoteReadKey {
  std::string upload_id;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool lazy_read = false;
  // The key in REMOTE_READ_CHANNELS (the id last, so no two keys share a text).
  std::string text() const;
};

// A read-data request for the client of the upload.
struct RemoteReadRequest {
  std::string upload_id;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool lazy_read = false;
};

// A hash the client computed on its side: the hash text and, for MD5 with a block size, the
// block hashes.
struct RemoteHashAnswer {
  std::string hash;
  std::vector<std::string> block_hashes;
};

// The waiter of one hash asked of the client (a PendingRemoteHash), filed in
// REMOTE_UPLOAD_SERVER_SESSIONS under its upload id, one per upload. Dropping it closes the slot.
struct RemoteUploadServerSession {
  Sender<RemoteHashAnswer> answer;
  std::optional<std::uint32_t> block_size;
  // The kind as the wire numbers it (HashType + 1).
  std::int32_t wire_type = 0;
};
using PendingRemoteHash = RemoteUploadServerSession;

// A hash-data request for the client of the upload.
struct RemoteHashRequest {
  std::string upload_id;
  std::int32_t wire_type = 0;
  std::optional<std::uint32_t> block_size;
};

inline constexpr std::uint64_t kRemoteReadPiece = 1ULL << 20;
inline constexpr std::chrono::milliseconds kRemoteReadReplyWait{60'000};
inline constexpr int kRemoteReadRequestsPerPiece = 5;
inline constexpr std::int64_t kRemoteReadPieceSeconds = 299;
// The hash wait looks at the client's progress this often; it asks again after more than
// kRemoteHashResendSeconds whole seconds without progress and gives up after
// kRemoteHashUnresponsive without progress.
inline constexpr std::chrono::seconds kRemoteHashTick{10};
inline constexpr std::int64_t kRemoteHashResendSeconds = 59;
inline constexpr std::chrono::seconds kRemoteHashUnresponsive{180};

// Delivery of read requests to the client's event stream (the remote-upload service installs
// it). Without one the request is dropped with a log line, as for a client without a stream:
// the read then times out.
void set_remote_read_dispatch(std::function<void(const RemoteReadRequest&)> dispatch);
// Delivery of hash requests, as for reads.
void set_remote_hash_dispatch(std::function<void(const RemoteHashRequest&)> dispatch);
// Sets the upload task of a key to FatalError with the text (the transfer layer installs it).
void set_remote_upload_failure_hook(std::function<void(const std::string& task_key, std::string message)> hook);
// The clock of the reply waits and resend delays (none: the system clock).
void set_remote_rpc_clock(std::shared_ptr<const AsyncClock> clock);

std::shared_ptr<RemoteUploadTask> find_remote_channel(std::string_view upload_id);
// Removes every session of the task key.
void remove_remote_upload_task(const std::string& task_key);
// Removes the task's sessions and sets its upload task to FatalError
// "remote upload client unresponsive during <reason>".
void fail_remote_upload(const std::string& task_key, std::string_view reason);

// Hands the data to the waiter registered under the key, taking the registration out; false
// when nobody waits for it.
bool deliver_remote_read(const RemoteReadKey& key, Bytes data);

// Asks the client of the upload for the hash of a kind (wire numbering) and waits for it.
// `progress` reads the upload task's transferred bytes, which the client's progress reports
// move: a client that moves them is waited for without limit. Nothing: the client declined
// (an empty hash). Fails with "upload cancelled" when the upload went away meanwhile, and
// sets the task FatalError when the client stays silent.
ApiTask<std::optional<RemoteHashAnswer>> request_remote_hash(std::string upload_id, std::int32_t wire_type,
                                                             std::optional<std::uint32_t> block_size,
                                                             std::function<std::uint64_t()> progress);
// Hands a finished hash to the waiter of the upload and kind, taking it out; false when none waits.
bool deliver_remote_hash(const std::string& upload_id, std::int32_t wire_type, RemoteHashAnswer answer);
// Closes the hash waiter of the upload, if any.
void drop_remote_hash_waiter(const std::string& upload_id);

class QuorvalentRemoteRpcAPI final : public CloudStorageApi {
 public:
  static constexpr std::string_view kName = "RemoteRPC";
  static constexpr std::string_view kUser = "remote_user";

  std::string diagnostic() const override { return "QuorvalentRemoteRpcAPI"; }
  CloudStorageApiHandle clone_box() const override;

  std::string api_name() const override { return std::string(kName); }
  std::string api_type() const override { return std::string(kName); }
  std::string api_user() const override { return std::string(kUser); }
  std::string nick_name() const override { return std::string(kUser); }
  std::string root_id() const override { return "root"; }
  DataSourceType data_source_type() const override { return DataSourceType::Grpc; }
  std::optional<HashType> hash_type() const override { return std::nullopt; }
  Capabilities capabilities() const override;

  ApiTask<void> delete_by_id(std::string id, bool permanently) const override;
  ApiTask<Bytes> lazy_read(EntryHandle entry, std::uint64_t offset, std::uint64_t length) const override;
  ApiTask<Bytes> read(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                      std::uint64_t length) const override;
};

CloudStorageApiHandle new_remote_rpc_api_handle();

}  // namespace qv
