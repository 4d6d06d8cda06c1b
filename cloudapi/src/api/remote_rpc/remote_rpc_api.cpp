/*
 * Pulls file pieces and hashes from the client that holds the content, turning request and reply
 * messages into awaitable calls. A call files a waiter in a shared map, sends the request through
 * an installed hook and suspends until deliver_remote_read or deliver_remote_hash takes the waiter
 * out and fills its slot. A slot that closes empty means the waiter was replaced or removed, and
 * the maps then tell a takeover from a cancel or a lost client. Silence past the limits fails the
 * whole upload through fail_remote_upload, while a takeover ends just the one call.
 */
#include "api/remote_rpc/remote_rpc_api.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/logging.h"
#include "core/task_events.h"

namespace qv {

namespace {

// Process-wide hooks and clock, guarded by `mutex`. An empty hook means nothing is installed, and
// users copy a function out under the lock and run it after unlocking.
struct Seams {
  std::mutex mutex;
  std::function<void(const RemoteReadRequest&)> dispatch;
  std::function<void(const RemoteHashRequest&)> hash_dispatch;
  std::function<void(const std::string&, std::string)> fail_task;
  std::shared_ptr<const AsyncClock> clock;
};

Seams& seams() {
  static Seams s;
  return s;
}

std::shared_ptr<const AsyncClock> rpc_clock() {
  std::lock_guard lock(seams().mutex);
  return seams().clock ? seams().clock : system_async_clock();
}

// Hands a request to the installed delivery; without one it is dropped with a log line, as for
// a client without a stream.
template <typename Request>
void dispatch_request(std::function<void(const Request&)> Seams::*slot, const Request& request, std::string_view what) {
  std::function<void(const Request&)> dispatch;
  {
    // The scope ends before the call: `mutex` is not recursive, so a hook that installs another
    // hook would deadlock if it ran under the lock.
    std::lock_guard lock(seams().mutex);
    dispatch = seams().*slot;
  }
  if (dispatch) {
    dispatch(request);
    return;
  }
  log_event(LogLevel::Warn, "remote_upload",
            fmt::format("no event stream for remote upload {}: {} request dropped", request.upload_id, what));
}

void dispatch_read(const RemoteReadRequest& request) { dispatch_request(&Seams::dispatch, request, "read"); }
void dispatch_hash(const RemoteHashRequest& request) { dispatch_request(&Seams::hash_dispatch, request, "hash"); }

template <typename T>
bool same_owner(const std::weak_ptr<T>& a, const std::shared_ptr<T>& b) {
  // Compares control blocks, so it still works after the waiter has been destroyed, when lock()
  // would give null. The weak_ptr keeps its control block alive, so a later waiter cannot be taken
  // for this one even at the same address.
  return !a.owner_before(b) && !b.owner_before(a);
}

// Removes the registration only while it is still this read's: a later read of the same key
// may have replaced it.
// The map holds the only handle of a waiter, so that dropping the registration closes the slot.
void unregister(const std::string& key, const std::weak_ptr<RemoteReadChannel>& mine) {
  (void)REMOTE_READ_CHANNELS().remove_if(key, [&mine](const std::shared_ptr<RemoteReadChannel>& c) {
    return same_owner(mine, c);
  });
}

// The hash waiter leaves the map with the wait, on every way out, unless a later request
// replaced it.
struct HashRegistration {
  std::string upload_id;
  // Weak, because a second strong handle would keep the sender alive and the slot open after the
  // map has dropped the waiter.
  std::weak_ptr<PendingRemoteHash> mine;
  // May run more than once: after the first removal the owner test matches nothing, so the
  // explicit calls and the destructor do not disturb a later request.
  void release() const {
    (void)REMOTE_UPLOAD_SERVER_SESSIONS().remove_if(
        upload_id, [this](const std::shared_ptr<PendingRemoteHash>& w) { return same_owner(mine, w); });
  }
  ~HashRegistration() { release(); }
};

ApiTask<Bytes> remote_read(EntryHandle entry, std::uint64_t offset, std::uint64_t length, bool lazy) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string id = entry_id(*entry);
  auto session = find_remote_channel(id);
  if (!session) co_return fail(ErrorKind::GeneralFailure, "Upload session not found");
  const std::string task_key = session->task_key;
  // Clamped by subtraction, so a huge `length` cannot overflow the sum. In a 100-byte file, offset
  // 80 with length 50 ends at 100; an offset at or past the end gives an empty result without a
  // request.
  const std::uint64_t end = offset >= session->file_size ? offset : offset + std::min(length, session->file_size - offset);
  const auto clock = rpc_clock();
  const std::string_view what = lazy ? "lazy read" : "read";
  const auto cancelled = [] { return AppError(ErrorKind::Interrupted, "upload cancelled"); };
  Bytes collected;
  std::uint64_t pos = offset;
  while (pos < end) {
    // Looked up again for every piece: `session` keeps the object alive after its removal from the
    // map, so the handle alone would not show a cancel.
    if (!find_remote_channel(id)) co_return fail(cancelled());
    const std::uint64_t piece = std::min(end - pos, kRemoteReadPiece);
    // The lazy flag is part of the key, so a lazy and an ordinary read of the same piece wait side
    // by side without replacing one another.
    const RemoteReadKey key{id, pos, piece, lazy};
    const std::string key_text = key.text();
    const auto started = clock->now();
    std::optional<Bytes> reply;
    for (int attempts = 1;; ++attempts) {
      auto [tx, rx] = make_channel<Bytes>(1);
      auto registered = std::make_shared<RemoteReadChannel>(RemoteReadChannel{std::move(tx)});
      const std::weak_ptr<RemoteReadChannel> waiter = registered;
      // Registered before the request goes out, so no reply can come too early.
      (void)REMOTE_READ_CHANNELS().insert(key_text, std::move(registered));
      dispatch_read(RemoteReadRequest{id, pos, piece, lazy});
      std::optional<Bytes> got = rx.try_receive();
      bool timed_out = false;
      if (!got && !rx.is_finished()) {
        // Whichever finishes first cancels the other. Index 0 without a value means that the slot
        // closed, which is not a timeout and is not retried.
        std::variant<std::optional<Bytes>, std::monostate> item =
            co_await (rx.receive() || clock->sleep(kRemoteReadReplyWait));
        if (item.index() == 0) got = std::move(std::get<0>(item));
        else timed_out = true;
      }
      if (got) {
        reply = std::move(got);
        break;
      }
      unregister(key_text, waiter);
      if (!find_remote_channel(id)) co_return fail(cancelled());
      if (!timed_out) {
        // Another read of the same piece took the slot (a prefetch the stream gave up on, say):
        // the upload goes on with that read, and only this one ends.
        if (REMOTE_READ_CHANNELS().get(key_text)) {
          co_return fail(ErrorKind::Interrupted, fmt::format("another {} of the same piece took over", what));
        }
        fail_remote_upload(task_key, fmt::format("{} (channel closed)", what));
        co_return fail(ErrorKind::GeneralFailure, fmt::format("remote upload channel closed during {}", what));
      }
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock->now() - started).count();
      if (attempts > kRemoteReadRequestsPerPiece - 1 || waited > kRemoteReadPieceSeconds) {
        fail_remote_upload(task_key, fmt::format("{} timeout", what));
        co_return fail(ErrorKind::GeneralFailure, fmt::format("remote upload client unresponsive during {}", what));
      }
      // Doubles from 500 ms: the waits after attempts 1 to 4 are 500, 1000, 2000 and 2000 ms, the
      // last one capped from 4000.
      const auto delay = std::chrono::milliseconds(std::min<std::int64_t>(500LL << (attempts - 1), 2000));
      log_event(LogLevel::Warn, "remote_upload",
                fmt::format("timeout waiting for {} chunk, resending after {}ms", what, delay.count()),
                LogFields{{"upload_id", LogValue(id)}, {"offset", LogValue(pos)}, {"length", LogValue(piece)},
                          {"attempt", LogValue(static_cast<std::uint64_t>(attempts))}});
      // This read has no waiter during the pause, so a reply that comes now is turned away. One
      // that comes after the next insert is accepted even if it answers an earlier request, as the
      // key and therefore the bytes wanted are the same.
      co_await clock->sleep(delay);
    }
    // A reply longer than the piece would shift every byte after it: only the piece counts.
    if (reply->size() > piece) reply->resize(piece);
    const std::uint64_t n = reply->size();
    collected.insert(collected.end(), reply->begin(), reply->end());
    pos += n;
    // A short or empty reply ends the read, and the caller gets the bytes collected so far as a
    // success.
    if (n < piece) break;
  }
  co_return collected;
}

}  // namespace

