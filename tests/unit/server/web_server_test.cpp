// The listeners and connections on loopback: real sockets, real TLS, short limits.
#include "server/web_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "config/webdav_switches.h"
#include "core/globalvars.h"
#include "server/access_logger.h"
#include "server/cert_generator.h"
#include "server/listener.h"
#include "server/router.h"
#include "server/web_server_manager.h"
#include "support/test_support.h"

namespace qv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// ---- a blocking test client --------------------------------------------------------------

class Client {
 public:
  explicit Client(std::uint16_t port, bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{30, 0};  // only a guard against a hang
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(port);
      ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return ok_; }
  int fd() const { return fd_; }

  void send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Bytes until the server closes (or the guard time-out).
  std::string read_to_end() {
    std::string out;
    char buf[65536];
    while (true) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // One reply: head and body (content-length or chunked), decoded.
  struct Reply {
    std::string head;
    std::string body;
    int status = 0;
  };
  Reply read_reply() {
    Reply r;
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return r;
    }
    const std::size_t end = buffer_.find("\r\n\r\n");
    r.head = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    r.status = std::atoi(r.head.c_str() + 9);
    std::string lower = r.head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto cl = lower.find("content-length: "); cl != std::string::npos) {
      const std::size_t len = std::stoul(lower.substr(cl + 16));
      while (buffer_.size() < len) {
        if (!fill()) return r;
      }
      r.body = buffer_.substr(0, len);
      buffer_.erase(0, len);
    } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      while (true) {
        while (buffer_.find("\r\n") == std::string::npos) {
          if (!fill()) return r;
        }
        const std::size_t eol = buffer_.find("\r\n");
        const std::size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
        while (buffer_.size() < eol + 2 + size + 2) {
          if (!fill()) return r;
        }
        r.body += buffer_.substr(eol + 2, size);
        buffer_.erase(0, eol + 2 + size + 2);
        if (size == 0) break;
      }
    }
    return r;
  }
  // True once the server has closed the connection (reads give 0 or an error).
  bool closed_by_server() {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    return n <= 0;
  }

 private:
  bool fill() {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string buffer_;
};

// A blocking HTTP/2 client (prior knowledge) on nghttp2's client session. A request body can be
// left open so the test decides when the stream ends or is reset.
class H2Client {
 public:
  struct Stream {
    int status = 0;
    std::string body;
    bool closed = false;
    std::uint32_t error = 0;  // the RST_STREAM code that closed it
    std::string to_send;
    std::size_t sent = 0;
    bool end_body = true;
  };

