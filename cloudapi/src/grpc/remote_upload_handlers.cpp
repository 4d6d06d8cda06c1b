/*
 * Runs uploads whose bytes live on a remote client, steering that client by events. A start call
 * makes or reuses an upload task and records a session under a new upload id; the device opens a
 * stream, and read, hash and status events for the session are queued to it. Sessions, device
 * channels and waiters sit in process-wide maps, joined by upload id, token and device. Start and
 * stream may come in either order, as each picks up what the other recorded. Progress and control
 * calls find the session again by upload id, for the same token only.
 */
#include "grpc/remote_upload_handlers.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "api/download_task_info.h"
#include "api/remote_rpc/remote_rpc_api.h"
#include "core/channels.h"
#include "core/logging.h"
#include "core/task_events.h"
#include "platform/machine_identity.h"
#include "transfers/transfer_hooks.h"
#include "transfers/upload_queue.h"
#include "transfers/upload_workers.h"

namespace qv {

// One device's event stream: items, or the status that ends the stream.
struct RemoteUploadEventChannel {
  Sender<std::expected<quorvalent::RemoteUploadChannelReply, grpc::Status>> tx;
};

}  // namespace qv

namespace qv::grpc {

namespace pb = quorvalent;
namespace asio = boost::asio;

namespace {

using ChannelItem = std::expected<pb::RemoteUploadChannelReply, Status>;

void log_undelivered(const std::string& upload_id, std::string_view reason) {
  log_event(LogLevel::Debug, "remote_upload", "failed to dispatch remote upload event",
            LogFields{{"upload_id", LogValue(upload_id)}, {"err", LogValue(std::string(reason))}});
}

// Takes everything by value because it runs detached, when the caller's own objects may be gone.
asio::awaitable<void> send_remote_upload_event(Sender<ChannelItem> tx, std::string upload_id, ChannelItem item) {
  if (co_await tx.send(std::move(item)) != SendStatus::Sent) log_undelivered(upload_id, "SendFailed");
}

// A waiter's key text: offset, length, lazy flag, then the upload id.
struct ParsedReadKey {
  RemoteReadKey key;
  bool ok = false;
};

// Reads three numbers, each ended by a colon, and takes the rest as the upload id, so an id may
// itself hold colons. "4096:1024:1:abc" gives offset 4096, length 1024, lazy true and id "abc"; a
// missing colon or a field without a number leaves ok false.
ParsedReadKey parse_read_key(std::string_view text) {
  ParsedReadKey out;
  std::uint64_t fields[3] = {};
  for (auto& f : fields) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return out;
    if (std::from_chars(text.data(), text.data() + colon, f).ec != std::errc{}) return out;
    text.remove_prefix(colon + 1);
  }
  out.key = RemoteReadKey{std::string(text), fields[0], fields[1], fields[2] != 0};
  out.ok = true;
  return out;
}

void drop_read_waiters(const std::string& upload_id) {
  (void)REMOTE_READ_CHANNELS().retain([&](const std::string& key, const std::shared_ptr<RemoteReadChannel>&) {
    const ParsedReadKey parsed = parse_read_key(key);
    // True means the entry stays. A key that does not parse stays too, as it cannot be tied to
    // this upload.
    return !parsed.ok || parsed.key.upload_id != upload_id;
  });
}

pb::RemoteUploadChannelReply read_event(const RemoteReadRequest& r) {
  pb::RemoteUploadChannelReply event;
  event.set_upload_id(r.upload_id);
  auto* read = event.mutable_read_data_request();
  read->set_offset(r.offset);
  read->set_length(r.length);
  read->set_lazy_read(r.lazy_read);
  return event;
}

pb::RemoteUploadChannelReply hash_event(const RemoteHashRequest& r) {
  pb::RemoteUploadChannelReply event;
  event.set_upload_id(r.upload_id);
  auto* hash = event.mutable_hash_data_request();
  hash->set_hash_type(r.wire_type);
  if (r.block_size) hash->set_block_size(*r.block_size);
  return event;
}

pb::RemoteUploadChannelReply status_event(const std::string& upload_id, std::int32_t status, std::string message) {
  pb::RemoteUploadChannelReply event;
  event.set_upload_id(upload_id);
  event.mutable_status_changed()->set_status(status);
  event.mutable_status_changed()->set_error_message(std::move(message));
  return event;
}

class EventStream final : public MessageStream {
 public:
  explicit EventStream(Receiver<ChannelItem> items) : items_(std::move(items)) {}
  asio::awaitable<std::optional<std::expected<MessagePtr, Status>>> next() override {
    std::optional<ChannelItem> item = co_await items_.receive();
    if (!item) co_return std::nullopt;
    // A queued status, such as the one for a replaced channel, reaches the client as an error,
    // unlike the plain end above.
    if (!*item) co_return std::unexpected(std::move(item->error()));
    co_return std::make_unique<pb::RemoteUploadChannelReply>(std::move(**item));
  }

