/*
 * Fans one notification out to the registered subscribers. It walks a snapshot of the map, tries
 * each queue without waiting, and gathers the closed ones, which are removed only after the loop.
 */
#include "core/notification.h"

#include <utility>
#include <vector>

#include "core/logging.h"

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
  forget_closed_subscribers(subscribers, closed);
}

void forget_closed_subscribers(
    MessageSubscribers& subscribers,
    const std::vector<std::pair<std::string, Sender<Notification>>>& closed) {
  for (const auto& [id, sender] : closed) {
    // The test runs on the entry the map holds now, not on the snapshot's copy; comparing the
    // channel tells the two apart when the id is the same.
    subscribers.remove_if(id, [&sender](const Sender<Notification>& current) {
      return current.same_channel(sender);
    });
  }
}

}  // namespace qv
