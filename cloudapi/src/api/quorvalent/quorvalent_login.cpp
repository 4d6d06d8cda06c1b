/*
 * Checks a remote instance's address and token and returns either a login record or an error with
 * a text for what failed. Control runs straight through remote_instance_login: the address is
 * split into an Address, the link is opened, and a failed connect is sorted by scheme, by
 * insecure_tls and by whether it timed out. Once connected, a single GetApiTokenInfo call decides,
 * and its failure is sorted by message text first and by status code last. Nothing is kept between
 * calls.
 */
#include "api/quorvalent/quorvalent_login.h"

#include <cctype>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/logging.h"
#include "net/http_client.h"
#include "quorvalent.pb.h"

namespace qv {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "cloudapi::quorvalent";
constexpr auto kTlsConnectLimit = std::chrono::seconds(10);
constexpr auto kProbeLimit = std::chrono::seconds(5);

constexpr std::string_view kPlainHttpHint =
    "Endpoint responded with plain HTTP 400 (no grpc-status). Likely not a gRPC endpoint at this URL/port, or a "
    "reverse proxy requires a path prefix. If behind a proxy, include the base path in grpc_url (e.g., "
    "https://host:port/grpc) and ensure HTTP/2 is enabled.";
constexpr std::string_view kTransportHint =
    "Transport-level failure talking to gRPC. Check that: 1) The server speaks HTTP/2 at this address (gRPC requires "
    "h2), 2) The scheme matches the listener (https vs http), 3) No gRPC-Web-only layer is in front of it, and 4) If "
    "the service is mounted under a prefix, include it in grpc_url.";
constexpr std::string_view kStrictAdvice = "Set insecure_tls=true to allow insecure connections.";

// The parsed address, used to choose the kind of connection and to fill log lines. Port 0 means
// the address named none; the token is deliberately not a member, so fields() cannot print it.
struct Address {
  std::string url;
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool insecure = false;
};

std::string fields(const Address& a) {
  return fmt::format("url={} scheme={} host={} port={} insecure={}", a.url, a.scheme, a.host, a.port, a.insecure);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A plain TCP connection to host and port within the probe limit: what it met, as text.
asio::awaitable<std::string> tcp_probe(const std::string& host, std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  asio::ip::tcp::socket socket(ex);
  // The timer starts before the name lookup, so the limit covers lookup and connect together, not
  // each of them.
  asio::steady_timer timer(ex, kProbeLimit);
  // Errors go into ec instead of being thrown, so a failed lookup or a refused connect still ends
  // as a text the caller can log.
  auto attempt = [&]() -> asio::awaitable<std::string> {
    boost::system::error_code ec;
    auto endpoints = co_await resolver.async_resolve(host, std::to_string(port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return "error: " + ec.message();
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return "error: " + ec.message();
    co_return std::string("connected");
  };
  // Whichever side ends first cancels the other. Index 1 is the timer, index 0 the text from
  // attempt(); resolver and socket are locals out here, so they outlive both sides.
  auto first = co_await (attempt() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return std::string("timed out");
  co_return std::get<0>(std::move(first));
}

}  // namespace

ApiTask<QuorvalentLogin> remote_instance_login(std::string grpc_url, std::string token, bool insecure_tls) {
  // A URI reference may lack scheme and host: a bare "nas" parses as a path, leaving both empty
  // and the port 0, and then takes the branch for addresses that are not https.
  auto url = boost::urls::parse_uri_reference(grpc_url);
  if (!url) co_return fail(ErrorKind::InvalidUrl, "Invalid gRPC URL: " + url.error().message());
  Address a{grpc_url, url->has_scheme() ? std::string(url->scheme()) : std::string(),
            url->has_authority() ? std::string(url->encoded_host()) : std::string(),
            url->has_port() ? url->port_number() : std::uint16_t{0}, insecure_tls};
  const bool secure = a.scheme == "https";

  // insecure_tls takes effect only with https. For other schemes it is masked out here, yet the
  // returned record still holds the value the caller gave.
  RemoteLinkOptions options{grpc_url, secure && insecure_tls, token, std::string(), false, std::nullopt};
  if (secure) options.connect_timeout = kTlsConnectLimit;
  auto link = co_await connect_remote(std::move(options));
  if (!link) {
    const RemoteConnectError e = link.error();
    // The order of these branches matters: each one relies on the earlier ones having returned.
    // After this one the scheme is https, and after the next an insecure attempt can only have
    // timed out.
    if (!secure) {
      QV_LOG_ERROR(kTarget, "gRPC connect failed over HTTP (h2c) {} err={}", fields(a), e.description);
      co_return fail(ErrorKind::ConnectionRefused, "connect(http/h2c) failed: " + e.description);
    }
    if (insecure_tls && !e.timed_out) {
      QV_LOG_ERROR(kTarget, "gRPC connect failed (insecure HTTPS) {} err={}", fields(a), e.description);
      co_return fail(ErrorKind::ConnectionRefused, "Failed to connect to gRPC server (insecure HTTPS): " + e.description);
    }
    if (insecure_tls) {
      if (!a.host.empty()) {
        // The probe separates an unreachable port from one that accepts TCP but never finishes the
        // connection setup. Its outcome goes to the log only; the returned error is the same
        // either way. Without a port in the address, 443 is tried.
        const std::uint16_t port = a.port ? a.port : 443;
        const std::string outcome = co_await tcp_probe(a.host, port);
        QV_LOG_WARN(kTarget, "Insecure connect timed out; TCP probe executed url={} host={} port={} tcp_probe={}", a.url,
                    a.host, port, outcome);
      }
      co_return fail(ErrorKind::ConnectionRefused, "Failed to connect to gRPC server: insecure connect timed out");
    }
    if (e.timed_out) {
      QV_LOG_ERROR(kTarget, "gRPC connect timed out (strict HTTPS), insecure_tls is disabled {}", fields(a));
      co_return fail(ErrorKind::ConnectionRefused,
                     fmt::format("Failed to connect to gRPC server with strict TLS (connection timed out). {}", kStrictAdvice));
    }
    QV_LOG_ERROR(kTarget, "gRPC connect failed (strict HTTPS), insecure_tls is disabled {} err={}", fields(a),
                 e.description);
    co_return fail(ErrorKind::ConnectionRefused,
                   fmt::format("Failed to connect to gRPC server with strict TLS (certificate validation failed): {}. {}",
                               e.description, kStrictAdvice));
  }

  google::protobuf::StringValue request;
  request.set_value(token);
  auto reply = co_await (*link)->unary("GetApiTokenInfo", request);
  if (reply) {
    // unary hands back a general message, so this unchecked cast depends on the reply to
    // GetApiTokenInfo being a TokenInfo; change the method name and the type together.
    const auto& info = static_cast<const quorvalent::TokenInfo&>(**reply);
    // Only a present value of exactly 0 counts as expired. A reply without expires_in is accepted.
    if (info.has_expires_in() && info.expires_in() == 0) co_return fail(ErrorKind::Other, "Token has expired");
    co_return QuorvalentLogin{std::move(grpc_url), std::move(token), insecure_tls, true};
  }
  // Copies: GCC 12 loses references into a coroutine frame's locals across the frame's resumes.
  const RemoteStatus status = reply.error();
  const std::string m = status.message;
  // These phrases are matched case-sensitively in the status message and come before the transport
  // check, so a message holding both kinds of text gets the plain HTTP hint.
  if (m.find("grpc-status header missing") != std::string::npos || m.find("HTTP status code 400") != std::string::npos ||
      m.find("carries no grpc-status") != std::string::npos)
    co_return fail(ErrorKind::ConnectionRefused, fmt::format("{} — {}", m, kPlainHttpHint));
  if (lower(m).find("transport error") != std::string::npos) {
    QV_LOG_ERROR(kTarget, "gRPC transport error during GetTokenInfo: {} {} details={}", m, fields(a),
                 format_status_details(status));
    co_return fail(ErrorKind::ConnectionRefused, fmt::format("Transport error from gRPC server — {}. {}", m, kTransportHint));
  }
  QV_LOG_ERROR(kTarget, "gRPC status error during GetTokenInfo url={} insecure={} details={}", a.url, insecure_tls,
               format_status_details(status));
  // Everything else keeps its gRPC meaning: code 16, for example, reaches the caller as
  // PermissionDenied with the message unchanged.
  co_return fail(status_to_app_error(status));
}

}  // namespace qv