  // peer_max_streams: the stream limit assumed until the server's SETTINGS arrive.
  // initial_window: the window each stream starts with; then the test opens it (open_window)
  // and nothing is granted on its own.
  explicit H2Client(int fd, std::uint32_t peer_max_streams = 100,
                    std::optional<std::uint32_t> initial_window = std::nullopt)
      : fd_(fd) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(cbs, &H2Client::on_send);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Client::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Client::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Client::on_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Client::on_frame);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_peer_max_concurrent_streams(opt, peer_max_streams);
    nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
    if (initial_window) nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (initial_window) {
      const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, *initial_window}};
      nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 1);
    } else {
      nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
  }
  // Grants the server `bytes` more on the stream (0: on the connection).
  void open_window(std::int32_t id, std::int32_t bytes) {
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, bytes);
  }
  ~H2Client() { nghttp2_session_del(session_); }

  // Starts a request; a body of "" with end_body sends none.
  std::int32_t request(const std::string& method, const std::string& path, std::string body,
                       bool end_body = true, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    auto s = std::make_unique<Stream>();
    s->to_send = std::move(body);
    s->end_body = end_body;
    const std::string scheme = "http", authority = "x";
    std::vector<nghttp2_nv> nva = {nv(":method", method), nv(":path", path), nv(":scheme", scheme),
                                   nv(":authority", authority)};
    for (const auto& [name, value] : extra) nva.push_back(nv(name, value));
    nghttp2_data_provider data{};
    data.source.ptr = s.get();
    data.read_callback = &H2Client::on_read;
    const bool has_body = !s->to_send.empty() || !end_body;
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), has_body ? &data : nullptr, s.get());
    streams_[id] = std::move(s);
    return id;
  }
  // Ends a body left open.
  void end_body(std::int32_t id) {
    stream(id).end_body = true;
    nghttp2_session_resume_data(session_, id);
  }
  void reset(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }
  Stream& stream(std::int32_t id) { return *streams_.at(id); }

  // Sends what is queued, then reads until `done` holds; false when the server closed first.
  bool run_until(const std::function<bool()>& done) {
    while (true) {
      if (nghttp2_session_send(session_) != 0) return false;
      if (done()) return true;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf),
                                   static_cast<std::size_t>(n)) < 0) {
        return false;
      }
    }
  }
  bool finish(std::int32_t id) {
    return run_until([&] { return stream(id).closed; });
  }
  // Round trip of a PING: every frame sent before it has reached the server's session.
  bool ping() {
    pongs_ = 0;
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    return run_until([&] { return pongs_ > 0; });
  }

 private:
  static nghttp2_nv nv(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  }
  static H2Client& of(void* user) { return *static_cast<H2Client*>(user); }
  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  static ssize_t on_send(nghttp2_session*, const std::uint8_t* data, std::size_t len, int, void* user) {
    std::size_t done = 0;
    while (done < len) {
      const ssize_t n = ::send(of(user).fd_, data + done, len - done, MSG_NOSIGNAL);
      if (n <= 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(len);
  }
  static ssize_t on_read(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                         std::uint32_t* flags, nghttp2_data_source* source, void*) {
    Stream& s = *static_cast<Stream*>(source->ptr);
    const std::size_t take = std::min(length, s.to_send.size() - s.sent);
    std::memcpy(buf, s.to_send.data() + s.sent, take);
    s.sent += take;
    if (s.sent == s.to_send.size()) {
      if (s.end_body) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (take == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(take);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    Stream* s = of(user).find(frame->hd.stream_id);
    if (s && std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      s->status = std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t len, void* user) {
    if (Stream* s = of(user).find(id)) s->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
    if (Stream* s = of(user).find(id)) {
      s->closed = true;
      s->error = error;
    }
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) ++of(user).pongs_;
    return 0;
  }

  int fd_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  int pongs_ = 0;
};

// ---- the server under test ---------------------------------------------------------------

// A reply body that gives `chunks` pieces of `size` bytes.
class CountingSource final : public http::BodySource {
 public:
  CountingSource(std::size_t chunks, std::size_t size) : left_(chunks), size_(size) {}
  asio::awaitable<http::BodyChunk> next() override {
    if (left_ == 0) co_return http::BodyChunk(std::nullopt);
    --left_;
    co_return http::BodyChunk(std::string(size_, 'z'));
  }

 private:
  std::size_t left_;
  std::size_t size_;
};

constexpr std::size_t kBigChunks = 512;  // 32 MiB: far more than any socket buffer holds

// A reply body that is one range of an open file; pulling it through next() fails, so a reply
// that arrives whole was copied from the descriptor.
class FileRangeSource final : public http::BodySource {
 public:
  explicit FileRangeSource(http::FileRegion region) : region_(region) {}
  asio::awaitable<http::BodyChunk> next() override {
    co_return http::BodyChunk(fail(ErrorKind::Io, "a file range is not pulled"));
  }
  std::optional<std::uint64_t> length() const override { return region_.length; }
  std::optional<http::FileRegion> file_region() const override { return region_; }

 private:
  http::FileRegion region_;
};

// The descriptor "/file" serves from (the test opens it), and its range.
std::atomic<int> g_file_fd{-1};
constexpr std::uint64_t kFileOffset = 12345;
constexpr std::uint64_t kFileLength = (32ULL << 20) + 7;

// Sensitive to every byte and to its place, so a chunk written at the wrong offset shows.
std::uint64_t body_digest(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h;
}

// A body of n bytes that never repeats within 251 bytes.
std::string patterned_body(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return out;
}

std::shared_ptr<const http::Router> test_router() {
  auto r = std::make_shared<http::Router>();
  r->route("/hello", http::Router::any_method(), [](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::Response::text(200, "hello " + req.method + " " + std::string(http::scheme_name(req.scheme)),
                                   "text/plain");
  });
  r->route("/echo", {"POST"}, [](http::Request& req) -> asio::awaitable<http::Response> {
    std::size_t total = 0;
    while (true) {
      http::BodyChunk c = co_await req.body->read(4096);
      if (!c) co_return http::Response::text(400, c.error().message());
      if (!*c) break;
      total += (*c)->size();
    }
    co_return http::Response::text(200, std::to_string(total));
  });
  r->route("/tally", {"PUT"}, [](http::Request& req) -> asio::awaitable<http::Response> {
    std::string bytes;
    std::size_t reads = 0;
    while (true) {
      http::BodyChunk c = co_await req.body->read(1 << 20);
      if (!c) co_return http::Response::text(400, c.error().message());
      if (!*c) break;
      ++reads;
      bytes += **c;
    }
    co_return http::Response::text(200, std::to_string(reads) + " " + std::to_string(body_digest(bytes)));
  });
  r->route("/chunks", http::Router::any_method(), [](http::Request&) -> asio::awaitable<http::Response> {
    http::Response res;
    res.body = std::make_shared<CountingSource>(3, 5);
    co_return res;
  });
  r->route("/file", http::Router::any_method(), [](http::Request&) -> asio::awaitable<http::Response> {
    http::Response res;
    res.body = std::make_shared<FileRangeSource>(http::FileRegion{g_file_fd.load(), kFileOffset, kFileLength});
    co_return res;
  });
  r->route("/big", http::Router::any_method(), [](http::Request&) -> asio::awaitable<http::Response> {
    http::Response res;
    res.body = std::make_shared<CountingSource>(kBigChunks, 64 * 1024);
    co_return res;
  });
  return r;
}

class WebServerConnections : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) t.wait_for(5s);
  }

  std::uint16_t serve(http::ServerLimits limits, std::shared_ptr<http::TlsContext> tls = nullptr) {
    auto bound = block_on(rt, [&]() -> asio::awaitable<Result<tcp::acceptor>> {
      co_return co_await bind_listener_with_retry(tcp::endpoint(asio::ip::address_v4::loopback(), 0), 0s);
    }());
    EXPECT_TRUE(bound.has_value());
    const std::uint16_t port = bound->local_endpoint().port();
    tasks.push_back(spawn(rt, http::serve_connections(std::move(*bound), test_router(), tls, limits)));
    return port;
  }

  Runtime rt{"qv-web-test", 2, 8};
  std::vector<WebServerTask> tasks;
};

