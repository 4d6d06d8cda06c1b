// The outbound HTTP transport: libcurl's multi-socket interface driven by an Asio executor.
// One CurlMulti is one connection pool; every exchange is an awaitable whose response body is
// read chunk by chunk with back-pressure, and whose request body can be streamed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.h"

namespace qv {

// Header fields in their order; names compare case-insensitively.
class HeaderMap {
 public:
  using Field = std::pair<std::string, std::string>;

  HeaderMap() = default;
  HeaderMap(std::initializer_list<Field> fields);

  // Replaces every field of that name by one with this value.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  // The first value of that name.
  std::optional<std::string> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  bool operator==(const HeaderMap&) const = default;

 private:
  std::vector<Field> fields_;
};

bool iequals_ascii(std::string_view a, std::string_view b);

// The fields as they may be logged: secret values masked, addresses without credentials or query
// (core/redact.h).
HeaderMap redact_headers(const HeaderMap& headers);

// A request body produced piece by piece: each call gives the next piece, nothing at the end.
class RequestBodySource {
 public:
  virtual ~RequestBodySource() = default;
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk() = 0;
};

enum class HttpVersionPreference : std::uint8_t {
  // HTTP/2 over TLS where the server offers it (ALPN), HTTP/1.1 otherwise.
  Http2OverTls,
  // HTTP/2 without upgrade on cleartext too (the server must speak it). libcurl 7.88 fails a
  // request with a body sent on a reused cleartext HTTP/2 connection ("Error in the HTTP2
  // framing layer"); HTTP/2 over TLS is not affected.
  Http2PriorKnowledge,
  Http11,
};

enum class CurlProxyKind : std::uint8_t { Http, Socks5Hostname };

// Settings of one connection pool. Zero durations mean no limit.
struct TransportOptions {
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  // A transfer that moves no byte in either direction for this long fails (whole seconds;
  // a transfer paused because its reader holds back is not counted as stalled).
  std::chrono::seconds stall_timeout{0};
  // Idle pooled connections older than this are closed rather than reused.
  std::chrono::seconds idle_connection_max_age{90};
  // Size of the connection cache (libcurl keeps one cache per pool, not one per host).
  long max_cached_connections = 10;
  HttpVersionPreference http_version = HttpVersionPreference::Http2OverTls;
  // Absent: the library's default (the proxy environment variables). Empty: no proxy at all.
  std::optional<std::string> proxy_url;
  CurlProxyKind proxy_kind = CurlProxyKind::Http;
  // Basic credentials, only given when both are present.
  std::optional<std::string> proxy_username;
  std::optional<std::string> proxy_password;
  // Every request fails with this text (a proxy that could not be set up).
  std::optional<std::string> unusable_reason;
  // No certificate or host-name check (see AcceptAllVerifier).
  bool accept_all_certificates = false;
  // Header fields sent with every request unless the request sets the same name.
  std::vector<std::pair<std::string, std::string>> default_headers;
  std::optional<std::string> user_agent;
  // Name-resolution overrides in libcurl's "host:port:address" form.
  std::vector<std::string> resolve;
};

// One exchange as the transport sends it (no redirect handling here).
struct TransferSpec {
  std::string method = "GET";
  std::string url;
  HeaderMap headers;
  // The whole body, or a streamed one (body_size absent: sent chunked on HTTP/1.1). A streamed
  // body with a size must give exactly that many bytes: ending short or running over fails
  // the transfer, so that a peer never takes a cut-off body for the whole.
  std::optional<std::string> body;
  std::shared_ptr<RequestBodySource> body_source;
  std::optional<std::uint64_t> body_size;
  // The pool's default header fields are left out (a redirect took the request elsewhere).
  bool without_default_headers = false;
  // Held by the transfer until it has ended.
  std::shared_ptr<void> until_done;
  // Test seam: read_into calls this on the caller's thread once its memory has been handed to
  // the transfer and before it waits for the bytes.
  std::function<void()> on_sink_handed_over;
};

namespace detail {
struct Transfer;
}

class CurlMulti;

// Memory a response body may be received into ahead of the read that takes it
// (HttpResponse::read_into).
struct SpareSink {
  std::shared_ptr<void> owner;
  std::uint8_t* data = nullptr;
  std::size_t room = 0;
};

// A response whose head has arrived. The body is read with read_chunk; dropping the response
// (or cancel) before the body has been read stops the transfer at once and closes its
// connection.
class HttpResponse {
 public:
  HttpResponse() = default;
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;
  ~HttpResponse();

