/*
 * Speaks FTP over Asio coroutines and reports failures as ClientResult values. Connection::connect
 * resolves the host, reads the greeting and, with TLS asked for, secures the control stream before
 * login sends a user name. After that, command pairs one sent line with one reply, and transfer
 * opens a DataConnection through PASV. A transfer has a fixed order: transfer, the reads or
 * writes, close, then finish_transfer, or abort_transfer when it is left early; list runs the
 * whole sequence itself. Network waits go through within, which bounds them, and both connection
 * classes check a flag tied to their io_context before they free their sockets.
 */
#include "api/ftp/ftp_client.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <unistd.h>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace qv::ftp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
// With this token an operation hands back its error code in a tuple rather than throwing, so the
// code below can turn it into a ClientError.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Guards limits_now. Connections take their limits as an argument and keep a copy, so a later
// change does not reach one already made.
std::mutex limits_mutex;
Limits limits_now;

// Marks the end of an io_context: a connection idle in a provider's pool can outlive the
// runtime it was made on, and its sockets cannot be destroyed once their services are gone.
// Such a connection is closed and its objects are kept, never freed.
class LifetimeService final : public asio::execution_context::service {
 public:
  using key_type = LifetimeService;
  // Asio finds a service in a context by this static id, so each io_context gets one instance,
  // made at the first use_service call.
  static inline asio::execution_context::id id;
  explicit LifetimeService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  // Shared rather than a plain member: connections hold the flag themselves and can still read it
  // after the service and its context are destroyed.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

 private:
  // Asio calls this while the context is being destroyed, before the services are deleted, so a
  // destructor that runs later finds the flag set.
  void shutdown() override { ended->store(true); }
};

// Must run while the context is alive, which is why connect and transfer fetch the flag up front
// and store it for their destructors.
std::shared_ptr<std::atomic<bool>> context_end_flag(const asio::any_io_executor& ex) {
  return asio::use_service<LifetimeService>(asio::query(ex, asio::execution::context)).ended;
}

std::mutex graveyard_mutex;
std::vector<std::shared_ptr<void>>& graveyard() {
  // Allocated once and not deleted, so no static destructor at program exit can touch the buried
  // objects.
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  return *kept;
}

// Closes the descriptor without the socket's service and keeps the objects for good.
template <class T>
void bury(std::unique_ptr<T> object, int fd) {
  // -1 means there is no descriptor to close, as after DataConnection::close. Closing an old
  // number again could hit an unrelated file that has since been given it.
  if (fd >= 0) ::close(fd);
  std::lock_guard lock(graveyard_mutex);
  // The empty deleter is the point: even if the list were dropped, the object's destructor would
  // not run and so would not reach for the destroyed socket service.
  graveyard().push_back(std::shared_ptr<void>(object.release(), [](void*) {}));
}

ClientError error_of(std::string_view what, const boost::system::error_code& ec) {
  return ClientError{fmt::format("{}: {}", what, ec.message())};
}
ClientError timed_out(std::string_view what) { return ClientError{fmt::format("{}: timed out", what)}; }

// Runs the operation, cancelled when the limit passes first (reported as timed_out).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The first side to finish wins; the other is cancelled and awaited before this line continues.
  // Callers rely on that when their operations capture local buffers by reference. Index 1 means
  // the timer ended first.
  auto either = co_await (std::move(op) || timer.async_wait(kTuple));
  if (either.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(either));
}

std::string sha256_of(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return {};
  std::string out;
  // Two digits per byte keep leading zeros, so byte 0x0a becomes "0a" and a SHA-256 gives 64
  // characters. Fingerprints are compared as text, so the format must stay the same everywhere.
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::shared_ptr<asio::ssl::context> client_context() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  boost::system::error_code ignored;
  // A failure to load the system's store is tolerated: the chain then does not verify, and connect
  // falls back to the pin.
  ctx->set_default_verify_paths(ignored);
  // The chain's verdict is read after the handshake: an unverified certificate may still be
  // the account's pinned one.
  ctx->set_verify_mode(asio::ssl::verify_none);
  SSL_CTX_set_session_cache_mode(ctx->native_handle(), SSL_SESS_CACHE_CLIENT);
  return ctx;
}

}  // namespace

