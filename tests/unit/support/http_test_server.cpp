// The loopback peers of http_test_server.h: each keeps its io_context, acceptor and thread in a
// State, accepts on 127.0.0.1 at a free port and serves every connection in a coroutine.
#include "support/http_test_server.h"

#include <array>
#include <condition_variable>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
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

namespace {

// An acceptor listening on 127.0.0.1 at a port the system picks.
tcp::acceptor loopback_acceptor(net::io_context& io, bool reuse_address) {
  tcp::acceptor acceptor(io);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  // The option counts only when it is set after open() and before bind().
  if (reuse_address) acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  return acceptor;
}

// Copies bytes from one socket to the other until either side ends, then half-closes the target.
net::awaitable<void> relay(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::array<char, 16384> buf;
  try {
    while (true) {
      // The end of the stream arrives as an exception, which is the way out of this endless loop.
      std::size_t n = co_await from->async_read_some(net::buffer(buf), net::use_awaitable);
      co_await net::async_write(*to, net::buffer(buf.data(), n), net::use_awaitable);
    }
  } catch (const std::exception&) {
  }
  boost::system::error_code ignored;
  // Only the sending side is shut, so the relay for the other direction can still deliver what is
  // under way. The sockets close when the last relay holding them ends.
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

// Counts itself in a counter for as long as it lives.
struct InProgress {
  // Being a scope object, it counts down on every exit: a continue, a break, an exception or the
  // destruction of a suspended coroutine.
  explicit InProgress(std::atomic<std::uint64_t>& counter) : n(counter) { ++n; }
  ~InProgress() { --n; }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;
  std::atomic<std::uint64_t>& n;
};

// The io_context, acceptor and thread every peer has. The thread starts when the peer is ready.
struct LoopbackPeer {
  explicit LoopbackPeer(bool reuse_address) : acceptor(loopback_acceptor(io, reuse_address)) {
    // The bind asked for port 0, so the real number is known only from the bound acceptor.
    port = acceptor.local_endpoint().port();
  }
  ~LoopbackPeer() { stop(); }
  // Stops the loop without waiting for suspended sessions; their frames are destroyed later with
  // the io_context. A second call does no harm, since the thread is then no longer joinable.
  void stop() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
  template <class Session>
  void start(Session session) {
    // The accept loop is queued before the thread starts; with no work, run() would return at
    // once.
    net::co_spawn(io, accept_loop(std::move(session)), net::detached);
    thread = std::thread([this] { io.run(); });
  }
  template <class Session>
  net::awaitable<void> accept_loop(Session session) {
    while (true) {
      tcp::socket s = co_await acceptor.async_accept(net::use_awaitable);
      // Each session is a coroutine of its own, so one that waits does not keep the next
      // connection from being accepted.
      net::co_spawn(io, session(std::move(s)), net::detached);
    }
  }

  // Declared before the acceptor, which is built on it and must be destroyed first.
  net::io_context io;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::thread thread;
};

}  // namespace

// --- TestHttpServer ---------------------------------------------------------------------------

struct TestHttpServer::State {
  explicit State(Handler h) : handler(std::move(h)), peer(true) {}
  // The sessions use the release timer below the peer: stop them first.
  ~State() { peer.stop(); }

  // The flag check and the wait cannot be split by a release, because release_held() posts its
  // work to this same thread. Once released is set, later replies pass straight through.
  net::awaitable<void> held() {
    if (released) co_return;
    boost::system::error_code ignored;
    // The timer never expires by itself, so only cancel() ends the wait. The cancellation goes
    // into an error code, as an exception would end the session instead of resuming the reply.
    co_await release_timer.async_wait(net::redirect_error(net::use_awaitable, ignored));
  }

