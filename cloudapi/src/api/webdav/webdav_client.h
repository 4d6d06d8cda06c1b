// The WebDAV client of the WebDAV provider: the server address as the account keeps it, the
// Basic credentials every request carries, the request builder, the client's error kinds and
// the MOVE. HTTP goes through the shared HTTP client (net/http_client.h); this layer adds the
// WebDAV methods, headers and reply statuses.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/settings.h"
#include "core/error.h"
#include "net/http_client.h"

namespace qv {

// ---- the server address --------------------------------------------------------------------

struct WebDavAddress {
  // The parsed address written back (scheme and host in lower case, no default port) with
  // every trailing "/" removed.
  std::string server_url;
  // Its path, still percent-encoded, every trailing "/" removed (empty for the top level).
  std::string root;
  // The host as text: a domain, a dotted IPv4 address or a bracketed compressed IPv6 address.
  std::string host;
  // Set only when it is not the scheme's default.
  std::optional<std::uint16_t> port;
};

// A text that is no absolute URL fails with UrlParse and the parser's error.
Result<WebDavAddress> parse_webdav_address(std::string_view server_url);

// The account user: the user name unchanged, "@", the host, "-" and the port when there is
// one, then the root with every "/" turned into "-". The root stays percent-encoded, so the
// user of a saved account is the user its login made.
std::string webdav_account_user(std::string_view username, const WebDavAddress& address);

// "Basic " and the padded standard Base64 of user name, ":" and password.
std::string webdav_basic_auth(std::string_view username, std::string_view password);

// ---- names and paths -----------------------------------------------------------------------

// Every byte but ASCII letters, digits and "-._~" as "%" and two upper-case hex digits.
std::string webdav_encode_name(std::string_view name);
// The percent-decoded text; none when an escape is malformed or the bytes are no UTF-8.
std::optional<std::string> webdav_decode(std::string_view text);
// The folder path, a "/" unless it already ends with "/" or "\", the encoded name; every "\"
// then becomes "/".
std::string webdav_child_path(std::string_view folder, std::string_view name);

// ---- errors --------------------------------------------------------------------------------

enum class DavErrorKind : std::uint8_t { Decode, Url, Dav, Transport };
// WebDavClientError whose text is the kind's label ("decode error", "url error", "dav error",
// "http client error"), ": " and the cause.
AppError webdav_error(DavErrorKind kind, std::string_view cause);

// ---- requests ------------------------------------------------------------------------------

// Connect and stall limits of every WebDAV request, listings, moves, uploads and reads alike.
inline constexpr std::chrono::seconds kWebDavConnectTimeout{10};
inline constexpr std::chrono::seconds kWebDavStallTimeout{60};

// The settings of the provider's HTTP clients: the proxy, the default user agent and the two
// limits above; `lanes` connection pools.
HttpClientOptions webdav_http_client_options(const std::optional<CloudAPIProxyInfo>& proxy, std::size_t lanes);

struct WebDavClient {
  std::string base_url;
  // The value of the authorization header of every request.
  std::string authorization;
};

// The request for method on base address, "/", path without its leading "/" characters, with
// the authorization header. A result that is no URL fails with the url kind.
Result<HttpRequest> build_webdav_request(const WebDavClient& client, std::string method, std::string_view path);

// Sends the request: transport failures are the transport kind.
boost::asio::awaitable<Result<HttpResponse>> webdav_send(const SharedHttpClient& http, HttpRequest request);
// The error of a reply outside 2xx: "dav error" with the status, exception and message of a
// WebDAV error document, else the decode kind with the status and the XML reader's message.
boost::asio::awaitable<AppError> webdav_status_error(HttpResponse& response);
// Sends and requires a 2xx reply; its body is dropped.
boost::asio::awaitable<Result<void>> webdav_send_expecting_success(const SharedHttpClient& http, HttpRequest request);

// MOVE from one path to another on the same server. "Overwrite: F": an existing target is
// never replaced (the server answers 412 and nothing changes).
boost::asio::awaitable<Result<void>> webdav_move(const SharedHttpClient& http, const WebDavClient& client,
                                                 std::string_view from, std::string_view to);

}  // namespace qv
