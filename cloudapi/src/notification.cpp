#include "notification.h"

#include <utility>
#include <vector>

#include "logging.h"

namespace qv {

MessageSubscribers& MESSAGE_SUBSCRIBERS() {
  static MessageSubscribers subscribers;
  return subscribers;
}

void send_notification(MessageSubscribers& subscribers, const Notification& notification) {
  std::vector<std::pair<std::string, Sender<Notification>>> snapshot = subscribers.snapshot();
  std::vector<std::pair<std::string, Sender<Notification>>> closed;
  for (auto& [id, sender] : snapshot) {
    switch (sender.try_send(Notification(notification))) {
      case SendStatus::Sent:
        break;
      case SendStatus::Full:
        QV_LOG_WARN("cloudapi::notification", "Notification channel full for sender {}", id);
        break;
      case SendStatus::Closed:
        closed.emplace_back(id, sender);
        break;
    }
  }
  // Only the subscriber found closed goes: one registered again under the same id meanwhile
  // has a queue of its own and stays.
  for (auto& [id, sender] : closed) {
    subscribers.remove_if(id, [&sender](const Sender<Notification>& current) {
      return current.same_channel(sender);
    });
  }
}

}  // namespace qv
