// The upload list and the task selection of the control methods over a manager holding five
// tasks, one of them outside /a by a single letter (/ab); the download list over records made
// by hand.
#include "grpc/transfer_list_handlers.h"

#include <gtest/gtest.h>

#include "quorvalent.pb.h"
#include "store/transfer_tasks_db.h"
#include "store/user_data_db.h"
#include "support/test_support.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;

// One row of the table that SetUp turns into upload tasks. An empty origin is what the operator
// filter later matches as 0.
struct Queued {
  const char* folder;
  const char* name;
  TransferStatus status;
  std::optional<TransferOperator> origin;
  std::uint64_t size;
  std::uint64_t transferred;
};

// Gives each test a fresh manager with the same five tasks. Their order and numbers are relied on
// by index and by sum in the tests, so a changed or added row means new expected values.
class UploadList : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = *build_user_data_db_pool(dir.path());
    manager = *init_transfer_tasks_db(pool, std::nullopt);
    const Queued queued[] = {
        {"/a/b", "c.txt", TransferState::WaitingforPreprocessing, std::nullopt, 10, 1},
        {"/a", "abc.txt", TransferState::Transfer, make_operator(OperatorKind::User, "copy"), 20, 5},
        {"/ab", "c.txt", TransferState::Pause, make_operator(OperatorKind::Backup, "s", "d"), 30, 7},
        {"/x", "ABC.bin", TransferState::Preprocessing, std::nullopt, 40, 9},
        {"/", "a", TransferStatus::error("boom"), make_operator(OperatorKind::Backup, "s", "d"), 50, 2},
    };
    // Folder and name join into the key: /a with abc.txt gives /a/abc.txt, and / with a gives /a,
    // a task whose path equals the root used below.
    for (const Queued& q : queued) {
      UploadTaskRecord r;
      r.entry_source = make_source_content({});
      r.dest_path = q.folder;
      r.filename = q.name;
      r.size = q.size;
      r.origin = q.origin;
      auto t = std::make_shared<UploadTask>(own_process_caller("t"), q.status, q.status, 0, TransferTaskType::Upload,
                                            r, nullptr, manager->now(), manager->now());
      // The progress counter is set separately, as the record holds only the size.
      t->transferred_bytes.set(q.transferred);
      // The map is reached through the write call, and each task is filed under its target path,
      // the key that the control methods look up.
      manager->tasks.write([&](TaskMap& m) { m.insert(upload_task_target_path(*t), t); });
    }
  }
  // Turns handles into paths and keeps order and repeats, so comparisons see both.
  std::vector<std::string> keys_of(const std::vector<UploadTaskHandle>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(upload_task_target_path(*t));
    return out;
  }

  // Declared first and so destroyed last, after the manager and the pool that were built on it.
  test::TempDir dir;
  std::shared_ptr<sqlite::Pool> pool;
  TransferManagerHandle manager;
};

using Keys = std::vector<std::string>;

