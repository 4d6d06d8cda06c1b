// Small operations the web server and its neighbours share: the client's address behind a
// reverse proxy, "host:port" texts, the media-file test, the streaming content type, the
// download file-name encoding, entry path equality and the network-stack probe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/http.h"

namespace qv {

class Entry;

struct HostPort {
  std::string host;
  std::uint16_t port = 0;  // 0: no port
  bool operator==(const HostPort&) const = default;
};

// "host:port" at the last ':': the host without leading '[' and trailing ']', the port a
// decimal 16-bit number (optional '+'); port 0 when absent or invalid.
HostPort split_host_port(std::string_view text);

// The address a request came from, for logs. "x-real-ip", then the first entry of
// "x-forwarded-for" (visible ASCII and tabs, trimmed, not empty, port 0) are believed only
// when the peer itself is a loopback address (a local reverse proxy); otherwise, and when
// neither header helps, the peer address.
HostPort client_address(const http::Headers& headers, std::string_view peer);

// True for a loopback peer address text ("127.0.0.1:5", "[::1]:5", "[::ffff:127.0.0.1]:5").
bool is_loopback_peer(std::string_view peer);

// The extension test of file streaming: the lower-cased extension of the last path component
// is one of the media extensions. A name that only starts with a dot has none.
bool is_media_path(std::string_view full_path);
// False for folders; else is_media_path of the entry's full path.
bool is_media_file(const Entry& entry);

// The MIME type as a header value; "application/octet-stream" when none was guessed.
std::string stream_content_type(const std::optional<std::string>& guessed);

// Every byte except ASCII letters, digits, "-", ".", "_" and "~" as "%XX" (upper case).
std::string percent_encode_name(std::string_view name);

// Paths compared by component, "/" and "\" both separators; doubled separators, "." and a
// trailing separator do not matter.
bool path_components_equal(std::string_view a, std::string_view b);
bool entry_path_equals(const Entry& entry, std::string_view path);

struct StackAvailability {
  bool ipv4 = false;
  bool ipv6 = false;
};
// Binds and closes a listener on 127.0.0.1:0 and on [::1]:0. Blocking; never fails.
StackAvailability probe_network_stacks();

}  // namespace qv
