// Serving the router on a listening socket: each accepted connection runs on its own strand,
// does TLS when the listener has a TLS context (ALPN "h2" and "http/1.1"), picks HTTP/2 (ALPN,
// or the client preface on cleartext) or HTTP/1.1, and hands every request to the router.
// Connections outlive the listener: aborting a listener stops accepting, while requests in
// progress finish.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.h"
#include "server/http.h"

namespace qv::http {

class Router;

// What a slow or idle client may hold.
struct ServerLimits {
  std::chrono::milliseconds tls_handshake_timeout{std::chrono::seconds(10)};
  // From the first byte of a request to the end of its header.
  std::chrono::milliseconds header_read_timeout{std::chrono::seconds(30)};
  // An open connection with no request in progress.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(90)};
  // A request body that makes no progress; a reply the client stops reading.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(120)};
  std::size_t max_header_bytes = 64 * 1024;
  std::uint32_t max_concurrent_streams = 100;
};

// A loaded server certificate chain and key (opaque; shared by the HTTPS listeners).
class TlsContext;

// Builds a TLS server context from PEM texts: the certificate chain and exactly one private
// key; no client authentication; ALPN "h2" then "http/1.1".
Result<std::shared_ptr<TlsContext>> load_tls_context(std::string_view cert_pem,
                                                     std::string_view key_pem);

// The name the log lines give the TLS implementation.
inline constexpr std::string_view TLS_IMPLEMENTATION_NAME = "OpenSSL";

// Accepts connections until the task is cancelled or accepting fails for good. tls null:
// cleartext (HTTP/1.1 and h2 with prior knowledge).
boost::asio::awaitable<Result<void>> serve_connections(boost::asio::ip::tcp::acceptor acceptor,
                                                       std::shared_ptr<const Router> router,
                                                       std::shared_ptr<TlsContext> tls,
                                                       ServerLimits limits);

// "192.0.2.1:80", "[2001:db8::1]:80".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace qv::http
