// Adding a remote instance: each way the connection or the token check fails gives its own
// text, a failed strict TLS attempt is the end of the login (never retried without checks),
// and the token probe goes out without metadata.
#include <gtest/gtest.h>

#include "api/quorvalent/quorvalent_login.h"
#include "quorvalent.pb.h"
#include "support/test_support.h"

namespace qv::test {
namespace {

using boost::asio::awaitable;

// Answers GetApiTokenInfo with a scripted reply or status.
class ProbeLink final : public RemoteLink {
 public:
  // The answer is a plain function pointer, so the scripted lambdas can capture nothing. It runs
  // anew for each call, which lets it build a reply that is then moved away.
  explicit ProbeLink(RemoteResult<RemoteMessage> (*answer)()) : answer_(answer) {}
  awaitable<RemoteResult<RemoteMessage>> unary(std::string_view method, const google::protobuf::Message& request) override {
    // Copied, because the view only borrows the caller's text while the test reads it after the
    // login has returned.
    method_ = std::string(method);
    // The cast is unchecked: it holds only while the login sends a StringValue as its unary
    // request. A second kind of request through this link would need a look at the method name
    // first.
    value_ = static_cast<const google::protobuf::StringValue&>(request).value();
    co_return answer_();
  }
  awaitable<RemoteResult<std::unique_ptr<RemoteStream>>> server_stream(std::string_view,
                                                                       const google::protobuf::Message&) override {
    co_return std::unexpected(RemoteStatus{12, "unused", std::nullopt});
  }
  std::string method_, value_;

 private:
  RemoteResult<RemoteMessage> (*answer_)();
};

struct Attempts {
  std::vector<RemoteLinkOptions> made;
};

// A failure wins over the link, so the link may be null when a failure is given. The connector
// keeps a reference to the attempts, which must therefore outlive it.
void connect_with(Attempts& attempts, std::optional<RemoteConnectError> failure, std::shared_ptr<ProbeLink> link) {
  set_remote_connector([&attempts, failure, link](RemoteLinkOptions options)
                           -> awaitable<std::expected<std::shared_ptr<RemoteLink>, RemoteConnectError>> {
    // Recorded before the outcome is chosen, so a failed attempt counts too; a silent second try
    // would show up as a size of 2.
    attempts.made.push_back(options);
    if (failure) co_return std::unexpected(*failure);
    co_return std::shared_ptr<RemoteLink>(link);
  });
}

// No value leaves the field unset, which is not the same as 0: an unset expiry passes the token
// check, while 0 means the token has expired.
RemoteResult<RemoteMessage> token_info(std::optional<std::uint64_t> expires_in) {
  auto info = std::make_unique<quorvalent::TokenInfo>();
  if (expires_in) info->set_expires_in(*expires_in);
  return RemoteMessage(std::move(info));
}

class QuorvalentLoginTest : public ::testing::Test {
 protected:
  // The installed connector refers to this fixture's attempts, so it is taken out here, before the
  // members are destroyed.
  void TearDown() override { set_remote_connector({}); }
  Attempts attempts;
};

TEST_F(QuorvalentLoginTest, ConnectionFailuresNameTheirCause) {
  const std::string strict_failed =
      "Failed to connect to gRPC server with strict TLS (certificate validation failed): transport error: "
      "certificate verify failed. Set insecure_tls=true to allow insecure connections.";
  struct Case {
    std::string url;
    bool insecure;
    bool timed_out;
    std::string description;
    std::string text;
  } cases[] = {
      {"http://127.0.0.1:1", false, false, "transport error: refused", "connect(http/h2c) failed: transport error: refused"},
      {"https://127.0.0.1:1", false, false, "transport error: certificate verify failed", strict_failed},
      {"https://127.0.0.1:1", false, true, "connection timed out",
       "Failed to connect to gRPC server with strict TLS (connection timed out). Set insecure_tls=true to allow "
       "insecure connections."},
      {"https://127.0.0.1:1", true, false, "transport error: reset",
       "Failed to connect to gRPC server (insecure HTTPS): transport error: reset"},
  };
  for (const auto& c : cases) {
    // All cases share one record, and the size check below is meant for the current case alone.
    attempts.made.clear();
    connect_with(attempts, RemoteConnectError{c.timed_out, c.description}, nullptr);
    auto r = run_sync(remote_instance_login(c.url, "secret-token", c.insecure));
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind(), ErrorKind::ConnectionRefused);
    EXPECT_EQ(r.error().text(), c.text);
    // One attempt, with certificate checks unless the user turned them off.
    ASSERT_EQ(attempts.made.size(), 1u) << c.text;
    EXPECT_EQ(attempts.made[0].insecure_tls, c.insecure);
    // A time limit is expected for https addresses only: the first row, plain http, must leave it
    // unset and the other three must set it.
    EXPECT_EQ(attempts.made[0].connect_timeout.has_value(), c.url.starts_with("https"));
  }
  // The IPv6 bracket is never closed. The last case's connector is still installed and would give
  // ConnectionRefused, so InvalidUrl shows that the address itself was rejected.
  auto bad = run_sync(remote_instance_login("http://[::1", "t", false));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidUrl);
  EXPECT_TRUE(bad.error().text().starts_with("Invalid gRPC URL: ")) << bad.error().text();
}

