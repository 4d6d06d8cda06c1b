// The root rule of the copy-task batch methods: a rooted caller's keys and all-task requests
// reach only tasks whose source and destination both lie inside its root. The merge-task
// methods over the service with records put into the process registry: the list, the cancel by
// the paths a caller sees, and PushTaskChange, which was never built.
#include "grpc/copy_task_handlers.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "fs/merge_tasks.h"
#include "grpc/grpc_test_support.h"
#include "grpc/method_table.h"
#include "quorvalent.pb.h"
#include "store/user_data_db.h"
#include "support/test_support.h"

namespace qv::grpc {
namespace {

// Of the four tasks only the first has both ends inside /a. The second leaves it, the fourth
// enters it from outside, and the third lies in /ab, which merely begins with the same letters.
TEST(CopyTaskHandlers, BatchesReachOnlyTasksInsideTheCallersRoot) {
  qv::test::TempDir tmp;
  // The manager is local to the test and keeps its file in the temporary directory, so the counts
  // of 4 below cannot include tasks from elsewhere.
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
  // A key is the source and the destination joined by a colon, both as full paths even for a
  // rooted caller.
  EXPECT_EQ(all_copy_task_keys_in_root(m, "/a"), (Keys{"/a/x:/a/y"}));
  EXPECT_EQ(all_copy_task_keys_in_root(m, "/").size(), 4u);
  // An empty root means the same as "/": no restriction.
  EXPECT_EQ(all_copy_task_keys_in_root(m, "").size(), 4u);
  EXPECT_TRUE(all_copy_task_keys_in_root(m, "/c").empty());

  google::protobuf::RepeatedPtrField<std::string> keys;
  // The request mixes a task that leaves /a, one inside it, a key with no task behind it and one
  // in /ab. The unknown key is dropped for both callers, although its destination lies in /a.
  for (const char* k : {"/a/x:/b/y", "/a/x:/a/y", "/none:/a/z", "/ab/x:/ab/y"}) *keys.Add() = k;
  EXPECT_EQ(copy_task_keys_in_root(m, keys, "/a"), (Keys{"/a/x:/a/y"}));
  // The keys come back in the order of the request, not sorted.
  EXPECT_EQ(copy_task_keys_in_root(m, keys, "/"), (Keys{"/a/x:/b/y", "/a/x:/a/y", "/ab/x:/ab/y"}));
}

TEST(CopyTaskHandlers, ListedTaskCarriesItsFieldsWithPathsRelativeToTheRoot) {
  // The quarter second is there to check the split into seconds and nanos: 1'700'000'000.25 s has
  // to arrive as 1'700'000'000 and 250'000'000.
  const TaskTime created = TaskTime(std::chrono::nanoseconds(1'700'000'000'250'000'000));
  CopyTaskState s = new_copy_task_state(CopyTaskMode::Move, {"/a/src", true, 0}, "/a/dst", false, std::nullopt,
                                        std::nullopt, 0, created);
  s.status = CopyTaskStatus::Scanned;
  s.pause = true;
  // The last five values all differ, so the failed, uploaded, skipped and cancelled counts cannot
  // trade places in the reply unnoticed.
  s.counters = {1, 2, 30, 20, 1, 2, 3, 4, 5, 6, 7};
  s.errors.push_back({created + std::chrono::seconds(1), "Error while scanning folder /a/src/x: gone"});
  s.end_time = created + std::chrono::seconds(2);

  // Gives no item when the task lies outside the root; otherwise the root is cut from both paths,
  // so /a/src is shown as /src.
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
  // Two seconds after 1'700'000'000.25 is 1'700'000'002.25, of which this field holds the whole
  // seconds.
  EXPECT_EQ(item->end_time().seconds(), 1'700'000'002);
  EXPECT_FALSE(copy_task_info_in_root(s, "/b"));
  EXPECT_EQ(copy_task_info_in_root(s, "/")->source_path(), "/a/src");
}

// The sources are plain callbacks, so no running service is needed. Each returns a different
// number, so a count read from the wrong source would show.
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

namespace pb = quorvalent;

struct MergeRecord {
  const char* source;
  const char* dest;
};
// Two inside /a, one leaving it, one in /ab (a prefix by letters only).
constexpr MergeRecord kMergeRecords[] = {{"/a/x", "/a/y"}, {"/a/x", "/b/y"}, {"/ab/x", "/ab/y"}, {"/a/p", "/a/q"}};

// The merge registry is shared by the whole process. The fixture adds its records before each test
// and removes them afterwards, and the tests must not assume that it holds nothing else.
class MergeTaskMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const MergeRecord& r : kMergeRecords) {
      auto t = std::make_shared<MergeTask>(r.source, r.dest, ConflictPolicy::Rename, true);
      MERGE_TASKS().insert(merge_task_key(r.source, r.dest), t);
    }
    // Only the copy-task handlers are registered. The store is fetched through the callback on
    // each call, so tokens added later in a test are known.
    add_copy_task_handlers(srv, HandlerEnv{[this] { return store; }});
  }
  void TearDown() override {
    for (const MergeRecord& r : kMergeRecords) MERGE_TASKS().remove(merge_task_key(r.source, r.dest));
  }
  // The registry and the caller share the record, so a field set through this handle is what the
  // service reports next, and a flag set by the service can be read back here. A missing record
  // gives null.
  MergeTaskHandle record(const char* source, const char* dest) {
    return MERGE_TASKS().get(merge_task_key(source, dest)).value_or(nullptr);
  }
  // The two flags are set separately so that a test can hold one without the other and show which
  // of them a method asks for.
  std::string token(const std::string& root, bool get, bool modify) {
    static int n = 0;
    TokenPerms p;
    p.allow_get_transfer_tasks = get;
    p.allow_modify_transfer_tasks = modify;
    std::string t = "merge-" + std::to_string(++n);
    store->put_api_token(t, TokenData{std::nullopt, root, p, "test", false, false});
    return t;
  }
  // The listed tasks that are this fixture's, as "source->dest".
  std::vector<std::string> listed(const std::string& bearer) {
    auto r = call<pb::GetMergeTasksResult>("GetMergeTasks", pb::Empty{}, bearer);
    EXPECT_TRUE(r) << r.error().message;
    std::vector<std::string> out;
    // EXPECT does not end the function, so a failed call has to return here before the reply is
    // read.
    if (!r) return out;
    for (const pb::MergeTaskInfo& t : r->merge_tasks()) out.push_back(t.source_path() + "->" + t.dest_path());
    // Sorting makes the result independent of the order in which the registry hands out its
    // records.
    std::sort(out.begin(), out.end());
    return out;
  }
  template <class Reply>
  std::expected<Reply, Status> call(std::string_view method, const google::protobuf::Message& req,
                                    const std::string& bearer) {
    return test::call_unary<Reply>(srv, method, req, bearer);
  }
  // Returns the error of a refused or unfinished stream, or Ok with an empty message if it opened;
  // the stream itself is never read.
  Status stream_status(std::string_view method, const std::string& bearer) {
    CallContext ctx;
    ctx.method = find_method(method);
    ctx.metadata.add("authorization", "Bearer " + bearer);
    auto r = qv::test::run_sync([&]() -> boost::asio::awaitable<std::expected<StreamReply, Status>> {
      co_return co_await (*srv.server_stream(method))(ctx, pb::Empty{});
    }());
    return r ? Status(StatusCode::Ok, "") : r.error();
  }

