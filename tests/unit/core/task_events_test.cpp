/*
 * Exercises how changes in background work reach their subscribers, and the registries that hold
 * such work. State changes are kept as the newest value of each kind, which a subscriber takes in
 * one batch; merge events go through a bounded queue, where the loss of an old one is reported.
 * The registry tests then cover the sharded map, the download ids and the ordered path set. Where
 * a test uses a process-wide instance, its result also depends on what ran earlier in the same
 * process.
 */
#include "core/task_events.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "core/runtime.h"

namespace qv {
namespace {

// The number becomes part of the message, so comparing with log_line(n) tells which one of
// thousands of records was kept.
ReadyMessage log_line(int n) {
  ReadyMessage m;
  m.record.message = "line " + std::to_string(n);
  m.record.target = "cloudapi::test";
  return m;
}

// The count is independent of the list's length, so a test can use it to mark one particular send,
// such as 7 beside a single upload.
UploadTasks one_upload(std::string path, std::uint64_t count) {
  UploadTaskInfo info;
  info.target_path = path;
  info.display_path = path;
  info.status = "Pending";
  return UploadTasks{{info}, count};
}

// ---- task-event channel ------------------------------------------------------------------------

TEST(TaskEventsTest, LateSubscriberSeesTheNewestValueOfEveryKind) {
  TaskEventBroadcast channel;
  channel.send(CopyTaskCount{1});
  channel.send(CopyTaskCount{2});
  channel.send(one_upload("/a/1", 1));
  channel.send(CopyTaskCount{3});
  for (int i = 0; i < 3000; ++i) channel.send(log_line(i));
  UpdateStatus update{UpdatePhase::Downloading, "1.0.14", "Download started in background", 10, 20};
  channel.send(update);
  // NoChange is not kept as a value, so it has no entry in the expected list and wakes nobody with
  // content.
  channel.send(NoChange{});

  TaskEventSubscription sub = channel.subscribe();
  // The batch is ordered by kind and not by time: the upload was sent before the last copy count
  // and the log lines, yet it comes after both.
  const std::vector<TaskChangeEvent> expected = {log_line(2999), CopyTaskCount{3},
                                                 one_upload("/a/1", 1), update};
  EXPECT_EQ(sub.take_changes(), expected);
  EXPECT_TRUE(sub.take_changes().empty()) << "values already taken are not repeated";
}

TEST(TaskEventsTest, SubscriberBeforeAnySendSeesNothingUntilTheFirstSend) {
  TaskEventBroadcast channel;
  TaskEventSubscription sub = channel.subscribe();
  EXPECT_TRUE(sub.take_changes().empty());
  channel.send(NoChange{});
  EXPECT_TRUE(sub.take_changes().empty());
  channel.send(EntryReaderCount{4});
  EXPECT_EQ(sub.take_changes(), std::vector<TaskChangeEvent>{EntryReaderCount{4}});
}

TEST(TaskEventsTest, BurstOfLogRecordsDoesNotHideAnUploadOrCopyTaskChange) {
  TaskEventBroadcast channel;
  TaskEventSubscription sub = channel.subscribe();
  // Taking one line first moves the subscription past it, so the later batch can hold only what
  // was sent after this point.
  channel.send(log_line(0));
  ASSERT_EQ(sub.take_changes().size(), 1u);

  // The subscriber sleeps while one upload change and a copy-task change are followed by a
  // burst of log lines.
  channel.send(one_upload("/b/2", 7));
  channel.send(CopyTaskCount{5});
  for (int i = 1; i <= 5000; ++i) channel.send(log_line(i));
  // The 5000 lines shrink to the last one, and the two other kinds keep their own values however
  // many log lines follow them.
  const std::vector<TaskChangeEvent> expected = {log_line(5000), CopyTaskCount{5},
                                                 one_upload("/b/2", 7)};
  EXPECT_EQ(sub.take_changes(), expected);
}

TEST(TaskEventsTest, TwoChangesOfOneKindAreSeenAsTheSecond) {
  TaskEventBroadcast channel;
  TaskEventSubscription sub = channel.subscribe();
  channel.send(EntryReaderCount{1});
  channel.send(EntryReaderCount{2});
  // The value 1 is gone for good, so an event has to carry the whole current state; a subscriber
  // that added up differences would miss some.
  EXPECT_EQ(sub.take_changes(), std::vector<TaskChangeEvent>{EntryReaderCount{2}});
}

TEST(TaskEventsTest, SubscribersAreIndependent) {
  TaskEventBroadcast channel;
  TaskEventSubscription a = channel.subscribe();
  TaskEventSubscription b = channel.subscribe();
  channel.send(CopyTaskCount{1});
  EXPECT_EQ(a.take_changes(), std::vector<TaskChangeEvent>{CopyTaskCount{1}});
  channel.send(CopyTaskCount{2});
  // The first count was overwritten before b looked, while a took it in time. Each subscription
  // has its own position, and taking from one leaves the other's changes in place.
  EXPECT_EQ(b.take_changes(), std::vector<TaskChangeEvent>{CopyTaskCount{2}});
  EXPECT_EQ(a.take_changes(), std::vector<TaskChangeEvent>{CopyTaskCount{2}});
}

TEST(TaskEventsTest, WaitingSubscriberWakesWithTheChange) {
  Runtime rt{"task-ev-test", 2, 2};
  TaskEventBroadcast channel;
  TaskEventSubscription sub = channel.subscribe();
  // The subscription is passed as a parameter because the lambda is a temporary that ends with
  // this statement, and captures would end with it. The coroutine keeps the reference in its
  // frame, and sub outlives it since wait() returns first.
  auto waiter = spawn(rt, [](TaskEventSubscription& s) -> boost::asio::awaitable<std::vector<TaskChangeEvent>> {
    co_return co_await s.changed();
  }(sub));
  // This send can come before or after the coroutine begins to wait, and the test has to pass
  // either way.
  channel.send(one_upload("/c/3", 1));
  JoinResult<std::vector<TaskChangeEvent>> got = waiter.wait();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::vector<TaskChangeEvent>{one_upload("/c/3", 1)});
}

TEST(TaskEventsTest, MergeEventsWithoutSubscriberAreDroppedAndLateOnesAreReportedMissed) {
  TaskEventBroadcast channel;
  auto merge_event = [](int n) {
    MergeTaskInfo info;
    info.source_path = "/src/" + std::to_string(n);
    info.dest_path = "/dst";
    info.status = 1;
    return MergeTaskEvent{{info}, std::nullopt, std::nullopt};
  };
  // The result is the number of subscribers reached. With none the event is dropped, which is why
  // event -1 does not turn up below.
  EXPECT_EQ(channel.send_merge(merge_event(-1)), 0u);

  TaskEventSubscription sub = channel.subscribe();
  // 1025 events are one more than the queue keeps for a slow subscriber. Sending does not wait for
  // room: each call still reports one receiver, and event 0 is the one lost.
  for (int i = 0; i < 1025; ++i) EXPECT_EQ(channel.send_merge(merge_event(i)), 1u);
  auto first = sub.merge_events().try_receive();
  ASSERT_TRUE(first.has_value());
  // The gap is reported once, ahead of the survivors, which then follow in order from 1 to 1024.
  EXPECT_EQ(std::get<Lagged>(*first), Lagged{1});
  for (int i = 1; i < 1025; ++i) {
    auto item = sub.merge_events().try_receive();
    ASSERT_TRUE(item.has_value());
    ASSERT_EQ(std::get<MergeTaskEvent>(*item), merge_event(i));
  }
  EXPECT_FALSE(sub.merge_events().try_receive().has_value());
}

TEST(TaskEventsTest, ProcessChannelReachesItsSubscribers) {
  // A new subscription begins with the values already kept, so the one-entry list below holds only
  // if no other kind was sent on this channel earlier in the process.
  TaskEventSubscription sub = TASK_EVENT_BROADCAST().subscribe();
  TASK_EVENT_BROADCAST().send(CopyTaskCount{7});
  EXPECT_EQ(sub.take_changes(), std::vector<TaskChangeEvent>{CopyTaskCount{7}});
}

// ---- manager records ---------------------------------------------------------------------------

TEST(TaskEventsTest, ManagerRecordsLiveInTheDataDirectory) {
  EXPECT_EQ(BACKUP_MANAGER().config_path.filename(), "backup_config.json");
  EXPECT_EQ(BACKUP_MANAGER().status_path.filename(), "backup_status.json");
  EXPECT_EQ(BACKUP_MANAGER().config_path.parent_path(), BACKUP_MANAGER().status_path.parent_path());
  EXPECT_TRUE(BACKUP_MANAGER().backups->get().empty());
}

// ---- registries --------------------------------------------------------------------------------

TEST(TaskRegistriesTest, ShardedMapOperations) {
  ShardedMap<std::string, int> map;
  EXPECT_EQ(map.get("a"), std::nullopt);
  EXPECT_EQ(map.insert("a", 1), std::nullopt);
  EXPECT_EQ(map.insert("a", 2), 1) << "insert hands back the replaced value";
  EXPECT_EQ(map.get("a"), 2);
  // The key is present, so the stored 2 wins and the 9 is not used.
  EXPECT_EQ(map.get_or_insert_with("a", [] { return 9; }), 2);
  EXPECT_EQ(map.get_or_insert_with("b", [] { return 3; }), 3);
  EXPECT_EQ(map.size(), 2u);
  // A predicate that says no leaves the entry in place and returns the same empty result as a
  // missing key. A caller can thus remove a value only if it is still the one expected.
  EXPECT_EQ(map.remove_if("b", [](int v) { return v == 4; }), std::nullopt);
  EXPECT_TRUE(map.contains("b"));
  EXPECT_EQ(map.remove_if("b", [](int v) { return v == 3; }), 3);
  EXPECT_EQ(map.remove("missing"), std::nullopt);
  for (int i = 0; i < 100; ++i) map.insert(fmt::format("k{}", i), i);
  // "b" was removed above, so the count is "a" plus the hundred new keys.
  EXPECT_EQ(map.size(), 101u);
  auto all = map.snapshot();
  // The snapshot is sorted first so that the check does not lean on the order in which the map
  // hands out its entries.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all.front(), (std::pair<std::string, int>("a", 2)));
  int sum = 0;
  map.for_each([&](const std::string&, int v) { sum += v; });
  // 4950 is the sum of 0 to 99, and the 2 is the value of "a".
  EXPECT_EQ(sum, 2 + 4950);
  EXPECT_EQ(map.remove("a"), 2);
  EXPECT_EQ(map.size(), 100u);
}

TEST(TaskRegistriesTest, DownloadTaskIdsCountFromOneWithoutRepeatsUnderConcurrency) {
  ActiveDownloadTasks tasks;
  EXPECT_EQ(tasks.register_task(nullptr), 1u);
  EXPECT_EQ(tasks.register_task(nullptr), 2u);
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread appends to its own vector, so ids needs no lock and the threads contend only
        // inside register_task. The enclosing scope joins them before ids is read.
        for (int i = 0; i < kEach; ++i) ids[t].push_back(tasks.register_task(nullptr));
      });
    }
  }
  std::set<std::uint64_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  // A set drops repeats. 4000 distinct ids with 3 as the lowest and 4002 as the highest leave no
  // room for a gap.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 3u);
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kEach + 2));
  EXPECT_EQ(tasks.tasks().size(), static_cast<std::size_t>(kThreads * kEach + 2));
  EXPECT_EQ(tasks.next_id(), static_cast<std::uint64_t>(kThreads * kEach + 3));
}

