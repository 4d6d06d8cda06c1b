/*
 * Holds the protocol side of the WebDAV provider: address and name handling, request building,
 * sending and the translation of failures into WebDavClientError. An address is normalised once by
 * parse_webdav_address, and its server_url later serves as the base to which build_webdav_request
 * joins encoded paths. Requests then pass through webdav_send, which reports transport failures
 * only; webdav_send_expecting_success adds the status check and has webdav_status_error read the
 * server's explanation. Paths handed to the request functions must already be percent-encoded, as
 * webdav_child_path makes them.
 */
#include "api/webdav/webdav_client.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <pugixml.hpp>

#include "core/redact.h"
#include "net/http_retry.h"

namespace qv {

namespace {

namespace urls = boost::urls;

// Returns a view into the argument; the caller keeps the text alive.
std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the sequence length: 0xC3 >> 5 is 0x6, so two bytes. A
    // continuation byte in lead position, such as 0x80, matches no case and gives 0, which is
    // refused.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Checked before the continuation bytes are read, so a sequence cut off at the end never reads
    // past the text.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += n;
  }
  return true;
}

// Drops the namespace prefix, since servers choose it freely and pugixml leaves it in the name:
// "s:message" and "message" both give "message".
std::string_view local_name(const char* name) {
  std::string_view n(name);
  const auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

}  // namespace

Result<WebDavAddress> parse_webdav_address(std::string_view server_url) {
  auto parsed = urls::parse_absolute_uri(server_url);
  if (!parsed) parsed = urls::parse_uri(server_url);
  if (!parsed) return fail(ErrorKind::UrlParse, parsed.error().message());
  urls::url u(*parsed);
  u.normalize_scheme();
  u.normalize_authority();
  if (!u.has_authority() || u.encoded_host().empty()) return fail(ErrorKind::UrlParse, "empty host");

  WebDavAddress out;
  switch (u.host_type()) {
    case urls::host_type::ipv6: {
      // The compressed form.
      auto bytes = u.host_ipv6_address().to_bytes();
      char text[INET6_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET6, bytes.data(), text, sizeof text) == nullptr) {
        return fail(ErrorKind::UrlParse, "invalid IPv6 address");
      }
      u.set_host_ipv6(urls::ipv6_address(bytes));
      out.host = fmt::format("[{}]", text);
      break;
    }
    case urls::host_type::ipv4:
      out.host = u.host_ipv4_address().to_string();
      break;
    default:
      out.host = ascii_lower(std::string(u.encoded_host()));
      u.set_encoded_host(out.host);
      break;
  }
  if (u.has_port()) {
    const std::string scheme(u.scheme());
    const std::uint16_t port = u.port_number();
    const bool is_default = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
    // A colon with nothing after it counts as a port that is present but empty; it is removed like
    // the scheme's default port.
    if (u.port().empty() || is_default) {
      u.remove_port();
    } else {
      out.port = port;
    }
  }
  // An empty path stands for "/", which the trailing "/" rule takes away again.
  out.server_url = std::string(trim_trailing_slashes(u.buffer()));
  out.root = std::string(trim_trailing_slashes(u.encoded_path()));
  return out;
}

std::string webdav_account_user(std::string_view username, const WebDavAddress& address) {
  std::string user = fmt::format("{}@{}", username, address.host);
  if (address.port) user += fmt::format("-{}", *address.port);
  std::string path = address.root;
  std::replace(path.begin(), path.end(), '/', '-');
  return user + path;
}

std::string webdav_basic_auth(std::string_view username, std::string_view password) {
  const std::string plain = fmt::format("{}:{}", username, password);
  // Base64 makes four characters of every three bytes begun, and EVP_EncodeBlock adds a
  // terminating NUL, hence the extra byte. Three bytes such as "a:b" need 4 + 1; the resize below
  // then cuts the NUL off.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return "Basic " + out;
}

// Escapes everything but letters, digits and "-._~", so a "/" inside a name cannot open another
// path level: "a b/c" becomes "a%20b%2Fc".
std::string webdav_encode_name(std::string_view name) {
  urls::encoding_opts opts;
  opts.lower_case = false;
  return urls::encode(name, urls::unreserved_chars, opts);
}

