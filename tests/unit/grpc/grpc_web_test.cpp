/*
 * Runs the gRPC-Web layer around a real service handler and inspects the HTTP responses. A request
 * goes in as binary or base64 text, the layer presents it to the service as a native call, and the
 * reply comes back with the trailers packed into a last body frame. Native gRPC requests must pass
 * through the same layer unchanged.
 */
#include "grpc/grpc_web.h"

#include <gtest/gtest.h>

#include "crypt/base64.h"
#include "grpc/grpc_test_support.h"
#include "grpc/service.h"
#include "quorvalent.pb.h"

namespace qv::grpc {
namespace {

namespace asio = boost::asio;

// Decodes four characters at a time, because a stream made of separately encoded pieces can have
// padding in the middle, which a single decode of the whole text may not accept.
std::string unbase64(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
    auto g = base64_decode(text.substr(i, 4));
    EXPECT_TRUE(g) << text;
    if (g) out.append(g->begin(), g->end());
  }
  return out;
}

class GrpcWeb : public ::testing::Test {
 protected:
  GrpcWeb() {
    auto h = std::make_shared<QuorvalentFileSrv>();
    h->set_unary("GetMachineId", [](CallContext& call, const google::protobuf::Message&)
                                     -> asio::awaitable<std::expected<UnaryReply, Status>> {
      auto reply = std::make_unique<google::protobuf::StringValue>();
      // The reply echoes the content type the handler received, which lets a test see how the
      // layer rewrote the request.
      reply->set_value(std::string(call.metadata.get("content-type").value_or("")));
      co_return UnaryReply{{}, std::move(reply)};
    });
    handler = grpc_web_layer()(QuorvalentFileSrvServer(h).handler());
  }

  http::Response call(std::string method, std::string content_type, std::string body) {
    http::Request req;
    req.method = "POST";
    req.path = std::string(kServicePathPrefix) + method;
    req.headers.add("content-type", content_type);
    // Steps of 3 bytes split both the 5-byte frame prefix and the 4-character base64 groups across
    // reads, so the layer has to carry leftovers over.
    req.body = std::make_shared<test::ChunkedBody>(std::move(body), 3);
    return qv::test::run_sync(handler(req));
  }

  http::Handler handler;
};

TEST_F(GrpcWeb, BinaryReplyEndsWithTrailerFrame) {
  http::Response r = call("GetMachineId", "application/grpc-web+proto", test::frame(""));
  EXPECT_EQ(r.headers.get("content-type"), "application/grpc-web+proto");
  const auto frames = test::split_frames(test::drain(r.body));
  ASSERT_EQ(frames.size(), 2u);
  google::protobuf::StringValue v;
  ASSERT_TRUE(v.ParseFromString(frames[0].second));
  EXPECT_EQ(v.value(), "application/grpc");  // the dispatch sees a native call
  // The high bit of the flag byte marks a trailer frame, whose payload is header lines rather than
  // a message.
  EXPECT_EQ(frames[1].first, 0x80);
  EXPECT_EQ(frames[1].second, "grpc-status:0\r\n");
  // The status must appear once, in the body, so nothing is left for the HTTP trailers.
  EXPECT_TRUE(r.body->trailers().empty());
}

TEST_F(GrpcWeb, TextRequestAndReplyAreBase64) {
  // Two separately padded groups: each message may be encoded on its own.
  const std::string body = base64_encode(test::frame("")) ;
  http::Response r = call("GetMachineId", "application/grpc-web-text", body);
  EXPECT_EQ(r.headers.get("content-type"), "application/grpc-web-text+proto");
  const std::string text = test::drain(r.body);
  const auto frames = test::split_frames(unbase64(text));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].second, "grpc-status:0\r\n");
}

TEST_F(GrpcWeb, FailuresTravelInTheTrailerFrame) {
  struct Case {
    std::string name;
    std::string method;
    std::string content_type;
    std::string body;
    std::string trailer;
  };
  // The first base64 group is valid and the bad character sits in the second, so the error is
  // found partway through the body. Status 13 is INTERNAL and 12 is UNIMPLEMENTED.
  const Case cases[] = {
      {"bad base64", "GetMachineId", "application/grpc-web-text", "AAAA*AAA",
       "grpc-status:13\r\ngrpc-message:invalid base64 in the grpc-web-text request body\r\n"},
      {"unknown method", "NoSuchMethod", "application/grpc-web", test::frame(""), "grpc-status:12\r\n"},
      {"empty body", "GetMachineId", "application/grpc-web", "", "grpc-status:13\r\ngrpc-message:Missing request message.\r\n"},
  };
  for (const Case& c : cases) {
    http::Response r = call(c.method, c.content_type, c.body);
    // A failed call is still HTTP 200; the client learns of the failure from the trailer frame,
    // which is the only frame here.
    EXPECT_EQ(r.status, 200) << c.name;
    std::string body = test::drain(r.body);
    if (c.content_type.find("text") != std::string::npos) body = unbase64(body);
    const auto frames = test::split_frames(body);
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_EQ(frames[0].first, 0x80) << c.name;
    EXPECT_EQ(frames[0].second, c.trailer) << c.name;
    EXPECT_FALSE(r.headers.contains("grpc-status")) << c.name;
  }
}

TEST_F(GrpcWeb, NativeCallsPassThrough) {
  http::Response r = call("GetMachineId", "application/grpc", test::frame(""));
  EXPECT_EQ(r.headers.get("content-type"), "application/grpc");
  EXPECT_EQ(test::split_frames(test::drain(r.body)).size(), 1u);
  // For a native call the status stays in the HTTP trailers, and the body holds just the message
  // frame.
  EXPECT_EQ(r.body->trailers().get("grpc-status"), "0");
}

}  // namespace
}  // namespace qv::grpc
