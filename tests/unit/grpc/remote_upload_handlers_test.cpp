// The receiving side of remote uploads through the service's handler table and frame, over a
// transfer manager of its own: what an upload belongs to (the token that started it), where its
// events go (the channel that token opened for the device), the paths it may name, and what a
// replaced channel, a cancel and a restarted read do.
#include "grpc/remote_upload_handlers.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/remote_rpc/remote_rpc_api.h"
#include "core/channels.h"
#include "core/task_events.h"
#include "fs/upload_dest.h"
#include "grpc/grpc_routes.h"
#include "grpc/method_table.h"
#include "grpc/remote_read_handlers.h"
#include "quorvalent.pb.h"
#include "store/transfer_tasks_db.h"
#include "store/user_data_db.h"
#include "support/test_support.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
namespace asio = boost::asio;

// A read of the source provider that hands its result over when it ends.
asio::awaitable<void> read_into(CloudStorageApiHandle api, EntryHandle entry, Sender<Result<Bytes>> out) {
  (void)co_await out.send(co_await api->read(entry, 1, 0, 5));
}

// Fixture that calls the handlers in process, with no network in between. gtest builds a new
// fixture object for each test, so the database, token store, handler table and manager start
// fresh. The REMOTE_* registries are reached through free functions and belong to no fixture, so
// TearDown has to empty them.
class RemoteUploadHandlers : public ::testing::Test {
 public:
  void SetUp() override {
    // "other" shares the root "/" with the owner, so only the token tells their uploads apart.
    // "docs" is rooted at "Docs", written without a leading slash, and the path test expects task
    // keys under "/Docs/".
    store->put_api_token("other", TokenData{std::nullopt, "/", TokenPerms::all(), "other", false, false});
    store->put_api_token("docs", TokenData{std::nullopt, "Docs", TokenPerms::all(), "docs", false, false});
    owner = store->device_token();
    manager = *init_transfer_tasks_db(pool, std::nullopt);
    add_remote_read_handlers(*srv, env);
    // The lambda reads the manager member at each call rather than copying it here. It captures
    // this, so the handler table must not be called after the fixture is gone.
    add_remote_upload_handlers(*srv, env, [this]() -> Result<TransferManagerHandle> { return manager; });
  }
  // A predicate that returns false for every entry empties each registry. An upload or waiter left
  // behind would show up in the next test, for example where it expects REMOTE_READ_CHANNELS() to
  // be empty.
  void TearDown() override {
    (void)REMOTE_UPLOAD_TASKS().retain([](const auto&, const auto&) { return false; });
    (void)REMOTE_READ_CHANNELS().retain([](const auto&, const auto&) { return false; });
    (void)REMOTE_UPLOAD_EVENT_CHANNELS().retain([](const auto&, const auto&) { return false; });
    (void)REMOTE_UPLOAD_NOTIFY().retain([](const auto&, const auto&) { return false; });
    (void)REMOTE_UPLOAD_SERVER_SESSIONS().retain([](const auto&, const auto&) { return false; });
  }