TEST_F(WebServerConnections, KeepAliveAndChunkedReplies) {
  const std::uint16_t port = serve({});
  Client c(port);
  ASSERT_TRUE(c.connected());
  c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /chunks HTTP/1.1\r\nHost: x\r\n\r\n");
  Client::Reply a = c.read_reply();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello GET http");
  Client::Reply b = c.read_reply();
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "zzzzzzzzzzzzzzz");
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world");
  EXPECT_EQ(c.read_reply().body, "11");
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(c.read_reply().body, "5");
  c.send("HEAD /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string rest = c.read_to_end();
  EXPECT_NE(rest.find("content-length: 15"), std::string::npos) << rest;
  EXPECT_TRUE(rest.ends_with("\r\n\r\n")) << rest;
}

// A large body reaches the handler whole and in chunks of many kilobytes, however it is framed:
// a kilobyte a chunk made a gigabyte cost a hundred seconds of processor. Bytes of the next
// request, read from the socket together with the body's end, are that request's.
TEST_F(WebServerConnections, LargeBodiesArriveWholeInLargeChunks) {
  const std::uint16_t port = serve({});
  const std::string body = patterned_body((4u << 20) + 3);
  std::string chunked;
  for (std::size_t at = 0; at < body.size(); at += 300000) {
    const std::string piece = body.substr(at, 300000);
    chunked += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> framings = {
      {"content-length", fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body},
      {"chunked", "Transfer-Encoding: chunked\r\n\r\n" + chunked},
  };
  for (const auto& [name, rest] : framings) {
    SCOPED_TRACE(name);
    Client c(port);
    ASSERT_TRUE(c.connected());
    std::thread sender([&c, &rest] {
      c.send("PUT /tally HTTP/1.1\r\nHost: x\r\n" + rest + "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    });
    const Client::Reply reply = c.read_reply();
    const Client::Reply next = c.read_reply();
    sender.join();
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "hello GET http");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::size_t space = reply.body.find(' ');
    ASSERT_NE(space, std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.substr(space + 1), std::to_string(body_digest(body)));
    // At 64 KiB or more a read, 65 reads at most; at a kilobyte a read, thousands.
    EXPECT_LE(std::stoul(reply.body.substr(0, space)), 400u) << reply.body;
  }
  // HTTP/2 hands on the frames that wait together, in their order.
  Client c(port);
  ASSERT_TRUE(c.connected());
  H2Client h2(c.fd());
  const std::string h2_body = body.substr(0, (1u << 20) + 5);
  const std::int32_t id = h2.request("PUT", "/tally", h2_body);
  ASSERT_TRUE(h2.finish(id));
  EXPECT_EQ(h2.stream(id).status, 200);
  const std::string& answer = h2.stream(id).body;
  EXPECT_EQ(answer.substr(answer.find(' ') + 1), std::to_string(body_digest(h2_body))) << answer;
}

TEST_F(WebServerConnections, BadRequestsAreAnsweredAndOthersStillServed) {
  const std::uint16_t port = serve({});
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /hello HTTP/9.9\r\n\r\n", 400},
      {"GET hello HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& k : cases) {
    Client bad(port);
    bad.send(k.request);
    EXPECT_EQ(bad.read_reply().status, k.status) << k.request.substr(0, 40);
    EXPECT_TRUE(bad.closed_by_server());
    Client good(port);
    good.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(good.read_reply().status, 200);
  }
}

TEST_F(WebServerConnections, SlowAndIdleClientsAreDropped) {
  http::ServerLimits limits;
  limits.header_read_timeout = 300ms;
  limits.idle_timeout = 300ms;
  limits.stall_timeout = 300ms;
  const std::uint16_t port = serve(limits);

  Client silent(port);  // never sends a byte
  Client partial(port);
  partial.send("GET /hello HTTP/1.1\r\nHost:");  // a header that never ends
  Client mid_body(port);
  mid_body.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nonly ten b");
  Client kept(port);
  kept.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(kept.read_reply().status, 200);

  // Others are served while those wait.
  Client other(port);
  other.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(other.read_reply().status, 200);

  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(partial.closed_by_server());
  // The stalled body fails the handler's read and the connection is dropped.
  const std::string answer = mid_body.read_to_end();
  EXPECT_EQ(answer.find("200"), std::string::npos) << answer;
  EXPECT_TRUE(kept.closed_by_server());  // idle after its reply
}

TEST_F(WebServerConnections, ClientsThatStopReadingAreDropped) {
  http::ServerLimits limits;
  limits.stall_timeout = 300ms;
  const std::uint16_t port = serve(limits);
  constexpr std::size_t big = kBigChunks * 64 * 1024;

  // HTTP/1.1: the reply's writes block, then time out.
  Client h1(port);
  int small = 16 * 1024;
  ::setsockopt(h1.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  h1.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");

  // HTTP/2: the stream's flow-control window is never opened again, so its reply waits.
  Client h2c(port);
  H2Client h2(h2c.fd());
  const std::int32_t id = h2.request("GET", "/big", "");
  ASSERT_TRUE(h2.ping());

  // Both clients stop reading for well over the limit; others are still served meanwhile.
  Client other(port);
  other.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(other.read_reply().status, 200);
  std::this_thread::sleep_for(limits.stall_timeout * 5);

  EXPECT_LT(h1.read_to_end().size(), big) << "the stalled HTTP/1.1 reply was not given up";
  ASSERT_TRUE(h2.finish(id));
  EXPECT_EQ(h2.stream(id).status, 200);
  EXPECT_LT(h2.stream(id).body.size(), big) << "the stalled HTTP/2 reply was not given up";
  EXPECT_NE(h2.stream(id).error, 0u);
}

// A file whose byte i is i * 7 mod 251, long enough for the range of "/file".
class FileRangeReplies : public WebServerConnections {
 protected:
  void SetUp() override {
    path = dir.path() / "region.bin";
    std::string content(kFileOffset + kFileLength + 100, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    expected = content.substr(kFileOffset, kFileLength);
    g_file_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(g_file_fd.load(), 0);
  }
  void TearDown() override {
    WebServerConnections::TearDown();
    ::close(g_file_fd.exchange(-1));
  }
  test::TempDir dir;
  std::filesystem::path path;
  std::string expected;
};

TEST_F(FileRangeReplies, AreSentExactlyAndTheConnectionGoesOn) {
  const std::uint16_t port = serve({});
  Client c(port);
  c.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  Client::Reply r = c.read_reply();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.head.find("content-length: " + std::to_string(kFileLength)), std::string::npos) << r.head;
  EXPECT_TRUE(r.body == expected) << "the file range arrived changed (" << r.body.size() << " bytes)";
  // The socket is left as the connection expects it: the next request on it is served.
  c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_reply().body, "hello GET http");
}

TEST_F(FileRangeReplies, ClientsThatStopReadingAreDroppedAndOthersServed) {
  http::ServerLimits limits;
  limits.stall_timeout = 300ms;
  const std::uint16_t port = serve(limits);
  Client stalled(port);
  int small = 16 * 1024;
  ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  stalled.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  Client other(port);
  other.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(other.read_reply().status, 200);
  std::this_thread::sleep_for(limits.stall_timeout * 5);
  EXPECT_LT(stalled.read_to_end().size(), kFileLength) << "the stalled file reply was not given up";
}

// The file is sent from mappings of it: one cut short while its bytes are on the way ends that
// reply early with the bytes it had (a process that read them itself would die of SIGBUS).
TEST_F(FileRangeReplies, AFileCutShortWhileSentEndsOnlyThatReply) {
  const std::uint16_t port = serve({});
  Client c(port);
  int small = 16 * 1024;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  char buf[65536];
  while (got.size() < 64 * 1024) {
    const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  constexpr std::uint64_t kCut = 4u << 20;  // a page boundary
  ASSERT_EQ(::truncate(path.c_str(), kCut), 0);
  got += c.read_to_end();
  const std::size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  const std::string body = got.substr(head + 4);
  EXPECT_LE(body.size(), kCut - kFileOffset);
  EXPECT_TRUE(expected.starts_with(body)) << "the reply carried bytes the file never held";
  Client next(port);
  next.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(next.read_reply().body, "hello GET http");
}

TEST_F(WebServerConnections, Http2StreamsBeyondTheCapAreRefused) {
  http::ServerLimits limits;
  limits.max_concurrent_streams = 3;
  const std::uint16_t port = serve(limits);
  Client c(port);
  // The client opens six streams before it has seen the server's limit.
  H2Client h2(c.fd(), 1000);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(h2.request("POST", "/echo", "x", false));
  ASSERT_TRUE(h2.run_until([&] {
    return std::count_if(ids.begin(), ids.end(), [&](std::int32_t id) { return h2.stream(id).closed; }) >= 3;
  }));
  ASSERT_TRUE(h2.ping());
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(h2.stream(ids[i]).closed, i >= 3) << "stream " << ids[i];
  }
  // The three within the cap go on and finish.
  for (int i = 0; i < 3; ++i) {
    h2.end_body(ids[i]);
    ASSERT_TRUE(h2.finish(ids[i]));
    EXPECT_EQ(h2.stream(ids[i]).body, "1");
  }
  const std::int32_t later = h2.request("GET", "/hello", "");
  ASSERT_TRUE(h2.finish(later));
  EXPECT_EQ(h2.stream(later).body, "hello GET http");
}

TEST_F(WebServerConnections, Http2OversizedHeadersAnswer431) {
  const std::uint16_t port = serve({});
  Client c(port);
  H2Client h2(c.fd());
  const std::int32_t big = h2.request("POST", "/echo", "body", true, {{"x-big", std::string(70 * 1024, 'a')}});
  ASSERT_TRUE(h2.finish(big));
  EXPECT_EQ(h2.stream(big).status, 431);
  const std::int32_t fine = h2.request("POST", "/echo", "body", true, {{"x-fine", std::string(1024, 'a')}});
  ASSERT_TRUE(h2.finish(fine));
  EXPECT_EQ(h2.stream(fine).status, 200);
  EXPECT_EQ(h2.stream(fine).body, "4");
}

TEST_F(WebServerConnections, Http2HeaderThatNeverEndsIsReset) {
  http::ServerLimits limits;
  limits.header_read_timeout = 300ms;
  const std::uint16_t port = serve(limits);
  Client c(port);
  // The preface, empty SETTINGS, then a HEADERS frame for stream 1 (":method GET") that announces
  // CONTINUATION frames which never come.
  using namespace std::string_literals;
  c.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"s + "\0\0\0\4\0\0\0\0\0"s + "\0\0\1\1\0\0\0\0\1\x82"s);
  std::string got;
  bool reset = false;
  char buf[4096];
  while (!reset) {
    const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    // Walk the complete frames: 3 bytes length, type, flags, 4 bytes stream id.
    for (std::size_t at = 0; at + 9 <= got.size();) {
      const auto* b = reinterpret_cast<const unsigned char*>(got.data() + at);
      const std::size_t len = (std::size_t{b[0]} << 16) | (std::size_t{b[1]} << 8) | b[2];
      const std::uint32_t stream = ((b[5] & 0x7fu) << 24) | (b[6] << 16) | (b[7] << 8) | b[8];
      if (at + 9 + len > got.size()) break;
      if (b[3] == 3 && stream == 1) reset = true;  // RST_STREAM
      at += 9 + len;
    }
  }
  EXPECT_TRUE(reset) << "the stream waiting for the rest of its header was not reset";
}

// A TLS client on a blocking socket; ALPN offered as given.
struct TlsClient {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  ~TlsClient() {
    if (ssl) SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  std::string handshake(int fd, std::vector<unsigned char> alpn) {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (!alpn.empty()) SSL_set_alpn_protos(ssl, alpn.data(), static_cast<unsigned>(alpn.size()));
    if (SSL_connect(ssl) != 1) return "<failed>";
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &p, &len);
    return std::string(reinterpret_cast<const char*>(p), len);
  }
};

TEST_F(WebServerConnections, TlsPicksAlpnAndDropsStalledHandshakes) {
  Result<CertificatePem> pem = make_self_signed_cert(std::nullopt, std::chrono::system_clock::now());
  ASSERT_TRUE(pem);
  Result<std::shared_ptr<http::TlsContext>> tls = http::load_tls_context(pem->certificate, pem->private_key);
  ASSERT_TRUE(tls) << tls.error().message();
  http::ServerLimits limits;
  limits.tls_handshake_timeout = 300ms;
  const std::uint16_t port = serve(limits, *tls);

  Client stalled(port);  // connects and never starts the handshake
  ASSERT_TRUE(stalled.connected());

  {
    Client c(port);
    TlsClient t;
    EXPECT_EQ(t.handshake(c.fd(), {8, 'h', 't', 't', 'p', '/', '1', '.', '1'}), "http/1.1");
    const std::string req = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    SSL_write(t.ssl, req.data(), static_cast<int>(req.size()));
    std::string got;
    char buf[4096];
    int n;
    while ((n = SSL_read(t.ssl, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    EXPECT_TRUE(got.ends_with("hello GET https")) << got;
  }
  {
    Client c(port);
    TlsClient t;
    EXPECT_EQ(t.handshake(c.fd(), {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'}), "h2");
  }
  EXPECT_TRUE(stalled.closed_by_server());
}

// Request bodies over HTTP/2: read whole, left unread, reset by the client mid-body, and open
// when the client goes away. Once the server is gone no reader of theirs may be left alive.
TEST(Http2RequestBodies, StreamsWithBodiesAreFreedOnceTheyEnd) {
  std::mutex mu;
  std::condition_variable tracked;
  std::vector<std::weak_ptr<http::BodyReader>> readers;
  auto track = [&](const http::Request& req) {
    std::lock_guard lock(mu);
    readers.push_back(req.body);
    tracked.notify_all();
  };
  // A stream's handler runs on the server's threads: it is reset or left open only once it runs.
  auto handlers_started = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return tracked.wait_for(lock, 10s, [&] { return readers.size() >= n; });
  };
  auto router = std::make_shared<http::Router>();
  router->route("/echo", {"POST"}, [&](http::Request& req) -> asio::awaitable<http::Response> {
    track(req);
    std::size_t total = 0;
    while (true) {
      http::BodyChunk c = co_await req.body->read(4096);
      if (!c) co_return http::Response::text(400, c.error().message());
      if (!*c) break;
      total += (*c)->size();
    }
    co_return http::Response::text(200, std::to_string(total));
  });
  router->route("/ignore", {"POST"}, [&](http::Request& req) -> asio::awaitable<http::Response> {
    track(req);
    co_return http::Response::text(200, "ignored");
  });
  {
    Runtime rt{"qv-h2-body-test", 2, 8};
    auto bound = block_on(rt, [&]() -> asio::awaitable<Result<tcp::acceptor>> {
      co_return co_await bind_listener_with_retry(tcp::endpoint(asio::ip::address_v4::loopback(), 0), 0s);
    }());
    ASSERT_TRUE(bound.has_value());
    const std::uint16_t port = bound->local_endpoint().port();
    WebServerTask task = spawn(rt, http::serve_connections(std::move(*bound), router, nullptr, {}));
    {
      Client c(port);
      ASSERT_TRUE(c.connected());
      H2Client h2(c.fd());
      const std::int32_t whole = h2.request("POST", "/echo", std::string(300 * 1024, 'a'));
      const std::int32_t unread = h2.request("POST", "/ignore", std::string(5000, 'b'));
      ASSERT_TRUE(h2.finish(whole));
      ASSERT_TRUE(h2.finish(unread));
      EXPECT_EQ(h2.stream(whole).status, 200);
      EXPECT_EQ(h2.stream(whole).body, "307200");
      EXPECT_EQ(h2.stream(unread).body, "ignored");

      const std::int32_t reset = h2.request("POST", "/echo", "partial", false);
      ASSERT_TRUE(h2.ping());
      ASSERT_TRUE(handlers_started(3));
      h2.reset(reset);
      ASSERT_TRUE(h2.finish(reset));
      EXPECT_EQ(h2.stream(reset).status, 0) << "a reset stream gets no reply";

      const std::int32_t after = h2.request("POST", "/echo", "after");
      ASSERT_TRUE(h2.finish(after));
      EXPECT_EQ(h2.stream(after).body, "5");

      h2.request("POST", "/echo", "left open", false);
      ASSERT_TRUE(h2.ping());
      ASSERT_TRUE(handlers_started(5));
    }  // the client goes away with a body still open
    task.abort();
    task.wait_for(5s);
  }  // the runtime is gone, and with it every coroutine of the connection
  std::lock_guard lock(mu);
  ASSERT_EQ(readers.size(), 5u);
  for (std::size_t i = 0; i < readers.size(); ++i) EXPECT_TRUE(readers[i].expired()) << "reader " << i;
}

// ---- HTTP/2 reply memory ------------------------------------------------------------------

// A reply body of `total` bytes that honours the connection's chunk bound, counting what it
// was asked for: what it gives is what the server holds or sent.
class BoundedSource final : public http::BodySource {
 public:
  BoundedSource(std::size_t total, std::atomic<std::size_t>& produced) : left_(total), produced_(produced) {}
  asio::awaitable<http::BodyChunk> next() override {
    if (left_ == 0) co_return http::BodyChunk(std::nullopt);
    const std::size_t n = std::min({left_, limit_, std::size_t{64 * 1024}});
    left_ -= n;
    produced_ += n;
    co_return http::BodyChunk(std::string(n, 'w'));
  }
  bool limit_next(std::size_t max_bytes) override {
    limit_ = max_bytes;
    return true;
  }

 private:
  std::size_t left_;
  std::size_t limit_ = SIZE_MAX;
  std::atomic<std::size_t>& produced_;
};

class Http2ReplyMemory : public ::testing::Test {
 protected:
  static constexpr std::size_t kBody = 256 * 1024;

  void TearDown() override {
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) t.wait_for(5s);
  }
  std::uint16_t serve(std::size_t budget_bytes) {
    budget = std::make_shared<http::ReplyBudget>(budget_bytes);
    http::ServerLimits limits;
    limits.reply_budget = budget;
    auto router = std::make_shared<http::Router>();
    router->route("/body", http::Router::any_method(), [this](http::Request&) -> asio::awaitable<http::Response> {
      http::Response res;
      res.body = std::make_shared<BoundedSource>(kBody, produced);
      co_return res;
    });
    auto bound = block_on(rt, [&]() -> asio::awaitable<Result<tcp::acceptor>> {
      co_return co_await bind_listener_with_retry(tcp::endpoint(asio::ip::address_v4::loopback(), 0), 0s);
    }());
    EXPECT_TRUE(bound.has_value());
    const std::uint16_t port = bound->local_endpoint().port();
    tasks.push_back(spawn(rt, http::serve_connections(std::move(*bound), router, nullptr, limits)));
    return port;
  }

  Runtime rt{"qv-h2-memory-test", 2, 8};
  std::vector<WebServerTask> tasks;
  std::shared_ptr<http::ReplyBudget> budget;
  std::atomic<std::size_t> produced{0};
};

TEST_F(Http2ReplyMemory, StreamsReadOnlyWhatTheClientsWindowLetsThemSend) {
  const std::uint16_t port = serve(64ULL << 20);
  constexpr int kStreams = 20;
  constexpr std::int32_t kWindow = 3000;
  Client c(port);
  ASSERT_TRUE(c.connected());
  H2Client h2(c.fd(), 100, 0);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < kStreams; ++i) ids.push_back(h2.request("GET", "/body", ""));
  ASSERT_TRUE(h2.run_until([&] {
    return std::all_of(ids.begin(), ids.end(), [&](std::int32_t id) { return h2.stream(id).status == 200; });
  }));
  ASSERT_TRUE(h2.ping());
  EXPECT_EQ(produced.load(), 0u) << "bodies were read for clients that gave no window";
  EXPECT_EQ(budget->peak(), 0u);

  // Each stream may now send kWindow bytes: it reads exactly those and then waits again.
  for (std::int32_t id : ids) h2.open_window(id, kWindow);
  ASSERT_TRUE(h2.run_until([&] {
    return std::all_of(ids.begin(), ids.end(),
                       [&](std::int32_t id) { return h2.stream(id).body.size() == std::size_t{kWindow}; });
  }));
  ASSERT_TRUE(h2.ping());
  EXPECT_EQ(produced.load(), std::size_t{kStreams} * kWindow);
  EXPECT_LE(budget->peak(), std::size_t{kStreams} * kWindow);
  EXPECT_EQ(budget->held(), 0u);

  // Streams reset with bytes queued give them back while the connection stays open.
  for (std::int32_t id : ids) h2.open_window(id, 100000);
  h2.open_window(0, 8 << 20);
  ASSERT_TRUE(h2.ping());
  for (std::int32_t id : ids) h2.reset(id);
  ASSERT_TRUE(h2.ping());
  EXPECT_TRUE(budget->wait_held_at_most(0, 10s)) << budget->held() << " bytes still held";
}

TEST_F(Http2ReplyMemory, AllConnectionsStayWithinTheBudgetAndGiveItBack) {
  constexpr std::size_t kBudget = 96 * 1024;
  const std::uint16_t port = serve(kBudget);
  constexpr int kConnections = 3, kStreams = 8;
  {
    std::vector<std::unique_ptr<Client>> sockets;
    std::vector<std::unique_ptr<H2Client>> clients;
    std::vector<std::vector<std::int32_t>> ids(kConnections);
    for (int c = 0; c < kConnections; ++c) {
      sockets.push_back(std::make_unique<Client>(port));
      ASSERT_TRUE(sockets.back()->connected());
      clients.push_back(std::make_unique<H2Client>(sockets.back()->fd()));
      for (int i = 0; i < kStreams; ++i) ids[c].push_back(clients[c]->request("GET", "/body", ""));
      ASSERT_TRUE(clients[c]->ping());
    }
    // Every stream wants far more than the budget; the connections are read side by side.
    std::vector<std::thread> readers;
    std::atomic<int> finished{0};
    for (int c = 0; c < kConnections; ++c) {
      readers.emplace_back([&, c] {
        for (std::int32_t id : ids[c]) {
          if (!clients[c]->finish(id)) return;
          if (clients[c]->stream(id).body != std::string(kBody, 'w')) return;
        }
        ++finished;
      });
    }
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(finished.load(), kConnections) << "a reply was cut or wrong";
    EXPECT_GT(budget->peak(), 0u);
    EXPECT_LE(budget->peak(), kBudget);
    // Connections that go away mid-reply give their bytes back too.
    for (int c = 0; c < kConnections; ++c) {
      clients[c]->request("GET", "/body", "");
      ASSERT_TRUE(clients[c]->ping());
    }
  }
  EXPECT_TRUE(budget->wait_held_at_most(0, 10s)) << budget->held() << " bytes still held";
  EXPECT_LE(budget->peak(), kBudget);
}

TEST(ReplyBudgetTest, WaitersAreServedInOrderAsBytesComeBack) {
  http::ReplyBudget b(100);
  EXPECT_TRUE(b.try_take(60));
  std::vector<int> granted;
  const std::uint64_t first = b.wait(50, [&] { granted.push_back(1); });
  b.wait(10, [&] { granted.push_back(2); });  // fits, but waits behind the first
  const std::uint64_t third = b.wait(500, [&] { granted.push_back(3); });  // more than the limit: the limit
  EXPECT_FALSE(b.try_take(1)) << "a newcomer passed the queue";
  EXPECT_TRUE(granted.empty());
  b.give_back(20);
  EXPECT_EQ(granted, (std::vector<int>{1, 2}));
  EXPECT_EQ(b.held(), 100u);
  EXPECT_FALSE(b.cancel(first)) << "a granted wait cannot be cancelled";
  EXPECT_TRUE(b.cancel(third));
  b.take_anyway(30);
  EXPECT_EQ(b.held(), 130u);
  EXPECT_EQ(b.peak(), 130u);
  b.give_back(130);
  EXPECT_EQ(b.held(), 0u);
  EXPECT_TRUE(b.wait_held_at_most(0, 0ms));
  EXPECT_EQ(granted.size(), 2u);
}

TEST(TlsContextLoading, RefusesBadKeyMaterial) {
  Result<CertificatePem> a = make_self_signed_cert(std::nullopt, std::chrono::system_clock::now());
  Result<CertificatePem> b = make_self_signed_cert(std::nullopt, std::chrono::system_clock::now());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(http::load_tls_context(a->certificate, a->private_key));
  EXPECT_FALSE(http::load_tls_context(a->certificate, a->private_key + b->private_key));
  EXPECT_FALSE(http::load_tls_context(a->certificate, ""));
  EXPECT_FALSE(http::load_tls_context(a->certificate, b->private_key));  // not its key
  EXPECT_FALSE(http::load_tls_context("not a certificate", a->private_key));
}

TEST(BindRetry, AddressInUseIsRetriedUntilFreed) {
  Runtime rt{"qv-bind-test", 1, 4};
  // Hold a port with a listening socket.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);
  const tcp::endpoint address(asio::ip::address_v4::loopback(), port);

  // Without a budget: one attempt, the error.
  auto once = block_on(rt, bind_listener_with_retry(address, 0s));
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().os_code(), EADDRINUSE);

  // With one: retried, and bound once the holder lets go.
  std::atomic<int> retries{0};
  int held = holder;
  auto bound = block_on(rt, bind_listener_with_retry(address, 20s, [&] {
                          if (retries++ == 1) ::close(held);
                        }));
  ASSERT_TRUE(bound);
  EXPECT_EQ(retries.load(), 2);
  EXPECT_EQ(bound->local_endpoint().port(), port);

  // Other errors are not retried.
  retries = 0;
  auto foreign = block_on(rt, bind_listener_with_retry(
                                  tcp::endpoint(asio::ip::make_address("192.0.2.1"), 0), 20s,
                                  [&] { ++retries; }));
  EXPECT_FALSE(foreign);
  EXPECT_EQ(retries.load(), 0);
}

// start_web_server and its restart over a real config.toml in a private data folder.
class WebServerStart : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_dir = data_dir_string();
    set_data_dir((tmp.path() / "data").string());
    fs::create_directories(tmp.path() / "data" / "wwwroot");
    std::ofstream(tmp.path() / "data" / "wwwroot" / "index.html") << "<h1>ui</h1>";
  }
  void TearDown() override {
    block_on(rt, handles.stop_all(2s));
    set_data_dir(saved_dir);
  }
  static std::uint16_t free_port() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin6_port);
  }
  ConfigFile& config(std::uint16_t http_port, std::string extra = "") {
    const fs::path p = tmp.path() / "data" / "config.toml";
    std::ofstream(p) << fmt::format("[webconfig]\nhttp_port = {}\nhttps_port = {}\n{}", http_port,
                                    free_port(), extra);
    file = std::make_unique<ConfigFile>(p);
    EXPECT_TRUE(file->load());
    return *file;
  }
  static std::string get(std::uint16_t port, std::string path, bool v6 = false) {
    Client c(port, v6);
    if (!c.connected()) return "<refused>";
    c.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    Client::Reply r = c.read_reply();
    return std::to_string(r.status) + " " + r.body;
  }

  test::TempDir tmp;
  std::string saved_dir;
  Runtime rt{"qv-start-test", 2, 8};
  std::unique_ptr<ConfigFile> file;
  WebServerHandles handles;
};

TEST_F(WebServerStart, ServesBothStacksAndFailsWhenNoHttpPortBinds) {
  const std::uint16_t port = free_port();
  auto started = block_on(rt, start_web_server(config(port, "enable_https = false\n")));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->size(), 2u);  // one listener per stack
  block_on(rt, handles.store(std::move(*started)));
  EXPECT_EQ(get(port, "/"), "200 <h1>ui</h1>");
  EXPECT_EQ(get(port, "/", true), "200 <h1>ui</h1>");
  EXPECT_EQ(get(port, "/log/x.log"), "403 Invalid signature");
  EXPECT_EQ(get(port, "/dav/a").substr(0, 3), "501");
  EXPECT_FALSE(handles.none_left());

  // A missing certificate: logged, HTTPS skipped, HTTP still starts.
  const std::uint16_t second = free_port();
  auto with_bad_tls = block_on(rt, start_web_server(config(second, "enable_https = true\ncert_file = \"/nonexistent.crt\"\nkey_file = \"/nonexistent.key\"\n")));
  ASSERT_TRUE(with_bad_tls);
  EXPECT_EQ(get(second, "/"), "200 <h1>ui</h1>");
  for (auto& t : *with_bad_tls) t.abort();
}

