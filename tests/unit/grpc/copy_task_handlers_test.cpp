// The root rule of the copy-task batch methods: a rooted caller's keys and all-task requests
// reach only tasks whose source and destination both lie inside its root.
#include "grpc/copy_task_handlers.h"

#include <gtest/gtest.h>

#include "quorvalent.pb.h"
#include "support/test_support.h"

namespace qv::grpc {
namespace {

TEST(CopyTaskHandlers, BatchesReachOnlyTasksInsideTheCallersRoot) {
  test::TempDir tmp;
  CopyTaskManager m(tmp.path() / "copy_tasks", {}, [](std::uint64_t) {});
  const TaskTime now = TaskTime(std::chrono::seconds(1'700'000'000));
  struct Paths {
    const char* source;
    const char* dest;
  };
  for (const Paths& p : {Paths{"/a/x", "/a/y"}, Paths{"/a/x", "/b/y"}, Paths{"/ab/x", "/ab/y"}, Paths{"/b/x", "/a/y"}}) {
    m.insert(std::make_shared<CopyTask>(new_copy_task_state(CopyTaskMode::Copy, {p.source, true, 0}, p.dest, false,
                                                            std::nullopt, std::nullopt, 0, now)));
  }
  using Keys = std::vector<std::string>;
  EXPECT_EQ(all_copy_task_keys_in_root(m, "/a"), (Keys{"/a/x:/a/y"}));
  EXPECT_EQ(all_copy_task_keys_in_root(m, "/").size(), 4u);
  EXPECT_EQ(all_copy_task_keys_in_root(m, "").size(), 4u);
  EXPECT_TRUE(all_copy_task_keys_in_root(m, "/c").empty());

  google::protobuf::RepeatedPtrField<std::string> keys;
  for (const char* k : {"/a/x:/b/y", "/a/x:/a/y", "/none:/a/z", "/ab/x:/ab/y"}) *keys.Add() = k;
  EXPECT_EQ(copy_task_keys_in_root(m, keys, "/a"), (Keys{"/a/x:/a/y"}));
  EXPECT_EQ(copy_task_keys_in_root(m, keys, "/"), (Keys{"/a/x:/b/y", "/a/x:/a/y", "/ab/x:/ab/y"}));
}

TEST(CopyTaskHandlers, ListedTaskCarriesItsFieldsWithPathsRelativeToTheRoot) {
  const TaskTime created = TaskTime(std::chrono::nanoseconds(1'700'000'000'250'000'000));
  CopyTaskState s = new_copy_task_state(CopyTaskMode::Move, {"/a/src", true, 0}, "/a/dst", false, std::nullopt,
                                        std::nullopt, 0, created);
  s.status = CopyTaskStatus::Scanned;
  s.pause = true;
  s.counters = {1, 2, 30, 20, 1, 2, 3, 4, 5, 6, 7};
  s.errors.push_back({created + std::chrono::seconds(1), "Error while scanning folder /a/src/x: gone"});
  s.end_time = created + std::chrono::seconds(2);

  auto item = copy_task_info_in_root(s, "/a");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->task_mode(), 1);
  EXPECT_EQ(item->source_path(), "/src");
  EXPECT_EQ(item->dest_path(), "/dst");
  EXPECT_EQ(item->status(), 2);
  EXPECT_EQ(item->total_folders(), 1u);
  EXPECT_EQ(item->total_files(), 2u);
  EXPECT_EQ(item->total_bytes(), 30u);
  EXPECT_EQ(item->uploaded_bytes(), 20u);
  EXPECT_EQ(item->failed_folders(), 3u);
  EXPECT_EQ(item->failed_files(), 4u);
  EXPECT_EQ(item->uploaded_files(), 5u);
  EXPECT_EQ(item->skipped_files(), 6u);
  EXPECT_EQ(item->cancelled_files(), 7u);
  EXPECT_TRUE(item->paused());
  ASSERT_EQ(item->logs_size(), 1);
  EXPECT_EQ(item->logs(0).message(), "Error while scanning folder /a/src/x: gone");
  EXPECT_EQ(item->start_time().seconds(), 1'700'000'000);
  EXPECT_EQ(item->start_time().nanos(), 250'000'000);
  EXPECT_EQ(item->end_time().seconds(), 1'700'000'002);
  EXPECT_FALSE(copy_task_info_in_root(s, "/b"));
  EXPECT_EQ(copy_task_info_in_root(s, "/")->source_path(), "/a/src");
}

TEST(CopyTaskHandlers, AllTasksCountReadsEverySource) {
  PushSources s;
  s.open_readers = [] { return std::uint64_t{2}; };
  s.upload_tasks = [] { return std::uint64_t{3}; };
  s.unfinished_copy_tasks = [] { return std::uint64_t{4}; };
  s.has_update = [] { return false; };
  s.version = [] { return std::string("1.0.13"); };
  const quorvalent::GetAllTasksCountResult r = all_tasks_count(s);
  EXPECT_EQ(r.download_count(), 2u);
  EXPECT_EQ(r.upload_count(), 3u);
  EXPECT_EQ(r.copy_task_count(), 4u);
  EXPECT_FALSE(r.has_update());
  ASSERT_TRUE(r.has_version());
  EXPECT_EQ(r.version().value(), "1.0.13");
  EXPECT_EQ(r.upload_files_size(), 0);
  // The version is present even without a source for it.
  EXPECT_TRUE(all_tasks_count(PushSources{}).has_version());
}

}  // namespace
}  // namespace qv::grpc
