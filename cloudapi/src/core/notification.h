// Notifications to the clients that hold a push-message stream open: mount-point changes, changes
// of the virtual file system and the end of the account login on this device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/channels.h"
#include "core/task_events.h"

namespace qv {

inline constexpr std::size_t NOTIFICATION_QUEUE_CAPACITY = 100;

// A mount point was mounted, unmounted or changed.
struct MountPointChange {
  std::string action;
  std::string mount_point;
  std::string status;
  std::string reason;
  bool operator==(const MountPointChange&) const = default;
};

// One change of the virtual file system, as the directory cache reports it (cloud paths).
struct FileChangeEvent {
  enum class Kind : std::uint8_t { Create, Delete, Rename };
  Kind kind = Kind::Create;
  std::string source_file;
  std::string destination_file;  // Rename only
  bool is_dir = false;
  bool operator==(const FileChangeEvent&) const = default;
};

// The user's account login ended on this device.
struct LogoutNotice {
  std::int32_t code = 0;
  std::string message;
  bool operator==(const LogoutNotice&) const = default;
};

using Notification = std::variant<MountPointChange, FileChangeEvent, LogoutNotice>;

// Subscriber id -> sending end of that subscriber's bounded queue.
using MessageSubscribers = ShardedMap<std::string, Sender<Notification>>;

MessageSubscribers& MESSAGE_SUBSCRIBERS();

// Hands a copy of the notification to every registered subscriber without waiting: a full queue
// loses this notification for that subscriber (with a WARN line naming it), a closed queue
// removes the subscriber. Completes at once; callable from any thread or task.
void send_notification(MessageSubscribers& subscribers, const Notification& notification);

// The last step of send_notification: removes each subscriber found closed, unless its id has
// been registered again meanwhile with a queue of its own (that one stays).
void forget_closed_subscribers(MessageSubscribers& subscribers,
                               const std::vector<std::pair<std::string, Sender<Notification>>>& closed);

}  // namespace qv
