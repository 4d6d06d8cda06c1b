/*
 * Checks the helpers that turn upload tasks, open-handle snapshots and copy tasks into reply
 * items, and the one that builds a Basic authorization header. Except for the header test, each
 * test runs a table of inputs through one helper and compares the outcome with the row, then may
 * check further fields on a single item. No service or store is started: the inputs are built in
 * place.
 */
#include "grpc/snapshot_helpers.h"

#include <gtest/gtest.h>

#include "api/download_task_info.h"
#include "quorvalent.pb.h"
#include "store/transfer_tasks_db.h"

namespace qv::grpc {
namespace {

// Gives both status arguments the same state, so a status filter has just one value to match. A
// nullopt origin yields a task without an operator.
std::shared_ptr<UploadTask> task_of(TransferState state, std::optional<TransferOperator> origin) {
  UploadTaskRecord record;
  record.filename = "f.bin";
  record.origin = std::move(origin);
  return std::make_shared<UploadTask>(own_process_caller("t"), TransferStatus(state), TransferStatus(state), 0,
                                      TransferTaskType::Upload, record, nullptr, FileTime{}, FileTime{});
}

TEST(SnapshotHelpers, UploadTasksPassTheKeyAndRecordFilters) {
  const auto task = task_of(TransferState::Pause, make_operator(OperatorKind::User, "c"));
  const std::int32_t paused = static_cast<std::int32_t>(TransferState::Pause);
  struct Case {
    const char* filter;
    std::optional<std::int32_t> status;
    std::optional<std::int32_t> op;
    bool listed;
  };
  // An unset status or operator filter lets the task through, and set filters must equal the
  // task's own values. The text filter is looked for inside the path: "Movie" is found in
  // "/A/Movies/x.mkv" though no folder has exactly that name. Operator 2 fails because this task
  // reports 1.
  const Case cases[] = {
      {"", std::nullopt, std::nullopt, true},
      {"Movie", std::nullopt, std::nullopt, true},
      {"movie", std::nullopt, std::nullopt, false},  // byte-exact
      {"", paused, 1, true},
      {"", paused + 1, std::nullopt, false},
      {"", std::nullopt, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    auto info = upload_task_info_by_key(c.filter, c.status, c.op, "/A/Movies/x.mkv", *task);
    EXPECT_EQ(info.has_value(), c.listed);
    if (info) {
      EXPECT_EQ(info->status_code, paused);
      EXPECT_EQ(info->operator_type, 1);
    }
  }
}

TEST(SnapshotHelpers, OpenHandleItems) {
  struct Case {
    std::uint64_t ticks;
    std::int64_t seconds;
    std::int32_t nanos;
  };
  // A tick is 100 ns. One tick before the epoch is -100 ns, written as -1 s plus 999,999,900 ns
  // because nanos stays non-negative. 10,000,003 ticks after it are 1 s and 3 ticks, so 300 ns.
  // Exactly 2 s before must give -2 and 0, without borrowing a further second.
  const Case cases[] = {
      {kUnixEpochIntervals, 0, 0},
      {kUnixEpochIntervals - 1, -1, 999'999'900},
      {kUnixEpochIntervals + 10'000'003, 1, 300},
      {kUnixEpochIntervals - 20'000'000, -2, 0},
  };
  for (const Case& c : cases) {
    OpenHandleSnapshot s{7, "/A/f", Requester{"vlc", 42}, false, FileTime{c.ticks}};
    const auto item = open_handle_item(s);
    EXPECT_EQ(item.open_time().seconds(), c.seconds) << c.ticks;
    EXPECT_EQ(item.open_time().nanos(), c.nanos) << c.ticks;
  }
  const auto named = open_handle_item(OpenHandleSnapshot{7, "/A/d", Requester{"vlc", 42}, true, FileTime{}});
  EXPECT_EQ(named.handle(), 7U);
  EXPECT_EQ(named.process_id(), 42U);
  EXPECT_EQ(named.process(), "vlc(42)");
  EXPECT_EQ(named.path(), "/A/d");
  EXPECT_TRUE(named.is_dir());
  EXPECT_EQ(named.process_name(), "vlc");
  // A requester without a name leaves the field unset, which a client can tell from an empty name.
  EXPECT_FALSE(open_handle_item(OpenHandleSnapshot{1, "/f", Requester{std::nullopt, 9}, false, {}}).has_process_name());
}

TEST(SnapshotHelpers, CopyTasksInsideTheCallersRoot) {
  using P = std::optional<CopyTaskPaths>;
  struct Case {
    const char* root;
    const char* source;
    const char* dest;
    P seen;
  };
  // Both ends must lie inside the root, or there is no result. Backslashes, doubled slashes, "."
  // parts and a trailing slash are normalised before the root is cut off, and the root itself
  // becomes "/". "/AB/x" only shares leading characters with "/A", so it counts as outside.
  const Case cases[] = {
      {"/A", "/A/x", "/B/y", std::nullopt},
      {"/A", "/A/x", "/A//z", CopyTaskPaths{"/x", "/z"}},
      {"/A", "/A/x", "\\A\\z", CopyTaskPaths{"/x", "/z"}},
      {"/A", "/A", "/A/./z/", CopyTaskPaths{"/", "/z"}},
      {"/A", "/AB/x", "/A/z", std::nullopt},
      {"/", "\\B\\y", "/A//z", CopyTaskPaths{"/B/y", "/A/z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.source + " " + c.dest);
    EXPECT_EQ(copy_task_paths_in_root(c.root, c.source, c.dest), c.seen);
  }
  auto item = copy_task_item_in_root("/A", "/A/x", "/A/z", CopyTaskStatus::Completed);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->source_path(), "/x");
  EXPECT_EQ(item->status(), static_cast<std::int32_t>(CopyTaskStatus::Completed));
  EXPECT_FALSE(copy_task_item_in_root("/A", "/A/x", "/B/z", CopyTaskStatus::Completed));
}

TEST(SnapshotHelpers, BasicAuthHeader) {
  EXPECT_EQ(basic_auth_header("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // The colon between user and password is encoded even when the password is empty.
  EXPECT_EQ(basic_auth_header("user", ""), "Basic dXNlcjo=");
}

}  // namespace
}  // namespace qv::grpc
