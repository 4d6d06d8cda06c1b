// The HTTP client against a real HTTP/2 server (nghttpd) on loopback, over TLS and cleartext.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "net/http_client.h"
#include "core/runtime.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

// Runs the client end to end against a separate nghttpd process that serves files from a temporary
// folder. The fixture writes the files and makes the certificates once for the suite, then each
// test starts its own server, checks that it is ready, and sends requests through a client it
// builds. Coroutines run on one shared runtime while the test thread blocks for their results.
// Checks cover the protocol version, status and body, and in places the client's counters of
// opened connections and active transfers.
extern char** environ;

namespace qv {
namespace {

namespace asio = boost::asio;
using test::TestHttpServer;

constexpr std::uint64_t FILE_SIZE = 1024 * 1024;
// Large enough that reading a single chunk leaves most of the body outstanding, which the
// cancellation step relies on.
constexpr std::uint64_t BIG_FILE_SIZE = 64ull * 1024 * 1024;

// Built on first use and then shared by the tests, so it outlives each test's client and server.
Runtime& h2_runtime() {
  static Runtime rt("qv-h2-test", 2, 4);
  return rt;
}

// Binding to port 0 makes the system pick an unused port. The acceptor closes on return, which
// releases the port for nghttpd to bind.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool port_open(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// One nghttpd process serving a folder; stopped with the object.
class Nghttpd {
 public:
  // The tls pair holds the key path first and the certificate path second; nullopt starts a
  // cleartext server. The constructor returns only after the port accepts a connection or the
  // polling gives up, so callers must check ready().
  Nghttpd(const std::filesystem::path& htdocs, const std::optional<std::pair<std::string, std::string>>& tls)
      : port_(free_port()) {
    // Order matters: options come first, then the port, then the key and certificate as positional
    // arguments.
    std::vector<std::string> args = {"nghttpd", "-a", "127.0.0.1", "-d", htdocs.string()};
    if (!tls) args.push_back("--no-tls");
    args.push_back(std::to_string(port_));
    if (tls) {
      args.push_back(tls->first);
      args.push_back(tls->second);
    }
    // These pointers refer to the strings inside args, so args must stay alive and unchanged until
    // posix_spawn returns. The list must end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn reports failure through its return value and may leave the pid unspecified, so
    // it is reset to -1. That keeps ready_ false and makes the destructor skip its work.
    if (posix_spawn(&pid_, "/usr/sbin/nghttpd", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ > 0) ready_ = TestHttpServer::eventually([this] { return port_open(port_); });
  }
  ~Nghttpd() {
    // The guard matters because kill with a pid of -1 would signal every process the user may
    // signal. Waiting after SIGTERM reaps the child, so no zombie remains.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool ready() const { return ready_; }
  std::string url(std::string_view scheme, std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, port_, path);
  }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

class HttpTwo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const auto& d = dir_->path();
    std::filesystem::create_directories(d / "htdocs");
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before any server starts.
    std::ofstream(d / "htdocs" / "file.bin", std::ios::binary) << test::pattern_body(0, FILE_SIZE);
    std::ofstream(d / "htdocs" / "big.bin", std::ios::binary) << test::pattern_body(0, BIG_FILE_SIZE);
    // Self-signed certificates issued for another host name.
    const std::string rsa = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout {0}/rsa.key -out {0}/rsa.crt -days 2 "
        "-subj /CN=other.example.invalid >/dev/null 2>&1",
        d.string());
    const std::string ed = fmt::format(
        "openssl req -x509 -newkey ed25519 -nodes -keyout {0}/ed.key -out {0}/ed.crt -days 2 "
        "-subj /CN=other.example.invalid >/dev/null 2>&1",
        d.string());
    // A failed openssl run is only recorded here; the TLS tests assert the flag before they use a
    // certificate.
    certs_ok_ = std::system(rsa.c_str()) == 0 && std::system(ed.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::pair<std::string, std::string> cert(const std::string& name) {
    return {(dir_->path() / (name + ".key")).string(), (dir_->path() / (name + ".crt")).string()};
  }
  static std::filesystem::path htdocs() { return dir_->path() / "htdocs"; }

  static inline test::TempDir* dir_ = nullptr;
  static inline bool certs_ok_ = false;
};

std::shared_ptr<HttpClient> h2_client(bool accept_all, HttpVersionPreference v = HttpVersionPreference::Http2OverTls) {
  HttpClientOptions o;
  o.transport.accept_all_certificates = accept_all;
  o.transport.http_version = v;
  o.transport.connect_timeout = std::chrono::seconds(10);
  return std::make_shared<HttpClient>(o);
}

struct Fetched {
  int version = 0;
  std::uint16_t status = 0;
  std::string body;
};

// Both parameters are taken by value so that the coroutine owns them. A spawned fetch can still be
// running after the caller's temporary URL string is gone.
asio::awaitable<Result<Fetched>> fetch(std::shared_ptr<HttpClient> c, std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  auto resp = co_await c->send(std::move(r));
  if (!resp) co_return fail(resp.error());
  auto body = co_await resp->read_body();
  // A failure while reading the body fails the whole fetch, even though a status had already
  // arrived.
  if (!body) co_return fail(body.error());
  co_return Fetched{resp->http_version(), resp->status(), std::move(*body)};
}

TEST_F(HttpTwo, TlsWithAcceptAllNegotiatesHttp2AndMultiplexes) {
  ASSERT_TRUE(certs_ok_);
  Nghttpd server(htdocs(), cert("rsa"));
  ASSERT_TRUE(server.ready());
  auto client = h2_client(true);
  auto one = block_on(h2_runtime(), fetch(client, server.url("https", "/file.bin")));
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->version, 20);
  EXPECT_EQ(one->status, 200);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two bodies of 1 MiB each.
  EXPECT_TRUE(one->body == test::pattern_body(0, FILE_SIZE));

