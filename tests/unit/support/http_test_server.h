// Loopback peers for the HTTP client tests: a small HTTP/1.1 server (Boost.Beast) whose answers
// come from a handler, and a SOCKS5 proxy with optional user/password authentication. Each runs
// its own io_context on one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace qv::test {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

// Byte i of a generated body.
inline char pattern_byte(std::uint64_t i) { return static_cast<char>('a' + i % 23); }
inline std::string pattern_body(std::uint64_t offset, std::uint64_t n) {
  std::string s(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) s[i] = pattern_byte(offset + i);
  return s;
}

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint64_t connection = 0;
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

struct Reply {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  Reply() = default;
  Reply(unsigned s, Headers h = {}, std::string b = {}, std::optional<std::uint64_t> generated = std::nullopt)
      : status(s), headers(std::move(h)), body(std::move(b)), generated_size(generated) {}

  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A generated body of this many pattern bytes (from pattern offset `generated_offset`).
  std::optional<std::uint64_t> generated_size;
  std::uint64_t generated_offset = 0;
  // Never answer (the connection stays open until the server stops).
  bool hang = false;
  // Wait for release_held() before the head, or between the head and the body.
  enum class Hold : std::uint8_t { No, BeforeHead, BeforeBody };
  Hold hold = Hold::No;
  // Wait this long before the head.
  std::chrono::milliseconds delay{0};
};

class TestHttpServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  explicit TestHttpServer(Handler handler) : handler_(std::move(handler)), acceptor_(io_) {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    net::co_spawn(io_, accept_loop(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestHttpServer() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::uint64_t connections_accepted() const { return accepted_.load(); }
  std::uint64_t connections_closed() const { return closed_.load(); }
  std::uint64_t body_bytes_sent() const { return body_sent_.load(); }

  // Lets every held reply (and those held later) go on.
  void release_held() {
    net::post(io_, [this] {
      released_ = true;
      release_timer_.cancel();
    });
  }
  // Wait until this many requests have arrived, or this many connections have closed; false
  // when the limit passed first.
  bool wait_for_requests(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
  }
  bool wait_for_closed(std::uint64_t n, std::chrono::seconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return closed_.load() >= n; });
  }

  // Waits (bounded) until pred holds.
  template <class Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }

 private:
  net::awaitable<void> accept_loop() {
    while (true) {
      tcp::socket s = co_await acceptor_.async_accept(net::use_awaitable);
      std::uint64_t id = ++accepted_;
      net::co_spawn(io_, session(std::move(s), id), net::detached);
    }
  }

  net::awaitable<void> session(tcp::socket s, std::uint64_t id) {
    boost::beast::flat_buffer buf;
    try {
      while (true) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(1024ull * 1024 * 1024);
        co_await http::async_read(s, buf, parser, net::use_awaitable);
        auto& req = parser.get();
        SeenRequest seen;
        seen.method = std::string(req.method_string());
        seen.target = std::string(req.target());
        for (const auto& f : req) seen.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        seen.body = req.body();
        seen.connection = id;
        {
          std::lock_guard lock(mutex_);
          seen_.push_back(seen);
        }
        changed_.notify_all();
        Reply r = handler_(seen);
        if (r.delay.count() > 0 || r.hang) {
          net::steady_timer t(io_, r.hang ? std::chrono::hours(1) : r.delay);
          co_await t.async_wait(net::use_awaitable);
        }
        if (r.hold == Reply::Hold::BeforeHead) co_await held();
        const std::uint64_t size = r.generated_size ? *r.generated_size : r.body.size();
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                           std::string(http::obsolete_reason(static_cast<http::status>(r.status))) + "\r\n";
        bool has_length = false;
        for (const auto& [k, v] : r.headers) {
          head += k + ": " + v + "\r\n";
          if (k == "Content-Length") has_length = true;
        }
        if (!has_length) head += "Content-Length: " + std::to_string(size) + "\r\n";
        head += "\r\n";
        co_await net::async_write(s, net::buffer(head), net::use_awaitable);
        if (seen.method == "HEAD") continue;
        if (r.hold == Reply::Hold::BeforeBody) co_await held();
        if (r.generated_size) {
          std::uint64_t sent = 0;
          while (sent < size) {
            std::uint64_t n = std::min<std::uint64_t>(64 * 1024, size - sent);
            std::string piece = pattern_body(r.generated_offset + sent, n);
            co_await net::async_write(s, net::buffer(piece), net::use_awaitable);
            sent += n;
            body_sent_ += n;
          }
        } else {
          co_await net::async_write(s, net::buffer(r.body), net::use_awaitable);
        }
      }
    } catch (const std::exception&) {
    }
    {
      std::lock_guard lock(mutex_);
      ++closed_;
    }
    changed_.notify_all();
  }

  net::awaitable<void> held() {
    if (released_) co_return;
    boost::system::error_code ignored;
    co_await release_timer_.async_wait(net::redirect_error(net::use_awaitable, ignored));
  }

  Handler handler_;
  net::io_context io_;
  tcp::acceptor acceptor_;
  // Held replies wait on it until it is cancelled; both are used on the server's thread only.
  net::steady_timer release_timer_{io_, net::steady_timer::time_point::max()};
  bool released_ = false;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<SeenRequest> seen_;
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> closed_{0};
  std::atomic<std::uint64_t> body_sent_{0};
};