  // Looks the handler up by name and awaits it with a bearer header, as a client's call would
  // arrive. The reply is downcast without a check, so Rep must be the reply type of that method,
  // and the method must be one that SetUp registered.
  template <class Rep>
  asio::awaitable<std::expected<Rep, Status>> unary(std::string_view method, const google::protobuf::Message& req,
                                                    const std::string& bearer) {
    CallContext ctx;
    ctx.method = find_method(method);
    ctx.metadata.add("authorization", "Bearer " + bearer);
    auto r = co_await (*srv->unary(method))(ctx, req);
    if (!r) co_return std::unexpected(r.error());
    co_return static_cast<const Rep&>(*r->message);
  }
  // Opens the event channel of a device for one token. The outer result tells whether the call was
  // accepted; later failures, such as a replaced channel, arrive as items of the returned stream.
  asio::awaitable<std::expected<std::unique_ptr<MessageStream>, Status>> channel(const std::string& device,
                                                                                 const std::string& bearer) {
    CallContext ctx;
    ctx.method = find_method("RemoteUploadChannel");
    ctx.metadata.add("authorization", "Bearer " + bearer);
    pb::RemoteUploadChannelRequest req;
    req.set_device_id(device);
    auto r = co_await (*srv->server_stream("RemoteUploadChannel"))(ctx, req);
    if (!r) co_return std::unexpected(r.error());
    co_return std::move(r->items);
  }
  // Announces an upload and returns its id, or an empty string after recording a failure. It sends
  // one hash of kind 2 and one of kind 7; the restart test checks that only the first is kept, as
  // Sha1.
  asio::awaitable<std::string> start(const std::string& path, const std::string& bearer, std::uint64_t size = 10) {
    pb::StartRemoteUploadRequest req;
    req.set_file_path(path);
    req.set_file_size(size);
    (*req.mutable_known_hashes())[2] = "sha1-of-it";
    (*req.mutable_known_hashes())[7] = "ignored";
    auto r = co_await unary<pb::RemoteUploadStarted>("StartRemoteUpload", req, bearer);
    // gtest evaluates the streamed text only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(r) << r.error().message;
    co_return r ? r->upload_id() : std::string();
  }
  // Builds a control request: 2 cancels, 3 pauses, 4 resumes. Any other number leaves the action
  // unset, which the cancel test uses with 0.
  static pb::RemoteUploadControlRequest control(const std::string& id, int which) {
    pb::RemoteUploadControlRequest req;
    req.set_upload_id(id);
    if (which == 2) req.mutable_cancel();
    if (which == 3) req.mutable_pause();
    if (which == 4) req.mutable_resume();
    return req;
  }
  // Takes the next item, which can be missing (stream ended), an error, or a message, hence the
  // three dereferences at the end. On the first two it records a failure and returns an empty
  // reply, so the caller's checks fail instead of dereferencing nothing.
  static asio::awaitable<pb::RemoteUploadChannelReply> next_event(MessageStream& stream) {
    auto item = co_await stream.next();
    EXPECT_TRUE(item && *item);
    if (!item || !*item) co_return pb::RemoteUploadChannelReply{};
    co_return static_cast<const pb::RemoteUploadChannelReply&>(***item);
  }
  // A channel of the owner's device, an upload of 5 bytes and a read of its source waiting for
  // them; the read's result arrives on the receiver.
  struct WaitingRead {
    // Null when the channel could not be opened; callers test it before using the other fields.
    std::unique_ptr<MessageStream> stream;
    std::string id;
    Receiver<Result<Bytes>> done;
  };
  // The channel is opened before the upload starts, so the read's request has a stream to go out
  // on. The read is spawned detached and stays suspended until a test answers it, moves it to
  // another channel or cancels it.
  asio::awaitable<WaitingRead> read_waiting() {
    auto stream = co_await channel("dev-A", owner);
    EXPECT_TRUE(stream);
    // The sending half is dropped at once; this receiver only fills the field and is not meant to
    // be awaited.
    if (!stream) co_return WaitingRead{nullptr, {}, make_channel<Result<Bytes>>(1).second};
    const std::string id = co_await start("/f.bin", owner, 5);
    auto api = new_remote_rpc_api_handle();
    // The entry's id is the upload id, which ties the read to this upload.
    auto entry = entry_new(new_entry(id, "f.bin", FileType::RegularFile, 5), *api);
    // Room for one result lets the detached read hand it over and end, even if the test is not yet
    // receiving.
    auto [done_tx, done] = make_channel<Result<Bytes>>(1);
    asio::co_spawn(co_await asio::this_coro::executor, read_into(api, entry, done_tx), asio::detached);
    co_return WaitingRead{std::move(*stream), id, std::move(done)};
  }
  // The key is the full target path after mapping under the token's root, such as "/Docs/a/b.txt",
  // not the path the client sent.
  UploadTaskHandle task(const std::string& key) {
    return manager->tasks.read([&](const TaskMap& m) { return m.find(key); });
  }

  qv::test::TempDir dir;
  std::shared_ptr<sqlite::Pool> pool = *build_user_data_db_pool(dir.path());
  // Members are initialized in declaration order and destroyed in reverse: the store needs the
  // directory and the pool, and the directory must outlast both.
  std::shared_ptr<TokenStore> store =
      *TokenStore::init(dir.path(), pool, [] { return std::chrono::system_clock::now(); });
  HandlerEnv env{[this] { return store; }};
  std::shared_ptr<QuorvalentFileSrv> srv = std::make_shared<QuorvalentFileSrv>();
  // Empty until SetUp assigns it, so no handler that needs the manager may run before that.
  TransferManagerHandle manager;
  std::string owner;
};

