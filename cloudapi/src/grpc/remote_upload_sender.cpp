#include "grpc/remote_upload_sender.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "core/channels.h"
#include "core/logging.h"
#include "quorvalent.pb.h"
#include "transfers/content_hash.h"
#include "transfers/upload_task.h"
#include "transfers/upload_workers.h"

namespace qv {

namespace pb = quorvalent;
namespace asio = boost::asio;

namespace {

struct StatusEvent {
  std::int32_t status = 0;
  std::string message;
};

struct Pending {
  RemoteUploadFile file;
  Sender<StatusEvent> events;
  std::optional<AppError> failure;
};

struct ReadEvent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool lazy = false;
};

// Read requests for keys not registered yet are kept this long (the receiver may ask before
// the announcement's reply has registered the upload here); the oldest go first.
constexpr std::size_t kEarlyReadLimit = 256;

using Message = std::shared_ptr<const google::protobuf::Message>;

asio::awaitable<std::expected<grpc::UnaryReply, grpc::Status>> client_unary(
    std::shared_ptr<const grpc::ServiceClient> client, std::string method, Message request) {
  co_return co_await client->unary(method, *request);
}

asio::awaitable<std::expected<grpc::StreamReply, grpc::Status>> client_stream(
    std::shared_ptr<const grpc::ServiceClient> client, std::string method, Message request) {
  co_return co_await client->server_stream(method, *request);
}

AppError status_error(const grpc::Status& s) {
  const ErrorKind kind = s.code == grpc::StatusCode::Unavailable ? ErrorKind::ConnectionRefused : ErrorKind::GeneralFailure;
  return AppError(kind, s.message);
}

// Cancel, Finish and Skipped in the transfer status numbering.
bool ends_upload(std::int32_t status) { return status == 2 || status == 5 || status == 6; }
constexpr std::int32_t kReceiverCancelled = 2;
constexpr std::int32_t kReceiverError = 9;
constexpr std::int32_t kReceiverFatalError = 10;

// The receiver's attempt failed: the local worker ends with the receiver's error, which the
// local task then shows and retries by its own rules; a fatal one is final.
AppError receiver_failure(const StatusEvent& e) {
  std::string text = e.message.empty() ? std::string("the receiver's upload failed") : e.message;
  if (e.status == kReceiverFatalError) return AppError(RapidUploadError{RapidUploadError::Kind::Fatal, std::move(text)});
  return AppError(ErrorKind::GeneralFailure, std::move(text));
}

// The receiver's status as the local task shows it: its pause, and the end of a pause. The end
// of the upload, and the receiver's errors, are the local worker's to record (it returns them);
// the local task stays in transfer while its worker waits.
void show_receiver_status(const std::shared_ptr<UploadTask>& task, std::int32_t status) {
  if (!task) return;
  const TransferStatus now = upload_task_status(*task);
  switch (status) {
    case static_cast<std::int32_t>(TransferState::Pause):
      if (now.is(TransferState::Pause)) return;
      task->status_before_pause.set(now);
      set_upload_task_status(task, TransferState::Pause);
      return;
    case static_cast<std::int32_t>(TransferState::Inqueue):
      // The receiver starts over: the bytes it had are counted again.
      asio::co_spawn(transfer_job_executor(), update_transferred_bytes(task, 0), asio::detached);
      [[fallthrough]];
    case static_cast<std::int32_t>(TransferState::WaitingforPreprocessing):
    case static_cast<std::int32_t>(TransferState::Preprocessing):
    case static_cast<std::int32_t>(TransferState::Transfer):
      if (now.is(TransferState::Pause)) set_upload_task_status(task, TransferState::Transfer);
      return;
    default: return;
  }
}

}  // namespace

struct RemoteUploadSender::State {
  asio::any_io_executor executor;
  RemoteUploadCalls calls;
  std::string device_id;
  std::shared_ptr<const AsyncClock> clock;
  RemoteUploadTiming timing;

  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<Pending>> pending;
  std::map<std::string, StatusEvent> early;
  std::vector<std::pair<std::string, ReadEvent>> early_reads;
  bool running = false;
  // The stream is open; uploads announce only then, so the receiver knows where their events go.
  bool connected = false;
  int starting = 0;
  std::vector<Sender<int>> connect_waiters;
  // Woken when an upload ends, so that an idle stream is let go.
  Sender<int> poke;
  Receiver<int> poked;