// A SOCKS5 proxy (RFC 1928/1929): no authentication, or user/password when credentials are
// given. Connects only to loopback targets.
class TestSocks5Proxy {
 public:
  explicit TestSocks5Proxy(std::optional<std::pair<std::string, std::string>> credentials = std::nullopt)
      : credentials_(std::move(credentials)), acceptor_(io_) {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    net::co_spawn(io_, accept_loop(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestSocks5Proxy() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::uint64_t tunnels() const { return tunnels_.load(); }
  std::uint64_t refused() const { return refused_.load(); }
  // The host names or addresses clients asked for.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  net::awaitable<void> accept_loop() {
    while (true) {
      tcp::socket s = co_await acceptor_.async_accept(net::use_awaitable);
      net::co_spawn(io_, session(std::move(s)), net::detached);
    }
  }

  static net::awaitable<void> relay(tcp::socket& from, tcp::socket& to) {
    std::array<char, 16384> buf;
    try {
      while (true) {
        std::size_t n = co_await from.async_read_some(net::buffer(buf), net::use_awaitable);
        co_await net::async_write(to, net::buffer(buf.data(), n), net::use_awaitable);
      }
    } catch (const std::exception&) {
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  net::awaitable<void> session(tcp::socket s) {
    try {
      std::uint8_t hello[2];
      co_await net::async_read(s, net::buffer(hello), net::use_awaitable);
      std::vector<std::uint8_t> methods(hello[1]);
      co_await net::async_read(s, net::buffer(methods), net::use_awaitable);
      const std::uint8_t want = credentials_ ? 0x02 : 0x00;
      if (std::find(methods.begin(), methods.end(), want) == methods.end()) {
        std::uint8_t no[2] = {5, 0xFF};
        co_await net::async_write(s, net::buffer(no), net::use_awaitable);
        ++refused_;
        co_return;
      }
      std::uint8_t choice[2] = {5, want};
      co_await net::async_write(s, net::buffer(choice), net::use_awaitable);
      if (credentials_) {
        std::uint8_t ver_ulen[2];
        co_await net::async_read(s, net::buffer(ver_ulen), net::use_awaitable);
        std::string user(ver_ulen[1], '\0');
        co_await net::async_read(s, net::buffer(user), net::use_awaitable);
        std::uint8_t plen;
        co_await net::async_read(s, net::buffer(&plen, 1), net::use_awaitable);
        std::string pass(plen, '\0');
        co_await net::async_read(s, net::buffer(pass), net::use_awaitable);
        const bool ok = user == credentials_->first && pass == credentials_->second;
        std::uint8_t status[2] = {1, static_cast<std::uint8_t>(ok ? 0 : 1)};
        co_await net::async_write(s, net::buffer(status), net::use_awaitable);
        if (!ok) {
          ++refused_;
          co_return;
        }
      }
      std::uint8_t req[4];
      co_await net::async_read(s, net::buffer(req), net::use_awaitable);
      std::string host;
      if (req[3] == 0x01) {
        std::array<std::uint8_t, 4> a;
        co_await net::async_read(s, net::buffer(a), net::use_awaitable);
        host = net::ip::address_v4(a).to_string();
      } else if (req[3] == 0x03) {
        std::uint8_t len;
        co_await net::async_read(s, net::buffer(&len, 1), net::use_awaitable);
        host.resize(len);
        co_await net::async_read(s, net::buffer(host), net::use_awaitable);
      } else {
        co_return;
      }
      std::uint8_t port_bytes[2];
      co_await net::async_read(s, net::buffer(port_bytes), net::use_awaitable);
      const std::uint16_t port = static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
      {
        std::lock_guard lock(mutex_);
        targets_.push_back(host);
      }
      // Loopback only.
      std::string address = host == "localhost" ? "127.0.0.1" : host;
      tcp::socket upstream(io_);
      co_await upstream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), net::use_awaitable);
      (void)address;
      std::uint8_t reply[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
      co_await net::async_write(s, net::buffer(reply), net::use_awaitable);
      ++tunnels_;
      auto a = std::make_shared<tcp::socket>(std::move(s));
      auto b = std::make_shared<tcp::socket>(std::move(upstream));
      net::co_spawn(io_, [a, b]() -> net::awaitable<void> { co_await relay(*a, *b); }, net::detached);
      net::co_spawn(io_, [a, b]() -> net::awaitable<void> { co_await relay(*b, *a); }, net::detached);
    } catch (const std::exception&) {
    }
  }

  std::optional<std::pair<std::string, std::string>> credentials_;
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::atomic<std::uint64_t> tunnels_{0};
  std::atomic<std::uint64_t> refused_{0};
};

// An HTTP CONNECT proxy: tunnels to loopback ports and records each CONNECT line with its
// Proxy-Authorization value.
class TestConnectProxy {
 public:
  TestConnectProxy() : acceptor_(io_) {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    net::co_spawn(io_, accept_loop(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestConnectProxy() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // "authority|Proxy-Authorization" of each tunnel asked for.
  std::vector<std::string> connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
  }

 private:
  net::awaitable<void> accept_loop() {
    while (true) {
      tcp::socket s = co_await acceptor_.async_accept(net::use_awaitable);
      net::co_spawn(io_, session(std::move(s)), net::detached);
    }
  }

  static net::awaitable<void> relay(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buf;
    try {
      while (true) {
        std::size_t n = co_await from->async_read_some(net::buffer(buf), net::use_awaitable);
        co_await net::async_write(*to, net::buffer(buf.data(), n), net::use_awaitable);
      }
    } catch (const std::exception&) {
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  net::awaitable<void> session(tcp::socket s) {
    try {
      boost::beast::flat_buffer buf;
      http::request_parser<http::empty_body> parser;
      co_await http::async_read_header(s, buf, parser, net::use_awaitable);
      auto& req = parser.get();
      const std::string authority(req.target());
      {
        std::lock_guard lock(mutex_);
        connects_.push_back(authority + "|" + std::string(req[http::field::proxy_authorization]));
      }
      auto colon = authority.rfind(':');
      if (req.method() != http::verb::connect || colon == std::string::npos) co_return;
      const auto port = static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)));
      auto upstream = std::make_shared<tcp::socket>(io_);
      co_await upstream->async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), net::use_awaitable);
      const std::string ok = "HTTP/1.1 200 Connection Established\r\n\r\n";
      co_await net::async_write(s, net::buffer(ok), net::use_awaitable);
      auto client = std::make_shared<tcp::socket>(std::move(s));
      if (buf.size() > 0) co_await net::async_write(*upstream, buf.data(), net::use_awaitable);
      net::co_spawn(io_, relay(client, upstream), net::detached);
      net::co_spawn(io_, relay(upstream, client), net::detached);
    } catch (const std::exception&) {
    }
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> connects_;
};

}  // namespace qv::test
