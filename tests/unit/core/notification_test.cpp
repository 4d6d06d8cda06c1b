/*
 * Checks how notifications are handed out to registered subscribers, each with a bounded queue of
 * its own. The helpers build a queue, register its sending end under an id and read the other end
 * without blocking. The tests send through a registry and look at what each queue holds and which
 * ids are still registered, since a full queue costs one message while a closed queue costs the
 * registration. The last test follows the warning about a full queue through logging into the
 * task-event channel, in a child process.
 */
#include "core/notification.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/logging.h"
#include "core/task_events.h"

namespace qv {
namespace {

Notification mount_change(std::string point) {
  return MountPointChange{"mount", std::move(point), "ok", ""};
}

// Holds both ends of one queue. Replacing the receiver closes the queue as a client leaving would,
// and the sender lets a test name this very queue to forget_closed_subscribers.
struct Subscriber {
  Sender<Notification> tx;
  Receiver<Notification> rx;
};

Subscriber subscribe(MessageSubscribers& registry, const std::string& id,
                     std::size_t capacity = NOTIFICATION_QUEUE_CAPACITY) {
  auto [tx, rx] = make_channel<Notification>(capacity);
  // Must come before the sender is moved into the result, or the registry would be given a
  // moved-from sender.
  registry.insert(id, tx);
  return Subscriber{std::move(tx), std::move(rx)};
}

// Takes what is queued now and stops at the first empty answer, so it does not wait for more.
std::vector<Notification> drain(Receiver<Notification>& rx) {
  std::vector<Notification> out;
  while (auto n = rx.try_receive()) out.push_back(std::move(*n));
  return out;
}

TEST(NotificationTest, EverySubscriberGetsItsOwnCopyInSendOrder) {
  MessageSubscribers registry;
  Subscriber a = subscribe(registry, "a");
  Subscriber b = subscribe(registry, "b");
  const std::vector<Notification> sent = {
      mount_change("/mnt/x"),
      FileChangeEvent{FileChangeEvent::Kind::Rename, "/c/old", "/c/new", true},
      LogoutNotice{1, "logout by user"},
  };
  for (const Notification& n : sent) send_notification(registry, n);
  EXPECT_EQ(drain(a.rx), sent);
  EXPECT_EQ(drain(b.rx), sent);
  EXPECT_EQ(registry.size(), 2u);
}

TEST(NotificationTest, FullQueueLosesThatNotificationOnlyAndKeepsTheSubscriber) {
  MessageSubscribers registry;
  Subscriber slow = subscribe(registry, "slow");
  Subscriber fast = subscribe(registry, "fast");
  // A hundred messages fill both queues. Only the fast one is emptied before the next send, so the
  // same notification is accepted there and lost in the slow one.
  for (int i = 0; i < 100; ++i) send_notification(registry, mount_change(std::to_string(i)));
  (void)drain(fast.rx);
  send_notification(registry, mount_change("lost"));
  EXPECT_EQ(slow.rx.size(), 100u);
  EXPECT_EQ(drain(fast.rx), std::vector<Notification>{mount_change("lost")});
  EXPECT_TRUE(registry.contains("slow"));

  // Once it has read one, the next notification reaches it again.
  EXPECT_EQ(slow.rx.try_receive(), mount_change("0"));
  send_notification(registry, mount_change("later"));
  std::vector<Notification> got = drain(slow.rx);
  // Reading "0" left 99 entries and "later" made it 100 again. The front is "1" and the back is
  // "later", so "lost" was not kept for a second try.
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.front(), mount_change("1"));
  EXPECT_EQ(got.back(), mount_change("later"));
}

TEST(NotificationTest, ClosedQueueRemovesOnlyThatSubscriber) {
  MessageSubscribers registry;
  Subscriber gone = subscribe(registry, "gone");
  Subscriber stays = subscribe(registry, "stays");
  // The sender is still held by the test, so it is the missing receiver alone that closes the
  // queue. The removal is a side effect of the next send.
  gone.rx = Receiver<Notification>();  // the client closed its stream
  send_notification(registry, LogoutNotice{2, "bye"});
  EXPECT_FALSE(registry.contains("gone"));
  EXPECT_TRUE(registry.contains("stays"));
  EXPECT_EQ(drain(stays.rx), (std::vector<Notification>{LogoutNotice{2, "bye"}}));
}

// The send and the clean-up are separate steps, and a client may reconnect between them. The
// clean-up therefore has to compare the queue as well as the id: the entry under "client" now
// belongs to another queue and must stay.
TEST(NotificationTest, SubscriberRegisteredAgainUnderTheSameIdIsKept) {
  MessageSubscribers registry;
  Subscriber old = subscribe(registry, "client");
  Sender<Notification> old_sender = old.tx;
  old.rx = Receiver<Notification>();
  // The client reconnected under its id after the send found the old queue closed.
  Subscriber renewed = subscribe(registry, "client");
  forget_closed_subscribers(registry, {{"client", old_sender}});
  ASSERT_TRUE(registry.contains("client"));
  send_notification(registry, LogoutNotice{1, "logout by user"});
  EXPECT_EQ(drain(renewed.rx), (std::vector<Notification>{LogoutNotice{1, "logout by user"}}));

  // Without a new registration the closed one goes.
  renewed.rx = Receiver<Notification>();
  // The sender is a copy of the registered one and is recognised as the same queue, so this time
  // id and queue both agree and the entry goes.
  forget_closed_subscribers(registry, {{"client", renewed.tx}});
  EXPECT_FALSE(registry.contains("client"));
}

TEST(NotificationTest, EmptyRegistryDoesNothing) {
  MessageSubscribers registry;
  send_notification(registry, mount_change("/m"));
  EXPECT_TRUE(registry.empty());
}

TEST(NotificationTest, ProcessRegistryKeepsItsSubscribersBetweenUses) {
  Subscriber s = subscribe(MESSAGE_SUBSCRIBERS(), "process-registry-test");
  send_notification(MESSAGE_SUBSCRIBERS(), mount_change("/m"));
  EXPECT_EQ(drain(s.rx), std::vector<Notification>{mount_change("/m")});
  // The registry outlives the test, so the entry has to be taken out by hand.
  MESSAGE_SUBSCRIBERS().remove("process-registry-test");
}

// Runs in a child process: the log outputs are installed once per process. The full-queue
// warning reaches the real-time stream, which start-up connects to the task-event channel.
void full_queue_warning_scenario() {
  std::vector<std::string> problems;
  auto check = [&](bool ok, const char* what) {
    if (!ok) problems.emplace_back(what);
  };
  install_log_outputs(RollingFileWriter(), RollingFileWriter(), 0, [] { return LogSettingsView{}; });
  connect_realtime_log_stream();
  // Subscribed before anything is sent, so that the warning can reach this subscription.
  TaskEventSubscription sub = TASK_EVENT_BROADCAST().subscribe();

  MessageSubscribers registry;
  // With room for one entry, the first notification fills the queue and the second already
  // overflows it.
  Subscriber s = subscribe(registry, "sub-1", 1);
  send_notification(registry, mount_change("first"));
  // Taking the changes here also makes sure that the one found after the second send belongs to
  // that send.
  check(sub.take_changes().empty(), "an accepted notification logged something");
  send_notification(registry, mount_change("second"));
  std::vector<TaskChangeEvent> changes = sub.take_changes();
  check(changes.size() == 1, "one change expected");
  if (changes.size() == 1) {
    // Gives null when the change is of another kind, which is recorded as a problem instead of
    // being read as a record.
    const auto* ready = std::get_if<ReadyMessage>(&changes[0]);
    check(ready != nullptr, "not a real-time record");
    if (ready != nullptr) {
      check(ready->record.message == "Notification channel full for sender sub-1", "message");
      check(ready->record.target == "cloudapi::notification", "target");
      // Level 3 is warn.
      check(ready->record.level == 3, "level");
    }
  }
  for (const auto& p : problems) std::fprintf(stderr, "problem: %s\n", p.c_str());
  std::fprintf(stderr, problems.empty() ? "scenario ok\n" : "scenario failed\n");
  std::exit(problems.empty() ? 0 : 1);
}

TEST(NotificationDeathTest, FullQueueWarningNamesTheSubscriber) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(full_queue_warning_scenario(), testing::ExitedWithCode(0), "scenario ok");
}

}  // namespace
}  // namespace qv