TEST_F(QuorvalentLoginTest, TheTokenCheck) {
  struct Case {
    RemoteResult<RemoteMessage> (*answer)();
    std::optional<ErrorKind> kind;  // none: the login succeeds
    std::string text_start;
  } cases[] = {
      {[] { return token_info(std::nullopt); }, std::nullopt, ""},
      {[] { return token_info(3600); }, std::nullopt, ""},
      {[] { return token_info(0); }, ErrorKind::Other, "Token has expired"},
      {[]() -> RemoteResult<RemoteMessage> {
         // An answer that is no gRPC reply counts as a connection problem. The original message
         // comes first and the hint after the dash; only the start of the text is compared, so the
         // rest of the hint may change freely.
         return std::unexpected(RemoteStatus{2, "grpc-status header missing, mapped from HTTP status code 404", {}});
       },
       ErrorKind::ConnectionRefused,
       "grpc-status header missing, mapped from HTTP status code 404 — Endpoint responded with plain HTTP 400"},
      {[]() -> RemoteResult<RemoteMessage> {
         return std::unexpected(RemoteStatus{14, "Transport Error: connection reset", {}});
       },
       ErrorKind::ConnectionRefused, "Transport error from gRPC server — Transport Error: connection reset. "},
      {[]() -> RemoteResult<RemoteMessage> { return std::unexpected(RemoteStatus{5, "token not found", {}}); },
       ErrorKind::NotFound, "token not found"},
  };
  for (const auto& c : cases) {
    // A new link for each case, so the method and value checked below can only come from this
    // login.
    auto link = std::make_shared<ProbeLink>(c.answer);
    connect_with(attempts, std::nullopt, link);
    auto r = run_sync(remote_instance_login("http://127.0.0.1:19798/", "secret-token", false));
    EXPECT_EQ(link->method_, "GetApiTokenInfo");
    EXPECT_EQ(link->value_, "secret-token");
    // The attempts pile up over the cases here, so the newest one belongs to this case.
    EXPECT_FALSE(attempts.made.back().with_metadata);
    if (!c.kind) {
      ASSERT_TRUE(r) << r.error().text();
      // The address is kept as typed, with its trailing slash.
      EXPECT_EQ(*r, (QuorvalentLogin{"http://127.0.0.1:19798/", "secret-token", false, true}));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), *c.kind);
    EXPECT_TRUE(r.error().text().starts_with(c.text_start)) << r.error().text();
    // Error texts reach the user, so the token must not appear in them.
    EXPECT_EQ(r.error().text().find("secret-token"), std::string::npos);
  }
}

}  // namespace
}  // namespace qv::test