TEST(TaskRegistriesTest, HashStreamStateKeepsFirstInsertionOrderWithoutRepeats) {
  HashStreamState state;
  EXPECT_TRUE(state.add("/a"));
  EXPECT_TRUE(state.add("/b"));
  // A repeat is refused and does not move the path, so "/a" stays first.
  EXPECT_FALSE(state.add("/a"));
  EXPECT_TRUE(state.contains("/b"));
  EXPECT_FALSE(state.contains("/c"));
  EXPECT_EQ(state.paths(), (std::vector<std::string>{"/a", "/b"}));
}

TEST(TaskRegistriesTest, ProcessRegistriesStartEmptyAndKeepWhatIsPutInThem) {
  EXPECT_TRUE(REMOTE_UPLOAD_TASKS().empty());
  EXPECT_TRUE(REMOTE_UPLOAD_SERVER_SESSIONS().empty());
  EXPECT_TRUE(REMOTE_READ_CHANNELS().empty());
  EXPECT_TRUE(REMOTE_UPLOAD_EVENT_CHANNELS().empty());
  EXPECT_TRUE(REMOTE_UPLOAD_CLIENT_SESSIONS().empty());
  EXPECT_TRUE(ENTRY_IO_MAP().empty());
  EXPECT_TRUE(LAZY_READ_MAP().empty());
  REMOTE_UPLOAD_NOTIFY().insert("token-1", "device-1");
  EXPECT_EQ(REMOTE_UPLOAD_NOTIFY().get("token-1"), "device-1");
  EXPECT_EQ(REMOTE_UPLOAD_NOTIFY().remove("token-1"), "device-1");
  // A null handle still makes an entry, as contains() looks at the key alone.
  MERGE_TASKS().insert("/merged", nullptr);
  EXPECT_TRUE(MERGE_TASKS().contains("/merged"));
  MERGE_TASKS().remove("/merged");
  const std::uint64_t id = ACTIVE_DOWNLOAD_TASKS().register_task(nullptr);
  EXPECT_TRUE(ACTIVE_DOWNLOAD_TASKS().tasks().contains(id));
  // This holds only if no other download is registered in between.
  EXPECT_EQ(ACTIVE_DOWNLOAD_TASKS().next_id(), id + 1);
  ACTIVE_DOWNLOAD_TASKS().tasks().remove(id);
}

}  // namespace
}  // namespace qv