TEST_F(RemoteUploadHandlers, AnotherTokenNeitherSeesNorHearsAnUpload) {
  // The closure is a temporary that lives until run_sync returns, which keeps its captures valid
  // while the coroutine runs. Storing the awaitable and running it later would leave them
  // dangling.
  qv::test::run_sync([&]() -> asio::awaitable<bool> {
    auto mine = co_await channel("dev-A", owner);
    // The same device id under another token is a channel of its own: it replaces nothing.
    auto theirs = co_await channel("dev-A", "other");
    // gtest's ASSERT macros use a plain return, which a coroutine may not contain. So these bodies
    // check with EXPECT and then leave with co_return where going on would dereference a failed
    // result.
    EXPECT_TRUE(mine && theirs);
    if (!mine || !theirs) co_return false;
    const std::string id = co_await start("/f.bin", owner);
    const std::string their_id = co_await start("/g.bin", "other");

    // Cancel, pause and resume from the wrong token all get NotFound rather than a permission
    // error, so the reply does not reveal that the id exists.
    for (int which : {2, 3, 4}) {
      auto refused = co_await unary<pb::Empty>("RemoteUploadControl", control(id, which), "other");
      EXPECT_FALSE(refused);
      if (!refused) continue;
      EXPECT_EQ(refused.error().code, StatusCode::NotFound);
      EXPECT_EQ(refused.error().message, "Upload session not found");
    }
    pb::RemoteHashProgressUpload progress;
    progress.set_upload_id(id);
    progress.set_bytes_hashed(5);
    auto hash_refused = co_await unary<pb::Empty>("RemoteHashProgress", progress, "other");
    EXPECT_FALSE(hash_refused);
    if (!hash_refused) {
      EXPECT_EQ(hash_refused.error().code, StatusCode::NotFound);
    }
    pb::RemoteReadDataUpload data;
    data.set_upload_id(id);
    data.set_length(1);
    data.set_data("x");
    auto read_refused = co_await unary<pb::RemoteReadDataReply>("RemoteReadData", data, "other");
    EXPECT_FALSE(read_refused);
    if (!read_refused) {
      EXPECT_EQ(read_refused.error().code, StatusCode::NotFound);
    }
    // Nothing changed: the upload is still there and not paused.
    EXPECT_TRUE(find_remote_channel(id));
    EXPECT_TRUE(task("/f.bin")->status.get().is(TransferState::WaitingforPreprocessing));

    // The owner's pause reaches the owner's stream; the other stream's first item is its own
    // upload's event, dispatched after the owner's.
    auto paused = co_await unary<pb::Empty>("RemoteUploadControl", control(id, 3), owner);
    EXPECT_TRUE(paused);
    EXPECT_TRUE(task("/f.bin")->status.get().is(TransferState::Pause));
    auto their_paused = co_await unary<pb::Empty>("RemoteUploadControl", control(their_id, 3), "other");
    EXPECT_TRUE(their_paused);
    const auto to_me = co_await next_event(**mine);
    EXPECT_EQ(to_me.upload_id(), id);
    // 4 is the status number a pause reports on the channel; the cancel test expects 2.
    EXPECT_EQ(to_me.status_changed().status(), 4);
    const auto to_them = co_await next_event(**theirs);
    EXPECT_EQ(to_them.upload_id(), their_id);
    EXPECT_EQ(to_them.status_changed().status(), 4);
    co_return true;
  }());
}