// Gives nothing for a malformed escape such as "%2" and for bytes that fail the UTF-8 check, such
// as "%FF".
std::optional<std::string> webdav_decode(std::string_view text) {
  auto pct = urls::make_pct_string_view(text);
  if (!pct) return std::nullopt;
  std::string out = pct->decode();
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

std::string webdav_child_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  // A folder ending in a backslash gets no extra slash, because the replacement below turns that
  // backslash into one. A backslash in the name is "%5C" by then and is left alone.
  if (out.empty() || (out.back() != '/' && out.back() != '\\')) out += '/';
  out += webdav_encode_name(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

AppError webdav_error(DavErrorKind kind, std::string_view cause) {
  std::string_view label;
  switch (kind) {
    case DavErrorKind::Decode: label = "decode error"; break;
    case DavErrorKind::Url: label = "url error"; break;
    case DavErrorKind::Dav: label = "dav error"; break;
    case DavErrorKind::Transport: label = "http client error"; break;
  }
  return AppError(ErrorKind::WebDavClientError, cause.empty() ? std::string(label) : fmt::format("{}: {}", label, cause));
}

HttpClientOptions webdav_http_client_options(const std::optional<CloudAPIProxyInfo>& proxy, std::size_t lanes) {
  HttpClientOptions o = fresh_http_client_options(proxy);
  o.transport.connect_timeout = kWebDavConnectTimeout;
  o.transport.stall_timeout = kWebDavStallTimeout;
  o.transport.user_agent = DEFAULT_USER_AGENT();
  // At least one lane, even when the caller passes 0.
  o.io_lanes = std::max<std::size_t>(lanes, 1);
  return o;
}

Result<HttpRequest> build_webdav_request(const WebDavClient& client, std::string method, std::string_view path) {
  std::string_view rest = path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string url = fmt::format("{}/{}", trim_trailing_slashes(client.base_url), rest);
  // Catches a path that was not encoded, for example one with a raw space, before anything is
  // sent. The address goes through redact_url before it enters the message.
  if (!urls::parse_absolute_uri(url)) {
    return fail(webdav_error(DavErrorKind::Url, fmt::format("{} is not a URL", debug_quote(redact_url(url)))));
  }
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.set("authorization", client.authorization);
  return request;
}

// Any HTTP status counts as success here; callers judge it themselves.
boost::asio::awaitable<Result<HttpResponse>> webdav_send(const SharedHttpClient& http, HttpRequest request) {
  if (!http) co_return fail(webdav_error(DavErrorKind::Transport, "no HTTP client"));
  auto response = co_await http->send(std::move(request));
  if (!response) co_return fail(webdav_error(DavErrorKind::Transport, response.error().message()));
  co_return std::move(*response);
}

boost::asio::awaitable<AppError> webdav_status_error(HttpResponse& response) {
  const std::string status = status_text(response.status());
  auto body = co_await response.read_body(1 << 20);
  if (!body) co_return webdav_error(DavErrorKind::Transport, body.error().message());
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(body->data(), body->size());
  // An empty body ends here as well, since pugixml reports a missing document element, so the
  // status still reaches the caller.
  if (!parsed) co_return webdav_error(DavErrorKind::Decode, fmt::format("{}: {}", status, parsed.description()));
  std::string exception;
  std::string message;
  // Looks only at direct children of the root element. An answer holding
  // <s:exception>X</s:exception> and <s:message>Y</s:message> ends in "X: Y" after the status.
  for (pugi::xml_node n : doc.document_element().children()) {
    if (local_name(n.name()) == "exception") exception = n.text().get();
    if (local_name(n.name()) == "message") message = n.text().get();
  }
  if (exception.empty() && message.empty()) {
    co_return webdav_error(DavErrorKind::Decode, fmt::format("{}: not a WebDAV error document", status));
  }
  co_return webdav_error(DavErrorKind::Dav, fmt::format("{}: {}: {}", status, exception, message));
}

boost::asio::awaitable<Result<void>> webdav_send_expecting_success(const SharedHttpClient& http, HttpRequest request) {
  auto response = co_await webdav_send(http, std::move(request));
  if (!response) co_return fail(response.error());
  if (response->status() < 200 || response->status() > 299) co_return fail(co_await webdav_status_error(*response));
  // Read to the end, so the connection goes back to the pool.
  if (auto drained = co_await response->read_body(1 << 20); !drained) {
    co_return fail(webdav_error(DavErrorKind::Transport, drained.error().message()));
  }
  co_return Result<void>{};
}

// The source goes into the request address and the target into the Destination header, which
// WebDAV wants as a full URL, so the base is joined in front of it.
boost::asio::awaitable<Result<void>> webdav_move(const SharedHttpClient& http, const WebDavClient& client,
                                                 std::string_view from, std::string_view to) {
  auto request = build_webdav_request(client, "MOVE", from);
  if (!request) co_return fail(request.error());
  std::string_view rest = to;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  auto base = urls::parse_absolute_uri(client.base_url);
  if (!base) co_return fail(webdav_error(DavErrorKind::Url, base.error().message()));
  const std::string destination = fmt::format("{}/{}", trim_trailing_slashes(base->buffer()), rest);
  // The destination is not parsed as a URL like the source, so line breaks, which would end the
  // header early, are refused here.
  if (destination.find_first_of("\r\n") != std::string::npos) {
    co_return fail(webdav_error(DavErrorKind::Url, "the destination is not a valid header value"));
  }
  request->headers.set("destination", destination);
  // With "F" the server must refuse the move, with status 412, when the target exists; left out,
  // the default is to overwrite it.
  request->headers.set("overwrite", "F");
  co_return co_await webdav_send_expecting_success(http, std::move(*request));
}

}  // namespace qv