ApiTask<std::optional<RemoteHashAnswer>> request_remote_hash(std::string upload_id, std::int32_t wire_type,
                                                             std::optional<std::uint32_t> block_size,
                                                             std::function<std::uint64_t()> progress) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto cancelled = [] { return AppError(ErrorKind::Interrupted, "upload cancelled"); };
  std::string task_key;
  if (auto session = find_remote_channel(upload_id)) task_key = session->task_key;
  else co_return fail(cancelled());
  const auto unresponsive = [&] {
    fail_remote_upload(task_key, "hash");
    return AppError(ErrorKind::GeneralFailure, "remote upload client unresponsive during hash");
  };

  auto [tx, rx] = make_channel<RemoteHashAnswer>(1);
  auto waiter = std::make_shared<PendingRemoteHash>(PendingRemoteHash{std::move(tx), block_size, wire_type});
  const HashRegistration registration{upload_id, waiter};
  // A waiter replaced here is dropped, which closes its owner's slot.
  (void)REMOTE_UPLOAD_SERVER_SESSIONS().insert(upload_id, std::move(waiter));
  const RemoteHashRequest request{upload_id, wire_type, block_size};
  dispatch_hash(request);

  const auto clock = rpc_clock();
  const auto read_progress = [&progress](std::uint64_t fallback) { return progress ? progress() : fallback; };
  std::uint64_t last = read_progress(0);
  auto sent_at = clock->now();
  auto progress_at = sent_at;
  bool tick = true;  // the first tick comes at once
  for (;;) {
    if (tick) {
      const auto now = clock->now();
      // Any change counts as a sign of life, a decrease included, and restarts both timers. With
      // 10-second ticks and no change, the request is repeated at about 60 and 120 seconds and the
      // wait ends at about 180.
      if (const std::uint64_t seen = read_progress(last); seen != last) {
        last = seen;
        sent_at = progress_at = now;
      } else if (std::chrono::duration_cast<std::chrono::seconds>(now - sent_at).count() > kRemoteHashResendSeconds) {
        dispatch_hash(request);
        sent_at = now;
      }
      if (now - progress_at >= kRemoteHashUnresponsive) {
        registration.release();
        co_return fail(unresponsive());
      }
    }
    std::optional<RemoteHashAnswer> got = rx.try_receive();
    if (!got && !rx.is_finished()) {
      std::variant<std::optional<RemoteHashAnswer>, std::monostate> item =
          co_await (rx.receive() || clock->sleep(kRemoteHashTick));
      tick = item.index() == 1;
      if (tick) continue;
      got = std::move(std::get<0>(item));
    }
    if (got) {
      if (got->hash.empty()) co_return std::optional<RemoteHashAnswer>();
      // Block hashes belong to MD5 only.
      if (wire_type != static_cast<std::int32_t>(HashType::Md5) + 1) got->block_hashes.clear();
      co_return std::move(got);
    }
    // The slot closed without an answer: a cancel closed it, a later request replaced it, or
    // the waiter was dropped while the upload goes on.
    registration.release();
    // This call's own waiter is gone by now, so an entry under the id belongs to a later request.
    if (REMOTE_UPLOAD_SERVER_SESSIONS().get(upload_id)) {
      co_return fail(ErrorKind::Interrupted, "another hash request of the same upload took over");
    }
    if (find_remote_channel(upload_id)) co_return fail(unresponsive());
    co_return fail(cancelled());
  }
}

