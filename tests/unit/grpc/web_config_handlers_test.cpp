// What a listener-settings request changes, as a table, and the checks that keep a change the
// restart could not apply from being saved: a busy port, one port for both listeners, a key
// that belongs to another certificate.
#include "grpc/web_config_handlers.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "quorvalent.pb.h"
#include "server/cert_generator.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;

// Where certificate and key contents sent in a request are to be stored; the plan must point the
// configuration at these two paths.
const CertPaths kPaths{"/data/certs", "/data/certs/server.crt", "/data/certs/server.key"};

TEST(WebConfigPlan, ChangesAndTheirListeners) {
  // current edits a default configuration before the request, and next edits a copy of that result
  // into what the plan must produce. The two flags say which listener the change concerns.
  struct Case {
    const char* name;
    std::function<void(WebConfig&)> current;
    std::function<void(pb::SetWebServerConfigRequest&)> request;
    std::function<void(WebConfig&)> next;
    bool http_changed, https_changed;
  };
  // Takes any type by reference, so it serves both as an empty configuration edit and as an empty
  // request.
  auto none = [](auto&) {};
  // Ports arrive wider than 16 bits and are cut: 65616 - 65536 = 80. Sending a value that is
  // already set marks nothing as changed. Planning accepts a certificate path that does not exist;
  // refusing it is left to check_web_config_plan.
  const std::vector<Case> cases = {
      {"empty request", none, none, none, false, false},
      {"same port", none, [](auto& r) { r.set_http_port(19798); }, none, false, false},
      {"port cut to 16 bits", none, [](auto& r) { r.set_http_port(65616); }, [](auto& w) { w.http_port = 80; }, true,
       false},
      {"https port", none, [](auto& r) { r.set_https_port(8443); }, [](auto& w) { w.https_port = 8443; }, false, true},
      {"contents switch https on", [](auto& w) { w.enable_https = false; },
       [](auto& r) {
         r.set_cert_content("c");
         r.set_key_content("k");
         // Contents win over a path sent in the same request, so this one must not appear in the
         // result.
         r.set_cert_file("/ignored.crt");
       },
       [](auto& w) {
         w.cert_file = kPaths.cert;
         w.key_file = kPaths.key;
         // Sending contents turns HTTPS on by itself when the request does not mention the switch.
         w.enable_https = true;
       },
       false, true},
      {"contents with https off", none,
       [](auto& r) {
         r.set_cert_content("c");
         r.set_key_content("k");
         // An explicit false beats that implied switch, though the new paths are still stored.
         r.set_enable_https(false);
       },
       [](auto& w) {
         w.cert_file = kPaths.cert;
         w.key_file = kPaths.key;
         w.enable_https = false;
       },
       false, true},
      {"missing cert file stored", none, [](auto& r) { r.set_cert_file("/nowhere.crt"); },
       [](auto& w) { w.cert_file = "/nowhere.crt"; }, false, true},
      {"same files", [](auto& w) { w.cert_file = "/a.crt"; }, [](auto& r) { r.set_cert_file("/a.crt"); }, none, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebConfig current;
    c.current(current);
    pb::SetWebServerConfigRequest req;
    c.request(req);
    // Starting from current means a field that next does not touch must come through the plan
    // unchanged.
    WebConfig expected = current;
    c.next(expected);
    const WebConfigPlan plan = plan_web_config(current, req, kPaths);
    EXPECT_EQ(plan.next, expected);
    EXPECT_EQ(plan.http_changed, c.http_changed);
    EXPECT_EQ(plan.https_changed, c.https_changed);
  }
}

// A port held by a listener of this test.
struct BusyPort {
  // Opened before the constructor body runs and kept until the destructor, because closing it
  // would free the port in the middle of the cases.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  BusyPort() {
    // Zeroed, so the port asked for is 0 and the system picks a free one; getsockname then reads
    // back which. If any step fails, port stays 0 and the test stops at its assertion.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~BusyPort() { ::close(fd); }
};

TEST(WebConfigPlan, RefusesWhatTheRestartCouldNotUse) {
  const auto now = std::chrono::system_clock::now();
  // Two separate certificates, each with its own key, so that crossing them gives a pair whose
  // halves are valid but do not match.
  const Result<CertificatePem> one = make_self_signed_cert(std::nullopt, now);
  const Result<CertificatePem> two = make_self_signed_cert(std::nullopt, now);
  ASSERT_TRUE(one && two);
  BusyPort busy;
  ASSERT_NE(busy.port, 0);
  const WebConfig current;  // 19798 / 19799, HTTPS on
  struct Case {
    const char* name;
    std::function<void(pb::SetWebServerConfigRequest&)> request;
    // Kept beside the request because the pair is needed twice: as request fields for the plan and
    // as an argument of the check.
    std::optional<std::pair<std::string, std::string>> pem;
    // Only the beginning of the message is compared, since some refusals go on with details that
    // vary, such as the port number.
    std::string refusal;  // empty: accepted
  };
  // 65536 cut to 16 bits is 0, hence the first refusal. 19799 is already the HTTPS port, so using
  // it for HTTP as well collides.
  const std::vector<Case> cases = {
      {"zero port", [](auto& r) { r.set_http_port(65536); }, std::nullopt, "http_port must not be 0"},
      {"one port for both", [](auto& r) { r.set_http_port(19799); }, std::nullopt,
       "http_port and https_port must differ"},
      {"busy port", [&](auto& r) { r.set_https_port(busy.port); }, std::nullopt, "https_port cannot be used: port "},
      {"mismatched pair", [](auto&) {}, std::pair{one->certificate, two->private_key},
       "certificate and key refused: private key: key values mismatch"},
      {"not a certificate", [](auto&) {}, std::pair{std::string("junk"), one->private_key},
       "certificate and key refused: "},
      {"missing file with https on", [](auto& r) { r.set_cert_file("/nowhere.crt"); r.set_key_file("/nowhere.key"); },
       std::nullopt, "cert_file cannot be read: "},
      {"missing file with https off",
       [](auto& r) {
         // The same missing file that is refused in the row above passes here, because with HTTPS
         // off it is not needed.
         r.set_cert_file("/nowhere.crt");
         r.set_enable_https(false);
       },
       std::nullopt, ""},
      {"matching pair", [](auto&) {}, std::pair{one->certificate, one->private_key}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::SetWebServerConfigRequest req;
    c.request(req);
    if (c.pem) {
      req.set_cert_content(c.pem->first);
      req.set_key_content(c.pem->second);
    }
    // Planning and checking run back to back, so a refusal may come from a value the plan has
    // already altered, as with the port cut to 0.
    const Reply<void> checked = check_web_config_plan(plan_web_config(current, req, kPaths), current, c.pem);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
      // An accepted plan has no error, so the checks on code and message must be skipped.
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, StatusCode::InvalidArgument);
    EXPECT_TRUE(checked.error().message.starts_with(c.refusal)) << checked.error().message;
  }
}

}  // namespace
}  // namespace qv::grpc
