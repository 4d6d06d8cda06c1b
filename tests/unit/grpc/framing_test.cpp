/*
 * Checks how gRPC messages are cut out of a byte stream and put back into one. A frame is a flag
 * byte, a four-byte big-endian length and the payload; the decoder is fed bytes directly, while
 * the reader pulls them from a body and passes errors on as statuses. The tests cover encoding
 * negotiation, split and oversized input, damaged frames, both ways of building a frame, and the
 * percent-encoding of status messages.
 */
#include "grpc/framing.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "grpc/grpc_test_support.h"

namespace qv::grpc {
namespace {

namespace asio = boost::asio;

TEST(GrpcFraming, RequestEncodingHeader) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<Encoding> encoding;
  };
  // No header counts as identity. Matching is case-sensitive, so "GZIP" is refused just like an
  // unknown encoding.
  const Case cases[] = {{std::nullopt, Encoding::Identity}, {"identity", Encoding::Identity}, {"gzip", Encoding::Gzip},
                        {"deflate", std::nullopt}, {"GZIP", std::nullopt}};
  for (const Case& c : cases) {
    const auto e = request_encoding(c.header);
    if (c.encoding) {
      ASSERT_TRUE(e) << c.header.value_or("<none>");
      EXPECT_EQ(*e, *c.encoding);
    } else {
      ASSERT_FALSE(e) << c.header.value_or("<none>");
      EXPECT_EQ(e.error().code, StatusCode::Unimplemented);
      EXPECT_EQ(e.error().message, fmt::format("Content is compressed with `{}` which isn't supported", *c.header));
      EXPECT_EQ(e.error().metadata.get("grpc-accept-encoding"), "gzip");
    }
  }
}

TEST(GrpcFraming, AcceptEncodingList) {
  // List items are compared whole after trimming spaces: "deflate,gzip " qualifies, while "gzipx"
  // and "x-gzip" don't.
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {std::nullopt, false}, {"identity", false}, {"gzip", true}, {"identity, gzip", true},
      {"deflate,gzip ", true}, {"gzipx", false}, {"x-gzip, identity", false}};
  for (const auto& [header, want] : cases) EXPECT_EQ(accepts_gzip(header), want) << header.value_or("<none>");
}

TEST(GrpcFraming, MessagesSplitAcrossReadsComeOutWhole) {
  FrameDecoder d(Encoding::Gzip, kDefaultMaxRequestMessage);
  // With gzip negotiated, the flag still decides for each message, so plain and compressed frames
  // may be mixed.
  const std::string bytes = test::frame("first") + test::frame("") + test::frame("second", true);
  std::vector<std::string> got;
  for (char c : bytes) {
    d.feed(std::string_view(&c, 1));
    while (true) {
      auto m = d.next();
      ASSERT_TRUE(m) << m.error().message;
      // Success without a value means that more bytes are needed. It differs from an empty
      // message, which is a value and is expected in the result.
      if (!*m) break;
      got.push_back(**m);
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"first", "", "second"}));
  EXPECT_FALSE(d.has_partial());
}

TEST(GrpcFraming, LengthLimitIsCheckedOnThePrefix) {
  const std::size_t limit = kDefaultMaxRequestMessage;
  {
    FrameDecoder d(Encoding::Identity, limit);
    // The limit is inclusive: a message of exactly 4,194,304 bytes passes.
    d.feed(test::frame(std::string(limit, 'x')));
    auto m = d.next();
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->size(), limit);
  }
  // One byte more is refused from the five prefix bytes alone.
  FrameDecoder d(Encoding::Identity, limit);
  d.feed(test::frame(std::string(limit + 1, 'x')).substr(0, 5));
  auto m = d.next();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code, StatusCode::OutOfRange);
  EXPECT_EQ(m.error().message, "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
}

TEST(GrpcFraming, ReaderStopsReadingAtAnOversizedPrefix) {
  std::string body = test::frame(std::string(kDefaultMaxRequestMessage + 1, 'x'));
  // Steps of 5 bytes make the first read deliver exactly the prefix, so the count of 5 below
  // proves that no payload was requested after the length was refused.
  auto reader_body = std::make_shared<test::ChunkedBody>(body, 5);
  MessageReader reader(reader_body, Encoding::Identity, kDefaultMaxRequestMessage);
  auto m = qv::test::run_sync(reader.next());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code, StatusCode::OutOfRange);
  EXPECT_EQ(reader_body->handed_out(), 5u);
}