 private:
  Receiver<ChannelItem> items_;
};

Result<TransferManagerHandle> manager_of(const RemoteUploadManager& manager) {
  return manager ? manager() : MAIN_DB();
}

UploadTaskHandle task_of(const RemoteUploadManager& manager, const RemoteUploadTask& session) {
  auto m = manager_of(manager);
  if (!m) return nullptr;
  return (*m)->tasks.read([&](const TaskMap& map) { return map.find(session.task_key); });
}

// The session of an upload as this caller may see it: none for another token's upload.
std::shared_ptr<RemoteUploadTask> own_session(const HandlerContext& ctx, const std::string& upload_id) {
  auto session = find_remote_channel(upload_id);
  if (!session || session->token != ctx.token) return nullptr;
  return session;
}

// The target under the caller's root, or none for a path that is empty, steps outside with
// "." or "..", or names no file below a folder.
std::optional<std::string> remote_upload_target(const TokenData& caller, std::string_view file_path) {
  bool named = false;
  // The <= gives an empty path one pass with an empty part, and the last part sets pos to size +
  // 1, which ends the loop. "docs//a.txt" yields "docs", "" and "a.txt"; an empty part is let
  // through but does not count as a name.
  for (std::size_t pos = 0; pos <= file_path.size();) {
    const std::size_t slash = std::min(file_path.find('/', pos), file_path.size());
    const std::string_view part = file_path.substr(pos, slash - pos);
    if (part == "." || part == "..") return std::nullopt;
    if (!part.empty()) named = true;
    pos = slash + 1;
  }
  if (!named) return std::nullopt;
  std::string root = caller.root_dir;
  if (root.empty() || root.front() != '/') root.insert(root.begin(), '/');
  std::string target = token_root_join(caller, file_path);
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  // The root itself cannot be an upload's target, and containment is checked on the joined path,
  // on top of the part check above.
  if (target == root || !root_contains(root, target)) return std::nullopt;
  const std::size_t slash = target.rfind('/');
  if (slash == std::string::npos || slash + 1 >= target.size()) return std::nullopt;
  return target;
}

std::map<HashType, std::string> known_hashes_of(const pb::StartRemoteUploadRequest& r) {
  std::map<HashType, std::string> out;
  for (const auto& [wire, value] : r.known_hashes()) {
    // Wire values are one above the enum: 1 to 3 become HashType 0 to 2, and other entries are
    // ignored.
    if (wire >= 1 && wire <= 3) out[static_cast<HashType>(wire - 1)] = value;
  }
  return out;
}

// Checks the path and the manager before any state changes, so a request refused there leaves
// nothing behind. Then the task is found or inserted, the old session for the same target is
// removed, and the new session goes in last.
asio::awaitable<Reply<pb::RemoteUploadStarted>> start_remote_upload(HandlerContext& ctx,
                                                                    const pb::StartRemoteUploadRequest& request,
                                                                    RemoteUploadManager manager) {
  // The device recorded for this token by its latest event stream. None yet is fine: opening the
  // stream later fills it in for the token's sessions.
  const std::optional<std::string> device = REMOTE_UPLOAD_NOTIFY().get(ctx.token);
  const std::optional<std::string> target = remote_upload_target(ctx.caller, request.file_path());
  if (!target) co_return reply_error(StatusCode::InvalidArgument, "Invalid file path");
  auto m = manager_of(manager);
  if (!m) co_return reply_error(m.error());
  const std::string upload_id = new_uuid_v4();
  const std::size_t slash = target->rfind('/');

  UploadTaskRecord r;
  r.entry_source = make_source(SourceKind::RemoteGrpc, upload_id);
  // "/docs/a.txt" splits into "/docs" and "a.txt"; for "/a.txt" the slash is at 0 and the folder
  // has to be "/", not an empty text.
  r.dest_path = slash == 0 ? "/" : target->substr(0, slash);
  r.filename = target->substr(slash + 1);
  r.size = request.file_size();
  const FileTime now = (*m)->now();
  auto fresh = std::make_shared<UploadTask>(own_process_caller("upload"), TransferState::WaitingforPreprocessing,
                                            TransferState::WaitingforPreprocessing, 0, TransferTaskType::RemoteUpload,
                                            std::move(r), nullptr, now, now);
  // The key comes from the task itself, so a second start of the same target finds the existing
  // task and goes on with it; the fresh one is then discarded.
  const std::string key = upload_task_target_path(*fresh);
  UploadTaskHandle task = (*m)->tasks.read([&](const TaskMap& map) { return map.find(key); });
  if (!task) {
    if (auto inserted = co_await insert_upload_task(*m, fresh); !inserted) co_return reply_error(inserted.error());
    task = fresh;
  }
  // An earlier start of the same file is superseded: its id is no longer answered for.
  remove_remote_upload_task(key);
  // A reused task may still name an earlier upload id as its source and must point to the new one.
  // For a task inserted just now this writes the same value again.
  task->stored.write([&](UploadTask::Stored& s) { s.record.entry_source = make_source(SourceKind::RemoteGrpc, upload_id); });

  auto session = std::make_shared<RemoteUploadTask>();
  session->target_path = *target;
  session->task_key = key;
  session->token = ctx.token;
  session->known_hashes = known_hashes_of(request);
  session->file_size = request.file_size();
  session->device_id.set(device);
  session->client_can_calculate_hashes = request.client_can_calculate_hashes();
  REMOTE_UPLOAD_TASKS().insert(upload_id, std::move(session));

  pb::RemoteUploadStarted out;
  out.set_upload_id(upload_id);
  co_return out;
}

bool visible_ascii(std::string_view s) {
  // Tab and 0x20 to 0x7e pass. Bytes from 0x80 fail whether char is signed or not: they are either
  // negative or above the limit.
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// Records the device first, then its channel, and only then repeats the pending requests: the
// repeat goes through dispatch_remote_upload_event, which needs the session's device and the
// channel to be in place.
asio::awaitable<Reply<StreamReply>> open_upload_channel(HandlerContext& ctx, const pb::RemoteUploadChannelRequest& request) {
  std::string_view device_view = request.device_id();
  while (!device_view.empty() && std::isspace(static_cast<unsigned char>(device_view.front()))) device_view.remove_prefix(1);
  while (!device_view.empty() && std::isspace(static_cast<unsigned char>(device_view.back()))) device_view.remove_suffix(1);
  if (device_view.empty()) co_return reply_error(StatusCode::InvalidArgument, "device_id is required");
  const std::string device(device_view);
  const std::optional<std::string_view> auth = ctx.call.metadata.get("authorization");
  if (!auth || !visible_ascii(*auth) || !auth->starts_with("Bearer ")) {
    co_return reply_error(StatusCode::Unauthenticated, "authorization token missing");
  }
  const std::string token(auth->substr(7));

  // Kept for uploads started later; the loop below covers the sessions that exist already.
  REMOTE_UPLOAD_NOTIFY().insert(token, device);
  REMOTE_UPLOAD_TASKS().for_each([&](const std::string&, const std::shared_ptr<RemoteUploadTask>& s) {
    if (s && s->token == token) s->device_id.set(device);
  });

  auto [tx, rx] = make_channel<ChannelItem>(REMOTE_UPLOAD_EVENT_QUEUE_CAPACITY);
  auto channel = std::make_shared<RemoteUploadEventChannel>(RemoteUploadEventChannel{tx});
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The insert hands back the channel it replaced. The old stream is told by a separate coroutine,
  // because its queue may be full and the new stream must not wait for it.
  if (auto old = REMOTE_UPLOAD_EVENT_CHANNELS().insert(remote_upload_channel_key(token, device), std::move(channel));
      old && *old) {
    auto notify = [](Sender<ChannelItem> old_tx) -> asio::awaitable<void> {
      if (co_await old_tx.send(std::unexpected(Status(StatusCode::Cancelled, "channel replaced"))) != SendStatus::Sent) {
        log_event(LogLevel::Debug, "remote_upload", "failed to notify replaced device channel",
                  LogFields{{"err", LogValue(std::string("SendFailed"))}});
      }
    };
    asio::co_spawn(ex, notify((*old)->tx), asio::detached);
  }

  // What this device still waits for goes out again on the new stream.
  for (const auto& [text, waiter] : REMOTE_READ_CHANNELS().snapshot()) {
    const ParsedReadKey parsed = parse_read_key(text);
    if (!parsed.ok) continue;
    // The waiters of all uploads share one map, so each is traced back to its session and skipped
    // unless token and device both match.
    auto session = find_remote_channel(parsed.key.upload_id);
    if (!session || session->token != token || session->device_id.get() != device) continue;
    dispatch_remote_upload_event(parsed.key.upload_id, read_event(RemoteReadRequest{parsed.key.upload_id, parsed.key.offset,
                                                                                    parsed.key.length, parsed.key.lazy_read}));
  }
  for (const auto& [upload_id, waiter] : REMOTE_UPLOAD_SERVER_SESSIONS().snapshot()) {
    if (!waiter) continue;
    auto session = find_remote_channel(upload_id);
    if (!session || session->token != token || session->device_id.get() != device) continue;
    dispatch_remote_upload_event(upload_id, hash_event(RemoteHashRequest{upload_id, waiter->wire_type, waiter->block_size}));
  }
  co_return StreamReply{{}, std::make_unique<EventStream>(std::move(rx))};
}

asio::awaitable<Reply<pb::Empty>> hash_progress(HandlerContext& ctx, const pb::RemoteHashProgressUpload& request,
                                                RemoteUploadManager manager) {
  auto session = own_session(ctx, request.upload_id());
  if (!session) co_return reply_error(StatusCode::NotFound, "Upload session not found");
  if (UploadTaskHandle task = task_of(manager, *session)) {
    // A report without a total falls back on the size given at the start. With total_bytes 0,
    // file_size 500 and bytes_hashed 700, progress is 500, so it cannot pass the total.
    const std::uint64_t total = request.total_bytes() != 0 ? request.total_bytes() : session->file_size;
    const std::uint64_t progress = std::min(request.bytes_hashed(), total);
    // May wait while the task is paused: the reply does not.
    asio::co_spawn(co_await asio::this_coro::executor, update_transferred_bytes(std::move(task), progress), asio::detached);
  }
  if (request.has_hash_value()) {
    // Without a waiter (it gave up, or was answered already) the hash is dropped.
    (void)deliver_remote_hash(request.upload_id(), request.hash_type(),
                              RemoteHashAnswer{request.hash_value(), {request.block_hashes().begin(), request.block_hashes().end()}});
  }
  co_return pb::Empty{};
}

// Pause and resume act on the task alone and do nothing once it is gone. Cancel also tells the
// device and clears the session, even without a task. A request with no control set changes
// nothing and still gets the empty reply.
asio::awaitable<Reply<pb::Empty>> upload_control(HandlerContext& ctx, const pb::RemoteUploadControlRequest& request,
                                                 RemoteUploadManager manager) {
  const std::string& id = request.upload_id();
  auto session = own_session(ctx, id);
  if (!session) co_return reply_error(StatusCode::NotFound, "Upload session not found");
  UploadTaskHandle task = task_of(manager, *session);
  switch (request.control_case()) {
    case pb::RemoteUploadControlRequest::kPause:
      if (task) pause_upload_task(task);
      break;
    case pb::RemoteUploadControlRequest::kResume:
      if (task) resume_upload_task(task);
      break;
    case pb::RemoteUploadControlRequest::kCancel: {
      // Spawned so that the steps below and the reply do not wait for the task to finish
      // cancelling.
      if (task) asio::co_spawn(co_await asio::this_coro::executor, cancel_upload_task(task), asio::detached);
      const std::optional<std::string> device = session->device_id.get();
      if (device) {
        if (auto channel = REMOTE_UPLOAD_EVENT_CHANNELS().get(remote_upload_channel_key(session->token, *device));
            channel && *channel) {
          Sender<ChannelItem> tx = (*channel)->tx;
          (void)co_await tx.send(status_event(id, static_cast<std::int32_t>(TransferState::Cancel), {}));
        }
      }
      // From here on the id is unknown: later calls get NotFound, and events for it are logged and
      // dropped. Its read and hash waiters go too, as answers are accepted only for a known
      // session.
      REMOTE_UPLOAD_TASKS().remove(id);
      drop_read_waiters(id);
      drop_remote_hash_waiter(id);
      break;
    }
    default: break;
  }
  co_return pb::Empty{};
}

// Read and hash requests raised by the transfer code, and its status changes, all end in
// dispatch_remote_upload_event. These functions are set for the whole process, not per service.
void install_remote_upload_dispatch() {
  set_remote_read_dispatch([](const RemoteReadRequest& r) { dispatch_remote_upload_event(r.upload_id, read_event(r)); });
  set_remote_hash_dispatch([](const RemoteHashRequest& r) { dispatch_remote_upload_event(r.upload_id, hash_event(r)); });
  // The current hooks are fetched and put back with one field changed, so hooks set elsewhere
  // stay.
  auto hooks = transfer_service_hooks();
  hooks.dispatch_remote_upload_event = [](std::string upload_id, std::int32_t status, std::string message) {
    dispatch_remote_upload_event(upload_id, status_event(upload_id, status, std::move(message)));
  };
  set_transfer_service_hooks(std::move(hooks));
}

}  // namespace

// Token "ab" with device "c" gives "2:abc", token "a" with device "bc" gives "1:abc"; without the
// length both would be "abc".
std::string remote_upload_channel_key(std::string_view token, std::string_view device_id) {
  // Length first: no token and device pair shares its text with another.
  return fmt::format("{}:{}{}", token.size(), token, device_id);
}

// Routes an event by upload id: to the session, then the session's device, then that device's
// current channel. If one of them is missing, the event is logged and dropped. It does not wait,
// so plain callbacks can call it.
void dispatch_remote_upload_event(const std::string& upload_id, pb::RemoteUploadChannelReply event) {
  auto session = find_remote_channel(upload_id);
  if (!session) return log_undelivered(upload_id, "SessionMissing");
  const std::optional<std::string> device = session->device_id.get();
  if (!device) return log_undelivered(upload_id, "DeviceUnassigned");
  auto channel = REMOTE_UPLOAD_EVENT_CHANNELS().get(remote_upload_channel_key(session->token, *device));
  if (!channel || !*channel) return log_undelivered(upload_id, "ChannelMissing");
  Sender<ChannelItem> tx = (*channel)->tx;
  ChannelItem item(std::move(event));
  switch (tx.try_send(std::move(item))) {
    case SendStatus::Sent: return;
    case SendStatus::Closed: return log_undelivered(upload_id, "SendFailed");
    default: break;
  }
  // This function is no coroutine and has no executor to inherit, so the send that may have to
  // wait runs on the transfer executor.
  asio::co_spawn(transfer_job_executor(), send_remote_upload_event(std::move(tx), upload_id, std::move(item)),
                 asio::detached);
}

// The dispatch functions go in before the methods are registered, so a call that leads to a read
// or hash request finds them set. The handlers that need the manager source keep their own copies,
// since they outlive this call.
void add_remote_upload_handlers(QuorvalentFileSrv& service, const HandlerEnv& env, RemoteUploadManager manager) {
  install_remote_upload_dispatch();
  register_unary<pb::StartRemoteUploadRequest, pb::RemoteUploadStarted>(
      service, env, "StartRemoteUpload",
      [manager](HandlerContext& ctx, const pb::StartRemoteUploadRequest& r) { return start_remote_upload(ctx, r, manager); });
  register_server_stream<pb::RemoteUploadChannelRequest>(service, env, "RemoteUploadChannel", open_upload_channel);
  register_unary<pb::RemoteHashProgressUpload, pb::Empty>(
      service, env, "RemoteHashProgress",
      [manager](HandlerContext& ctx, const pb::RemoteHashProgressUpload& r) { return hash_progress(ctx, r, manager); });
  register_unary<pb::RemoteUploadControlRequest, pb::Empty>(
      service, env, "RemoteUploadControl",
      [manager](HandlerContext& ctx, const pb::RemoteUploadControlRequest& r) { return upload_control(ctx, r, manager); });
}

}  // namespace qv::grpc