bool deliver_remote_hash(const std::string& upload_id, std::int32_t wire_type, RemoteHashAnswer answer) {
  // The kind is tested as part of the removal, so an answer of another kind leaves the waiter in
  // place for the right one.
  auto waiter = REMOTE_UPLOAD_SERVER_SESSIONS().remove_if(
      upload_id, [wire_type](const std::shared_ptr<PendingRemoteHash>& w) { return w && w->wire_type == wire_type; });
  if (!waiter || !*waiter) return false;
  return (*waiter)->answer.try_send(std::move(answer)) == SendStatus::Sent;
}

// The waiting call then judges by the session: if the session is still in REMOTE_UPLOAD_TASKS, the
// upload is failed as unresponsive, so a cancel has to remove the session before it calls this.
void drop_remote_hash_waiter(const std::string& upload_id) { (void)REMOTE_UPLOAD_SERVER_SESSIONS().remove(upload_id); }

// Offset 1048576, length 512, lazy, id "u1" gives "1048576:512:1:u1".
std::string RemoteReadKey::text() const { return fmt::format("{}:{}:{}:{}", offset, length, lazy_read ? 1 : 0, upload_id); }

void set_remote_read_dispatch(std::function<void(const RemoteReadRequest&)> dispatch) {
  std::lock_guard lock(seams().mutex);
  seams().dispatch = std::move(dispatch);
}