  net::awaitable<void> session(tcp::socket s) {
    const std::uint64_t id = ++accepted;
    // Lives as long as the connection: a read may take in bytes of the next request, which the
    // next round needs.
    boost::beast::flat_buffer buf;
    try {
      while (true) {
        // A parser handles one message only, so each request on the connection gets a new one.
        http::request_parser<http::string_body> parser;
        // Beast's default limit for request bodies is far lower (1 MB), so large uploads need this
        // 1 GiB limit.
        parser.body_limit(1024ull * 1024 * 1024);
        co_await http::async_read(s, buf, parser, net::use_awaitable);
        auto& req = parser.get();
        const InProgress answering(replying);
        SeenRequest seen;
        seen.method = std::string(req.method_string());
        seen.target = std::string(req.target());
        for (const auto& f : req) seen.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        seen.body = req.body();
        seen.connection = id;
        {
          std::lock_guard lock(mutex);
          // Recorded before the handler runs, so wait_for_requests() can return while the reply is
          // still delayed or held.
          seen_requests.push_back(seen);
        }
        changed.notify_all();
        // Runs on the server's only thread and without the lock. A handler that blocks stalls
        // every connection; waits belong in delay, hang or hold.
        Reply r = handler(seen);
        if (r.delay.count() > 0 || r.hang) {
          // A hanging reply is an hour's wait in this coroutine alone. Destroying the server does
          // not sit it out, since stop() leaves the coroutine suspended.
          net::steady_timer t(peer.io, r.hang ? std::chrono::hours(1) : r.delay);
          co_await t.async_wait(net::use_awaitable);
        }
        if (r.hold == Reply::Hold::BeforeHead) co_await held();
        // The full size is announced even when drop_after will cut the body short, so that the
        // client can notice the loss.
        const std::uint64_t size = r.generated_size ? *r.generated_size : r.body.size();
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                           std::string(http::obsolete_reason(static_cast<http::status>(r.status))) + "\r\n";
        bool has_length = false;
        for (const auto& [k, v] : r.headers) {
          head += k + ": " + v + "\r\n";
          // A handler that sets Content-Length itself keeps its value, even one that differs from
          // the body.
          if (k == "Content-Length") has_length = true;
        }
        if (!has_length) head += "Content-Length: " + std::to_string(size) + "\r\n";
        head += "\r\n";
        co_await net::async_write(s, net::buffer(head), net::use_awaitable);
        // A HEAD reply ends after the head, so a BeforeBody hold has no effect on it.
        if (seen.method == "HEAD") continue;
        if (r.hold == Reply::Hold::BeforeBody) co_await held();
        if (r.generated_size) {
          std::uint64_t sent = 0;
          // With a size of 1000 and drop_after 100, stop is 100; a drop_after beyond the size
          // changes nothing.
          const std::uint64_t stop = std::min(size, r.drop_after.value_or(size));
          const auto began = std::chrono::steady_clock::now();
          while (sent < stop) {
            // Pieces keep memory small however large the body is: 150000 bytes go out as 65536,
            // 65536 and 18928.
            std::uint64_t n = std::min<std::uint64_t>(64 * 1024, stop - sent);
            std::string piece = pattern_body(r.generated_offset + sent, n);
            co_await net::async_write(s, net::buffer(piece), net::use_awaitable);
            sent += n;
            body_sent += n;
            if (r.bytes_per_second > 0) {
              // The deadline is counted from the start of the body, so late wake-ups do not add
              // up. At 65536 bytes per second the first full piece is due after 1000000
              // microseconds.
              net::steady_timer t(peer.io, began + std::chrono::microseconds(sent * 1000000 / r.bytes_per_second));
              co_await t.async_wait(net::use_awaitable);
            }
          }
          // Leaving the loop ends the session, and with it the connection, short of the announced
          // length.
          if (stop < size) break;
        } else {
          co_await net::async_write(s, net::buffer(r.body), net::use_awaitable);
        }
      }
    } catch (const std::exception&) {
    }
    {
      // closed is atomic, yet it is raised under the mutex: otherwise a waiter could test the old
      // count, miss the notification and sleep until its limit.
      std::lock_guard lock(mutex);
      ++closed;
    }
    changed.notify_all();
  }