  qv::test::TempDir dir;
  std::shared_ptr<TokenStore> store = *TokenStore::init(dir.path(), *build_user_data_db_pool(dir.path()));
  QuorvalentFileSrv srv;
};

using Listed = std::vector<std::string>;

TEST_F(MergeTaskMethods, ListShowsEveryRecordToTheRootAndOnlyItsOwnToARootedCaller) {
  // This record starts in /a but ends in /b, so the changes made to it may show up only for the
  // unrestricted caller, not for the one rooted at /a.
  MergeTaskHandle failed = record("/a/x", "/b/y");
  failed->status.set(MergeTaskStatus::Failed);
  failed->processed_files = 3;
  failed->processed_folders = 2;
  failed->finished_at.set(failed->created_at + std::chrono::seconds(4));
  failed->error_message.set("gone");

  const std::string admin = token("/", true, false);
  // Each record is searched for instead of comparing the whole list, because the unrestricted
  // caller also sees whatever else the registry holds.
  const Listed everything = listed(admin);
  for (const MergeRecord& r : kMergeRecords)
    EXPECT_NE(std::find(everything.begin(), everything.end(), std::string(r.source) + "->" + r.dest),
              everything.end())
        << r.source;
  // Both ends must lie inside the root. /a/p and /a/q become /p and /q, while /a/x->/b/y is left
  // out although its source is inside.
  EXPECT_EQ(listed(token("/a", true, false)), (Listed{"/p->/q", "/x->/y"}));
  EXPECT_EQ(listed(token("/ab", true, false)), (Listed{"/x->/y"}));
  EXPECT_TRUE(listed(token("/c", true, false)).empty());

  auto r = call<pb::GetMergeTasksResult>("GetMergeTasks", pb::Empty{}, admin);
  ASSERT_TRUE(r);
  const auto& tasks = r->merge_tasks();
  const auto it = std::find_if(tasks.begin(), tasks.end(), [](const pb::MergeTaskInfo& t) {
    return t.source_path() == "/a/x" && t.dest_path() == "/b/y";
  });
  ASSERT_NE(it, tasks.end());
  EXPECT_EQ(it->status(), 3);
  // The count of 3 is processed_files and the 2 below is processed_folders, which the reply
  // carries in total_count.
  EXPECT_EQ(it->processed_count(), 3u);
  EXPECT_EQ(it->total_count(), 2u);
  // The start comes from the real clock, so only the distance of 4 seconds set above can be
  // checked exactly; the start itself gets just a lower bound.
  EXPECT_EQ(it->end_time().seconds() - it->start_time().seconds(), 4);
  EXPECT_GT(it->start_time().seconds(), 1'700'000'000);
  EXPECT_EQ(it->error_message(), "gone");
  EXPECT_EQ(it->operation(), 1);
  EXPECT_EQ(it->conflict_policy(), static_cast<std::int32_t>(ConflictPolicy::Rename));
  // This record was not touched, so it shows a fresh task: status 1 and a start time, with end
  // time and error message absent instead of empty.
  const auto running = std::find_if(tasks.begin(), tasks.end(), [](const pb::MergeTaskInfo& t) {
    return t.source_path() == "/a/p";
  });
  ASSERT_NE(running, tasks.end());
  EXPECT_EQ(running->status(), 1);
  EXPECT_TRUE(running->has_start_time());
  EXPECT_FALSE(running->has_end_time());
  EXPECT_FALSE(running->has_error_message());

  // The token may modify tasks but not read them, which shows that one permission does not imply
  // the other.
  auto refused = call<pb::GetMergeTasksResult>("GetMergeTasks", pb::Empty{}, token("/", false, true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, StatusCode::PermissionDenied);
  EXPECT_EQ(refused.error().message, "get transfer tasks permission required");
}

TEST_F(MergeTaskMethods, CancelReachesOnlyTheMergeTheCallerNamesInsideItsRoot) {
  struct Case {
    const char* root;
    const char* source;
    const char* dest;
    std::optional<MergeRecord> cancelled;  // none: nothing is cancelled
  };
  // A path with or without the leading slash means the same place. The ".." cases guard the root:
  // simply joining "/a" and "/../b/y" would give /b/y, and together with /a/x that names an
  // existing record, which would then be cancelled.
  const Case cases[] = {
      {"/", "/a/x", "/b/y", MergeRecord{"/a/x", "/b/y"}},
      {"/a", "/x", "/y", MergeRecord{"/a/x", "/a/y"}},
      {"/a", "x", "y", MergeRecord{"/a/x", "/a/y"}},
      // Full paths from a rooted caller are taken as paths inside its root.
      {"/a", "/a/x", "/a/y", std::nullopt},
      {"/a", "/x", "/../b/y", std::nullopt},
      {"/a", "/x", "/../../b/y", std::nullopt},
      {"/", "/a/x", "/a/none", std::nullopt},
  };
  for (const Case& c : cases) {
    for (const MergeRecord& r : kMergeRecords) {
      const MergeTaskHandle h = record(r.source, r.dest);
      ASSERT_TRUE(h);
      // All cases work on the same four records, so a flag left over from the previous case would
      // be taken for a result of this one.
      h->cancelled = false;
    }
    pb::CancelMergeTaskRequest req;
    req.set_source_path(c.source);
    req.set_dest_path(c.dest);
    auto r = call<pb::Empty>("CancelMergeTask", req, token(c.root, false, true));
    // The call succeeds even when it names no merge, so the flags checked below are the only sign
    // of what was cancelled.
    EXPECT_TRUE(r) << c.root << " " << c.source << " " << c.dest;
    for (const MergeRecord& m : kMergeRecords) {
      // The fields are C strings; without the std::string the comparison would be between pointers
      // and not text.
      const bool named = c.cancelled && std::string(c.cancelled->source) == m.source &&
                         std::string(c.cancelled->dest) == m.dest;
      // All four records are checked, so cancelling a neighbour as well as the named one also
      // fails.
      EXPECT_EQ(record(m.source, m.dest)->cancelled.load(), named)
          << c.root << " " << c.source << " " << c.dest << " record " << m.source << "->" << m.dest;
    }
  }
  pb::CancelMergeTaskRequest req;
  req.set_source_path("/a/x");
  req.set_dest_path("/a/y");
  auto refused = call<pb::Empty>("CancelMergeTask", req, token("/", true, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "modify transfer tasks permission required");
  // The flag was reset in the loop and the last case cancelled nothing, so it was false before
  // this call; true would mean the refused request still took effect.
  EXPECT_FALSE(record("/a/x", "/a/y")->cancelled);
}

TEST_F(MergeTaskMethods, PushTaskChangeAnswersNotImplementedAfterItsPermissionCheck) {
  // The permission is checked first: without it the caller gets PermissionDenied and does not
  // learn that the method is not implemented.
  const Status refused = stream_status("PushTaskChange", token("/", false, true));
  EXPECT_EQ(refused.code, StatusCode::PermissionDenied);
  EXPECT_EQ(refused.message, "get transfer tasks permission required");
  // With the permission the answer is the same for an unrestricted and a rooted caller.
  for (const char* root : {"/", "/a"}) {
    const Status answered = stream_status("PushTaskChange", token(root, true, false));
    EXPECT_EQ(answered.code, StatusCode::Unimplemented) << root;
    EXPECT_EQ(answered.message, "not implemented") << root;
  }
}

}  // namespace
}  // namespace qv::grpc
