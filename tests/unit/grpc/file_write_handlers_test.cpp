// The file-writing methods over an account that changes only by upload: what a client writes
// through CreateFile and WriteToFile is what the provider holds once the uploads are done.
#include <gtest/gtest.h>

#include "grpc/file_handlers.h"
#include "grpc/grpc_routes.h"
#include "quorvalent.pb.h"
#include "store/user_data_db.h"
#include "support/upload_fixture.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;

// A fixed clock keeps the token store independent of the real time.
constexpr auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

// Drives the real handlers without a network: the service is built around a token store in the
// fixture's directory, and each call goes through the method's registered handler with the device
// token as its credential.
class WriteHandlers : public test::UploadFixture {
 protected:
  void SetUp() override {
    test::UploadFixture::SetUp();
    store = *TokenStore::init(dir.path(), *build_user_data_db_pool(dir.path()), [] { return kNow; });
    srv = build_service_handlers(HandlerEnv{[this] { return store; }});
    // The handlers reach the file system through this shared pointer-like setting rather than
    // through the environment above, so it must be set before the first call.
    set_file_handlers_vfs(fs.get());
  }
  void TearDown() override {
    // Cleared before the base fixture is torn down, so the handlers don't keep a pointer to a file
    // system that is going away.
    set_file_handlers_vfs(nullptr);
    test::UploadFixture::TearDown();
  }
  template <class Rep>
  std::expected<Rep, Status> call(std::string_view method, const google::protobuf::Message& req) {
    const UnaryHandler* h = srv->unary(method);
    if (!h) return std::unexpected(Status(StatusCode::Unimplemented, "no handler"));
    CallContext ctx;
    ctx.method = find_method(method);
    ctx.metadata.add("authorization", "Bearer " + store->device_token());
    // The lambda captures by reference, which works because run finishes the coroutine within this
    // same expression, while the closure and the locals still exist.
    auto r = run([&]() -> boost::asio::awaitable<std::expected<UnaryReply, Status>> { co_return co_await (*h)(ctx, req); }());
    if (!r) return std::unexpected(r.error());
    // The cast is unchecked, so Rep has to be the reply type of the named method. The message is
    // copied out before the reply is destroyed.
    return static_cast<const Rep&>(*r->message);
  }
  std::uint64_t write(std::uint64_t fh, std::uint64_t at, std::string_view data, bool close) {
    pb::WriteFileRequest req;
    req.set_file_handle(fh);
    req.set_start_pos(at);
    req.set_buffer(std::string(data));
    req.set_length(data.size());
    req.set_close_file(close);
    auto r = call<pb::WriteFileResult>("WriteToFile", req);
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->bytes_written() : 0;
  }
  std::shared_ptr<TokenStore> store;
  std::shared_ptr<QuorvalentFileSrv> srv;
};

// Guards against a handle that stops noticing its own changes once someone else's close has
// uploaded the file: the second write must still cause a second upload.
TEST_F(WriteHandlers, WritesAfterAnotherHandleUploadedTheFileAreUploadedToo) {
  pb::CreateFileRequest create;
  create.set_parent_path("/docs");
  create.set_file_name("g.txt");
  auto made = call<pb::CreateFileResult>("CreateFile", create);
  ASSERT_TRUE(made) << made.error().message;
  const std::uint64_t fh = made->file_handle();
  EXPECT_EQ(write(fh, 0, "part one ", false), 9u);

  // Another client opens and closes the file meanwhile: its close hands the content written so
  // far to the queue, which uploads it.
  auto reader = run(open_path(own_process_caller("reader"), *fs, "/docs/g.txt", 0));
  ASSERT_TRUE(reader);
  ASSERT_TRUE(run(close_file(*fs, reader->first, 0, false)));
  upload_all();
  ASSERT_EQ(provider_files(), (std::multimap<std::string, Bytes>{{"g.txt", test::text("part one ")}}));

  // The first part is 9 bytes long, so offset 9 appends directly after it, and this write also
  // closes the handle.
  EXPECT_EQ(write(fh, 9, "part two", true), 8u);
  EXPECT_TRUE(task_of("/docs/g.txt")) << "the closing write queued no upload";
  upload_all();
  // The multimap would show a duplicate name, so this also proves that the second upload replaced
  // the first file rather than adding another.
  EXPECT_EQ(provider_files(), (std::multimap<std::string, Bytes>{{"g.txt", test::text("part one part two")}}));
}

}  // namespace
}  // namespace qv::grpc