// Each case starts an upload and checks either the refusal or the task key. Any "." or ".."
// segment is refused rather than resolved: "/a/.." is rejected although it would stay inside the
// root. An empty path and a bare "/" name no file and are refused too.
TEST_F(RemoteUploadHandlers, StartMapsThePathUnderTheCallersRoot) {
  struct Case {
    const char* path;
    const char* bearer;
    const char* key;  // empty: refused with "Invalid file path"
  };
  const Case cases[] = {
      {"/a/b.txt", "docs", "/Docs/a/b.txt"},
      {"a/b.txt", "", "/a/b.txt"},
      {"", "", ""},
      {"/", "docs", ""},
      {"/a/../../etc/passwd", "docs", ""},
      {"/a/./b.txt", "", ""},
      {"..", "docs", ""},
      {"/a/..", "", ""},
  };
  qv::test::run_sync([&]() -> asio::awaitable<bool> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      // The owner's token is known only at run time, so an empty bearer in the table stands for
      // it.
      const std::string bearer = *c.bearer ? c.bearer : owner;
      pb::StartRemoteUploadRequest req;
      req.set_file_path(c.path);
      req.set_file_size(3);
      auto r = co_await unary<pb::RemoteUploadStarted>("StartRemoteUpload", req, bearer);
      if (!*c.key) {
        EXPECT_FALSE(r);
        if (!r) {
          EXPECT_EQ(r.error().code, StatusCode::InvalidArgument);
          EXPECT_EQ(r.error().message, "Invalid file path");
        }
        continue;
      }
      EXPECT_TRUE(r) << r.error().message;
      if (!r) continue;
      auto session = find_remote_channel(r->upload_id());
      EXPECT_TRUE(session && session->task_key == c.key);
      EXPECT_TRUE(task(c.key));
    }
    // Only the first two of the eight cases are accepted, so a count above 2 would mean that a
    // refused start had left a task behind.
    EXPECT_EQ(manager->tasks.read([](const TaskMap& m) { return m.size(); }), 2u);
    co_return true;
  }());
}

// Starting the same target twice gives a new id and session but reuses the task, since tasks are
// keyed by path. The second size, 20 instead of the default 10, shows which announcement the
// session reflects.
TEST_F(RemoteUploadHandlers, AStartAgainKeepsOneTaskAndForgetsTheFirstId) {
  qv::test::run_sync([&]() -> asio::awaitable<bool> {
    const std::string first = co_await start("/f.bin", owner);
    const std::string second = co_await start("/f.bin", owner, 20);
    EXPECT_NE(first, second);
    EXPECT_FALSE(find_remote_channel(first));
    auto session = find_remote_channel(second);
    EXPECT_TRUE(session);
    if (session) {
      EXPECT_EQ(session->file_size, 20u);
      EXPECT_EQ(session->known_hashes, (std::map<HashType, std::string>{{HashType::Sha1, "sha1-of-it"}}));
    }
    // The old id no longer controls anything, so a client still holding it cannot pause the upload
    // that took its place.
    auto gone = co_await unary<pb::Empty>("RemoteUploadControl", control(first, 3), owner);
    EXPECT_FALSE(gone);
    EXPECT_EQ(manager->tasks.read([](const TaskMap& m) { return m.size(); }), 1u);
    // The kept task must point at the new id, because its source entry is looked up by that text.
    EXPECT_EQ(source_text(task("/f.bin")->stored.get().record.entry_source), second);

    // The upload's source entry: the session's name, size and known hashes.
    auto source = remote_upload_source_entry(second);
    EXPECT_TRUE(source);
    if (source) {
      EXPECT_EQ(entry_id(**source), second);
      EXPECT_EQ(entry_name(**source), "f.bin");
      EXPECT_EQ(entry_size(**source), 20u);
      EXPECT_EQ(entry_hashes(**source).at(HashType::Sha1), "sha1-of-it");
    }
    auto missing = remote_upload_source_entry(first);
    EXPECT_FALSE(missing);
    if (!missing) {
      EXPECT_EQ(missing.error().text(), "grpc upload session not found");
    }
    co_return true;
  }());
}

TEST_F(RemoteUploadHandlers, AReplacedChannelEndsAndItsOutstandingReadGoesToTheNewOne) {
  qv::test::run_sync([&]() -> asio::awaitable<bool> {
    auto [first, id, done] = co_await read_waiting();
    if (!first) co_return false;
    // The first request is taken off the stream here, so that the next item read from it is its
    // end.
    const auto asked = co_await next_event(*first);
    EXPECT_EQ(asked.upload_id(), id);
    EXPECT_EQ(asked.read_data_request().length(), 5u);

    // The spaces are trimmed, so this names the same device and replaces the first channel. Taken
    // literally it would be a second device, and the first stream would stay open.
    auto second = co_await channel(" dev-A ", owner);
    EXPECT_TRUE(second);
    if (!second) co_return false;
    // The replaced stream ends with an item holding an error, not with the missing item of a plain
    // end, so a client can tell replacement from completion.
    auto ended = co_await first->next();
    EXPECT_TRUE(ended && !*ended);
    if (ended && !*ended) {
      EXPECT_EQ(ended->error().code, StatusCode::Cancelled);
      EXPECT_EQ(ended->error().message, "channel replaced");
    }
    const auto again = co_await next_event(**second);
    EXPECT_EQ(again.upload_id(), id);
    // Nothing was answered on the old channel, so the new one is asked for the whole range again:
    // offset 0, length 5.
    EXPECT_EQ(again.read_data_request().offset(), 0u);
    EXPECT_EQ(again.read_data_request().length(), 5u);
    pb::RemoteReadDataUpload data;
    data.set_upload_id(id);
    // The offset is left at its default of 0, so these five bytes cover the whole request and the
    // waiting read can finish.
    data.set_length(5);
    data.set_data("hello");
    data.set_is_last_chunk(true);
    auto answered = co_await unary<pb::RemoteReadDataReply>("RemoteReadData", data, owner);
    EXPECT_TRUE(answered && answered->success());
    const std::optional<Result<Bytes>> read = co_await done.receive();
    EXPECT_TRUE(read && *read);
    if (read && *read) {
      EXPECT_EQ(std::string((*read)->begin(), (*read)->end()), "hello");
    }
    co_return true;
  }());
}

