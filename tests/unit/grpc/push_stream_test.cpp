/*
 * Checks how task events and notifications become push messages, how those messages are narrowed
 * to a caller's root, and how live streams deliver them. The first tests call the conversion and
 * narrowing functions directly and compare a message's whole debug text, so a field too many fails
 * just as a missing one does. The fixture tests then push through a pair of channels and read the
 * opened streams from the test thread, while another thread runs the io_context. Both groups draw
 * on the same fixed sources, whose values are recognisable in the expected text.
 */
#include "grpc/push_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <google/protobuf/text_format.h>

#include "support/test_support.h"

namespace qv::grpc {
namespace {

namespace asio = boost::asio;
using quorvalent::PushMessageResult;
using namespace std::chrono_literals;

// The three counts differ from each other and from those the events carry, so an expected text
// shows which source or event filled each field.
PushSources fixed_sources() {
  PushSources s;
  s.open_readers = [] { return std::uint64_t{2}; };
  s.upload_tasks = [] { return std::uint64_t{5}; };
  s.unfinished_copy_tasks = [] { return std::uint64_t{7}; };
  s.has_update = [] { return true; };
  s.version = [] { return std::string("9.9.9"); };
  // The parameters are taken by value because this is a coroutine: its frame then owns the path
  // and token for as long as it lives.
  s.file_record = [](std::string path,
                     std::optional<std::string> token) -> asio::awaitable<std::optional<quorvalent::QuorvalentFile>> {
    // Stands for a path that can't be resolved; the test is a plain prefix match.
    if (path.starts_with("/gone")) co_return std::nullopt;
    quorvalent::QuorvalentFile f;
    f.set_full_path_name(path);
    // The token comes back as the file's id, so the expected text shows which token reached the
    // lookup; without one the id is "-".
    f.set_id(token.value_or("-"));
    co_return f;
  };
  return s;
}

// An event's own count replaces the one from its source: EntryReaderCount{3} gives download_count
// 3 where the source says 2, while upload_count 5 and copy_task_count 7 are still read from the
// sources. CopyTaskCount{0} likewise wins over 7, and being zero it is left out of the text.
TEST(PushMessages, TaskEventsCarryTheirOwnCountAndReadTheOthers) {
  UploadTaskInfo task;
  task.target_path = task.display_path = "/up/a.bin";
  task.total_size = 10;
  task.transferred_bytes = 4;
  task.status = "Transfer";
  task.status_code = 3;
  task.operator_type = 1;
  LogRecord record;
  record.level = 3;
  record.message = "disk low";
  record.target = "cache";
  record.time_seconds = 100;
  record.time_nanos = 5;
  UpdateStatus update;
  update.update_phase = UpdatePhase::Downloading;
  update.message = "Starting download...";
  const struct {
    TaskChangeEvent event;
    std::string expected;
  } cases[] = {
      // Type 0 has no field 1 on the wire.
      {EntryReaderCount{3},
       R"(transfer_counts { download_count: 3 upload_count: 5 version: "9.9.9" has_update: true copy_task_count: 7 })"},
      {UploadTasks{{task}, 1},
       R"(message_type: 1 transfer_counts { download_count: 2 upload_count: 1 version: "9.9.9" upload_files { key: "/up/a.bin" dest_path: "/up/a.bin" size: 10 transferred_size: 4 status_text: "Transfer" status: 3 operator_type: 1 } has_update: true copy_task_count: 7 })"},
      {CopyTaskCount{0},
       R"(message_type: 6 transfer_counts { download_count: 2 upload_count: 5 version: "9.9.9" has_update: true })"},
      {update,
       R"(message_type: 2 update_status { status: 1 message: "Starting download..." current_version: "9.9.9" })"},
      {ReadyMessage{record},
       R"(message_type: 7 log_record { level: 3 message: "disk low" target: "cache" time { seconds: 100 nanos: 5 } })"},
  };
  for (const auto& c : cases) {
    std::optional<PushMessageResult> r = push_message_of(c.event, fixed_sources());
    // Stops the test here, since the next line dereferences the optional.
    ASSERT_TRUE(r) << c.expected;
    EXPECT_EQ(r->ShortDebugString(), c.expected);
  }
  // NoChange is the one event here that yields no message at all.
  EXPECT_FALSE(push_message_of(TaskChangeEvent{NoChange{}}, fixed_sources()));
}

// The report has a source path but no target path, so only source_path appears at the outer level.
// The task sets no start time, yet start_time is printed as an empty message rather than left out.
TEST(PushMessages, MergeReportKeepsOptionalPathsAndAlwaysHasAStartTime) {
  MergeTaskInfo t;
  t.source_path = "/a";
  t.dest_path = "/b";
  t.status = 1;
  t.processed_files = 4;
  MergeTaskEvent e{{t}, std::string("/a/x"), std::nullopt};
  EXPECT_EQ(push_message_of(e).ShortDebugString(),
            R"(message_type: 8 merge_tasks { merge_tasks { source_path: "/a" dest_path: "/b" status: 1 processed_count: 4 start_time { } } source_path: "/a/x" })");
}

// A creation carries the record of its path and a rename that of its new path, so "/d/a" to "/d/b"
// looks up "/d/b". A deletion carries no record.
TEST(PushMessages, NotificationsBecomeNoticesAndFileChanges) {
  using Kind = FileChangeEvent::Kind;
  const struct {
    Notification notice;
    std::string expected;
  } cases[] = {
      {LogoutNotice{1, "logout by user"}, R"(message_type: 3 text_notice { kind: 1 text: "logout by user" })"},
      {MountPointChange{"mount", "/mnt/q", "success", ""},
       R"(message_type: 5 mount_notice { mount_point: "/mnt/q" success: true })"},
      // Anything but "mount" is an unmount; "failed" leaves success off the wire.
      {MountPointChange{"unmount", "/mnt/q", "failed", "busy"},
       R"(message_type: 5 mount_notice { action: 1 mount_point: "/mnt/q" message: "busy" })"},
      {FileChangeEvent{Kind::Create, "/d/new.txt", "", false},
       R"(message_type: 4 file_change { path: "/d/new.txt" file { id: "tok" full_path_name: "/d/new.txt" } })"},
      // A path that no longer resolves still gives its message.
      {FileChangeEvent{Kind::Create, "/gone/x", "", true},
       R"(message_type: 4 file_change { is_dir: true path: "/gone/x" })"},
      {FileChangeEvent{Kind::Delete, "/d/old.txt", "", false},
       R"(message_type: 4 file_change { change_kind: 1 path: "/d/old.txt" })"},
      {FileChangeEvent{Kind::Rename, "/d/a", "/d/b", true},
       R"(message_type: 4 file_change { change_kind: 2 is_dir: true path: "/d/a" new_path: "/d/b" file { id: "tok" full_path_name: "/d/b" } })"},
  };
  for (const auto& c : cases) {
    // This overload is a coroutine, because a file change awaits the record lookup; "tok" is the
    // token that lookup must receive.
    const PushMessageResult r = test::run_sync(push_message_of(c.notice, fixed_sources(), std::string("tok")));
    EXPECT_EQ(r.ShortDebugString(), c.expected);
  }
}

// A rooted caller gets file changes, uploads and merge reports inside its root only, relative
// to it, and no log line or mount notice; a caller at the virtual root gets every item whole.
TEST(PushMessages, ItemsForARootedCallerKeepOnlyItsRoot) {
  // Only the root differs from the plain admin data used further down, so any difference between
  // the two results comes from the root and not from permissions.
  TokenData rooted = admin_token_data();
  rooted.root_dir = "/acct/team";
  const auto parse = [](const std::string& text) {
    PushMessageResult r;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this lambda must return
    // a message.
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &r)) << text;
    return r;
  };
  // Containment goes by whole path components after ".." is resolved: "/acct/teamx" shares the
  // root's leading text but lies outside, and "/acct/team/../other" leaves it. In a merge report a
  // task needs both of its paths inside to stay, while the outer source and target paths are
  // dropped one by one. Upload entries are filtered, but upload_count stays 2 with one entry left.
  const struct {
    std::string item;
    std::string seen;  // "" when nothing is sent
  } cases[] = {
      {R"(message_type: 4 file_change { path: "/acct/team/a.txt" file { name: "a.txt" } })",
       R"(message_type: 4 file_change { path: "/a.txt" file { name: "a.txt" } })"},
      {R"(message_type: 4 file_change { change_kind: 1 path: "/acct/other/a.txt" })", ""},
      {R"(message_type: 4 file_change { change_kind: 1 path: "/acct/teamx/a.txt" })", ""},
      {R"(message_type: 4 file_change { path: "/acct/team/../other/a.txt" })", ""},
      {R"(message_type: 4 file_change { change_kind: 2 path: "/acct/team/a" new_path: "/acct/team/b" file { name: "b" } })",
       R"(message_type: 4 file_change { change_kind: 2 path: "/a" new_path: "/b" file { name: "b" } })"},
      // Moved in from outside: a creation; moved out: a deletion, with no record of where to.
      {R"(message_type: 4 file_change { change_kind: 2 path: "/acct/other/a" new_path: "/acct/team/a" file { name: "a" } })",
       R"(message_type: 4 file_change { path: "/a" file { name: "a" } })"},
      {R"(message_type: 4 file_change { change_kind: 2 path: "/acct/team/a" new_path: "/acct/other/a" file { name: "a" } })",
       R"(message_type: 4 file_change { change_kind: 1 path: "/a" })"},
      {R"(message_type: 4 file_change { change_kind: 2 path: "/x/a" new_path: "/x/b" })", ""},
      {R"(message_type: 7 log_record { level: 3 message: "opened /acct/other/a by pid 42" })", ""},
      {R"(message_type: 5 mount_notice { mount_point: "/mnt/q" success: true })", ""},
      {R"(message_type: 1 transfer_counts { upload_count: 2 upload_files { key: "/acct/team/u" dest_path: "/acct/team/u" } upload_files { key: "/acct/other/v" dest_path: "/acct/other/v" } })",
       R"(message_type: 1 transfer_counts { upload_count: 2 upload_files { key: "/u" dest_path: "/u" } })"},
      {R"(message_type: 8 merge_tasks { merge_tasks { source_path: "/acct/team/s" dest_path: "/acct/team/d" } merge_tasks { source_path: "/acct/other/s" dest_path: "/acct/team/d" } source_path: "/acct/other/s" target_path: "/acct/team/d" })",
       R"(message_type: 8 merge_tasks { merge_tasks { source_path: "/s" dest_path: "/d" } target_path: "/d" })"},
      {R"(message_type: 3 text_notice { kind: 1 text: "logout by user" })",
       R"(message_type: 3 text_notice { kind: 1 text: "logout by user" })"},
  };
  for (const auto& c : cases) {
    std::optional<PushMessageResult> seen = push_item_for_caller(parse(c.item), rooted);
    EXPECT_EQ(seen ? seen->ShortDebugString() : "", c.seen) << c.item;
    std::optional<PushMessageResult> whole = push_item_for_caller(parse(c.item), admin_token_data());
    ASSERT_TRUE(whole);
    // Both sides are printed from messages, so the spacing of the table's text has no influence.
    EXPECT_EQ(whole->ShortDebugString(), parse(c.item).ShortDebugString());
  }
}