TEST_F(UploadList, PagesFiltersAndTheRootRule) {
  constexpr std::uint32_t kAllBits = 0xFFFFFFFF;  // -1 of the signed field on the wire
  // In each row, keys are the full target paths and paths are what the caller sees with its root
  // cut off. The filtered number is counted before paging and before the root rule, so it can
  // exceed the rows returned.
  struct Case {
    const char* name;
    std::function<void(pb::GetUploadFileListRequest&)> request;
    const char* root;
    Keys keys;
    Keys paths;  // empty: the same as keys
    std::uint32_t filtered;
  };
  // The listing follows the order in which SetUp inserted the tasks, not the alphabet.
  const Keys all = {"/a/b/c.txt", "/a/abc.txt", "/ab/c.txt", "/x/ABC.bin", "/a"};
  const auto page = [](std::uint32_t per, std::uint32_t n) {
    // Captures by value, because both parameters are gone by the time the returned function runs.
    return [=](pb::GetUploadFileListRequest& r) {
      r.set_items_per_page(per);
      r.set_page_number(n);
    };
  };
  // Filters run first, then the page is cut, then the root rule drops rows. With three per page
  // and root /a/, the page takes the first three tasks and loses /ab/c.txt, leaving two; the gap
  // is not filled from the next page. Page 1 of size 2 covers indexes 2 and 3. A page size of -1
  // returns everything, but a page number of -1 returns nothing. A status filter of 0 still
  // filters, because its presence counts and not its value.
  const Case cases[] = {
      {"get_all ignores every filter", [](auto& r) { r.set_get_all(true); r.set_filter("zzz"); r.set_status_filter(3); },
       "/", all, {}, 5},
      {"substring, exact bytes", [](auto& r) { r.set_items_per_page(10); r.set_filter("abc"); }, "/", {"/a/abc.txt"}, {}, 1},
      {"status 0 present", [](auto& r) { r.set_items_per_page(10); r.set_status_filter(0); }, "/", {"/a/b/c.txt"}, {}, 1},
      {"status absent keeps all", page(10, 0), "/", all, {}, 5},
      {"operator filter", [](auto& r) { r.set_items_per_page(10); r.set_operator_type_filter(2); }, "/",
       {"/ab/c.txt", "/a"}, {}, 2},
      {"operator 0 is the mount", [](auto& r) { r.set_items_per_page(10); r.set_operator_type_filter(0); }, "/",
       {"/a/b/c.txt", "/x/ABC.bin"}, {}, 2},
      {"zero per page", page(0, 0), "/", {}, {}, 5},
      {"minus one per page", page(kAllBits, 0), "/", all, {}, 5},
      {"second page", page(2, 1), "/", {"/ab/c.txt", "/x/ABC.bin"}, {}, 5},
      {"past the end", page(2, 3), "/", {}, {}, 5},
      {"negative page", page(2, kAllBits), "/", {}, {}, 5},
      {"rooted caller", page(10, 0), "/a", {"/a/b/c.txt", "/a/abc.txt", "/a"}, {"/b/c.txt", "/abc.txt", "/"}, 5},
      {"rooted page keeps its slots", page(3, 0), "/a/", {"/a/b/c.txt", "/a/abc.txt"}, {"/b/c.txt", "/abc.txt"}, 5},
      {"root elsewhere", page(10, 0), "/y", {}, {}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::GetUploadFileListRequest req;
    c.request(req);
    // The speed is handed in by the caller and must come back unchanged.
    const pb::GetUploadFileListResult out = upload_file_list(*manager, req, c.root, 12.5);
    Keys keys, paths;
    for (const auto& f : out.upload_files()) {
      keys.push_back(f.key());
      paths.push_back(f.dest_path());
    }
    EXPECT_EQ(keys, c.keys);
    // An empty paths column falls back to the keys, which is right for root / and for empty
    // results.
    EXPECT_EQ(paths, c.paths.empty() ? c.keys : c.paths);
    EXPECT_EQ(out.filtered_count(), c.filtered);
    // Totals cover every task whatever the filters and the root; a task in Preprocessing adds
    // its size only.
    EXPECT_EQ(out.total_count(), 5u);
    // 10 + 20 + 30 + 40 + 50.
    EXPECT_EQ(out.total_bytes(), 150u);
    // 1 + 5 + 7 + 2; the 9 bytes of the Preprocessing task are left out.
    EXPECT_EQ(out.transferred_bytes(), 15u);
    EXPECT_DOUBLE_EQ(out.global_upload_speed(), 12.5);
  }
}

TEST_F(UploadList, RecordsCarryStatusNumberOperatorAndMessage) {
  pb::GetUploadFileListRequest req;
  req.set_get_all(true);
  const auto out = upload_file_list(*manager, req, "/", 0);
  // Stops the test here if rows are missing, since the records are then read by index up to 4.
  ASSERT_EQ(out.upload_files_size(), 5);
  const pb::UploadFileInfo& failed = out.upload_files(4);
  // The state name and the message travel in separate fields, so the text is Error alone, without
  // boom.
  EXPECT_EQ(failed.status_text(), "Error");
  EXPECT_EQ(failed.error_message(), "boom");
  EXPECT_EQ(failed.status(), 9);
  // The origin's kind as a number: 2 for Backup here and 1 for User below.
  EXPECT_EQ(failed.operator_type(), 2);
  EXPECT_EQ(failed.size(), 50u);
  EXPECT_EQ(failed.transferred_size(), 2u);
  EXPECT_EQ(out.upload_files(1).status_text(), "Transfer");
  EXPECT_EQ(out.upload_files(1).status(), 3);
  EXPECT_EQ(out.upload_files(1).operator_type(), 1);
  EXPECT_EQ(out.upload_files(1).error_message(), "");
  EXPECT_EQ(out.upload_files(0).status_text(), "WaitingforPreprocessing");
}

TEST_F(UploadList, ControlReachesOnlyTasksInsideTheRoot) {
  google::protobuf::RepeatedPtrField<std::string> keys;
  // Holds an unknown key and a repeated one on purpose. Unknown keys are skipped without an error,
  // while a repeated key gives its task twice, and the result follows the order of the request.
  for (const char* k : {"/ab/c.txt", "/a/b/c.txt", "/nope", "/a/b/c.txt", "/a"}) *keys.Add() = k;
  // /ab/c.txt starts with the letters /a but lies outside that root, whereas the task at /a itself
  // counts as inside.
  EXPECT_EQ(keys_of(upload_tasks_by_keys(*manager, keys, "/a")), (Keys{"/a/b/c.txt", "/a/b/c.txt", "/a"}));
  EXPECT_EQ(keys_of(upload_tasks_by_keys(*manager, keys, "/")),
            (Keys{"/ab/c.txt", "/a/b/c.txt", "/a/b/c.txt", "/a"}));
  EXPECT_EQ(keys_of(upload_tasks_in_root(*manager, "/a")), (Keys{"/a/b/c.txt", "/a/abc.txt", "/a"}));
  EXPECT_EQ(keys_of(upload_tasks_in_root(*manager, "/")).size(), 5u);
  EXPECT_TRUE(upload_tasks_in_root(*manager, "/y").empty());

  // Pausing a task in Error remembers Error; resuming puts it back; resuming what is not
  // paused changes nothing.
  const auto failed = manager->tasks.read([](const TaskMap& m) { return m.find("/a"); });
  // Pauses three tasks; /x/ABC.bin is outside the root and is checked next to be untouched.
  for (const auto& t : upload_tasks_in_root(*manager, "/a")) pause_upload_task(t);
  EXPECT_EQ(upload_task_status(*failed).state, TransferState::Pause);
  const auto outside = manager->tasks.read([](const TaskMap& m) { return m.find("/x/ABC.bin"); });
  EXPECT_EQ(upload_task_status(*outside).state, TransferState::Preprocessing);
  for (const auto& t : upload_tasks_in_root(*manager, "/")) resume_upload_task(t);
  // Compares the whole status, so the message boom has to survive the pause together with the
  // state.
  EXPECT_EQ(upload_task_status(*failed), TransferStatus::error("boom"));
  EXPECT_EQ(upload_task_status(*outside).state, TransferState::Preprocessing);
}

TEST(DownloadList, JobsTakeTheirFilesOverAndTheRootRuleApplies) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  // Builds a job that started age before now. A negative age puts the start in the future. Size
  // and progress are the same for all jobs, so the status texts differ only by kind and time.
  auto job = [&](std::string path, bool upload, std::vector<Requester> callers, std::chrono::seconds age) {
    auto j = std::make_shared<DownloadTaskInfo>();
    j->path = std::move(path);
    j->upload = upload;
    j->callers = std::move(callers);
    j->size = 2048;
    j->downloaded = 1024;
    j->started_at = now - age;
    return j;
  };
  const std::vector<std::shared_ptr<DownloadTaskInfo>> jobs = {
      job("/media/a.mkv", false, {Requester{"explorer.exe", 1234}, Requester{std::nullopt, 77}}, std::chrono::seconds(3)),
      job("/media/a.mkv", true, {}, std::chrono::seconds(-5)),  // a clock behind the start
      job("/other/b.bin", true, {}, std::chrono::seconds(1)),
  };
  // The first argument is empty, so the rows come from the jobs alone. Root /media drops the file
  // under /other and is cut from the front of the other paths.
  const auto reply = download_file_list_reply({}, jobs, "/media", 0, now);
  ASSERT_EQ(reply.download_files_size(), 2);
  const auto& first = reply.download_files(0);
  EXPECT_EQ(first.file_path(), "/a.mkv");
  EXPECT_EQ(first.total_size(), 2048u);
  // Zero although the job has read 1024 bytes: a job's progress is reported in the status text
  // only.
  EXPECT_EQ(first.downloaded_size(), 0u);
  // One stream for the job, even with two callers.
  EXPECT_EQ(first.stream_count(), 1u);
  EXPECT_EQ(std::vector<std::string>(first.details().begin(), first.details().end()),
            (std::vector<std::string>{"1234(explorer.exe)", "77"}));
  // 1024 bytes in 3 seconds is about 341 bytes a second, which rounds to 0.00 MB/s.
  EXPECT_EQ(first.status_text(), "stream(hash): 1024/2048 bytes in 3s @ 0.00 MB/s");
  EXPECT_FALSE(first.has_error_message());
  // The start lies 5 seconds ahead, so the elapsed time is held at 0 and the rate is printed as
  // 0.00 without dividing by it.
  EXPECT_EQ(reply.download_files(1).status_text(), "stream(upload-source): 1024/2048 bytes in 0s @ 0.00 MB/s");
  // Two jobs of one path count once, whatever the caller's root.
  EXPECT_EQ(download_file_count({}, jobs), 2u);
  // The list keeps both jobs for the same path as separate rows, so its length may exceed the
  // count of 2 above.
  EXPECT_EQ(download_file_list_reply({}, jobs, "/", 0, now).download_files_size(), 3);
  // An empty process name is treated like a missing one: the number stands alone, without
  // brackets.
  EXPECT_EQ(process_text(9, ""), "9");
}

}  // namespace
}  // namespace qv::grpc
