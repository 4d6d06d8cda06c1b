/*
 * Drives the gRPC server's dispatch in process: a request is built by hand, handed to the server,
 * and the reply is taken apart into headers, message frames and trailers. The fixture registers
 * small handlers of the unary, server-stream and client-stream kinds, which record what they saw
 * in fixture members or take their behaviour from them. Tests set those members before a call and
 * check them afterwards. Failures found before a reply body exists are expected in the headers,
 * later ones in the trailers. The last test checks the method table that paths are looked up in.
 */
#include "grpc/service.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "grpc/grpc_test_support.h"
#include "quorvalent.pb.h"

namespace qv::grpc {
namespace {

namespace asio = boost::asio;

std::string path_of(std::string_view method) { return std::string(kServicePathPrefix) + std::string(method); }

struct Answer {
  http::Response response;
  std::vector<std::pair<int, std::string>> frames;
  http::Headers trailers;
};

// A server stream handler's items, given up front.
class ListStream final : public MessageStream {
 public:
  explicit ListStream(std::vector<std::expected<MessagePtr, Status>> items) : items_(std::move(items)) {}
  // The outer optional marks the end of the stream and the inner expected carries either a message
  // or a failing status. Items are moved out, so the list can be read once; after the last one
  // every further call reports the end again.
  asio::awaitable<std::optional<std::expected<MessagePtr, Status>>> next() override {
    if (pos_ == items_.size()) co_return std::nullopt;
    co_return std::move(items_[pos_++]);
  }

 private:
  std::vector<std::expected<MessagePtr, Status>> items_;
  std::size_t pos_ = 0;
};

MessagePtr text_item(std::string text) {
  auto m = std::make_unique<quorvalent::StringList>();
  m->add_values(std::move(text));
  return m;
}

class GrpcDispatch : public ::testing::Test {
 protected:
  GrpcDispatch() {
    auto h = std::make_shared<QuorvalentFileSrv>();
    // The handler counts its runs so that tests can tell a request refused by dispatch from one
    // that reached it. Its metadata entry shows up later as a reply header.
    h->set_unary("GetSystemInfo", [this](CallContext& call, const google::protobuf::Message&)
                                      -> asio::awaitable<std::expected<UnaryReply, Status>> {
      ++calls;
      seen_user_agent = std::string(call.metadata.get("user-agent").value_or(""));
      auto reply = std::make_unique<quorvalent::GetSystemInfoResult>();
      reply->set_user_name("ann");
      UnaryReply r;
      r.metadata.add("x-reply", "1");
      r.message = std::move(reply);
      co_return r;
    });
    h->set_unary("GetMachineId", [](CallContext&, const google::protobuf::Message&)
                                     -> asio::awaitable<std::expected<UnaryReply, Status>> {
      co_return std::unexpected(Status(StatusCode::PermissionDenied, "list permission required"));
    });
    h->set_server_stream("LocalGetSubFiles", [this](CallContext&, const google::protobuf::Message& m)
                                                 -> asio::awaitable<std::expected<StreamReply, Status>> {
      // The cast has no runtime check: it relies on dispatch having decoded the request as the
      // type this method is declared with.
      const auto& req = static_cast<const quorvalent::LocalGetSubFilesRequest&>(m);
      std::vector<std::expected<MessagePtr, Status>> items;
      for (int i = 0; i < stream_items; ++i) items.emplace_back(text_item(fmt::format("item{}", i)));
      // The failure goes after the good items, so the stream breaks once they have been delivered
      // and not at its start.
      if (stream_fails) items.emplace_back(std::unexpected(Status(StatusCode::NotFound, "gone")));
      (void)req;
      co_return StreamReply{{}, std::make_unique<ListStream>(std::move(items))};
    });
    h->set_client_stream("WriteToFileStream", [this](CallContext&, MessageStream& requests)
                                                  -> asio::awaitable<std::expected<UnaryReply, Status>> {
      std::uint64_t total = 0;
      // Each item is unwrapped in layers: the optional ends the loop, the expected may hold an
      // error, and the third star reaches the message behind the pointer. A bad item stops the
      // reading but the handler still replies normally, which lets a test see both the total so
      // far and the error text.
      while (auto item = co_await requests.next()) {
        if (!*item) {
          stream_error = item->error().message;
          break;
        }
        total += static_cast<const quorvalent::WriteFileRequest&>(***item).buffer().size();
        ++client_items;
      }
      auto reply = std::make_unique<quorvalent::WriteFileResult>();
      reply->set_bytes_written(total);
      co_return UnaryReply{{}, std::move(reply)};
    });
    handlers = h;
  }