  bool has_pending() const {
    std::lock_guard lock(mutex);
    return !pending.empty() || starting > 0;
  }
  void set_connected(bool now) {
    std::vector<Sender<int>> waiters;
    {
      std::lock_guard lock(mutex);
      connected = now;
      if (now) waiters.swap(connect_waiters);
    }
    for (auto& w : waiters) (void)w.try_send(1);
  }
  std::shared_ptr<Pending> find(const std::string& id) const {
    std::lock_guard lock(mutex);
    auto it = pending.find(id);
    return it == pending.end() ? nullptr : it->second;
  }
  void forget(const std::shared_ptr<Pending>& p) {
    {
      std::lock_guard lock(mutex);
      std::erase_if(pending, [&](const auto& item) { return item.second == p; });
    }
    (void)poke.try_send(1);
  }
};

namespace {

using State = RemoteUploadSender::State;

asio::awaitable<Result<std::string>> announce(std::shared_ptr<State> s, const RemoteUploadFile& file) {
  auto req = std::make_shared<pb::StartRemoteUploadRequest>();
  req->set_file_path(file.remote_path);
  req->set_file_size(file.size);
  for (const auto& [kind, value] : file.known_hashes) (*req->mutable_known_hashes())[static_cast<std::uint32_t>(kind) + 1] = value;
  // Hash requests are answered here (serve_hash), so the receiver need not read the file for them.
  req->set_client_can_calculate_hashes(true);
  auto r = co_await s->calls.unary("StartRemoteUpload", req);
  if (!r) co_return fail(status_error(r.error()));
  co_return static_cast<const pb::RemoteUploadStarted&>(*r->message).upload_id();
}

// Exactly n bytes at the offset, asking again for what a read left out.
asio::awaitable<Result<Bytes>> read_exact(const RemoteUploadFile& file, std::uint64_t offset, std::uint64_t n) {
  Bytes out;
  int short_reads = 0;
  while (out.size() < n) {
    auto got = co_await file.read(offset + out.size(), n - out.size());
    if (got && !got->empty()) {
      const std::size_t take = std::min<std::size_t>(got->size(), n - out.size());
      out.insert(out.end(), got->begin(), got->begin() + static_cast<std::ptrdiff_t>(take));
      short_reads = 0;
      continue;
    }
    // Only reads that bring nothing count against the attempts.
    if (++short_reads >= kRemoteUploadReadAttempts) {
      co_return fail(got ? AppError(ErrorKind::UnexpectedEof,
                                    fmt::format("read of {} bytes at {} ended after {}", n, offset, out.size()))
                         : got.error());
    }
  }
  co_return out;
}

asio::awaitable<void> serve_read(std::shared_ptr<State> s, std::shared_ptr<Pending> p, std::string id,
                                 std::uint64_t offset, std::uint64_t length, bool lazy) {
  const std::uint64_t size = p->file.size;
  const std::uint64_t end = offset >= size ? offset : offset + std::min(length, size - offset);
  for (std::uint64_t pos = offset; pos < end;) {
    // A paused local task holds its reads here until it is resumed.
    if (!lazy && p->file.task) co_await update_transferred_bytes(p->file.task, pos);
    const std::uint64_t n = std::min(end - pos, kRemoteUploadChunk);
    auto data = co_await read_exact(p->file, pos, n);
    if (!data) {
      log_event(LogLevel::Warn, "remote_upload",
                fmt::format("ReadData processing error for upload_id {}: {}", id, data.error().text()));
      co_return;
    }
    auto up = std::make_shared<pb::RemoteReadDataUpload>();
    up->set_upload_id(id);
    up->set_offset(pos);
    up->set_length(n);
    up->set_lazy_read(lazy);
    up->set_data(std::string(data->begin(), data->end()));
    up->set_is_last_chunk(pos + n >= size);
    auto sent = co_await s->calls.unary("RemoteReadData", up);
    if (!sent) {
      log_event(LogLevel::Warn, "remote_upload",
                fmt::format("ReadData processing error for upload_id {}: {}", id, sent.error().message));
      co_return;
    }
    pos += n;
  }
  if (!lazy && p->file.task && end == size && end > offset) co_await update_transferred_bytes(p->file.task, end);
}

asio::awaitable<void> report_hash(std::shared_ptr<State> s, const std::string& id, std::uint64_t total,
                                  std::uint64_t hashed, std::int32_t wire_type, std::optional<std::string> value,
                                  std::vector<std::string> blocks) {
  auto up = std::make_shared<pb::RemoteHashProgressUpload>();
  up->set_upload_id(id);
  up->set_bytes_hashed(hashed);
  up->set_total_bytes(total);
  up->set_hash_type(wire_type);
  if (value) up->set_hash_value(std::move(*value));
  for (auto& b : blocks) up->add_block_hashes(std::move(b));
  auto r = co_await s->calls.unary("RemoteHashProgress", up);
  if (!r) {
    log_event(LogLevel::Debug, "remote_upload", "remote_hash_progress failed",
              LogFields{{"upload_id", LogValue(id)}, {"error", LogValue(r.error().message)}});
  }
}

// Hashes the file for the receiver: a first report before any byte, progress at most every
// kRemoteHashReportPeriod, then the hash (an empty one when the upload ended meanwhile).
asio::awaitable<void> serve_hash(std::shared_ptr<State> s, std::shared_ptr<Pending> p, std::string id, HashType kind,
                                 std::int32_t wire_type, std::uint32_t block_size) {
  const std::uint64_t total = p->file.size;
  co_await report_hash(s, id, total, 0, wire_type, std::nullopt, {});
  const std::optional<std::uint64_t> blocks = block_size == 0 ? std::nullopt : std::optional<std::uint64_t>(block_size);
  if (auto known = p->file.known_hashes.find(kind); known != p->file.known_hashes.end() && !blocks) {
    co_await report_hash(s, id, total, total, wire_type, known->second, {});
    co_return;
  }
  ContentHasher hasher(kind, blocks, total);
  auto reported_at = s->clock->now();
  for (std::uint64_t pos = 0; pos < total;) {
    if (s->find(id) != p) {
      co_await report_hash(s, id, total, pos, wire_type, std::string(), {});
      co_return;
    }
    const std::uint64_t n = std::min(total - pos, kRemoteUploadChunk);
    auto data = co_await read_exact(p->file, pos, n);
    if (!data) {
      log_event(LogLevel::Debug, "remote_upload", "process_hash_data_request failed",
                LogFields{{"upload_id", LogValue(id)}, {"error", LogValue(data.error().text())}});
      co_return;
    }
    hasher.update(data->data(), data->size());
    pos += n;
    if (pos < total && s->clock->now() - reported_at >= kRemoteHashReportPeriod) {
      reported_at = s->clock->now();
      co_await report_hash(s, id, total, pos, wire_type, std::nullopt, {});
    }
  }
  ContentHash done = hasher.finish();
  co_await report_hash(s, id, total, total, wire_type, std::move(done.hash), std::move(done.block_hashes));
}

void dispatch(const std::shared_ptr<State>& s, const pb::RemoteUploadChannelReply& m) {
  const std::string& id = m.upload_id();
  if (m.has_read_data_request()) {
    const auto& r = m.read_data_request();
    auto p = s->find(id);
    if (!p) {
      log_event(LogLevel::Debug, "remote_upload", "ReadData received for unknown upload_id; kept until it registers",
                LogFields{{"upload_id", LogValue(id)}});
      std::lock_guard lock(s->mutex);
      if (s->early_reads.size() >= kEarlyReadLimit) s->early_reads.erase(s->early_reads.begin());
      s->early_reads.emplace_back(id, ReadEvent{r.offset(), r.length(), r.lazy_read()});
      return;
    }
    asio::co_spawn(s->executor, serve_read(s, std::move(p), id, r.offset(), r.length(), r.lazy_read()), asio::detached);
  } else if (m.has_status_changed()) {
    StatusEvent e{m.status_changed().status(), m.status_changed().error_message()};
    bool ended = false;
    {
      std::lock_guard lock(s->mutex);
      auto it = s->pending.find(id);
      if (it != s->pending.end()) {
        const SendStatus sent = it->second->events.try_send(e);
        if (sent == SendStatus::Sent) {
          s->early.erase(id);
          return;
        }
        // Its waiter is gone (the local task was stopped, or its worker ended with the
        // receiver's error): an end of the upload, or a fatal error, lets it go, and is kept
        // for a retry under the same key.
        if (sent == SendStatus::Closed && (ends_upload(e.status) || e.status == kReceiverFatalError)) {
          s->pending.erase(it);
          ended = true;
        }
      }
      s->early[id] = std::move(e);
    }
    if (ended) (void)s->poke.try_send(1);
  } else if (m.has_hash_data_request()) {
    const auto& r = m.hash_data_request();
    const auto refuse = [&](std::string_view why) {
      log_event(LogLevel::Debug, "remote_upload", "process_hash_data_request failed",
                LogFields{{"upload_id", LogValue(id)}, {"error", LogValue(std::string(why))}});
    };
    auto p = s->find(id);
    if (!p) return refuse("pending upload not found");
    if (r.hash_type() < 1 || r.hash_type() > 3) return refuse("unknown hash type");
    const auto wire = static_cast<std::int32_t>(r.hash_type());
    asio::co_spawn(s->executor,
                   serve_hash(s, std::move(p), id, static_cast<HashType>(wire - 1), wire,
                              r.has_block_size() ? r.block_size() : 0),
                   asio::detached);
  }
}

// After a new stream, and now and then while it stays open: an upload the receiver no longer
// knows (it restarted, or dropped the upload without a status) is announced again under a new key.
asio::awaitable<void> announce_lost(std::shared_ptr<State> s) {
  std::vector<std::pair<std::string, std::shared_ptr<Pending>>> items;
  {
    std::lock_guard lock(s->mutex);
    items.assign(s->pending.begin(), s->pending.end());
  }
  for (auto& [id, p] : items) {
    auto probe = std::make_shared<pb::RemoteUploadControlRequest>();
    probe->set_upload_id(id);
    auto known = co_await s->calls.unary("RemoteUploadControl", probe);
    if (known || known.error().code != grpc::StatusCode::NotFound) continue;
    auto fresh = co_await announce(s, p->file);
    if (!fresh) {
      log_event(LogLevel::Warn, "remote_upload", fmt::format("announcing upload {} again failed: {}", id, fresh.error().text()));
      continue;
    }
    {
      std::lock_guard lock(s->mutex);
      s->pending.erase(id);
      s->pending[*fresh] = p;
    }
    if (p->file.on_upload_id) p->file.on_upload_id(*fresh);
  }
}

void fail_all(const std::shared_ptr<State>& s, const AppError& error) {
  std::map<std::string, std::shared_ptr<Pending>> gone;
  {
    std::lock_guard lock(s->mutex);
    gone.swap(s->pending);
  }
  // Dropping the map's handles closes each waiter's queue; the waiter reads the failure.
  for (auto& [id, p] : gone) p->failure = error;
  std::vector<Sender<int>> waiters;
  {
    std::lock_guard lock(s->mutex);
    waiters.swap(s->connect_waiters);
  }
}

asio::awaitable<void> run_channel(std::shared_ptr<State> s) {
  using namespace boost::asio::experimental::awaitable_operators;
  int failures = 0;
  auto lost_at = s->clock->now();
  while (s->has_pending()) {
    auto req = std::make_shared<pb::RemoteUploadChannelRequest>();
    req->set_device_id(s->device_id);
    auto opened = co_await s->calls.server_stream("RemoteUploadChannel", req);
    if (opened) {
      failures = 0;
      s->set_connected(true);
      co_await announce_lost(s);
      auto next_check = s->clock->now() + s->timing.check_interval;
      while (s->has_pending()) {
        const auto now = s->clock->now();
        if (now >= next_check) {
          co_await announce_lost(s);
          next_check = s->clock->now() + s->timing.check_interval;
          continue;
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_check - now);
        auto got = co_await (opened->items->next() || s->poked.receive() || s->clock->sleep(wait));
        if (got.index() != 0) continue;
        auto& item = std::get<0>(got);
        if (!item) break;
        if (!*item) {
          log_event(LogLevel::Error, "remote_upload", fmt::format("Stream error: {}", item->error().message));
          break;
        }
        dispatch(s, static_cast<const pb::RemoteUploadChannelReply&>(***item));
      }
      s->set_connected(false);
      lost_at = s->clock->now();
    } else {
      log_event(LogLevel::Error, "remote_upload",
                fmt::format("Failed to start remote upload channel: {}", opened.error().message));
    }
    if (!s->has_pending()) break;
    if (s->clock->now() - lost_at >= s->timing.unreachable_limit) {
      fail_all(s, AppError(ErrorKind::ConnectionRefused, "remote upload receiver unreachable"));
      break;
    }
    const auto delay = std::min(s->timing.max_retry, s->timing.first_retry * (1 << std::min(failures, 5)));
    ++failures;
    co_await s->clock->sleep(delay);
  }
  std::lock_guard lock(s->mutex);
  s->running = false;
  s->connected = false;
}

void ensure_channel(const std::shared_ptr<State>& s) {
  {
    std::lock_guard lock(s->mutex);
    if (s->running) return;
    s->running = true;
  }
  // One strand for the stream's loop: the race of the stream's next item against a poke must not
  // see the item complete on one thread while it is being cancelled on another.
  asio::co_spawn(asio::make_strand(s->executor), run_channel(s), asio::detached);
}

asio::awaitable<std::expected<grpc::UnaryReply, grpc::Status>> send_control(std::shared_ptr<State> s, std::string id,
                                                                              RemoteUploadControlKind kind) {
  auto req = std::make_shared<pb::RemoteUploadControlRequest>();
  req->set_upload_id(id);
  switch (kind) {
    case RemoteUploadControlKind::Cancel: req->mutable_cancel(); break;
    case RemoteUploadControlKind::Pause: req->mutable_pause(); break;
    case RemoteUploadControlKind::Resume: req->mutable_resume(); break;
  }
  co_return co_await s->calls.unary("RemoteUploadControl", req);
}

}  // namespace