Limits default_limits() {
  std::lock_guard lock(limits_mutex);
  return limits_now;
}
void set_default_limits(Limits limits) {
  std::lock_guard lock(limits_mutex);
  limits_now = limits;
}

std::optional<std::string> CertificatePin::fingerprint() const {
  std::lock_guard lock(mutex_);
  return pinned_;
}

bool CertificatePin::accept(const std::string& seen) {
  std::lock_guard lock(mutex_);
  // Test and assignment happen under one lock, so when two first connections race, one certificate
  // is pinned and the other connection is compared with it.
  if (!pinned_) pinned_ = seen;
  return *pinned_ == seen;
}

// Reads the six numbers between the parentheses and joins the last two into the port.
// "(10,0,0,5,195,80)" gives 195 * 256 + 80 = 50000. A missing bracket, a wrong count or a
// malformed number gives nullopt.
std::optional<std::uint16_t> pasv_port(std::string_view text) {
  const auto open = text.find('(');
  // The search starts at the opening bracket, so a ')' earlier in the text is not taken for the
  // end.
  const auto close = text.find(')', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
  std::string_view inner = text.substr(open + 1, close - open - 1);
  unsigned values[6];
  for (int i = 0; i < 6; ++i) {
    const auto comma = inner.find(',');
    std::string_view piece = inner.substr(0, comma);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), values[i]);
    // The end check refuses trailing characters such as "12x"; an empty piece already fails in
    // from_chars.
    if (ec != std::errc() || end != piece.data() + piece.size() || values[i] > 255) return std::nullopt;
    // A comma must follow each of the first five numbers and none the sixth, so lists of five or
    // seven numbers are refused.
    if ((comma == std::string_view::npos) != (i == 5)) return std::nullopt;
    if (comma != std::string_view::npos) inner.remove_prefix(comma + 1);
  }
  const std::uint16_t port = static_cast<std::uint16_t>(values[4] * 256 + values[5]);
  if (port == 0) return std::nullopt;
  return port;
}

// Turns a line " REST STREAM" into the entry REST with value "STREAM", and " size" into SIZE with
// an empty value. When a name occurs twice, the later line replaces the earlier one.
std::map<std::string, std::string> parse_features(std::string_view text) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    // The first line is the reply's own "211-" header, not a feature.
    if (first) {
      first = false;
      continue;
    }
    // Feature lines begin with a space; the closing "211 End" does not.
    if (line.empty() || line.front() != ' ') continue;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    const auto space = line.find(' ');
    std::string name(line.substr(0, space));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    out[name] = space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1));
  }
  return out;
}

// ---- the connections ----

struct Connection::Impl {
  std::shared_ptr<std::atomic<bool>> ended;
  // The socket's descriptor, for closing it once its service is gone.
  int fd = -1;
  // transfer builds its data streams from this same context, so they follow the same protocol
  // settings and can be offered the control connection's session.
  std::shared_ptr<asio::ssl::context> ctx;
  std::unique_ptr<TlsStream> stream;
  // Selects the layer that send and read_line use. It stays false until the handshake and the
  // certificate check are done, because AUTH TLS and its reply travel in clear.
  bool tls = false;
  std::string host;
  std::string peer;
  // Taken from the connected socket; transfer uses it as the target for data, whatever address the
  // PASV reply names.
  asio::ip::address peer_ip;
  // The control connection's certificate, which a data connection must show as well. Empty without
  // TLS.
  std::string fingerprint;
  std::shared_ptr<CertificatePin> pin;
  Limits limits;
  // Bytes received but not yet returned as lines. One read may bring several replies, and the
  // remainder must survive for the next read_line call. There is no lock, so one coroutine at a
  // time may use the connection.
  std::string buffer;

