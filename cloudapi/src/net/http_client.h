// Shared HTTP clients: a pooled client per proxy and time-out combination, built once and
// kept for the life of the process, the two process-wide bandwidth throttlers, the default
// User-Agent text and the upload helper http_client_send.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/settings.h"
#include "core/error.h"
#include "net/curl_multi.h"
#include "net/shared_http_client.h"
#include "net/throttler.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace qv {

// One request as callers describe it.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderMap headers;
  std::optional<std::string> body;
  // A streamed body instead of `body`; its size, when known, is announced up front.
  std::shared_ptr<RequestBodySource> body_source;
  std::optional<std::uint64_t> body_size;
};

struct HttpClientOptions {
  TransportOptions transport;
  bool follow_redirects = false;
  unsigned max_redirects = 10;
  // Connection pools the client spreads its transfers over, each on its own I/O thread: one
  // thread receiving and copying falls behind several fast downloads at once.
  std::size_t io_lanes = 1;
};

// A connection pool with its settings. Redirects (when followed) are handled here: only http
// and https targets, a bounded count, a loop fails, and the caller's header fields
// (Authorization, cookies, custom fields) are not sent on to another origin.
//
// A request goes to the pool with the fewest transfers, the first on a tie: requests made one
// after another keep reusing the first pool's connections; HTTP/2 streams share a connection
// only within one pool.
class HttpClient {
 public:
  // Pool i runs on the process-wide HTTP I/O thread i.
  explicit HttpClient(HttpClientOptions options);
  // Every pool runs on ex.
  HttpClient(HttpClientOptions options, boost::asio::any_io_executor ex);

  // Sends the request and returns once the final response head has arrived. Any status is a
  // response; transport failures are HttpRequestError.
  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request);

  const HttpClientOptions& options() const { return options_; }
  std::size_t active_transfers() const;
  std::uint64_t connections_opened() const;
  std::size_t pool_count() const { return pools_.size(); }
  // Transfers attached to pool i.
  std::size_t pool_transfers(std::size_t i) const { return pools_.at(i)->active_transfers(); }

 private:
  // Transfers sent to each pool and not ended; shared with the tokens that count them.
  struct Loads {
    std::mutex mutex;
    std::vector<std::size_t> count;
  };
  // options_.io_lanes pools, on ex or else each on its own HTTP I/O thread.
  void make_pools(std::optional<boost::asio::any_io_executor> ex);
  // The pool for the next transfer and the token that counts it there until it ends.
  std::pair<CurlMulti*, std::shared_ptr<void>> pick_pool();

  HttpClientOptions options_;
  std::vector<std::shared_ptr<CurlMulti>> pools_;
  std::shared_ptr<Loads> loads_ = std::make_shared<Loads>();
};

// The pool count of the clients that carry downloads.
std::size_t download_io_lanes();

using SharedHttpClient = std::shared_ptr<HttpClient>;

// A URL as libcurl normalises it, with its origin parts in lower case.
struct UrlParts {
  std::string url;
  std::string scheme;
  std::string host;
  std::string port;
  bool same_origin(const UrlParts& o) const {
    return scheme == o.scheme && host == o.host && port == o.port;
  }
};
// Resolves `location` (absent: none) against `base`; none when either does not parse.
std::optional<UrlParts> parse_url(const std::string& base, const std::string* location);
// ASCII letters in lower case, other bytes unchanged.
std::string ascii_lower(std::string s);

// ---- the client cache --------------------------------------------------------------------

struct HttpClientKey {
  bool with_timeout = false;
  std::string proxy_host;
  std::optional<std::string> proxy_username;
  std::optional<std::string> proxy_password;
  std::uint16_t proxy_port = 0;
  ProxyType proxy_type = ProxyType::System;
  bool operator==(const HttpClientKey&) const = default;
};

struct HttpClientKeyHash {
  std::size_t operator()(const HttpClientKey& k) const noexcept;
};

HttpClientKey make_http_client_key(bool with_timeout, const std::optional<CloudAPIProxyInfo>& proxy);

// The proxy part of a client's settings. An address that does not parse is an error.
Result<void> apply_proxy_settings(TransportOptions& options, const CloudAPIProxyInfo& proxy);

