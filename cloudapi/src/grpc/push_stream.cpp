/*
 * Serves the server stream that pushes progress and change notices to a client. Each open stream
 * has one bounded reply queue, filled by three coroutines: one for merge reports, one for the
 * other task changes and one for notices sent to subscribers. Every item is built by
 * push_message_of, cut down to what the caller may see by push_item_for_caller, and only then
 * queued for the stream to hand out. Counts, version, file records and the caller itself come
 * through the functions of PushSources. When the stream is dropped its queue closes, the next send
 * of each forwarder fails, and the notice forwarder takes its entry out of the subscriber table.
 */
#include "grpc/push_stream.h"

#include <chrono>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "cache/entry_reader.h"
#include "core/version.h"
#include "fs/fs_ops.h"
#include "grpc/caller.h"
#include "grpc/file_handlers.h"
#include "platform/machine_identity.h"
#include "tasks/copy_task_manager.h"
#include "transfers/upload_task.h"

namespace asio = boost::asio;

namespace qv::grpc {

namespace {

using quorvalent::PushMessageResult;

// These numbers go out as message_type, so clients depend on them: an existing value must not be
// changed or reused. push_item_for_caller picks its rule by the same values.
enum MessageType : std::int32_t {
  kReaders = 0,
  kUploads = 1,
  kUpdate = 2,
  kTextNotice = 3,
  kFileChange = 4,
  kMountNotice = 5,
  kCopyTasks = 6,
  kLogRecord = 7,
  kMergeTasks = 8,
};

// The caller an item is built for: the administrator when the sources name none.
std::optional<TokenData> caller_of(const PushSources& s, const std::optional<std::string>& token) {
  // Only a missing function means the administrator, who sees everything. A function that answers
  // none means an unknown caller, for whom send_for_caller drops the item.
  if (!s.caller) return admin_token_data();
  return s.caller(token);
}

// Whether a notice may concern the caller at all; the others are dropped before anything is
// looked up for them.
bool may_concern(const Notification& notice, const TokenData& caller) {
  // A caller without a root is concerned by everything. For a rooted one, mount changes are
  // dropped, and a rename counts if either end lies inside the root, since moving in or out
  // changes what this caller sees. Logout notices pass.
  if (!token_is_rooted(caller)) return true;
  if (std::holds_alternative<MountPointChange>(notice)) return false;
  if (const auto* change = std::get_if<FileChangeEvent>(&notice)) {
    return path_within_token_root(caller, change->source_file) ||
           (change->kind == FileChangeEvent::Kind::Rename && path_within_token_root(caller, change->destination_file));
  }
  return true;
}

// Sends the part of the item the caller may see; false once the caller has gone.
asio::awaitable<bool> send_for_caller(const Sender<PushMessageResult>& out, PushMessageResult item,
                                      const PushSources& sources, const std::optional<std::string>& token) {
  // The caller is looked up for each item and not once per stream, so a token changed or withdrawn
  // while the stream is open counts from the next item on.
  const std::optional<TokenData> caller = caller_of(sources, token);
  // True means "go on", not "sent": an item dropped for an unknown caller or as not visible leaves
  // the stream open. Only a failed send gives false and ends the forwarder.
  if (!caller) co_return true;
  std::optional<PushMessageResult> seen = push_item_for_caller(std::move(item), *caller);
  if (!seen) co_return true;
  co_return co_await out.send(std::move(*seen)) == SendStatus::Sent;
}

void set_time(google::protobuf::Timestamp& out, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  out.set_seconds(ns / 1'000'000'000);
  out.set_nanos(static_cast<std::int32_t>(ns % 1'000'000'000));
  // Division rounds toward zero, so times before the epoch leave negative nanos, which a protobuf
  // Timestamp does not allow. Half a second before the epoch gives 0 s and -500,000,000 ns, turned
  // here into -1 s and 500,000,000 ns.
  if (out.nanos() < 0) {
    out.set_seconds(out.seconds() - 1);
    out.set_nanos(out.nanos() + 1'000'000'000);
  }
}

// The counts of the transfer-count items; `kind` names the one the event carries.
PushMessageResult transfer_counts(MessageType kind, std::uint64_t carried, const PushSources& s) {
  PushMessageResult r;
  r.set_message_type(kind);
  quorvalent::TransferCountsMessage& c = *r.mutable_transfer_counts();
  // A source that was not given counts as 0.
  const auto count = [](const std::function<std::uint64_t()>& f) { return f ? static_cast<std::uint32_t>(f()) : 0u; };
  // The count that came with the event is used for its own kind and the other two are asked for
  // now. An upload event carrying 3 sends 3 uploads along with the current readers and copy tasks,
  // so every such item holds a full set.
  c.set_download_count(kind == kReaders ? static_cast<std::uint32_t>(carried) : count(s.open_readers));
  c.set_upload_count(kind == kUploads ? static_cast<std::uint32_t>(carried) : count(s.upload_tasks));
  c.set_copy_task_count(kind == kCopyTasks ? static_cast<std::uint32_t>(carried) : count(s.unfinished_copy_tasks));
  c.set_version(s.version ? s.version() : std::string());
  c.set_has_update(s.has_update && s.has_update());
  return r;
}

// The key carries the task's target path. push_item_for_caller decides by it whether a rooted
// caller sees the upload, and falls back on it when the display path lies outside the root.
void to_proto(const UploadTaskInfo& in, quorvalent::UploadFileInfo& out) {
  out.set_key(in.target_path);
  out.set_dest_path(in.display_path);
  out.set_size(in.total_size);
  out.set_transferred_size(in.transferred_bytes);
  out.set_status_text(in.status);
  out.set_error_message(in.message);
  out.set_status(in.status_code);
  out.set_operator_type(in.operator_type);
}

void to_proto(const MergeTaskInfo& in, quorvalent::MergeTaskInfo& out) {
  out.set_source_path(in.source_path);
  out.set_dest_path(in.dest_path);
  out.set_status(in.status);
  out.set_processed_count(in.processed_files);
  out.set_total_count(in.processed_folders);
  // The start time is always written, the epoch when the task has none.
  set_time(*out.mutable_start_time(), in.created_at.value_or(std::chrono::system_clock::time_point{}));
  // The end time and the error text are left unset when the task has none, so a client can tell
  // absence from an empty value.
  if (in.finished_at) set_time(*out.mutable_end_time(), *in.finished_at);
  if (in.error_message) out.set_error_message(*in.error_message);
  out.set_operation(in.is_copy);
  out.set_conflict_policy(in.conflict_policy);
}

PushMessageResult log_record(const LogRecord& record) {
  PushMessageResult r;
  r.set_message_type(kLogRecord);
  quorvalent::LogRecordMessage& m = *r.mutable_log_record();
  m.set_level(record.level);
  m.set_message(record.message);
  m.set_target(record.target);
  m.mutable_time()->set_seconds(record.time_seconds);
  m.mutable_time()->set_nanos(record.time_nanos);
  return r;
}

// Fields the update does not report stay unset. The version is the one on offer, while
// current_version is the running one; the two extra values carry the bytes downloaded so far and
// the total.
PushMessageResult update_status(const UpdateStatus& u, const PushSources& s) {
  PushMessageResult r;
  r.set_message_type(kUpdate);
  quorvalent::UpdateStatusMessage& m = *r.mutable_update_status();
  m.set_status(static_cast<std::int32_t>(u.update_phase));
  if (u.new_version) m.set_version(*u.new_version);
  if (u.message) m.set_message(*u.message);
  m.set_current_version(s.version ? s.version() : std::string());
  if (u.downloaded_bytes) m.set_extra_value_1(*u.downloaded_bytes);
  if (u.total_bytes) m.set_extra_value_2(*u.total_bytes);
  return r;
}

// Everything is taken by value, because this coroutine runs detached and outlives the call that
// started it. It ends when the broadcast closes or when the caller has gone.
asio::awaitable<void> forward_merge_events(std::shared_ptr<TaskEventSubscription> subscription,
                                           std::optional<std::string> token, Sender<PushMessageResult> out,
                                           PushSources sources) {
  while (true) {
    BroadcastItem<MergeTaskEvent> item = co_await subscription->merge_events().receive();
    if (std::holds_alternative<BroadcastClosed>(item)) co_return;
    // A receiver that fell behind goes on with the oldest report still held.
    if (std::holds_alternative<Lagged>(item)) continue;
    if (!co_await send_for_caller(out, push_message_of(std::get<MergeTaskEvent>(item)), sources, token)) co_return;
  }
}

asio::awaitable<void> forward_changes(std::shared_ptr<TaskEventSubscription> subscription,
                                      std::optional<std::string> token, Sender<PushMessageResult> out,
                                      PushSources sources) {
  while (true) {
    std::vector<TaskChangeEvent> changes = co_await subscription->changed();
    // An empty batch is the end signal, not a quiet moment, so it must end the loop; going on
    // would ask a closed channel again and again.
    if (changes.empty()) co_return;  // the channel has gone
    for (const TaskChangeEvent& e : changes) {
      std::optional<PushMessageResult> item = push_message_of(e, sources);
      // An event without a message is passed over, while a failed send ends the forwarder and
      // leaves the rest of the batch unsent.
      if (item && !co_await send_for_caller(out, std::move(*item), sources, token)) co_return;
    }
  }
}

// The stream's side of the reply queue; dropping it closes the queue, so the forwarders' next
// send fails and they end.
class PushMessageStream final : public MessageStream {
 public:
  explicit PushMessageStream(Receiver<PushMessageResult> items) : items_(std::move(items)) {}

  asio::awaitable<std::optional<std::expected<MessagePtr, Status>>> next() override {
    std::optional<PushMessageResult> item = co_await items_.receive();
    // No item means the queue has ended, and an empty optional tells the frame that the stream is
    // complete. Errors are not reported this way: every item handed out here is a message.
    if (!item) co_return std::nullopt;
    co_return std::make_unique<PushMessageResult>(std::move(*item));
  }

 private:
  Receiver<PushMessageResult> items_;
};

// A plain coroutine, not a capturing lambda: GCC 12 destroys a coroutine lambda's captures
// twice.
asio::awaitable<Reply<StreamReply>> push_message_call(TokenData caller, std::string token, PushSources sources) {
  // Checked before anything is subscribed, so a refused call leaves no queue, coroutine or
  // subscriber entry behind.
  if (std::optional<Status> denied = check_permission(caller, &TokenPerms::allow_push_message)) {
    co_return std::unexpected(std::move(*denied));
  }
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::optional<std::string> bearer;
  // An empty token becomes "none". With the sources of service_push_sources that means no caller,
  // so such a stream stays open but receives no items.
  if (!token.empty()) bearer = std::move(token);
  co_return StreamReply{{}, open_push_message_stream(ex, TASK_EVENT_BROADCAST(), MESSAGE_SUBSCRIBERS(),
                                                     std::move(bearer), std::move(sources))};
}

// The record of the item at path as the token's caller sees it; none outside its root.
asio::awaitable<std::optional<quorvalent::QuorvalentFile>> service_file_record(std::shared_ptr<TokenStore> store,
                                                                              std::string path,
                                                                              std::optional<std::string> token) {
  VirtualFs* fs = file_handlers_vfs();
  if (!fs || !store || !token) co_return std::nullopt;
  const std::optional<TokenData> caller = store->find_token_data(*token);
  // The root is checked before the lookup, so a path outside it costs no search of the file
  // system.
  if (!caller || !path_within_token_root(*caller, path)) co_return std::nullopt;
  Result<EntryHandle> entry = co_await find_by_path(*fs, path, false, true);
  // A failed lookup is not an error for the push: the change notice still goes out, only without
  // the record.
  if (!entry) co_return std::nullopt;
  co_return record_for_caller(*caller, record_context_for(*store, token, *caller), *entry);
}

}  // namespace

// Builds the sources from the running service. The functions keep their own copy of env and ask
// for the token store, registry and managers at each call, so they can be made before those are
// ready and answer none or 0 until then.
PushSources service_push_sources(const HandlerEnv& env) {
  PushSources s;
  // Plain lambdas that call coroutines: a capturing coroutine lambda loses its captures.
  s.file_record = [env](std::string path, std::optional<std::string> token) {
    return service_file_record(env.token_store(), std::move(path), std::move(token));
  };
  s.caller = [env](const std::optional<std::string>& token) -> std::optional<TokenData> {
    const std::shared_ptr<TokenStore> store = env.token_store();
    // Without a token or a store the answer is none, never the administrator, so the items are
    // withheld instead of being sent in full.
    if (!token || !store) return std::nullopt;
    return store->find_token_data(*token);
  };
  s.open_readers = [] {
    const std::shared_ptr<EntryReaderRegistry> registry = entry_reader_registry();
    return registry ? static_cast<std::uint64_t>(registry->size()) : std::uint64_t{0};
  };
  s.upload_tasks = [] {
    Result<TransferManagerHandle> m = MAIN_DB();
    // Both an error and an empty handle count as no uploads, so a count item can be built while
    // the transfer manager is not available.
    return m && *m ? upload_task_count(**m) : std::uint64_t{0};
  };
  s.unfinished_copy_tasks = [] { return COPY_TASK_MANAGER().count_unfinished(); };
  s.has_update = [] { return false; };
  s.version = [] { return app_version_string(); };
  return s;
}

// The visitor has one overload for each kind of event, so a new alternative in TaskChangeEvent
// fails to compile until it is given a message here or, like NoChange, explicitly none.
std::optional<PushMessageResult> push_message_of(const TaskChangeEvent& event, const PushSources& sources) {
  struct Visitor {
    const PushSources& s;
    std::optional<PushMessageResult> operator()(const NoChange&) const { return std::nullopt; }
    std::optional<PushMessageResult> operator()(const ReadyMessage& m) const { return log_record(m.record); }
    std::optional<PushMessageResult> operator()(const CopyTaskCount& c) const {
      return transfer_counts(kCopyTasks, c.count, s);
    }
    std::optional<PushMessageResult> operator()(const EntryReaderCount& c) const {
      return transfer_counts(kReaders, c.count, s);
    }
    std::optional<PushMessageResult> operator()(const UploadTasks& u) const {
      // The upload item is the only count item that also lists its tasks; the counts are filled
      // first and the list is added to the same message.
      PushMessageResult r = transfer_counts(kUploads, u.count, s);
      for (const UploadTaskInfo& t : u.tasks) to_proto(t, *r.mutable_transfer_counts()->add_upload_files());
      return r;
    }
    std::optional<PushMessageResult> operator()(const UpdateStatus& u) const { return update_status(u, s); }
  };
  return std::visit(Visitor{sources}, event);
}

PushMessageResult push_message_of(const MergeTaskEvent& event) {
  PushMessageResult r;
  r.set_message_type(kMergeTasks);
  quorvalent::MergeTasksMessage& m = *r.mutable_merge_tasks();
  for (const MergeTaskInfo& t : event.tasks) to_proto(t, *m.add_merge_tasks());
  // The two paths are set only when the event has them. push_item_for_caller relies on that
  // presence when it rewrites or clears them.
  if (event.source_path) m.set_source_path(*event.source_path);
  if (event.dest_path) m.set_target_path(*event.dest_path);
  return r;
}

// A coroutine, unlike the overloads above, because a file change may need a lookup. The notice and
// the sources are taken by reference, so the caller must keep both alive until the result is
// there, as forward_subscriber_messages does by awaiting it at once.
asio::awaitable<PushMessageResult> push_message_of(const Notification& notification, const PushSources& sources,
                                                   std::optional<std::string> token) {
  PushMessageResult r;
  if (const auto* logout = std::get_if<LogoutNotice>(&notification)) {
    r.set_message_type(kTextNotice);
    r.mutable_text_notice()->set_kind(logout->code);
    r.mutable_text_notice()->set_text(logout->message);
  } else if (const auto* mount = std::get_if<MountPointChange>(&notification)) {
    r.set_message_type(kMountNotice);
    quorvalent::MountNoticeMessage& m = *r.mutable_mount_notice();
    // Any action other than "mount" is sent as 1, and any status other than "success" as a
    // failure.
    m.set_action(mount->action == "mount" ? 0 : 1);
    m.set_mount_point(mount->mount_point);
    m.set_success(mount->status == "success");
    m.set_message(mount->reason);
  } else {
    // The only alternative left at this point. If Notification gains another, std::get throws
    // here, so a new kind needs its own branch before this one.
    const auto& change = std::get<FileChangeEvent>(notification);
    r.set_message_type(kFileChange);
    quorvalent::FileChangeMessage& m = *r.mutable_file_change();
    m.set_is_dir(change.is_dir);
    m.set_path(change.source_file);
    // The path whose record goes with the notice: the new item for a create, the new place for a
    // rename, and none for a delete, as there is nothing left to look up.
    std::optional<std::string> look_up;
    switch (change.kind) {
      case FileChangeEvent::Kind::Create:
        m.set_change_kind(0);
        look_up = change.source_file;
        break;
      case FileChangeEvent::Kind::Delete:
        m.set_change_kind(1);
        break;
      case FileChangeEvent::Kind::Rename:
        m.set_change_kind(2);
        m.set_new_path(change.destination_file);
        look_up = change.destination_file;
        break;
    }
    if (look_up && sources.file_record) {
      // The token goes along so that the record is built for this caller. That is why
      // push_item_for_caller rewrites the paths of the change but leaves those in the record
      // alone.
      if (std::optional<quorvalent::QuorvalentFile> f = co_await sources.file_record(*look_up, std::move(token))) {
        *m.mutable_file() = std::move(*f);
      }
    }
  }
  co_return r;
}

std::optional<PushMessageResult> push_item_for_caller(PushMessageResult item, const TokenData& caller) {
  // A caller without a root gets the item untouched; all the rules below are for rooted callers.
  if (!token_is_rooted(caller)) return item;
  // Gives a path as the caller knows it, or none when it lies outside the root.
  const auto seen = [&](const std::string& path) { return path_seen_by_caller(caller, path); };
  switch (item.message_type()) {
    // Log lines and mount points concern the whole server, so a rooted caller never gets them.
    case kLogRecord:
    case kMountNotice:
      return std::nullopt;
    case kFileChange: {
      quorvalent::FileChangeMessage& m = *item.mutable_file_change();
      const std::optional<std::string> from = seen(m.path());
      // Creates and deletes have one path, which alone decides. Renames go on below, where each
      // end is judged by itself.
      if (m.change_kind() != 2) {
        if (!from) return std::nullopt;
        m.set_path(*from);
        return item;
      }
      const std::optional<std::string> to = seen(m.new_path());
      // With the root /team, a rename from /team/a to /team/b stays a rename, one from /other/a to
      // /team/a is sent as a create, and one from /team/a to /other/a as a delete. The outside
      // path is not sent in either of the last two.
      if (from && to) {
        m.set_path(*from);
        m.set_new_path(*to);
      } else if (to) {  // moved in: created, as far as this caller knows
        m.set_change_kind(0);
        m.set_path(*to);
        m.clear_new_path();
      } else if (from) {  // moved out: gone
        m.set_change_kind(1);
        m.set_path(*from);
        m.clear_new_path();
        // The record describes the item at its new place outside the root, so it must not go out
        // with the delete.
        m.clear_file();
      } else {
        return std::nullopt;
      }
      return item;
    }
    case kUploads: {
      auto& files = *item.mutable_transfer_counts()->mutable_upload_files();
      google::protobuf::RepeatedPtrField<quorvalent::UploadFileInfo> kept;
      for (quorvalent::UploadFileInfo& f : files) {
        const std::optional<std::string> key = seen(f.key());
        if (!key) continue;
        f.set_key(*key);
        // A display path outside the root is replaced by the visible key, so the field is filled
        // without showing the outside path.
        f.set_dest_path(seen(f.dest_path()).value_or(*key));
        *kept.Add() = std::move(f);
      }
      // The item is sent even when no upload is left in it, as its counts still matter to the
      // client.
      files.Swap(&kept);
      return item;
    }
    case kMergeTasks: {
      quorvalent::MergeTasksMessage& m = *item.mutable_merge_tasks();
      google::protobuf::RepeatedPtrField<quorvalent::MergeTaskInfo> kept;
      for (quorvalent::MergeTaskInfo& t : *m.mutable_merge_tasks()) {
        const std::optional<std::string> source = seen(t.source_path());
        const std::optional<std::string> dest = seen(t.dest_path());
        // Both ends must be visible: a merge that only starts or only ends inside the root is left
        // out, since its row would show a path outside.
        if (!source || !dest) continue;
        t.set_source_path(*source);
        t.set_dest_path(*dest);
        *kept.Add() = std::move(t);
      }
      m.mutable_merge_tasks()->Swap(&kept);
      // The paths of the message itself are judged one by one: one outside the root is cleared,
      // while the other and the task list still go out.
      if (m.has_source_path()) {
        if (auto p = seen(m.source_path())) m.set_source_path(*p); else m.clear_source_path();
      }
      if (m.has_target_path()) {
        if (auto p = seen(m.target_path())) m.set_target_path(*p); else m.clear_target_path();
      }
      return item;
    }
    // Passes on every kind without a case of its own. A new kind that carries paths needs a case
    // above, or rooted callers would receive them uncut.
    default:
      return item;
  }
}

asio::awaitable<void> forward_task_events(std::shared_ptr<TaskEventSubscription> subscription,
                                          std::optional<std::string> token, Sender<PushMessageResult> out,
                                          PushSources sources) {
  // One waiter per source, so neither waits behind the other.
  asio::co_spawn(co_await asio::this_coro::executor, forward_merge_events(subscription, token, out, sources),
                 asio::detached);
  // Awaited here while the merge forwarder runs on its own. Each ends by itself, so the end of one
  // does not stop the other.
  co_await forward_changes(std::move(subscription), std::move(token), std::move(out), std::move(sources));
}

// The subscriber table is held by reference and used after the last message, so it must outlive
// this coroutine. The other arguments are owned.
asio::awaitable<void> forward_subscriber_messages(MessageSubscribers& subscribers, std::string subscriber_id,
                                                  std::optional<std::string> token, Receiver<Notification> notices,
                                                  Sender<PushMessageResult> out, PushSources sources) {
  while (true) {
    std::optional<Notification> notice = co_await notices.receive();
    if (!notice) break;
    const std::optional<TokenData> caller = caller_of(sources, token);
    // Tested before the message is built, because building a file change can cost a lookup, which
    // would be wasted on a caller who may not see it.
    if (!caller || !may_concern(*notice, *caller)) continue;
    PushMessageResult item = co_await push_message_of(*notice, sources, token);
    if (!co_await send_for_caller(out, std::move(item), sources, token)) break;
  }
  // Both ways out of the loop lead here. A dropped stream is noticed only when a send fails, so
  // its entry stays in the table until the next notice this caller may see.
  subscribers.remove(subscriber_id);
}

// Subscribes to both sources before starting the forwarders, so what is reported between this call
// and their first run waits in the queues and is not lost.
std::unique_ptr<MessageStream> open_push_message_stream(asio::any_io_executor executor, TaskEventBroadcast& events,
                                                        MessageSubscribers& subscribers,
                                                        std::optional<std::string> token, PushSources sources) {
  auto [out, items] = make_channel<PushMessageResult>(PUSH_REPLY_QUEUE_CAPACITY);
  // Shared, because the merge forwarder and the change forwarder read the same subscription and
  // either may end first.
  auto subscription = std::make_shared<TaskEventSubscription>(events.subscribe());
  auto [notice_tx, notice_rx] = make_channel<Notification>(NOTIFICATION_QUEUE_CAPACITY);
  std::string id = new_uuid_v4();
  // The table gets the sending end and the forwarder keeps the receiving one; the id ties them
  // together and is used at the end to remove this entry.
  subscribers.insert(id, std::move(notice_tx));
  // This forwarder gets copies and the next one the originals, so after this function only the
  // forwarders hold a sending end of the reply queue.
  asio::co_spawn(executor, forward_task_events(std::move(subscription), token, out, sources), asio::detached);
  asio::co_spawn(executor,
                 forward_subscriber_messages(subscribers, std::move(id), std::move(token), std::move(notice_rx), std::move(out),
                                             std::move(sources)),
                 asio::detached);
  return std::make_unique<PushMessageStream>(std::move(items));
}

void register_push_message(QuorvalentFileSrv& service, const HandlerEnv& env) {
  register_push_message(service, env, service_push_sources(env));
}

// Takes the sources from the caller, so the stream can be run with other counts, callers and
// records than those of the running service.
void register_push_message(QuorvalentFileSrv& service, const HandlerEnv& env, PushSources sources) {
  StreamWork<quorvalent::Empty> work =
      [sources = std::move(sources)](HandlerContext& ctx, const quorvalent::Empty&) {
        // Runs once per opened stream. It hands the caller, the token and the sources over by
        // value, so the coroutine does not depend on the handler context, and the captured sources
        // stay whole for the next stream.
        return push_message_call(ctx.caller, ctx.token, sources);
      };
  register_server_stream<quorvalent::Empty>(service, env, "PushMessage", std::move(work));
}

}  // namespace qv::grpc