void set_remote_hash_dispatch(std::function<void(const RemoteHashRequest&)> dispatch) {
  std::lock_guard lock(seams().mutex);
  seams().hash_dispatch = std::move(dispatch);
}

void set_remote_upload_failure_hook(std::function<void(const std::string& task_key, std::string message)> hook) {
  std::lock_guard lock(seams().mutex);
  seams().fail_task = std::move(hook);
}

void set_remote_rpc_clock(std::shared_ptr<const AsyncClock> clock) {
  std::lock_guard lock(seams().mutex);
  seams().clock = std::move(clock);
}

std::shared_ptr<RemoteUploadTask> find_remote_channel(std::string_view upload_id) {
  return REMOTE_UPLOAD_TASKS().get(std::string(upload_id)).value_or(nullptr);
}

void remove_remote_upload_task(const std::string& task_key) {
  (void)REMOTE_UPLOAD_TASKS().retain(
      [&task_key](const std::string&, const std::shared_ptr<RemoteUploadTask>& s) { return !s || s->task_key != task_key; });
}

void fail_remote_upload(const std::string& task_key, std::string_view reason) {
  // The sessions go before the hook runs, so other waits of the same task that look their session
  // up again end as cancelled.
  remove_remote_upload_task(task_key);
  std::function<void(const std::string&, std::string)> hook;
  {
    std::lock_guard lock(seams().mutex);
    hook = seams().fail_task;
  }
  if (hook) hook(task_key, fmt::format("remote upload client unresponsive during {}", reason));
}

bool deliver_remote_read(const RemoteReadKey& key, Bytes data) {
  // Taking the waiter out first lets a registration be answered once; a duplicate reply finds
  // nothing and returns false. Offset, length and lazy flag have to repeat the request exactly, or
  // the key differs.
  auto waiter = REMOTE_READ_CHANNELS().remove(key.text());
  if (!waiter || !*waiter) return false;
  return (*waiter)->reply.try_send(std::move(data)) == SendStatus::Sent;
}

CloudStorageApiHandle QuorvalentRemoteRpcAPI::clone_box() const { return std::make_shared<QuorvalentRemoteRpcAPI>(); }

Capabilities QuorvalentRemoteRpcAPI::capabilities() const {
  Capabilities c;
  c.is_login_local_only = true;
  c.support_http_download = true;
  return c;
}

ApiTask<void> QuorvalentRemoteRpcAPI::delete_by_id(std::string, bool) const {
  co_return fail(ErrorKind::Unsupported, "not supported");
}

ApiTask<Bytes> QuorvalentRemoteRpcAPI::lazy_read(EntryHandle entry, std::uint64_t offset, std::uint64_t length) const {
  return remote_read(std::move(entry), offset, length, true);
}

ApiTask<Bytes> QuorvalentRemoteRpcAPI::read(EntryHandle entry, std::uint64_t, std::uint64_t offset,
                                            std::uint64_t length) const {
  return remote_read(std::move(entry), offset, length, false);
}

CloudStorageApiHandle new_remote_rpc_api_handle() { return std::make_shared<QuorvalentRemoteRpcAPI>(); }

}  // namespace qv