  Handler handler;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<SeenRequest> seen_requests;
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> closed{0};
  std::atomic<std::uint64_t> body_sent{0};
  std::atomic<std::uint64_t> replying{0};
  // Declared after the counters, mutex and request list, so it is destroyed before them.
  // Destroying its io_context ends suspended sessions, which still count down replying.
  LoopbackPeer peer;
  // Held replies wait on it until it is cancelled; both are used on the server's thread only.
  net::steady_timer release_timer{peer.io, net::steady_timer::time_point::max()};
  bool released = false;
};

TestHttpServer::TestHttpServer(Handler handler) : state_(std::make_unique<State>(std::move(handler))) {
  // The raw pointer holds because the State stays at one heap address and its destructor joins the
  // thread first. Starting here, not in State, means sessions see only a fully built State.
  state_->peer.start([s = state_.get()](tcp::socket socket) { return s->session(std::move(socket)); });
}
// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares it.
TestHttpServer::~TestHttpServer() = default;
std::uint16_t TestHttpServer::port() const { return state_->peer.port; }
std::vector<SeenRequest> TestHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen_requests;
}
std::uint64_t TestHttpServer::connections_accepted() const { return state_->accepted.load(); }
std::uint64_t TestHttpServer::connections_closed() const { return state_->closed.load(); }
std::uint64_t TestHttpServer::body_bytes_sent() const { return state_->body_sent.load(); }
std::uint64_t TestHttpServer::replies_in_progress() const { return state_->replying.load(); }
void TestHttpServer::release_held() {
  // The flag and the timer belong to the server's thread, so the caller hands the work over and
  // returns without waiting for it.
  net::post(state_->peer.io, [s = state_.get()] {
    s->released = true;
    s->release_timer.cancel();
  });
}
bool TestHttpServer::wait_for_requests(std::size_t n, std::chrono::seconds limit) const {
  std::unique_lock lock(state_->mutex);
  // The condition is tested before any waiting, so a count already reached returns true at once.
  return state_->changed.wait_for(lock, limit, [&] { return state_->seen_requests.size() >= n; });
}
bool TestHttpServer::wait_for_closed(std::uint64_t n, std::chrono::seconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->closed.load() >= n; });
}

// --- TestRawServer ----------------------------------------------------------------------------

struct TestRawServer::State {
  explicit State(std::string r) : raw(std::move(r)), peer(false) {}

  net::awaitable<void> session(tcp::socket s) {
    try {
      std::string buf;
      // Stops at the blank line after the head; a request body is not waited for.
      co_await net::async_read_until(s, net::dynamic_buffer(buf), "\r\n\r\n", net::use_awaitable);
      co_await net::async_write(s, net::buffer(raw), net::use_awaitable);
      boost::system::error_code ec;
      s.shutdown(tcp::socket::shutdown_both, ec);
    } catch (const std::exception&) {
    }
  }

  std::string raw;
  LoopbackPeer peer;
};

TestRawServer::TestRawServer(std::string raw) : state_(std::make_unique<State>(std::move(raw))) {
  state_->peer.start([s = state_.get()](tcp::socket socket) { return s->session(std::move(socket)); });
}
TestRawServer::~TestRawServer() = default;
std::uint16_t TestRawServer::port() const { return state_->peer.port; }

// --- TestSocks5Proxy --------------------------------------------------------------------------

struct TestSocks5Proxy::State {
  explicit State(std::optional<std::pair<std::string, std::string>> c) : credentials(std::move(c)), peer(false) {}

  // Runs the handshake in protocol order: method choice, optional login, request, connection, then
  // two relays. Any failed read or write throws and drops the connection.
  net::awaitable<void> session(tcp::socket s) {
    try {
      std::uint8_t hello[2];
      co_await net::async_read(s, net::buffer(hello), net::use_awaitable);
      // The second greeting byte is the number of method bytes that follow; reading exactly that
      // many keeps the stream aligned.
      std::vector<std::uint8_t> methods(hello[1]);
      co_await net::async_read(s, net::buffer(methods), net::use_awaitable);
      // 0x02 is user/password and 0x00 is no authentication. With credentials set, a client that
      // offers only 0x00 is turned away with 0xFF.
      const std::uint8_t want = credentials ? 0x02 : 0x00;
      if (std::find(methods.begin(), methods.end(), want) == methods.end()) {
        std::uint8_t no[2] = {5, 0xFF};
        co_await net::async_write(s, net::buffer(no), net::use_awaitable);
        ++refused;
        co_return;
      }
      std::uint8_t choice[2] = {5, want};
      co_await net::async_write(s, net::buffer(choice), net::use_awaitable);
      if (credentials) {
        std::uint8_t ver_ulen[2];
        co_await net::async_read(s, net::buffer(ver_ulen), net::use_awaitable);
        // Name and password each follow a one-byte length, so neither can exceed 255 bytes.
        std::string user(ver_ulen[1], '\0');
        co_await net::async_read(s, net::buffer(user), net::use_awaitable);
        std::uint8_t plen;
        co_await net::async_read(s, net::buffer(&plen, 1), net::use_awaitable);
        std::string pass(plen, '\0');
        co_await net::async_read(s, net::buffer(pass), net::use_awaitable);
        const bool ok = user == credentials->first && pass == credentials->second;
        std::uint8_t status[2] = {1, static_cast<std::uint8_t>(ok ? 0 : 1)};
        co_await net::async_write(s, net::buffer(status), net::use_awaitable);
        if (!ok) {
          ++refused;
          co_return;
        }
      }
      std::uint8_t req[4];
      co_await net::async_read(s, net::buffer(req), net::use_awaitable);
      std::string host;
      // 0x01 is an IPv4 address of four bytes, 0x03 a host name after its length byte. Other
      // address types end the session without a reply.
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
      // The port comes high byte first: 0x1F and 0x90 give 31 * 256 + 144 = 8080.
      const std::uint16_t port = static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
      {
        std::lock_guard lock(mutex);
        // Noted before connecting, so targets() also lists hosts whose connection then fails.
        targets.push_back(host);
      }
      // Loopback only, whatever host was asked for.
      tcp::socket upstream(peer.io);
      co_await upstream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), net::use_awaitable);
      std::uint8_t reply[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
      co_await net::async_write(s, net::buffer(reply), net::use_awaitable);
      ++tunnels;
      // Both relays share both sockets, which therefore outlive this coroutine.
      auto a = std::make_shared<tcp::socket>(std::move(s));
      auto b = std::make_shared<tcp::socket>(std::move(upstream));
      net::co_spawn(peer.io, relay(a, b), net::detached);
      net::co_spawn(peer.io, relay(b, a), net::detached);
    } catch (const std::exception&) {
    }
  }

  std::optional<std::pair<std::string, std::string>> credentials;
  mutable std::mutex mutex;
  std::vector<std::string> targets;
  std::atomic<std::uint64_t> tunnels{0};
  std::atomic<std::uint64_t> refused{0};
  LoopbackPeer peer;
};

