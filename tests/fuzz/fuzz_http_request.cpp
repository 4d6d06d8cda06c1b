// Requests as a client sends them, through the real connection code, router and static files of
// the web server on loopback. Each input is one connection: its bytes are sent, the sending side
// is closed and the answer read to the end. Every answer must be a well-formed status line (or
// none at all), the server must keep serving, and no answer may carry a byte of the file that
// sits beside the web root, whether asked for with "..", escapes, NUL or a symbolic link.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/runtime.h"
#include "fuzzer.h"
#include "server/listener.h"
#include "server/router.h"
#include "server/web_server.h"

namespace qv::fuzz {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kSecret = "SECRET-BESIDE-THE-ROOT";

class Server {
 public:
  Server() {
    char tmpl[] = "/tmp/qv-fuzz-http-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) fail("cannot make a temporary folder");
    dir_ = tmpl;
    const fs::path www = dir_ / "www";
    fs::create_directories(www / "sub");
    std::ofstream(www / "index.html") << "<h1>index</h1>";
    std::ofstream(www / "sub" / "index.html") << "<p>sub</p>";
    std::ofstream(www / "a.txt") << std::string(100, 'a');
    std::ofstream(dir_ / "secret.txt") << kSecret;
    fs::create_symlink("../secret.txt", www / "link.txt");
    fs::create_directory_symlink("..", www / "sub" / "up");

    config_ = std::make_unique<ConfigFile>(dir_ / "config.toml");
    http::ServerLimits limits;
    limits.header_read_timeout = 2s;
    limits.idle_timeout = 2s;
    limits.stall_timeout = 2s;
    auto router = build_web_router(*config_, www);
    auto bound = block_on(rt_, bind_listener_with_retry(tcp::endpoint(asio::ip::address_v4::loopback(), 0), 0s));
    if (!bound) fail("cannot bind a loopback port");
    port_ = bound->local_endpoint().port();
    task_ = spawn(rt_, http::serve_connections(std::move(*bound), router, nullptr, limits));
  }
  ~Server() {
    task_.abort();
    task_.wait_for(5s);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Sends the bytes on a new connection and gives back all the server answered; nullopt when
  // the server did not close within the guard time.
  std::optional<std::string> exchange(std::string_view request) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fail("the server no longer accepts connections");
    }
    while (!request.empty()) {
      const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // the server closed early: its answer is still read below
      request.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[16384];
    while (true) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) break;
      if (n < 0) {
        const bool timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
        ::close(fd);
        if (timed_out) return std::nullopt;
        return out;  // reset by the server after its answer
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }

 private:
  fs::path dir_;
  Runtime rt_{"qv-fuzz-http", 2, 4};
  std::unique_ptr<ConfigFile> config_;
  std::uint16_t port_ = 0;
  WebServerTask task_;
};

const Server& server() {
  static Server s;
  return s;
}

bool is_status_line(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return false;
  for (std::size_t i = 9; i < 12; ++i) {
    if (answer[i] < '0' || answer[i] > '9') return false;
  }
  return answer[9] >= '1' && answer[9] <= '5';
}

Verdict run(Input input) {
  const std::string_view request = text_of(input);
  const std::optional<std::string> answer = server().exchange(request);
  check(answer.has_value(), "the server neither answered nor closed the connection");
  check(answer->find(kSecret) == std::string::npos, "a file outside the web root was served");
  if (answer->empty()) return Verdict::Rejected;
  if (request.starts_with("PRI * HTTP/2.0")) return Verdict::Accepted;  // binary h2 frames
  check(is_status_line(*answer), "an answer without a status line: " + answer->substr(0, 80));
  return Verdict::Accepted;
}

std::vector<Bytes> seeds() {
  return {
      bytes_of("GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
      bytes_of("GET /a.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=2-9\r\n\r\nGET /sub/ HTTP/1.1\r\nHost: x\r\n\r\n"),
      bytes_of("HEAD /sub/index.html HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, br\r\n\r\n"),
      bytes_of("GET /sub/up/a.txt HTTP/1.0\r\n\r\n"),
      bytes_of("POST /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
      bytes_of("PUT /log/x.log?sig=abc HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"),
      bytes_of("OPTIONS /quorvalent.QuorvalentFileSrv/GetToken HTTP/1.1\r\nHost: x\r\nOrigin: http://o\r\n"
               "Access-Control-Request-Method: POST\r\n\r\n"),
      bytes_of("GET /%2e%2e/secret.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
      bytes_of(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9)),
  };
}

const Register reg({"http_request", seeds,
                    [] {
                      auto words = text_dictionary();
                      for (const char* word :
                           {"\r\n", "\r\n\r\n", " HTTP/1.1", "GET ", "HEAD ", "POST ", "../", "..%2f", "%2e%2e",
                            "%2E%2E/", "%00", "%", "/link.txt", "/sub/up/", "//", "secret.txt", "Host: x\r\n",
                            "Content-Length: ", "Transfer-Encoding: chunked\r\n", "Range: bytes=", "0-",
                            "Expect: 100-continue\r\n", "Connection: close\r\n", "Accept-Encoding: br\r\n",
                            "If-None-Match: ", "?sig=", "/log/", "/static/http/h/1/", "/dav/"}) {
                        words.emplace_back(word);
                      }
                      return words;
                    }(),
                    run});

}  // namespace
}  // namespace qv::fuzz