  // Several transfers at once share the one connection.
  std::vector<TaskHandle<Result<Fetched>>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(spawn(h2_runtime(), fetch(client, server.url("https", "/file.bin"))));
  for (auto& t : tasks) {
    auto r = t.wait();
    // The first check covers the task itself, the second the Result of the fetch it ran.
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->body.size(), FILE_SIZE);
  }
  // The count includes the earlier single fetch, so the four parallel ones must have reused its
  // connection.
  EXPECT_EQ(client->connections_opened(), 1u);

  // Cancelling one stream mid-body leaves the connection usable.
  block_on(h2_runtime(), [&]() -> asio::awaitable<void> {
    HttpRequest r;
    r.url = server.url("https", "/big.bin");
    auto resp = co_await client->send(std::move(r));
    EXPECT_TRUE(resp);
    if (!resp) co_return;
    // Only one chunk is read; the response is then destroyed when the coroutine ends, with the
    // rest of the body unread.
    auto piece = co_await resp->read_chunk();
    EXPECT_TRUE(piece && *piece);
  }());
  // Polled because the transfer may be released slightly after the coroutine returns.
  EXPECT_TRUE(TestHttpServer::eventually([&] { return client->active_transfers() == 0; }));
  auto again = block_on(h2_runtime(), fetch(client, server.url("https", "/file.bin")));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body.size(), FILE_SIZE);
  EXPECT_EQ(client->connections_opened(), 1u);

  // A streamed request body of unknown size on the same connection.
  class Pieces : public RequestBodySource {
   public:
    asio::awaitable<Result<std::optional<std::string>>> next_chunk() override {
      // Eight pieces of 100000 bytes give 800000 bytes in total, then an empty optional marks the
      // end.
      if (n_ == 8) co_return std::optional<std::string>();
      ++n_;
      co_return std::optional<std::string>(std::string(100000, 'p'));
    }

   private:
    int n_ = 0;
  };
  for (std::string method : {"POST", "PUT"}) {
    // The closure is a temporary that the coroutine uses for its captures. It lives until the full
    // expression ends, and block_on does not return before the coroutine finishes.
    auto up = block_on(h2_runtime(), [&]() -> asio::awaitable<Result<std::uint16_t>> {
      HttpRequest req;
      req.method = method;
      req.url = server.url("https", "/file.bin");
      // The source counts its pieces and cannot rewind, so each method gets a new one.
      req.body_source = std::make_shared<Pieces>();
      auto resp = co_await client->send(std::move(req));
      if (!resp) co_return fail(resp.error());
      auto body = co_await resp->read_body();
      if (!body) co_return fail(body.error());
      co_return resp->status();
    }());
    ASSERT_TRUE(up) << method << ": " << up.error().message();
    EXPECT_EQ(*up, 200);
  }
  EXPECT_EQ(client->connections_opened(), 1u);

  auto missing = block_on(h2_runtime(), fetch(client, server.url("https", "/none")));
  // A 404 is still a successful Result; only the status tells it apart.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpTwo, CertificatesAreCheckedUnlessAcceptAllIsChosen) {
  ASSERT_TRUE(certs_ok_);
  Nghttpd server(htdocs(), cert("rsa"));
  ASSERT_TRUE(server.ready());
  auto checked = block_on(h2_runtime(), fetch(h2_client(false), server.url("https", "/file.bin")));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), ErrorKind::HttpRequestError);
}

TEST_F(HttpTwo, Ed25519ServerKeyIsNotAmongTheOfferedSchemes) {
  ASSERT_TRUE(certs_ok_);
  Nghttpd server(htdocs(), cert("ed"));
  ASSERT_TRUE(server.ready());
  // Accepting all certificates rules out the self-signed certificate as the cause, leaving the key
  // type to fail the handshake.
  auto r = block_on(h2_runtime(), fetch(h2_client(true), server.url("https", "/file.bin")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::HttpRequestError);
}

TEST_F(HttpTwo, TlsThroughAnHttpConnectProxyWithCredentials) {
  ASSERT_TRUE(certs_ok_);
  Nghttpd server(htdocs(), cert("rsa"));
  ASSERT_TRUE(server.ready());
  test::TestConnectProxy tunnel;
  CloudAPIProxyInfo p;
  p.proxy_type = ProxyType::Http;
  p.proxy_host = "127.0.0.1";
  p.proxy_port = tunnel.port();
  p.proxy_username = "bob";
  p.proxy_password = "pw";
  HttpClientOptions o = shared_http_client_options(true, true, p);
  // The tunnel only carries the TLS session, so the client still meets the self-signed server
  // certificate.
  o.transport.accept_all_certificates = true;
  auto client = std::make_shared<HttpClient>(o);
  auto r = block_on(h2_runtime(), fetch(client, server.url("https", "/file.bin")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->version, 20);
  EXPECT_EQ(r->body.size(), FILE_SIZE);
  auto seen = tunnel.connects();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], server.url("", "").substr(3) + "|Basic Ym9iOnB3");
}

TEST_F(HttpTwo, CleartextWithPriorKnowledge) {
  Nghttpd server(htdocs(), std::nullopt);
  ASSERT_TRUE(server.ready());
  // Certificate checking stays on but has no effect, as this connection uses no TLS.
  auto client = h2_client(false, HttpVersionPreference::Http2PriorKnowledge);
  auto r = block_on(h2_runtime(), fetch(client, server.url("http", "/file.bin")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->version, 20);
  EXPECT_TRUE(r->body == test::pattern_body(0, FILE_SIZE));

}

}  // namespace
}  // namespace qv