TEST_F(RemoteUploadHandlers, CancelTellsTheDeviceThenForgetsTheUploadAndEndsItsReads) {
  qv::test::run_sync([&]() -> asio::awaitable<bool> {
    auto [mine, id, done] = co_await read_waiting();
    if (!mine) co_return false;
    const auto asked = co_await next_event(*mine);
    EXPECT_TRUE(asked.has_read_data_request());

    auto cancelled = co_await unary<pb::Empty>("RemoteUploadControl", control(id, 2), owner);
    EXPECT_TRUE(cancelled);
    // The cancel notice still arrives although the upload is then forgotten: the event has to be
    // sent before the session is dropped, or there would be no channel to find for it.
    const auto told = co_await next_event(*mine);
    EXPECT_EQ(told.upload_id(), id);
    EXPECT_EQ(told.status_changed().status(), 2);
    auto again = co_await unary<pb::Empty>("RemoteUploadControl", control(id, 2), owner);
    EXPECT_FALSE(again);
    // The waiting read ends at once instead of timing out.
    const std::optional<Result<Bytes>> read = co_await done.receive();
    EXPECT_TRUE(read && !*read);
    EXPECT_TRUE(REMOTE_READ_CHANNELS().empty());
    auto none = co_await unary<pb::Empty>("RemoteUploadControl", control("nobody", 0), owner);
    EXPECT_FALSE(none);
    co_return true;
  }());
}

// The upload is 50 bytes. A report is capped by its own total when it has one, and by the file
// size when the total is 0: 45 of 40 stores 40, and 80 with no total stores 50. No channel is open
// here, so neither starting nor reporting progress depends on one.
TEST_F(RemoteUploadHandlers, HashProgressIsCappedByTheTotal) {
  const std::string id = qv::test::run_sync(start("/f.bin", owner, 50));
  struct Case {
    std::uint64_t hashed, total, stored;
  };
  // Rising counts: the task keeps the highest one it was given.
  for (const Case c : {Case{7, 0, 7}, Case{30, 40, 30}, Case{45, 40, 40}, Case{80, 0, 50}}) {
    pb::RemoteHashProgressUpload progress;
    progress.set_upload_id(id);
    progress.set_bytes_hashed(c.hashed);
    progress.set_total_bytes(c.total);
    // The store runs after the reply; run_sync returns once it has.
    auto r = qv::test::run_sync(unary<pb::Empty>("RemoteHashProgress", progress, owner));
    EXPECT_TRUE(r);
    EXPECT_EQ(task("/f.bin")->reported_bytes.get(), c.stored);
  }
}

// Asks for a hash of kind 2 without a block size and passes the outcome on. The id is taken by
// value because the coroutine runs detached and may outlive the caller's string.
asio::awaitable<void> hash_into(std::string id, Sender<Result<std::optional<RemoteHashAnswer>>> out) {
  (void)co_await out.send(co_await request_remote_hash(std::move(id), 2, std::nullopt, {}));
}