// A stream on private channels, read from the test thread while an io_context runs the tasks.
class PushStream : public ::testing::Test {
 protected:
  // The guard must exist before the thread starts, or run() could return at once for lack of work
  // and later tasks would never execute.
  PushStream() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  // Streams go first, while the context still runs. Dropping the guard alone might not end run(),
  // as a waiting task can keep it busy, hence stop(). The join comes last, because destroying a
  // joinable thread terminates the program.
  ~PushStream() override {
    streams_.clear();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // The reference stays good when further streams are opened, since the vector moves only the
  // owning pointers; it ends when streams_ is cleared.
  MessageStream& open(std::optional<std::string> token = std::nullopt, PushSources sources = fixed_sources()) {
    streams_.push_back(open_push_message_stream(io_.get_executor(), events_, subscribers_, std::move(token),
                                                std::move(sources)));
    return *streams_.back();
  }

  // The next item's text, "timeout" when none comes.
  std::string next(MessageStream& s) {
    auto f = asio::co_spawn(io_, s.next(), asio::use_future);
    // The limit turns a lost item into a failed comparison instead of a hanging test.
    if (f.wait_for(10s) != std::future_status::ready) return "timeout";
    auto item = f.get();
    // An empty optional means the stream has ended; a present one holds either a message or an
    // error.
    if (!item) return "end";
    if (!*item) return "error " + item->error().message;
    return (**item)->ShortDebugString();
  }

  // The read started here isn't cancelled on timeout and could take a later item, so use this as
  // the last step on a stream. An ended stream completes the read and gives false.
  bool nothing_queued(MessageStream& s) {
    auto f = asio::co_spawn(io_, s.next(), asio::use_future);
    return f.wait_for(100ms) == std::future_status::timeout;
  }

  // The channels outlive the io_context, whose destruction drops the tasks' frames.
  TaskEventBroadcast events_;
  MessageSubscribers subscribers_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::vector<std::unique_ptr<MessageStream>> streams_;
};

TEST_F(PushStream, TwoStreamsEachSeeEveryNoticeAndMergeReport) {
  MessageStream& a = open();
  MessageStream& b = open();
  // Both streams are registered as soon as open() returns, before anything is read.
  ASSERT_EQ(subscribers_.size(), 2u);
  send_notification(subscribers_, LogoutNotice{2, ""});
  MergeTaskInfo t;
  t.source_path = "/m";
  // The report has to reach 2 receivers, one for each stream; every call of the lambda sends a new
  // report.
  ASSERT_TRUE(test::eventually([&] { return events_.send_merge(MergeTaskEvent{{t}, {}, {}}) == 2; }));
  for (MessageStream* s : {&a, &b}) {
    std::vector<std::string> got = {next(*s), next(*s)};
    // The notice and the report travel through different channels, so their order isn't fixed.
    // Sorting by text puts type 3 before type 8.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got[0], R"(message_type: 3 text_notice { kind: 2 })");
    EXPECT_EQ(got[1], R"(message_type: 8 merge_tasks { merge_tasks { source_path: "/m" start_time { } } })");
  }
}

TEST_F(PushStream, EventsBeforeReadingGiveTheLatestOnly) {
  events_.send(CopyTaskCount{1});
  events_.send(CopyTaskCount{4});
  // Opened after both sends, so the stream can only see what the channel retained: the 4, not the
  // 1.
  MessageStream& s = open();
  EXPECT_EQ(next(s), R"(message_type: 6 transfer_counts { download_count: 2 upload_count: 5 version: "9.9.9" has_update: true copy_task_count: 4 })");
  EXPECT_TRUE(nothing_queued(s));
}

// A stream of a rooted token carries only what lies inside its root; items for a token that no
// longer resolves are not sent at all.
TEST_F(PushStream, RootedStreamCarriesOnlyItsRoot) {
  PushSources sources = fixed_sources();
  sources.caller = [](const std::optional<std::string>& token) -> std::optional<TokenData> {
    // An absent token also compares unequal to "rooted" and so resolves to nothing.
    if (token != "rooted") return std::nullopt;
    TokenData d = admin_token_data();
    d.root_dir = "/d";
    return d;
  };
  MessageStream& rooted = open(std::string("rooted"), sources);
  MessageStream& gone = open(std::string("gone"), sources);
  LogRecord line;
  line.message = "pid 42 opened /other/x";
  events_.send(ReadyMessage{line});
  send_notification(subscribers_, MountPointChange{"mount", "/mnt/q", "success", ""});
  send_notification(subscribers_, FileChangeEvent{FileChangeEvent::Kind::Create, "/other/x", "", false});
  // The only item inside "/d" goes last, so reading it first shows that the ones before it were
  // withheld; its path is cut to "/new.txt".
  send_notification(subscribers_, FileChangeEvent{FileChangeEvent::Kind::Create, "/d/new.txt", "", false});
  EXPECT_EQ(next(rooted),
            R"(message_type: 4 file_change { path: "/new.txt" file { id: "rooted" full_path_name: "/d/new.txt" } })");
  EXPECT_TRUE(nothing_queued(rooted));
  EXPECT_TRUE(nothing_queued(gone));
}

TEST_F(PushStream, DroppedStreamLeavesTheSubscribersOnItsNextNotice) {
  open();
  ASSERT_EQ(subscribers_.size(), 1u);
  // Destroying the stream doesn't itself have to unregister it; the notice sent next prompts the
  // removal, which is polled for.
  streams_.clear();
  send_notification(subscribers_, LogoutNotice{1, "logout by user"});
  EXPECT_TRUE(test::eventually([&] { return subscribers_.empty(); }));
}

}  // namespace
}  // namespace qv::grpc
