// The PushMessage stream: each stream subscribes to the task-event channel and registers a
// notification subscriber, and two forwarding tasks turn what arrives into PushMessageResult
// items on one bounded queue that the stream reads. Both tasks end when the caller has gone
// (their next send fails); the notification side then removes its subscriber.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/channels.h"
#include "core/notification.h"
#include "core/task_events.h"
#include "grpc/handler_frame.h"
#include "grpc/service.h"
#include "quorvalent.pb.h"

namespace qv::grpc {

inline constexpr std::size_t PUSH_REPLY_QUEUE_CAPACITY = 100;

// Where the items read what the events do not carry, at the moment an item is built.
struct PushSources {
  std::function<std::uint64_t()> open_readers;
  std::function<std::uint64_t()> upload_tasks;
  std::function<std::uint64_t()> unfinished_copy_tasks;
  std::function<bool()> has_update;
  std::function<std::string()> version;
  // The record of the item at a path for the caller's token; none when the path does not
  // resolve. Unset: no records.
  std::function<boost::asio::awaitable<std::optional<quorvalent::QuorvalentFile>>(
      std::string path, std::optional<std::string> token)>
      file_record;
  // The caller's record when an item is built (its root decides what the item may show); none
  // when the token no longer resolves, and then nothing is sent. Unset: every item goes as built.
  std::function<std::optional<TokenData>(const std::optional<std::string>& token)> caller;
};

// The service's own sources: the entry-reader registry, the transfer manager, the copy-task
// manager, the version text, the caller from the token store and the file records of the
// process file system as that caller sees them; no update information.
PushSources service_push_sources(const HandlerEnv& env);

// What of an item a caller may see. A caller at the virtual root sees it all; a rooted caller
// sees file changes, upload tasks and merge reports only inside its root, with paths relative
// to it (a rename across the root's edge becomes a creation or a deletion), and no log line or
// mount notice. None when nothing is left to send.
std::optional<quorvalent::PushMessageResult> push_item_for_caller(quorvalent::PushMessageResult item,
                                                                   const TokenData& caller);

// The item of a task event; none for an event that gives nothing.
std::optional<quorvalent::PushMessageResult> push_message_of(const TaskChangeEvent& event,
                                                             const PushSources& sources);
quorvalent::PushMessageResult push_message_of(const MergeTaskEvent& event);
// The item of a notification, the file record looked up where the change asks for one.
boost::asio::awaitable<quorvalent::PushMessageResult> push_message_of(const Notification& notification,
                                                                      const PushSources& sources,
                                                                      std::optional<std::string> token);

boost::asio::awaitable<void> forward_task_events(std::shared_ptr<TaskEventSubscription> subscription,
                                                 std::optional<std::string> token,
                                                 Sender<quorvalent::PushMessageResult> out, PushSources sources);
// Removes its subscriber from `subscribers` when it ends.
boost::asio::awaitable<void> forward_subscriber_messages(MessageSubscribers& subscribers, std::string subscriber_id,
                                                         std::optional<std::string> token,
                                                         Receiver<Notification> notices,
                                                         Sender<quorvalent::PushMessageResult> out,
                                                         PushSources sources);

// Subscribes, registers a subscriber under a new id in `subscribers` and spawns both forwarding
// tasks on `executor`; the stream yields their items until it is dropped.
std::unique_ptr<MessageStream> open_push_message_stream(boost::asio::any_io_executor executor,
                                                        TaskEventBroadcast& events, MessageSubscribers& subscribers,
                                                        std::optional<std::string> token, PushSources sources);

// Serves PushMessage on the process-wide channels to callers with the push-message permission.
void register_push_message(QuorvalentFileSrv& service, const HandlerEnv& env, PushSources sources);
// The same with the service's own sources.
void register_push_message(QuorvalentFileSrv& service, const HandlerEnv& env);

}  // namespace qv::grpc