TestSocks5Proxy::TestSocks5Proxy(std::optional<std::pair<std::string, std::string>> credentials)
    : state_(std::make_unique<State>(std::move(credentials))) {
  state_->peer.start([s = state_.get()](tcp::socket socket) { return s->session(std::move(socket)); });
}
TestSocks5Proxy::~TestSocks5Proxy() = default;
std::uint16_t TestSocks5Proxy::port() const { return state_->peer.port; }
std::uint64_t TestSocks5Proxy::tunnels() const { return state_->tunnels.load(); }
std::uint64_t TestSocks5Proxy::refused() const { return state_->refused.load(); }
std::vector<std::string> TestSocks5Proxy::targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->targets;
}

// --- TestConnectProxy -------------------------------------------------------------------------

struct TestConnectProxy::State {
  State() : peer(false) {}

  net::awaitable<void> session(tcp::socket s) {
    try {
      boost::beast::flat_buffer buf;
      // Only the head is parsed; what follows a CONNECT head already belongs to the tunnel.
      http::request_parser<http::empty_body> parser;
      co_await http::async_read_header(s, buf, parser, net::use_awaitable);
      auto& req = parser.get();
      const std::string authority(req.target());
      {
        std::lock_guard lock(mutex);
        // Recorded before the method is checked, so requests other than CONNECT show up too.
        // Without the header the part after "|" is empty.
        connects.push_back(authority + "|" + std::string(req[http::field::proxy_authorization]));
      }
      auto colon = authority.rfind(':');
      if (req.method() != http::verb::connect || colon == std::string::npos) co_return;
      const auto port = static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)));
      auto upstream = std::make_shared<tcp::socket>(peer.io);
      co_await upstream->async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), net::use_awaitable);
      const std::string ok = "HTTP/1.1 200 Connection Established\r\n\r\n";
      co_await net::async_write(s, net::buffer(ok), net::use_awaitable);
      auto client = std::make_shared<tcp::socket>(std::move(s));
      // Bytes the client sent right behind its head are already in buf. They must go out before
      // the relays start, or the tunnel would lose them.
      if (buf.size() > 0) co_await net::async_write(*upstream, buf.data(), net::use_awaitable);
      net::co_spawn(peer.io, relay(client, upstream), net::detached);
      net::co_spawn(peer.io, relay(upstream, client), net::detached);
    } catch (const std::exception&) {
    }
  }

  mutable std::mutex mutex;
  std::vector<std::string> connects;
  LoopbackPeer peer;
};

TestConnectProxy::TestConnectProxy() : state_(std::make_unique<State>()) {
  state_->peer.start([s = state_.get()](tcp::socket socket) { return s->session(std::move(socket)); });
}
TestConnectProxy::~TestConnectProxy() = default;
std::uint16_t TestConnectProxy::port() const { return state_->peer.port; }
std::vector<std::string> TestConnectProxy::connects() const {
  // The session appends on the server's thread, so the copy is made under the lock.
  std::lock_guard lock(state_->mutex);
  return state_->connects;
}

}  // namespace qv::test
