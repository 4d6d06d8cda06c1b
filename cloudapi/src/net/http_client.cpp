/*
 * Sends HTTP requests over one or more CurlMulti pools and follows redirects itself, because a
 * pool performs just one exchange. A request goes to the least loaded pool, and each redirect is
 * checked, rewritten and sent as a new exchange, possibly on another pool. Around that, the code
 * turns proxy settings into transport options and keeps clients in a process-wide cache beside the
 * rate limiters. Callers that go through the client factory get a null client until a factory has
 * been installed.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

#include "core/logging.h"
#include "core/redact.h"
#include "config/settings.h"
#include "core/sync.h"

namespace qv {

namespace asio = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "cloudapi::http_client";

// Header fields that still go to another origin after a redirect: they describe the
// transfer, not the caller's identity.
constexpr std::array<std::string_view, 11> CROSS_ORIGIN_HEADERS = {
    "User-Agent", "Range", "Accept", "Accept-Encoding", "Accept-Language", "If-Range",
    "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since", "Content-Type"};


// Other 3xx codes, such as 300 and 304, go back to the caller as ordinary answers.
bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Reads what is left of a redirect's small body so the connection can be reused.
asio::awaitable<void> drain(HttpResponse& resp) {
  std::uint64_t seen = 0;
  // The limit is tested before each read, so the last piece may carry the total past 64 KiB. A
  // read error or the end of the body returns early; a longer body is cancelled, which costs its
  // connection but saves reading it all.
  while (seen < 64 * 1024) {
    auto piece = co_await resp.read_chunk();
    if (!piece || !*piece) co_return;
    seen += (*piece)->size();
  }
  resp.cancel();
}

}  // namespace

// Works on ASCII letters alone and ignores the locale, so the bytes of non-ASCII characters pass
// through unchanged.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Resolves `location` against `base` (either may be absent) with libcurl's URL parser.
std::optional<UrlParts> parse_url(const std::string& base, const std::string* location) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      (location == nullptr || curl_url_set(u, CURLUPART_URL, location->c_str(), 0) == CURLUE_OK)) {
    char* full = nullptr;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = UrlParts{full, ascii_lower(scheme), ascii_lower(host), port};
    }
    // Reached after a partial failure too: pointers that were not filled in are still null, which
    // curl_free accepts.
    curl_free(full);
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// ---- HttpClient ------------------------------------------------------------------------------

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) { make_pools(std::nullopt); }

HttpClient::HttpClient(HttpClientOptions options, asio::any_io_executor ex) : options_(std::move(options)) {
  make_pools(std::move(ex));
}

void HttpClient::make_pools(std::optional<asio::any_io_executor> ex) {
  // At least one pool is made even for io_lanes 0, which pick_pool relies on. A given executor is
  // shared by all pools; otherwise pool i runs on I/O thread i, hence the upper bound.
  const std::size_t n = std::clamp<std::size_t>(options_.io_lanes, 1, MAX_HTTP_IO_LANES);
  for (std::size_t i = 0; i < n; ++i) {
    pools_.push_back(CurlMulti::create(options_.transport, ex ? *ex : http_io_executor(i)));
  }
  // One counter per pool, at the same index; pick_pool uses the position of the smallest counter
  // as the index into pools_.
  loads_->count.assign(n, 0);
}

// The pools are asked one after the other, so with several of them the sum need not match any
// single moment.
std::size_t HttpClient::active_transfers() const {
  std::size_t n = 0;
  for (const auto& pool : pools_) n += pool->active_transfers();
  return n;
}

std::uint64_t HttpClient::connections_opened() const {
  std::uint64_t n = 0;
  for (const auto& pool : pools_) n += pool->connections_opened();
  return n;
}

// Returns the pool with the fewest counted exchanges and a handle that keeps the exchange counted
// until its last copy is dropped. With one pool there is nothing to balance, so the handle is
// null.
std::pair<CurlMulti*, std::shared_ptr<void>> HttpClient::pick_pool() {
  if (pools_.size() == 1) return {pools_.front().get(), nullptr};
  std::lock_guard lock(loads_->mutex);
  auto& count = loads_->count;
  // min_element gives the first of equal minimums: counts {1, 0, 0} choose pool 1 and become {1,
  // 1, 0}.
  const std::size_t i = static_cast<std::size_t>(std::min_element(count.begin(), count.end()) - count.begin());
  ++count[i];
  // A shared_ptr built with a deleter runs it even for a null pointer, so this acts as a pure
  // release hook. The deleter captures loads_ and the index, not the client, and takes the mutex
  // because the last copy may be dropped on another thread.
  return {pools_[i].get(), std::shared_ptr<void>(nullptr, [loads = loads_, i](void*) {
            std::lock_guard l(loads->mutex);
            --loads->count[i];
          })};
}

std::size_t download_io_lanes() {
  // hardware_concurrency may return 0 when unknown, which the clamp turns into 2. Otherwise 4
  // hardware threads give 2, 6 give 3, and 8 or more give 4.
  static const std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
  return n;
}

// Sends the request and follows redirects until an answer is final. Refused redirects become
// HttpRequestError, while a redirect without a Location, or one that would need a streamed body
// again, is returned to the caller as it is.
asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
  TransferSpec spec;
  spec.method = std::move(request.method);
  spec.url = std::move(request.url);
  spec.headers = std::move(request.headers);
  spec.body = std::move(request.body);
  spec.body_source = std::move(request.body_source);
  spec.body_size = request.body_size;

  // Holds method and normalised URL together, so a POST answered by 303 to its own URL may
  // continue as a GET, while the same GET a second time counts as a loop.
  std::set<std::string> visited;
  std::optional<UrlParts> current = parse_url(spec.url, nullptr);
  if (current) visited.insert(spec.method + " " + current->url);
  for (unsigned hops = 0;; ++hops) {
    auto [pool, counted] = pick_pool();
    spec.until_done = std::move(counted);
    // The spec is passed as a copy because its method, headers and body are needed again for a
    // further hop.
    Result<HttpResponse> resp = co_await pool->perform(spec);
    // Drops this coroutine's hold on the load count, so that from here the count lasts only as
    // long as the transfer itself.
    spec.until_done.reset();
    if (!resp || !options_.follow_redirects || !is_redirect(resp->status())) co_return resp;
    std::optional<std::string> location = resp->headers().get("Location");
    if (!location) co_return resp;
    const std::uint16_t status = resp->status();
    // A first URL that does not parse is still handed to the pool; it matters only here, where
    // there is no base to resolve the location against.
    if (!current) co_return fail(ErrorKind::HttpRequestError, "redirect from a URL that does not parse");
    std::optional<UrlParts> next = parse_url(current->url, &*location);
    if (!next) {
      co_return fail(ErrorKind::HttpRequestError,
                     fmt::format("redirect to a location that does not parse: {}", redact_url(*location)));
    }
    // libcurl's parser also accepts other schemes it supports, such as ftp, so a successful parse
    // is not enough.
    if (next->scheme != "http" && next->scheme != "https") {
      co_return fail(ErrorKind::HttpRequestError,
                     fmt::format("redirect to a non-HTTP location refused: {}", redact_url(next->url)));
    }
    // hops is the number of redirects already followed: with a maximum of 5, five are followed and
    // a redirect in the sixth response fails.
    if (hops >= options_.max_redirects) {
      co_return fail(ErrorKind::HttpRequestError,
                     fmt::format("too many redirects: more than {} (last to {})", options_.max_redirects,
                                 redact_url(next->url)));
    }
    // The method after the redirect.
    if ((status == 303 && spec.method != "HEAD") ||
        ((status == 301 || status == 302) && spec.method == "POST")) {
      // The body goes together with the fields that describe it; a Content-Length left behind
      // would announce bytes the GET does not send. In the remaining cases, such as 307, 308 or a
      // 301 to a PUT, method and body stay.
      spec.method = "GET";
      spec.body.reset();
      spec.body_source.reset();
      spec.body_size.reset();
      spec.headers.remove("Content-Type");
      spec.headers.remove("Content-Length");
    } else if (spec.body_source) {
      // A streamed body cannot be sent again: the redirect is the answer.
      co_return resp;
    }
    std::string key = spec.method + " " + next->url;
    if (!visited.insert(key).second) {
      co_return fail(ErrorKind::HttpRequestError,
                     fmt::format("redirect loop: {} leads back to {}", redact_url(current->url),
                                 redact_url(next->url)));
    }
    // Compared with the previous hop, not with the first URL.
    const bool same_origin =
        next->same_origin(*current);
    // Fields outside the list, such as Authorization and Cookie, are dropped along with the pool's
    // defaults. Both changes last for the rest of the chain: a later redirect back to the first
    // origin does not restore them.
    if (!same_origin) {
      HeaderMap kept;
      for (const auto& [name, value] : spec.headers.fields()) {
        for (auto allowed : CROSS_ORIGIN_HEADERS) {
          if (iequals_ascii(name, allowed)) {
            kept.add(name, value);
            break;
          }
        }
      }
      spec.headers = std::move(kept);
      spec.without_default_headers = true;
    }
    // Must come before the next exchange, so that the connection can be back in the pool for it.
    co_await drain(*resp);
    spec.url = next->url;
    current = std::move(next);
  }
}

// ---- keys and settings -----------------------------------------------------------------------

std::size_t HttpClientKeyHash::operator()(const HttpClientKey& k) const noexcept {
  std::size_t h = std::hash<std::string>()(k.proxy_host);
  // The shifts of h make the result depend on order, so swapping user name and password normally
  // changes the hash. An absent credential mixes in a constant, not the hash of an empty string.
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(k.with_timeout ? 1 : 0);
  mix(k.proxy_username ? std::hash<std::string>()(*k.proxy_username) : 0x51);
  mix(k.proxy_password ? std::hash<std::string>()(*k.proxy_password) : 0x53);
  mix(k.proxy_port);
  mix(static_cast<std::size_t>(k.proxy_type));
  return h;
}

HttpClientKey make_http_client_key(bool with_timeout, const std::optional<CloudAPIProxyInfo>& proxy) {
  // No proxy and a default-constructed CloudAPIProxyInfo yield equal keys and therefore share a
  // client.
  CloudAPIProxyInfo p = proxy.value_or(CloudAPIProxyInfo{});
  return HttpClientKey{with_timeout, p.proxy_host, p.proxy_username, p.proxy_password, p.proxy_port,
                       p.proxy_type};
}

// Fills in the proxy fields of options, or fails and leaves options untouched, since everything is
// checked before the first assignment.
Result<void> apply_proxy_settings(TransportOptions& options, const CloudAPIProxyInfo& proxy) {
  switch (proxy.proxy_type) {
    case ProxyType::System:
      return {};
    case ProxyType::NoProxy:
      // Empty is not the same as absent: it turns off the proxy environment variables, which the
      // System case leaves in force.
      options.proxy_url = "";
      return {};
    case ProxyType::Http:
    case ProxyType::Socks5:
      break;
  }
  const bool socks = proxy.proxy_type == ProxyType::Socks5;
  const std::string address =
      fmt::format("{}://{}:{}", socks ? "socks5" : "http", proxy.proxy_host, proxy.proxy_port);
  // The host must come back from the parser unchanged: nothing of it may be read as a path,
  // user information or another port.
  auto invalid = [&address] { return fail(ErrorKind::HttpRequestError, "proxy address does not parse: " + address); };
  if (proxy.proxy_host.empty()) return invalid();
  // A colon is let through because bracketed IPv6 addresses contain it; the parse below catches a
  // host that smuggles in a port.
  for (char c : proxy.proxy_host) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == '@' || c == '?' || c == '#' || c == '\\' ||
        static_cast<unsigned char>(c) >= 0x7F) {
      return invalid();
    }
  }
  // Parsed as http whatever the proxy type, since only host and port are of interest. The host may
  // differ in letter case or in the brackets around an IPv6 address, but in nothing else.
  std::optional<UrlParts> parts = parse_url(fmt::format("http://{}:{}", proxy.proxy_host, proxy.proxy_port), nullptr);
  std::string given = ascii_lower(proxy.proxy_host);
  if (!parts || (parts->host != given && "[" + parts->host + "]" != given && parts->host != "[" + given + "]") ||
      parts->port != std::to_string(proxy.proxy_port)) {
    return invalid();
  }
  // With socks5h the proxy resolves the target's host name, so no local DNS lookup is made for it.
  options.proxy_url = fmt::format("{}://{}:{}", socks ? "socks5h" : "http", proxy.proxy_host, proxy.proxy_port);
  options.proxy_kind = socks ? CurlProxyKind::Socks5Hostname : CurlProxyKind::Http;
  if (proxy.proxy_username && proxy.proxy_password) {
    options.proxy_username = proxy.proxy_username;
    options.proxy_password = proxy.proxy_password;
  }
  return {};
}

namespace {

void apply_proxy_or_refuse(HttpClientOptions& options, const std::optional<CloudAPIProxyInfo>& proxy) {
  if (!proxy) return;
  if (auto r = apply_proxy_settings(options.transport, *proxy); !r) {
    QV_LOG_ERROR(LOG_TARGET, "HTTP client proxy unusable: {}; requests through it will fail",
                 r.error().message());
    // proxy_url is still unset at this point, which alone would mean the library's default route.
    // The reason makes each request fail instead of going out past the configured proxy.
    options.transport.unusable_reason = r.error().message();
  }
}

}  // namespace

HttpClientOptions shared_http_client_options(bool with_timeout, bool follow_redirects,
                                             const std::optional<CloudAPIProxyInfo>& proxy) {
  HttpClientOptions o;
  o.transport.connect_timeout = std::chrono::seconds(10);
  // The limit covers the whole transfer including its body, so a long download needs a client made
  // without it.
  if (with_timeout) o.transport.total_timeout = std::chrono::seconds(60);
  o.follow_redirects = follow_redirects;
  o.max_redirects = 5;
  o.transport.idle_connection_max_age = std::chrono::seconds(90);
  o.transport.max_cached_connections = 10;
  // Without a total time-out the client carries downloads.
  if (!with_timeout) o.io_lanes = download_io_lanes();
  apply_proxy_or_refuse(o, proxy);
  return o;
}

// Unlike the shared clients, these set no connect or total time-out and hand redirects back to the
// caller.
HttpClientOptions fresh_http_client_options(const std::optional<CloudAPIProxyInfo>& proxy) {
  HttpClientOptions o;
  o.follow_redirects = false;
  o.transport.idle_connection_max_age = std::chrono::seconds(90);
  o.transport.max_cached_connections = 10;
  o.io_lanes = download_io_lanes();
  apply_proxy_or_refuse(o, proxy);
  return o;
}

// ---- the process-wide record -----------------------------------------------------------------

GlobalRateLimiter::GlobalRateLimiter(double download_bytes_per_sec, double upload_bytes_per_sec)
    : download_throttler(download_bytes_per_sec), upload_throttler(upload_bytes_per_sec) {}

GlobalRateLimiter& GLOBAL_RATE_LIMITER() {
  // Never dropped: cached clients live until the process ends.
  static GlobalRateLimiter* record = [] {
    // The settings are read once, on first use; changing them later does not alter these limiters
    // through this function. The values are scaled by 1024 to bytes per second, so 500 becomes
    // 512000.
    const double download =
        SYSTEM_SETTINGS().read([](const SystemSettings& s) { return s.max_download_speed_kbyps; });
    const double upload =
        SYSTEM_SETTINGS().read([](const SystemSettings& s) { return s.max_upload_speed_kbyps; });
    return new GlobalRateLimiter(download * 1024.0, upload * 1024.0);
  }();
  return *record;
}

SharedHttpClient cached_http_client(bool with_timeout, bool follow_redirects,
                                    const std::optional<CloudAPIProxyInfo>& proxy) {
  HttpClientKey key = make_http_client_key(with_timeout, proxy);
  GlobalRateLimiter& g = GLOBAL_RATE_LIMITER();
  {
    // The common hit takes just a shared lock. The block ends before the exclusive lock is
    // requested, because a shared_mutex cannot be upgraded and holding both would deadlock.
    std::shared_lock lock(g.clients_mutex);
    if (auto it = g.http_clients.find(key); it != g.http_clients.end()) return it->second;
  }
  std::unique_lock lock(g.clients_mutex);
  // Another thread may have added the same key between the two locks; without this second look an
  // extra client would be built and its pools wasted.
  if (auto it = g.http_clients.find(key); it != g.http_clients.end()) return it->second;
  auto client = std::make_shared<HttpClient>(shared_http_client_options(with_timeout, follow_redirects, proxy));
  g.http_clients.emplace(std::move(key), client);
  return client;
}

namespace {
Guarded<HttpClientFactory>& http_factory() {
  static Guarded<HttpClientFactory> factory;
  return factory;
}
}  // namespace

void set_http_client_factory(HttpClientFactory factory) { http_factory().set(std::move(factory)); }

// Passes api_client on as the factory's second argument, which the installed factory takes as
// follow_redirects. The caller must be ready for null.
std::shared_ptr<HttpClient> get_shared_http_client(bool timeout, bool api_client,
                                                   const std::optional<CloudAPIProxyInfo>& proxy) {
  auto factory = http_factory().get();
  if (!factory) return nullptr;
  return factory(timeout, api_client, proxy);
}

void install_http_client_factory() {
  set_http_client_factory([](bool with_timeout, bool follow_redirects, const std::optional<CloudAPIProxyInfo>& proxy) {
    return cached_http_client(with_timeout, follow_redirects, proxy);
  });
}

SharedHttpClient build_http_client(const std::optional<CloudAPIProxyInfo>& proxy) {
  return std::make_shared<HttpClient>(fresh_http_client_options(proxy));
}

asio::awaitable<void> throttle_download(std::uint64_t n) {
  co_await GLOBAL_RATE_LIMITER().download_throttler.consume(n);
}

asio::awaitable<void> throttle_upload(std::uint64_t n) {
  co_await GLOBAL_RATE_LIMITER().upload_throttler.consume(n);
}

// Sends a PUT with the whole body. As a coroutine it keeps only references to client and headers,
// so the caller must keep both alive until the awaitable has finished.
asio::awaitable<Result<HttpResponse>> http_client_send(const SharedHttpClient& client, std::string url,
                                                       const HeaderMap& headers, std::string body) {
  HttpRequest req;
  req.method = "PUT";
  req.url = std::move(url);
  // set replaces an earlier field of the same name, so of repeated names only the last value is
  // sent.
  for (const auto& [name, value] : headers.fields()) req.headers.set(name, value);
  // Waits for the upload allowance of the whole body before anything is sent. It has to precede
  // the move below, which would leave size() meaningless.
  co_await throttle_upload(body.size());
  req.body = std::move(body);
  co_return co_await client->send(std::move(req));
}

// ---- User-Agent and keys ----------------------------------------------------------------------

namespace {
Guarded<std::string>& user_agent_cell() {
  // Made on first use, so it is ready even when called during the initialisation of other statics.
  static Guarded<std::string> ua{std::string(INITIAL_USER_AGENT)};
  return ua;
}
}  // namespace

std::string default_user_agent() { return user_agent_cell().get(); }
void set_default_user_agent(std::string text) { user_agent_cell().set(std::move(text)); }

std::string DEFAULT_USER_AGENT() { return default_user_agent(); }

std::string format_default_user_agent(std::string_view app_name, std::string_view version) {
  return fmt::format("{}/{} ({})", app_name, version, "Windows-X64");
}

// An absent variable selects the built-in key silently, while one that is set but unusable,
// including an empty one, also logs a warning. The warning leaves out the rejected value.
std::string account_service_api_key_from(const std::optional<std::string>& env_value) {
  if (!env_value) return std::string(BUILTIN_ACCOUNT_API_KEY);
  bool usable = env_value->size() == 36;
  for (char c : *env_value) {
    // Accepts bytes 32 to 126, so a space passes; control characters and non-ASCII bytes do not.
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) usable = false;
  }
  if (!usable) {
    QV_LOG_WARN(LOG_TARGET, "VEROLIN_API_KEY is not 36 visible ASCII characters; the built-in key is used");
    return std::string(BUILTIN_ACCOUNT_API_KEY);
  }
  return *env_value;
}

const std::string& account_service_api_key() {
  // The environment is read at the first call only; the returned reference stays valid and
  // unchanged from then on.
  static const std::string key = [] {
    const char* v = std::getenv("VEROLIN_API_KEY");
    return account_service_api_key_from(v != nullptr ? std::optional<std::string>(v) : std::nullopt);
  }();
  return key;
}

// ---- accept-all verification ------------------------------------------------------------------

const AcceptAllVerifier& accept_all_verifier() {
  static const AcceptAllVerifier verifier;
  return verifier;
}

void configure_accept_all_verifier(SSL_CTX* ctx) {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  const std::string sigalgs(AcceptAllVerifier::OPENSSL_SIGALGS);
  SSL_CTX_set1_sigalgs_list(ctx, sigalgs.c_str());
}

}  // namespace qv