RemoteUploadCalls remote_upload_calls(std::shared_ptr<const grpc::ServiceClient> client) {
  RemoteUploadCalls calls;
  calls.unary = [client](std::string method, Message request) { return client_unary(client, std::move(method), std::move(request)); };
  calls.server_stream = [client](std::string method, Message request) {
    return client_stream(client, std::move(method), std::move(request));
  };
  return calls;
}

std::shared_ptr<RemoteUploadSender> RemoteUploadSender::create(asio::any_io_executor executor, RemoteUploadCalls calls,
                                                               std::string device_id,
                                                               std::shared_ptr<const AsyncClock> clock,
                                                               RemoteUploadTiming timing) {
  std::shared_ptr<RemoteUploadSender> out(new RemoteUploadSender());
  auto [poke, poked] = make_channel<int>(64);
  out->state_ = std::make_shared<State>();
  out->state_->executor = std::move(executor);
  out->state_->calls = std::move(calls);
  out->state_->device_id = std::move(device_id);
  out->state_->clock = clock ? std::move(clock) : system_async_clock();
  out->state_->timing = timing;
  out->state_->poke = std::move(poke);
  out->state_->poked = std::move(poked);
  return out;
}

RemoteUploadSender::~RemoteUploadSender() = default;

// Waits until the stream is open; false when the receiver stayed unreachable.
static asio::awaitable<bool> wait_connected(std::shared_ptr<State> s) {
  auto [tx, rx] = make_channel<int>(1);
  {
    std::lock_guard lock(s->mutex);
    ++s->starting;
    if (s->connected) {
      --s->starting;
      co_return true;
    }
    s->connect_waiters.push_back(std::move(tx));
  }
  ensure_channel(s);
  const bool open = (co_await rx.receive()).has_value();
  std::lock_guard lock(s->mutex);
  --s->starting;
  co_return open;
}