  asio::awaitable<ClientResult<void>> send(std::string_view line) {
    std::string wire = std::string(line) + "\r\n";
    auto op = [&]() -> asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> {
      if (tls) co_return co_await asio::async_write(*stream, asio::buffer(wire), kTuple);
      co_return co_await asio::async_write(stream->next_layer(), asio::buffer(wire), kTuple);
    };
    auto done = co_await within(op(), limits.reply);
    if (!done) co_return std::unexpected(timed_out("FTP command"));
    if (auto [ec, n] = *done; ec) co_return std::unexpected(error_of("FTP command", ec));
    co_return ClientResult<void>{};
  }

  // Returns the next line without its line ending. It looks in the buffer first and reads from the
  // network only when no complete line is there.
  asio::awaitable<ClientResult<std::string>> read_line() {
    for (;;) {
      const auto nl = buffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
      // Caps what a server can make the client hold while no newline arrives. The test precedes
      // each read, so the buffer can pass 1 MiB by at most one chunk of 4096 bytes.
      if (buffer.size() > 1 << 20) co_return std::unexpected(ClientError{"FTP reply line too long"});
      char chunk[4096];
      auto op = [&]() -> asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> {
        if (tls) co_return co_await stream->async_read_some(asio::buffer(chunk), kTuple);
        co_return co_await stream->next_layer().async_read_some(asio::buffer(chunk), kTuple);
      };
      auto got = co_await within(op(), limits.reply);
      if (!got) co_return std::unexpected(timed_out("FTP reply"));
      auto [ec, n] = *got;
      if (ec) co_return std::unexpected(error_of("FTP reply", ec));
      buffer.append(chunk, n);
    }
  }