// The settings of a shared client (connect 10 s; total 60 s when with_timeout; up to 5
// redirects when follow_redirects; idle connections 90 s) and of a fresh one (no limits, no
// redirects). A proxy that does not parse is logged at ERROR level and leaves a client that
// fails every request with HttpRequestError (time-outs kept, never a direct connection).
HttpClientOptions shared_http_client_options(bool with_timeout, bool follow_redirects,
                                             const std::optional<CloudAPIProxyInfo>& proxy);
HttpClientOptions fresh_http_client_options(const std::optional<CloudAPIProxyInfo>& proxy);

// The cached client for (with_timeout, proxy), built on a miss. follow_redirects is applied
// only by the call that builds the entry. get_shared_http_client (net/shared_http_client.h)
// answers with it once install_http_client_factory has run.
SharedHttpClient cached_http_client(bool with_timeout, bool follow_redirects,
                                    const std::optional<CloudAPIProxyInfo>& proxy);
void install_http_client_factory();
// A fresh client that is not cached.
SharedHttpClient build_http_client(const std::optional<CloudAPIProxyInfo>& proxy = std::nullopt);

// ---- the process-wide throttlers ------------------------------------------------------------

struct GlobalRateLimiter {
  GlobalRateLimiter(double download_bytes_per_sec, double upload_bytes_per_sec);

  Throttler download_throttler;
  Throttler upload_throttler;
  std::shared_mutex clients_mutex;
  std::unordered_map<HttpClientKey, SharedHttpClient, HttpClientKeyHash> http_clients;
};

// Created on first use with the speed limits of the settings (KB/s × 1024), never dropped.
// The first use reads SYSTEM_SETTINGS under its read lock, so it must not happen while the
// caller holds the settings' write lock.
GlobalRateLimiter& GLOBAL_RATE_LIMITER();

boost::asio::awaitable<void> throttle_download(std::uint64_t n);
boost::asio::awaitable<void> throttle_upload(std::uint64_t n);

// Sends an upload body with PUT after charging it to the upload throttler. The response is
// returned whatever its status.
boost::asio::awaitable<Result<HttpResponse>> http_client_send(const SharedHttpClient& client,
                                                              std::string url,
                                                              const HeaderMap& headers,
                                                              std::string body);

// ---- User-Agent and built-in keys -----------------------------------------------------------

inline constexpr std::string_view INITIAL_USER_AGENT = "Quorvalent/0";

// The User-Agent value providers put on their requests (the text behind default_user_agent and
// set_default_user_agent of net/shared_http_client.h).
std::string DEFAULT_USER_AGENT();
// "{name}/{version} (Windows-X64)", the text start-up installs.
std::string format_default_user_agent(std::string_view app_name, std::string_view version);

// The account service's API key (the x-apikey header): VEROLIN_API_KEY when it holds 36
// visible ASCII characters, else the built-in key. Never logged.
inline constexpr std::string_view BUILTIN_ACCOUNT_API_KEY = "7A3E91C4-B2D8-4F60-8E1A-5C29D7B0F3A6";
const std::string& account_service_api_key();
// Reads the key from a given value of the variable (absent: unset).
std::string account_service_api_key_from(const std::optional<std::string>& env_value);

// ---- accept-all certificate verification ---------------------------------------------------

// The verifier of connections on which the user chose not to check the server's certificate:
// every chain and handshake signature is accepted; only the six schemes below are offered.
struct AcceptAllVerifier {
  static constexpr std::string_view NAME = "AcceptAllVerifier";
  // TLS SignatureScheme code points, in the order offered.
  static constexpr std::array<std::uint16_t, 6> SIGNATURE_SCHEMES = {0x0403, 0x0503, 0x0804,
                                                                     0x0805, 0x0401, 0x0501};
  // The same list in OpenSSL's notation.
  static constexpr std::string_view OPENSSL_SIGALGS =
      "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:"
      "rsa_pkcs1_sha256:rsa_pkcs1_sha384";

  std::string diagnostic() const { return std::string(NAME); }
  bool requires_raw_public_keys() const { return false; }
};

// One shared instance.
const AcceptAllVerifier& accept_all_verifier();
// Applies the verifier to an OpenSSL client context: no verification, the six schemes.
void configure_accept_all_verifier(SSL_CTX* ctx);

}  // namespace qv