// A hash asked of the client goes out on its channel, and again on a channel that replaces it;
// only the owner's final report of the asked kind answers it, and a cancel ends the wait.
TEST_F(RemoteUploadHandlers, AHashRequestReachesTheChannelAndOnlyTheOwnersHashAnswersIt) {
  qv::test::run_sync([&]() -> asio::awaitable<bool> {
    auto first = co_await channel("dev-A", owner);
    EXPECT_TRUE(first);
    if (!first) co_return false;
    const std::string id = co_await start("/f.bin", owner, 5);
    const auto ex = co_await asio::this_coro::executor;
    auto [done_tx, done] = make_channel<Result<std::optional<RemoteHashAnswer>>>(1);
    asio::co_spawn(ex, hash_into(id, done_tx), asio::detached);
    const auto asked = co_await next_event(**first);
    EXPECT_EQ(asked.upload_id(), id);
    EXPECT_EQ(asked.hash_data_request().hash_type(), 2);
    EXPECT_FALSE(asked.hash_data_request().has_block_size());

    // Replaces the channel while the hash is still awaited; the request must be repeated here, or
    // the wait would depend on a stream that has ended.
    auto second = co_await channel("dev-A", owner);
    EXPECT_TRUE(second);
    if (!second) co_return false;
    const auto again = co_await next_event(**second);
    EXPECT_EQ(again.upload_id(), id);
    EXPECT_EQ(again.hash_data_request().hash_type(), 2);

    // Builds a report that all 5 bytes are hashed. Without a value it is progress only, even at
    // the full count; the value is what makes it final.
    const auto report = [&](std::int32_t kind, std::optional<std::string> value) {
      pb::RemoteHashProgressUpload r;
      r.set_upload_id(id);
      r.set_bytes_hashed(5);
      r.set_total_bytes(5);
      r.set_hash_type(kind);
      if (value) r.set_hash_value(*value);
      return r;
    };
    auto stranger = co_await unary<pb::Empty>("RemoteHashProgress", report(2, "forged"), "other");
    EXPECT_FALSE(stranger);
    // Both of these reports are accepted as progress but must not end the wait: the first carries
    // no value, the second a value of kind 1 where kind 2 was asked.
    EXPECT_TRUE(co_await unary<pb::Empty>("RemoteHashProgress", report(2, std::nullopt), owner));
    EXPECT_TRUE(co_await unary<pb::Empty>("RemoteHashProgress", report(1, "md5-not-asked"), owner));
    EXPECT_TRUE(done.try_receive() == std::nullopt) << "a report that is not the asked hash answered";
    EXPECT_TRUE(co_await unary<pb::Empty>("RemoteHashProgress", report(2, "sha1-of-it"), owner));
    const auto answered = co_await done.receive();
    EXPECT_TRUE(answered && *answered && **answered && (**answered)->hash == "sha1-of-it");

    // Cancelled while a hash is awaited: the wait ends at once.
    asio::co_spawn(ex, hash_into(id, done_tx), asio::detached);
    (void)co_await next_event(**second);
    // The request has already been read from the channel, so the wait is surely in place when the
    // cancel arrives.
    EXPECT_TRUE(co_await unary<pb::Empty>("RemoteUploadControl", control(id, 2), owner));
    const auto cancelled = co_await done.receive();
    EXPECT_TRUE(cancelled && !*cancelled && cancelled->error().text() == "upload cancelled");
    // Neither the answered request nor the cancelled one may leave its session behind.
    EXPECT_TRUE(REMOTE_UPLOAD_SERVER_SESSIONS().empty());
    co_return true;
  }());
}

TEST_F(RemoteUploadHandlers, AChannelNeedsADeviceAndABearer) {
  qv::test::run_sync([&]() -> asio::awaitable<bool> {
    // A device id of spaces only is empty once trimmed, and is refused even with a valid token.
    auto blank = co_await channel("   ", owner);
    EXPECT_FALSE(blank);
    if (!blank) {
      EXPECT_EQ(blank.error().message, "device_id is required");
    }
    // The context is built by hand because channel() adds an authorization header to every call,
    // and this one must have none.
    CallContext ctx;
    ctx.method = find_method("RemoteUploadChannel");
    pb::RemoteUploadChannelRequest req;
    req.set_device_id("dev");
    auto bare = co_await (*srv->server_stream("RemoteUploadChannel"))(ctx, req);
    EXPECT_FALSE(bare);
    if (!bare) {
      EXPECT_EQ(bare.error().code, StatusCode::Unauthenticated);
      EXPECT_EQ(bare.error().message, "authorization token missing");
    }
    co_return true;
  }());
}

}  // namespace
}  // namespace qv::grpc