  // Reads one reply, which may span lines. "211-Features" opens a block that runs until a line
  // starting with "211 "; lines in between are kept as text, even when they begin with other
  // digits.
  asio::awaitable<ClientResult<Reply>> read_reply() {
    auto first = co_await read_line();
    if (!first) co_return std::unexpected(first.error());
    Reply r;
    r.text = *first;
    if (first->size() < 3 || !std::all_of(first->begin(), first->begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
      co_return std::unexpected(ClientError{fmt::format("FTP reply not understood: {}", *first)});
    }
    r.code = std::stoi(first->substr(0, 3));
    if (first->size() > 3 && (*first)[3] == '-') {
      const std::string end = first->substr(0, 3) + " ";
      for (;;) {
        auto next = co_await read_line();
        if (!next) co_return std::unexpected(next.error());
        r.text += "\n" + *next;
        if (next->starts_with(end)) break;
      }
    }
    co_return r;
  }

  asio::awaitable<ClientResult<Reply>> expect(int accept, int also = 0) {
    auto r = co_await read_reply();
    if (!r) co_return r;
    // An `also` of 0 means there is no second accepted code. On a mismatch the server's own words
    // become the error.
    if (r->code != accept && (also == 0 || r->code != also)) co_return std::unexpected(ClientError{r->text});
    co_return r;
  }

  // The handshake on `s`, then the certificate: the trust store's, or the account's pin.
  asio::awaitable<ClientResult<std::string>> secure(TlsStream& s, SSL_SESSION* resume) {
    // Decides nothing about trust: it returns the certificate's fingerprint, which connect weighs
    // together with the chain's verdict, and which transfer compares with the control
    // connection's.
    SSL* ssl = s.native_handle();
    // Names the host in the handshake (SNI), so a server with several certificates can choose the
    // matching one.
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Parsing serves only to tell an address from a name. Certificates list the two in different
    // fields, so each needs its own check; a mismatch shows up later in the verify result.
    boost::system::error_code parse_ec;
    (void)asio::ip::make_address(host, parse_ec);
    if (parse_ec) X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    else X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    // Has to come before the handshake, which is where resumption is offered. The control
    // connection passes null and does a fresh one.
    if (resume) SSL_set_session(ssl, resume);
    auto done = co_await within(s.async_handshake(asio::ssl::stream_base::client, kTuple), limits.connect);
    if (!done) co_return std::unexpected(timed_out("FTP TLS handshake"));
    if (auto [ec] = *done; ec) co_return std::unexpected(error_of("FTP TLS handshake", ec));
    // This call hands over a reference of its own, hence the X509_free once the digest is taken.
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert) co_return std::unexpected(ClientError{"FTP TLS: the server sent no certificate"});
    std::string seen = sha256_of(cert);
    X509_free(cert);
    co_return seen;
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// While the context lives, the unique_ptr frees the sockets in the normal way. Once it has ended,
// the objects are buried instead.
Connection::~Connection() {
  if (impl_ && impl_->ended && impl_->ended->load()) {
    // Read before the move, since impl_ is empty afterwards.
    const int fd = impl_->fd;
    bury(std::move(impl_), fd);
  }
}
bool Connection::secured() const { return impl_->tls; }
const std::string& Connection::peer_address() const { return impl_->peer; }

asio::awaitable<ClientResult<std::unique_ptr<Connection>>> Connection::connect(std::string host, std::uint16_t port,
                                                                            bool tls,
                                                                            std::shared_ptr<CertificatePin> pin,
                                                                            Limits limits) {
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>();
  impl->ended = context_end_flag(ex);
  impl->ctx = client_context();
  impl->host = host;
  impl->pin = std::move(pin);
  impl->limits = limits;
  impl->stream = std::make_unique<TlsStream>(tcp::socket(ex), *impl->ctx);
  auto& socket = impl->stream->next_layer();

  // Resolving and trying the addresses in turn form one operation, so limits.connect covers both
  // together and not each address.
  auto reach = [&]() -> asio::awaitable<ClientResult<void>> {
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
    if (rec) co_return std::unexpected(error_of("resolve", rec));
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, kTuple);
    if (cec) co_return std::unexpected(error_of("connect", cec));
    co_return ClientResult<void>{};
  };
  auto reached = co_await within(reach(), limits.connect);
  if (!reached) co_return std::unexpected(timed_out("connect"));
  if (!*reached) co_return std::unexpected(reached->error());
  boost::system::error_code ec;
  // Commands are small writes that wait for an answer, so they should not be held back to be
  // merged. A failure costs only speed and is ignored.
  socket.set_option(tcp::no_delay(true), ec);
  impl->peer_ip = socket.remote_endpoint(ec).address();
  impl->fd = socket.native_handle();
  impl->peer = impl->peer_ip.to_string();

  if (auto greeting = co_await impl->expect(220); !greeting) co_return std::unexpected(greeting.error());
  if (tls) {
    // Nothing but AUTH TLS goes out in clear; a refusal ends the connection.
    if (auto sent = co_await impl->send("AUTH TLS"); !sent) co_return std::unexpected(sent.error());
    auto auth = co_await impl->expect(234);
    if (!auth) co_return std::unexpected(ClientError{fmt::format("server refused AUTH TLS: {}", auth.error().text)});
    auto seen = co_await impl->secure(*impl->stream, nullptr);
    if (!seen) co_return std::unexpected(seen.error());
    // Covers both the chain and the host name or address that secure set on the stream.
    const long verdict = SSL_get_verify_result(impl->stream->native_handle());
    if (verdict != X509_V_OK) {
      // The pin is consulted only when the trust store says no, so a certificate that verifies
      // neither sets nor changes it. Without a pin object an unverified certificate ends the
      // connection.
      if (!impl->pin || !impl->pin->accept(*seen)) {
        co_return std::unexpected(ClientError{fmt::format(
            "FTP TLS: the server certificate ({}) is not trusted and not the one seen at login", *seen)});
      }
    }
    impl->fingerprint = *seen;
    impl->tls = true;
  }
  // The constructor is private, so make_unique could not call it.
  co_return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

asio::awaitable<ClientResult<void>> Connection::login(std::string_view user, std::string_view password) {
  if (auto sent = co_await impl_->send(fmt::format("USER {}", user)); !sent) co_return std::unexpected(sent.error());
  auto r = co_await impl_->expect(230, 331);
  if (!r) co_return std::unexpected(r.error());
  // A 230 straight after USER means the server wants no password, and PASS is then skipped.
  if (r->code == 331) {
    if (auto sent = co_await impl_->send(fmt::format("PASS {}", password)); !sent) co_return std::unexpected(sent.error());
    if (auto p = co_await impl_->expect(230); !p) co_return std::unexpected(p.error());
  }
  // PBSZ has to precede PROT, and 0 is the value for TLS. PROT P makes the server expect TLS on
  // data connections, which transfer relies on when it copies the tls flag.
  if (impl_->tls) {
    if (auto p = co_await command("PBSZ 0", 200); !p) co_return std::unexpected(p.error());
    if (auto p = co_await command("PROT P", 200); !p) co_return std::unexpected(p.error());
  }
  co_return ClientResult<void>{};
}

// Replies carry no identifier and are matched by order alone, so the previous reply must have been
// read before the next command goes out.
asio::awaitable<ClientResult<Reply>> Connection::command(std::string_view line, int accept, int also) {
  if (auto sent = co_await impl_->send(line); !sent) co_return std::unexpected(sent.error());
  co_return co_await impl_->expect(accept, also);
}

asio::awaitable<ClientResult<std::map<std::string, std::string>>> Connection::features() {
  auto r = co_await command("FEAT", 211);
  if (!r) co_return std::unexpected(r.error());
  co_return parse_features(r->text);
}

struct DataConnection::Impl {
  std::shared_ptr<std::atomic<bool>> ended;
  int fd = -1;
  std::unique_ptr<TlsStream> stream;
  bool tls = false;
  Limits limits;
};

DataConnection::DataConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DataConnection::~DataConnection() {
  if (impl_ && impl_->ended && impl_->ended->load()) {
    const int fd = impl_->fd;
    bury(std::move(impl_), fd);
  }
}

// Returns after one read, so a short count is normal. Zero stands for the end of the data, and
// callers therefore must not pass a size of 0.
asio::awaitable<ClientResult<std::size_t>> DataConnection::read_some(std::uint8_t* data, std::size_t size) {
  auto op = [&]() -> asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> {
    if (impl_->tls) co_return co_await impl_->stream->async_read_some(asio::buffer(data, size), kTuple);
    co_return co_await impl_->stream->next_layer().async_read_some(asio::buffer(data, size), kTuple);
  };
  auto got = co_await within(op(), impl_->limits.data);
  if (!got) co_return std::unexpected(timed_out("FTP data"));
  auto [ec, n] = *got;
  // Some servers close the socket without a TLS close_notify. That counts as the end here, and the
  // reply read by finish_transfer tells whether the transfer was complete.
  if (ec == asio::error::eof || (impl_->tls && ec == asio::ssl::error::stream_truncated && n == 0)) {
    co_return std::size_t{0};
  }
  if (ec) co_return std::unexpected(error_of("FTP data", ec));
  co_return n;
}

// The limit covers the whole buffer, not each partial write, so very large buffers need a matching
// limits.data.
asio::awaitable<ClientResult<void>> DataConnection::write_all(const std::uint8_t* data, std::size_t size) {
  auto op = [&]() -> asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> {
    if (impl_->tls) co_return co_await asio::async_write(*impl_->stream, asio::buffer(data, size), kTuple);
    co_return co_await asio::async_write(impl_->stream->next_layer(), asio::buffer(data, size), kTuple);
  };
  auto done = co_await within(op(), impl_->limits.data);
  if (!done) co_return std::unexpected(timed_out("FTP data"));
  auto [ec, n] = *done;
  if (ec) co_return std::unexpected(error_of("FTP data", ec));
  if (n != size) co_return std::unexpected(ClientError{"FTP data: write accepted no bytes"});
  co_return ClientResult<void>{};
}

// Ends an upload as well: the server recognises the end of the file by the closing of the data
// connection. Errors are ignored because the result of the transfer comes over the control
// connection.
asio::awaitable<void> DataConnection::close() {
  if (impl_->tls) {
    (void)co_await within(impl_->stream->async_shutdown(kTuple), impl_->limits.data);
  }
  boost::system::error_code ec;
  impl_->stream->next_layer().shutdown(tcp::socket::shutdown_both, ec);
  impl_->stream->next_layer().close(ec);
  // Keeps the destructor from closing this number again if the context has ended by then.
  impl_->fd = -1;
}

// The order matters: PASV yields the port, the socket connects, and then the command starts the
// transfer. TLS follows last, since a server may not begin its side of the handshake before it has
// accepted the command.
asio::awaitable<ClientResult<std::unique_ptr<DataConnection>>> Connection::transfer(std::string_view line) {
  auto ex = co_await asio::this_coro::executor;
  auto pasv = co_await command("PASV", 227);
  if (!pasv) co_return std::unexpected(pasv.error());
  const auto port = pasv_port(pasv->text);
  if (!port) co_return std::unexpected(ClientError{fmt::format("PASV reply not understood: {}", pasv->text)});
  auto data = std::make_unique<DataConnection::Impl>();
  data->ended = context_end_flag(ex);
  data->limits = impl_->limits;
  data->tls = impl_->tls;
  data->stream = std::make_unique<TlsStream>(tcp::socket(ex), *impl_->ctx);
  // Data goes only to the host of the control connection.
  const tcp::endpoint target(impl_->peer_ip, *port);
  auto reached = co_await within(data->stream->next_layer().async_connect(target, kTuple), impl_->limits.connect);
  if (!reached) co_return std::unexpected(timed_out("FTP data connect"));
  if (auto [ec] = *reached; ec) co_return std::unexpected(error_of("FTP data connect", ec));
  data->fd = data->stream->next_layer().native_handle();
  auto started = co_await command(line, 125, 150);
  if (!started) co_return std::unexpected(started.error());
  if (impl_->tls) {
    // Offers the control connection's session for resumption, as some servers demand proof that
    // both connections come from the same client. The call adds a reference, released below
    // whether or not the handshake worked.
    SSL_SESSION* session = SSL_get1_session(impl_->stream->native_handle());
    auto seen = co_await impl_->secure(*data->stream, session);
    if (session) SSL_SESSION_free(session);
    if (!seen) co_return std::unexpected(seen.error());
    // Applies to verified certificates too: a data connection must end at a server with the same
    // certificate as the control connection.
    if (*seen != impl_->fingerprint) co_return std::unexpected(ClientError{"FTP TLS: data certificate differs"});
  }
  co_return std::make_unique<DataConnection>(std::move(data));
}

// Call it after DataConnection::close; during an upload the server does not confirm while it still
// waits for data.
asio::awaitable<ClientResult<Reply>> Connection::finish_transfer() { co_return co_await impl_->expect(226, 250); }

asio::awaitable<bool> Connection::abort_transfer() {
  // Servers differ in what they answer (426 then 226, 226 or 225 alone, a 426 sent before
  // ABOR was read): a NOOP behind it marks where those replies end.
  if (auto sent = co_await impl_->send("ABOR"); !sent) co_return false;
  if (auto sent = co_await impl_->send("NOOP"); !sent) co_return false;
  // Trace: 426 for the broken transfer, 226 for ABOR, then 200 for NOOP ends the loop with true.
  // The bound stops a server that keeps sending other replies.
  for (int i = 0; i < 4; ++i) {
    auto r = co_await impl_->read_reply();
    if (!r) co_return false;
    if (r->code == 200) co_return true;
    // Any other code means the order of replies is no longer known, so the connection is given up.
    if (r->code != 225 && r->code != 226 && r->code != 426 && r->code != 450 && r->code != 451) co_return false;
  }
  co_return false;
}

asio::awaitable<ClientResult<std::vector<std::string>>> Connection::list() {
  auto data = co_await transfer("LIST");
  if (!data) co_return std::unexpected(data.error());
  std::string all;
  std::vector<std::uint8_t> chunk(65536);
  for (;;) {
    auto n = co_await (*data)->read_some(chunk.data(), chunk.size());
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    all.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  // The data side is closed before the 226 or 250 is awaited, and a listing without that
  // confirmation counts as failed even though its bytes arrived.
  co_await (*data)->close();
  if (auto done = co_await finish_transfer(); !done) co_return std::unexpected(done.error());
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < all.size()) {
    // A last line without a newline is kept: npos makes substr take the rest and moves `at` to the
    // end.
    auto nl = all.find('\n', at);
    std::string line = all.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? all.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
  }
  co_return lines;
}

}  // namespace qv::ftp