// Registers the upload under its key, then replays what came for the key before.
static void register_pending(const std::shared_ptr<State>& s, const std::string& id, const std::shared_ptr<Pending>& p) {
  std::vector<ReadEvent> reads;
  {
    std::lock_guard lock(s->mutex);
    s->pending[id] = p;
    if (auto it = s->early.find(id); it != s->early.end()) {
      (void)p->events.try_send(it->second);
      s->early.erase(it);
    }
    std::erase_if(s->early_reads, [&](const auto& item) {
      if (item.first != id) return false;
      reads.push_back(item.second);
      return true;
    });
  }
  for (const ReadEvent& r : reads) asio::co_spawn(s->executor, serve_read(s, p, id, r.offset, r.length, r.lazy), asio::detached);
}

ApiTask<void> RemoteUploadSender::upload(RemoteUploadFile file) {
  std::shared_ptr<State> s = state_;
  auto [tx, rx] = make_channel<StatusEvent>(1024);
  auto p = std::make_shared<Pending>(Pending{file, std::move(tx), std::nullopt});
  std::string id;
  if (file.upload_id) {
    // A key of an earlier attempt is registered before the stream opens: the receiver sends
    // the reads it still waits for as soon as it is open. One it no longer knows is announced
    // again then.
    id = *file.upload_id;
    register_pending(s, id, p);
    ensure_channel(s);
  } else {
    // Counted as starting until registered, so the stream stays open while the announcement is
    // answered: what the receiver sends for the new key meanwhile arrives on it.
    {
      std::lock_guard lock(s->mutex);
      ++s->starting;
    }
    struct Started {
      std::shared_ptr<State> s;
      ~Started() {
        std::lock_guard lock(s->mutex);
        --s->starting;
      }
    } started{s};
    if (!co_await wait_connected(s)) co_return fail(ErrorKind::ConnectionRefused, "remote upload receiver unreachable");
    auto announced = co_await announce(s, file);
    if (!announced) co_return fail(announced.error());
    id = std::move(*announced);
    if (file.on_upload_id) file.on_upload_id(id);
    register_pending(s, id, p);
    ensure_channel(s);
  }
  std::optional<StatusEvent> e;
  while (true) {
    if (!e) e = co_await rx.receive();
    if (!e) co_return fail(p->failure.value_or(AppError(ErrorKind::Interrupted, "Status channel closed")));
    if (file.on_status) file.on_status(e->status, e->message);
    show_receiver_status(file.task, e->status);
    if (e->status == kReceiverError || e->status == kReceiverFatalError) {
      // A status queued after the error (the receiver tried again at once) supersedes it.
      // Otherwise the worker ends with the error. After an error the upload stays registered
      // without a waiter: the receiver's next attempt is served meanwhile, and the statuses it
      // sends wait in the early cache for the local retry under the same key. A fatal error
      // lets the upload go.
      const bool fatal = e->status == kReceiverFatalError;
      std::optional<StatusEvent> later;
      {
        std::lock_guard lock(s->mutex);
        later = rx.try_receive();
        if (!later) {
          rx.close();
          if (fatal) std::erase_if(s->pending, [&](const auto& item) { return item.second == p; });
        }
      }
      if (later) {
        e = std::move(later);
        continue;
      }
      if (fatal) (void)s->poke.try_send(1);
      co_return fail(receiver_failure(*e));
    }
    if (ends_upload(e->status)) {
      s->forget(p);
      // Cancelled there, the file did not arrive: the local task must not finish.
      if (e->status == kReceiverCancelled) co_return fail(ErrorKind::NotFound, "the upload was cancelled by the receiver");
      co_return Result<void>{};
    }
    e.reset();
  }
}

asio::awaitable<void> RemoteUploadSender::control(std::string upload_id, RemoteUploadControlKind kind) {
  static constexpr std::string_view names[] = {"Cancel", "Pause", "Resume"};
  const std::string_view name = names[static_cast<int>(kind)];
  auto r = co_await send_control(state_, upload_id, kind);
  if (!r) {
    log_event(LogLevel::Debug, "remote_upload", fmt::format("RemoteUploadControl {} failed", name),
              LogFields{{"upload_id", LogValue(upload_id)}, {"error", LogValue(r.error().message)}});
  } else {
    log_event(LogLevel::Debug, "remote_upload", fmt::format("RemoteUploadControl {} sent", name),
              LogFields{{"upload_id", LogValue(upload_id)}});
  }
}

std::vector<std::string> RemoteUploadSender::pending_ids() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& [id, p] : state_->pending) out.push_back(id);
  return out;
}

}  // namespace qv