  std::uint16_t status() const { return status_; }
  const HeaderMap& headers() const { return headers_; }
  // The URL of this exchange (after redirects, the last one).
  const std::string& url() const { return url_; }
  // 11 for HTTP/1.1, 20 for HTTP/2, 0 when unknown.
  int http_version() const { return http_version_; }

  // The next piece of the body, nothing once the body has ended. While the caller holds back,
  // the transfer pauses after a bounded amount of buffered data. A streamed request body that
  // is still being sent is fed from here too.
  boost::asio::awaitable<Result<std::optional<std::string>>> read_chunk();
  // The next body bytes received straight into data[0, room), without a buffer in between;
  // `owner` keeps that memory alive for as long as the transfer may still write to it. Returns
  // the count once room bytes are in, at the end of the body, or, with at least min_fill bytes
  // in, once a receive pass ends CurlMulti::SINK_LINGER after the call; 0 once the body has
  // ended. Bytes that arrive with no read waiting are buffered as for read_chunk.
  //
  // `spares` is memory the body may go on into, one after the other, once data[0, room) is
  // full and before the next calls, so that nothing waits in a buffer in between however late
  // they come; the next call that names the first spare's data starts with the bytes already
  // there and keeps the later spares it names again (a call naming other memory gets all their
  // bytes first, copied).
  boost::asio::awaitable<Result<std::size_t>> read_into(std::shared_ptr<void> owner, std::uint8_t* data,
                                                        std::size_t room, std::size_t min_fill,
                                                        std::vector<SpareSink> spares = {});
  boost::asio::awaitable<Result<std::size_t>> read_into(std::shared_ptr<void> owner, std::uint8_t* data,
                                                        std::size_t room, std::size_t min_fill, SpareSink spare) {
    std::vector<SpareSink> spares;
    spares.push_back(std::move(spare));
    return read_into(std::move(owner), data, room, min_fill, std::move(spares));
  }
  // The rest of the body; more than max_bytes fails with TooLarge.
  boost::asio::awaitable<Result<std::string>> read_body(std::uint64_t max_bytes = UINT64_MAX);
  // The rest of the body as UTF-8 text (HttpRequestError when it is not).
  boost::asio::awaitable<Result<std::string>> text();
  // Stops the transfer (no effect once it has finished).
  void cancel();

  // Body bytes received and not yet read, and whether the transfer is paused for it.
  std::uint64_t buffered_bytes() const;
  bool receive_paused() const;

 private:
  friend class CurlMulti;
  std::shared_ptr<detail::Transfer> transfer_;
  std::uint16_t status_ = 0;
  HeaderMap headers_;
  std::string url_;
  int http_version_ = 0;
};

class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  // Body data buffered per transfer before it is paused.
  static constexpr std::size_t RECEIVE_HIGH_WATER = 512 * 1024;
  // How long a read_into that holds its minimum waits for more before it returns.
  static constexpr std::chrono::milliseconds SINK_LINGER{5};

  // The pool runs on a strand of ex. When ex's context shuts down before the pool, the pool
  // closes with it: its transfers fail and later requests fail with HttpRequestError.
  static std::shared_ptr<CurlMulti> create(TransportOptions options, boost::asio::any_io_executor ex);
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  // Sends the request and returns once the response head has arrived (the request body has
  // then usually been sent whole). Transport failures are HttpRequestError with libcurl's
  // text. Cancelling the awaiting coroutine stops the transfer; so does the shutdown of its
  // context, which drops the coroutine.
  boost::asio::awaitable<Result<HttpResponse>> perform(TransferSpec spec);

  const TransportOptions& options() const { return options_; }
  // Transfers currently attached to the pool.
  std::size_t active_transfers() const;
  // Connections opened so far (a reused connection is not counted again).
  std::uint64_t connections_opened() const;

  struct Impl;
  std::shared_ptr<Impl> impl_shared() const;

 private:
  CurlMulti(TransportOptions options, boost::asio::any_io_executor ex);

  TransportOptions options_;
  std::shared_ptr<Impl> impl_;
};

// The most process-wide HTTP I/O threads there are.
inline constexpr std::size_t MAX_HTTP_IO_LANES = 8;
// The executor of process-wide HTTP I/O thread `lane` (below MAX_HTTP_IO_LANES, made on first
// use) on which shared clients run their pools.
boost::asio::any_io_executor http_io_executor(std::size_t lane = 0);

}  // namespace qv