TEST_F(WebServerStart, TheAccessLogFollowsTheWebDavSettingFromTheStartOn) {
  set_dav_access_log_switch({});
  set_dav_config_flag_d(true);
  auto logged = [] {
    return web_access_entry(WebRoute::Webdav, {}, "PROPFIND", "/dav/a", "192.0.2.4:5100", 207, std::nullopt,
                            "user", std::nullopt, std::nullopt)
        .has_value();
  };
  EXPECT_FALSE(logged()) << "nothing is installed before the start";
  auto started = block_on(rt, start_web_server(config(free_port(), "enable_https = false\n")));
  ASSERT_TRUE(started) << started.error().message();
  block_on(rt, handles.store(std::move(*started)));
  EXPECT_TRUE(logged());
  set_dav_config_flag_d(false);  // a settings change applies to the next request
  EXPECT_FALSE(logged());
  set_dav_config_flag_d(true);
  EXPECT_TRUE(logged());
  set_dav_config_flag_d(false);
}

TEST_F(WebServerStart, RestartMovesToTheNewPortWhileAnOpenDownloadGoesOn) {
  const std::uint16_t old_port = free_port();
  const fs::path big = tmp.path() / "data" / "wwwroot" / "big.bin";
  std::ofstream(big) << std::string(8 * 1024 * 1024, 'b');
  auto started = block_on(rt, start_web_server(config(old_port, "enable_https = false\n")));
  ASSERT_TRUE(started);
  block_on(rt, handles.store(std::move(*started)));

  // A download on the old listener, read slowly.
  Client download(old_port);
  download.send("GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  char first[1024];
  const ssize_t n = ::recv(download.fd(), first, sizeof first, 0);
  ASSERT_GT(n, 0);

  const std::uint16_t new_port = free_port();
  config(new_port, "enable_https = false\n");
  Result<void> restarted = block_on(rt, restart_web_servers(handles, *file));
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_EQ(get(new_port, "/"), "200 <h1>ui</h1>");
  EXPECT_EQ(get(old_port, "/"), "<refused>");
  EXPECT_FALSE(handles.none_left());

  const std::string all = std::string(first, static_cast<std::size_t>(n)) + download.read_to_end();
  const std::size_t head = all.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(all.size() - head - 4, 8u * 1024 * 1024) << "the download was cut";
}

TEST_F(WebServerStart, WebRootIsResolvedAgainstTheDataFolderThenTheFallbacks) {
  const fs::path data = tmp.path() / "data";
  const fs::path beside_exe = fs::read_symlink("/proc/self/exe").parent_path() / "wwwroot";
  ASSERT_FALSE(fs::exists(beside_exe)) << "the fallback beside the test program would hide the others";
  WebConfig web;
  fs::create_directories(data / "web");
  web.www_root = "web";
  EXPECT_EQ(resolve_www_root(web), data / "web");
  web.www_root = (tmp.path() / "elsewhere").string();
  fs::create_directories(web.www_root);
  EXPECT_EQ(resolve_www_root(web), tmp.path() / "elsewhere");

  // Missing: "wwwroot" beside the data folder when it exists, else the path as configured.
  web.www_root = "missing";
  EXPECT_EQ(resolve_www_root(web), data / "missing");
  fs::create_directories(tmp.path() / "wwwroot");
  EXPECT_EQ(resolve_www_root(web), tmp.path() / "wwwroot");
}

TEST(WebServerHandlesTest, NoneLeftOnceEveryListenerEndedOnItsOwn) {
  Runtime rt{"qv-handles-test", 1, 4};
  WebServerHandles handles;
  EXPECT_TRUE(handles.none_left());  // an empty list counts as none left
  std::vector<WebServerTask> tasks;
  tasks.push_back(spawn(rt, []() -> asio::awaitable<Result<void>> {
    co_return fail(ErrorKind::Io, "accept failed");
  }()));
  tasks.push_back(spawn(rt, []() -> asio::awaitable<Result<void>> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
    co_return Result<void>{};
  }()));
  tasks[0].wait_for(5s);
  block_on(rt, handles.store(std::move(tasks)));
  EXPECT_FALSE(handles.none_left());
  EXPECT_EQ(handles.size(), 1u);
  handles.abort_all();
  EXPECT_TRUE(handles.none_left());
}

}  // namespace
}  // namespace qv