TEST(GrpcFraming, BadFlagsAndBodies) {
  struct Case {
    std::string name;
    Encoding encoding;
    std::string bytes;
    StatusCode code;
    std::string text;
  };
  std::string flag2 = test::frame("abc");
  flag2[0] = 2;
  std::string bad_gzip = test::frame("abc");
  // Sets the compressed flag over plain text, so the frame is well formed but its payload can't be
  // inflated.
  bad_gzip[0] = 1;
  // The zeros compress to far less than the limit, so that case passes the length check and must
  // be stopped while inflating. The cut body keeps the 5 prefix bytes and 2 of the 6 payload
  // bytes. An empty text means that only the code is compared.
  const Case cases[] = {
      {"flag 2", Encoding::Identity, flag2, StatusCode::Internal,
       "protocol error: received message with invalid compression flag: 2 (valid flags are 0 and 1)"},
      {"compressed without encoding", Encoding::Identity, test::frame("abc", true), StatusCode::Internal,
       "protocol error: received message with compressed-flag but no grpc-encoding was specified"},
      {"not gzip", Encoding::Gzip, bad_gzip, StatusCode::Internal, ""},
      {"inflates past the limit", Encoding::Gzip, test::frame(std::string(kDefaultMaxRequestMessage + 1, '\0'), true),
       StatusCode::OutOfRange, ""},
      {"body ends inside a message", Encoding::Identity, test::frame("abcdef").substr(0, 7), StatusCode::Internal,
       "protocol error: the body ended inside a message"},
  };
  for (const Case& c : cases) {
    MessageReader reader(std::make_shared<test::ChunkedBody>(c.bytes), c.encoding, kDefaultMaxRequestMessage);
    auto m = qv::test::run_sync(reader.next());
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().code, c.code) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(m.error().message, c.text) << c.name;
    }
  }
}

TEST(GrpcFraming, FramePrefixAndGzipRoundTrip) {
  const std::string f = test::frame("hello");
  // The explicit length of 10 is needed because the literal contains null bytes, which would
  // otherwise end the string at once.
  EXPECT_EQ(f, std::string("\0\0\0\0\5hello", 10));
  const std::string z = test::frame("hello hello hello", true);
  EXPECT_EQ(z[0], 1);
  auto back = gzip_decompress(z.substr(5), 100);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "hello hello hello");
}

// A message written after room for its prefix frames as frame_message frames it.
TEST(GrpcFraming, SealedFrameMatchesFramedMessage) {
  for (const bool gzip : {false, true}) {
    const std::string message = "hello hello hello";
    // The caller reserves the prefix space in front of the message, and sealing fills it in.
    auto sealed = seal_frame(std::string(kFramePrefixSize, '\0') + message, gzip);
    ASSERT_TRUE(sealed);
    // For gzip only the flag is compared directly; the payload is checked by inflating it, so the
    // test doesn't depend on identical compressed bytes.
    EXPECT_EQ(sealed->substr(0, 1), test::frame(message, gzip).substr(0, 1));
    if (!gzip) {
      EXPECT_EQ(*sealed, test::frame(message));
    }
    auto back = gzip ? gzip_decompress(sealed->substr(5), 100) : std::expected<std::string, Status>(sealed->substr(5));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, message);
  }
  // An empty message still makes a valid frame, with flag 0 and length 0. Input shorter than the
  // reserved prefix is an error.
  EXPECT_EQ(seal_frame(std::string(kFramePrefixSize, '\0'), false), std::string(5, '\0'));
  EXPECT_FALSE(seal_frame("abc", false));
}

TEST(GrpcStatus, MessageEncodingRoundTrips) {
  const std::string text = "Content is compressed with `x` which isn't supported: 100% \xc3\xa9\n";
  const std::string enc = encode_status_message(text);
  // Only the percent sign, the non-ASCII bytes and the newline are escaped; spaces, quotes and
  // backticks stay readable.
  EXPECT_EQ(enc, "Content is compressed with `x` which isn't supported: 100%25 %C3%A9%0A");
  EXPECT_EQ(decode_status_message(enc), text);
  // A percent sign without two hex digits after it is kept as it stands instead of failing the
  // decode.
  EXPECT_EQ(decode_status_message("50%"), "50%");
}

}  // namespace
}  // namespace qv::grpc