  Answer call(std::string path, std::string body, http::Headers headers = {}, std::size_t step = 7) {
    http::Request req;
    req.method = "POST";
    req.path = std::move(path);
    req.headers = std::move(headers);
    // Kept in the fixture so that a test can ask after the call how much of the body was read.
    body_reader = std::make_shared<test::ChunkedBody>(std::move(body), step);
    req.body = body_reader;
    QuorvalentFileSrvServer server(handlers);
    Answer a;
    a.response = qv::test::run_sync(server.dispatch(req));
    // The body is drained before its trailers are read, because the final status of a stream is
    // settled once its items have run out. A reply without a body leaves the frames and trailers
    // empty, and its status is then among the headers.
    a.frames = test::split_frames(test::drain(a.response.body));
    if (a.response.body) a.trailers = a.response.body->trailers();
    return a;
  }

  std::shared_ptr<const QuorvalentFileSrv> handlers;
  std::shared_ptr<test::ChunkedBody> body_reader;
  // These values add up over all calls within one test; GoogleTest builds a new fixture for each
  // test, so nothing carries over between tests.
  int calls = 0;
  int stream_items = 0;
  bool stream_fails = false;
  int client_items = 0;
  std::string stream_error;
  std::string seen_user_agent;
};

using Fields = std::vector<std::pair<std::string, std::string>>;
// Keeps the order and any repeated names, so comparing the result checks the exact header sequence
// and not just its contents.
Fields fields_of(const http::Headers& h) {
  Fields out;
  for (const auto& f : h.fields()) out.emplace_back(f.name, f.value);
  return out;
}

TEST_F(GrpcDispatch, PathsThatNameNoMethodGetTheUnimplementedReply) {
  // Near misses: a trailing slash, wrong letter case, the prefix with no method, names the service
  // does not offer, and the service name without its closing slash.
  for (const std::string& path : {path_of("GetSubFiles/"), path_of("getsubfiles"), std::string(kServicePathPrefix),
                                 path_of("ValidatePassword"), path_of("APILoginAliyunDriveOAuth"),
                                 std::string("/quorvalent.QuorvalentFileSrv")}) {
    Answer a = call(path, test::frame(""));
    EXPECT_EQ(a.response.status, 200) << path;
    // Unlike the failures of known methods, this reply puts the status before the content type and
    // has no message. The request body must stay unread.
    EXPECT_EQ(fields_of(a.response.headers), (Fields{{"grpc-status", "12"}, {"content-type", "application/grpc"}})) << path;
    EXPECT_FALSE(a.response.body) << path;
    EXPECT_EQ(body_reader->handed_out(), 0u) << path;
  }
}

TEST_F(GrpcDispatch, UnaryReplyHeadersMessageAndTrailers) {
  http::Headers h{{"user-agent", "test/1"}};
  Answer a = call(path_of("GetSystemInfo"), test::frame(""), h);
  // The handler's own metadata comes before the content type. The success status is absent here
  // and arrives in the trailers after the message.
  EXPECT_EQ(fields_of(a.response.headers), (Fields{{"x-reply", "1"}, {"content-type", "application/grpc"}}));
  ASSERT_EQ(a.frames.size(), 1u);
  EXPECT_EQ(a.frames[0].first, 0);
  quorvalent::GetSystemInfoResult r;
  ASSERT_TRUE(r.ParseFromString(a.frames[0].second));
  EXPECT_EQ(r.user_name(), "ann");
  EXPECT_EQ(fields_of(a.trailers), (Fields{{"grpc-status", "0"}}));
  EXPECT_EQ(seen_user_agent, "test/1");
}

TEST_F(GrpcDispatch, RequestFailuresAreTrailersOnlyStatuses) {
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    http::Headers headers;
    Fields want;
  };
  // One byte over the limit, 4194304 + 1 = 4194305, the size the error text must report.
  std::string big(kDefaultMaxRequestMessage + 1, 'x');
  // In the bad message, 0x0a announces field 1 with a length and 0x05 promises five bytes, but
  // none follow. The last case names a method the table knows but the fixture has no handler for,
  // so unlike an unknown path it gets a message with its status 12.
  const Case cases[] = {
      {"empty body", "GetSystemInfo", "", {},
       {{"content-type", "application/grpc"}, {"grpc-status", "13"}, {"grpc-message", "Missing request message."}}},
      {"deflate", "GetSystemInfo", test::frame(""), {{"grpc-encoding", "deflate"}},
       {{"content-type", "application/grpc"},
        {"grpc-status", "12"},
        {"grpc-message", "Content is compressed with `deflate` which isn't supported"},
        {"grpc-accept-encoding", "gzip"}}},
      {"too long", "GetSystemInfo", test::frame(big), {},
       {{"content-type", "application/grpc"},
        {"grpc-status", "11"},
        {"grpc-message", "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"}}},
      {"bad message", "LocalGetSubFiles", test::frame(std::string("\x0a\x05", 2)), {},
       {{"content-type", "application/grpc"},
        {"grpc-status", "13"},
        {"grpc-message", "failed to decode Protobuf message: LocalGetSubFilesRequest.parent_folder: buffer underflow"}}},
      {"handler error", "GetMachineId", test::frame(""), {},
       {{"content-type", "application/grpc"}, {"grpc-status", "7"}, {"grpc-message", "list permission required"}}},
      {"handler not built", "GetMountPoints", test::frame(""), {},
       {{"content-type", "application/grpc"},
        {"grpc-status", "12"},
        {"grpc-message", "GetMountPoints is not available in this build"}}},
  };
  for (const Case& c : cases) {
    Answer a = call(path_of(c.method), c.body, c.headers);
    EXPECT_EQ(a.response.status, 200) << c.name;
    EXPECT_EQ(fields_of(a.response.headers), c.want) << c.name;
    EXPECT_FALSE(a.response.body) << c.name;
  }
  // Three of the cases address GetSystemInfo, and each must be refused before its handler runs.
  EXPECT_EQ(calls, 0);
}

TEST_F(GrpcDispatch, MessageOfExactlyTheLimitIsAccepted) {
  // An Empty request carrying one unknown bytes field, 4194304 bytes in all.
  const std::size_t limit = kDefaultMaxRequestMessage;
  std::string msg = "\x0a";
  const std::size_t payload = limit - 1 - 4;  // key, four length bytes
  // Writes the length as a protobuf varint, seven bits per byte from the lowest up, with the high
  // bit set on all but the last. The payload is 4194304 - 5 = 4194299, which gives FB FF FF 01.
  // Four bytes fit because the value lies between 2^21 and 2^28.
  for (int shift = 0; shift < 28; shift += 7) {
    msg += static_cast<char>(((payload >> shift) & 0x7f) | (shift < 21 ? 0x80 : 0));
  }
  msg += std::string(payload, 'y');
  ASSERT_EQ(msg.size(), limit);
  Answer a = call(path_of("GetSystemInfo"), test::frame(msg), {}, 64 * 1024);
  EXPECT_EQ(fields_of(a.trailers), (Fields{{"grpc-status", "0"}}));
  EXPECT_EQ(calls, 1);
}

TEST_F(GrpcDispatch, GzipRequestsAndReplies) {
  // The first header describes the request's own compression, the second what the client accepts
  // in the reply.
  http::Headers h{{"grpc-encoding", "gzip"}, {"grpc-accept-encoding", "identity, gzip"}};
  Answer a = call(path_of("GetSystemInfo"), test::frame("", true), h);
  EXPECT_EQ(a.response.headers.get("grpc-encoding"), "gzip");
  ASSERT_EQ(a.frames.size(), 1u);
  // A compressed reply needs both the header and this flag on the frame; the flag is what marks
  // the single message as compressed.
  EXPECT_EQ(a.frames[0].first, 1);
  auto plain = gzip_decompress(a.frames[0].second, 1 << 20);
  ASSERT_TRUE(plain);
  quorvalent::GetSystemInfoResult r;
  ASSERT_TRUE(r.ParseFromString(*plain));
  EXPECT_EQ(r.user_name(), "ann");
  // Without the header the reply is plain.
  Answer b = call(path_of("GetSystemInfo"), test::frame(""));
  EXPECT_FALSE(b.response.headers.contains("grpc-encoding"));
  EXPECT_EQ(b.frames.at(0).first, 0);
}

TEST_F(GrpcDispatch, ServerStreamItemsThenStatus) {
  struct Case {
    int items;
    bool fails;
    Fields trailers;
  };
  // An empty stream still ends with an ok status in its trailers. In the failing case both items
  // must arrive first, then status 5 follows in the trailers, as the headers no longer can carry
  // it.
  const Case cases[] = {{0, false, {{"grpc-status", "0"}}},
                        {3, false, {{"grpc-status", "0"}}},
                        {2, true, {{"grpc-status", "5"}, {"grpc-message", "gone"}}}};
  for (const Case& c : cases) {
    stream_items = c.items;
    stream_fails = c.fails;
    Answer a = call(path_of("LocalGetSubFiles"), test::frame(""));
    EXPECT_EQ(a.response.headers.get("content-type"), "application/grpc");
    ASSERT_EQ(a.frames.size(), static_cast<std::size_t>(c.items));
    for (int i = 0; i < c.items; ++i) {
      quorvalent::StringList l;
      ASSERT_TRUE(l.ParseFromString(a.frames[i].second));
      EXPECT_EQ(l.values(0), fmt::format("item{}", i));
    }
    EXPECT_EQ(fields_of(a.trailers), c.trailers);
  }
}

TEST_F(GrpcDispatch, ClientStreamDecodesOnDemand) {
  quorvalent::WriteFileRequest w;
  w.set_buffer("abcd");
  {
    // No frames at all is a valid client stream of zero messages, whereas a unary call with an
    // empty body fails.
    Answer a = call(path_of("WriteToFileStream"), "");
    quorvalent::WriteFileResult r;
    ASSERT_EQ(a.frames.size(), 1u);
    ASSERT_TRUE(r.ParseFromString(a.frames[0].second));
    EXPECT_EQ(r.bytes_written(), 0u);
    EXPECT_EQ(client_items, 0);
  }
  const std::string two = test::frame(w.SerializeAsString()) + test::frame(w.SerializeAsString());
  // The third frame promises nine bytes for field 4 and holds none. The two good frames before it
  // still count, 4 + 4 = 8 bytes, so decoding happens as the handler asks for each message and not
  // up front.
  Answer a = call(path_of("WriteToFileStream"), two + test::frame(std::string("\x22\x09", 2)));
  quorvalent::WriteFileResult r;
  ASSERT_TRUE(r.ParseFromString(a.frames.at(0).second));
  EXPECT_EQ(r.bytes_written(), 8u);
  EXPECT_EQ(client_items, 2);
  EXPECT_EQ(stream_error, "failed to decode Protobuf message: WriteFileRequest.buffer: buffer underflow");
}

TEST(GrpcMethodTable, TwoHundredThreeMethodsInServiceOrder) {
  const auto& methods = service_methods();
  ASSERT_EQ(methods.size(), 203u);
  EXPECT_EQ(methods.front().name, "GetSystemInfo");
  EXPECT_EQ(methods.back().name, "GenerateSelfSignedCert");
  int unary = 0, server = 0, client = 0;
  std::size_t shortest = 1000, longest = 0;
  for (const MethodInfo& m : methods) {
    (m.kind == MethodKind::Unary ? unary : m.kind == MethodKind::ServerStream ? server : client)++;
    shortest = std::min(shortest, m.path.size());
    longest = std::max(longest, m.path.size());
    // Compares addresses: the lookup must return the table's own entry, which also fails if two
    // entries share a path.
    EXPECT_EQ(find_method_by_path(m.path), &m);
  }
  EXPECT_EQ(unary, 191);
  EXPECT_EQ(server, 11);
  EXPECT_EQ(client, 1);
  // The path up to the method name, "/quorvalent.QuorvalentFileSrv/", takes 30 characters, so
  // method names run from 5 to 31.
  EXPECT_EQ(shortest, 35u);
  EXPECT_EQ(longest, 61u);
  // The streamed and the unary write take the same request message type.
  EXPECT_EQ(find_method("WriteToFileStream")->request->GetDescriptor(),
            find_method("WriteToFile")->request->GetDescriptor());
  EXPECT_EQ(find_method("PushTaskChange")->kind, MethodKind::ServerStream);
}

}  // namespace
}  // namespace qv::grpc
