/*
 * Turns peer texts, headers, paths and names into plain answers for the web server. A peer text
 * passes through split_host_port before is_loopback_peer parses the host, and client_address uses
 * that verdict to choose between proxy headers and the peer itself. Entry checks reduce to path
 * checks: the media test looks at the last component's extension, equality at the list of
 * components. The functions keep no state between calls and need no call order; only the network
 * probe touches the system, through short-lived sockets.
 */
#include "server/web_helpers.h"

#include <array>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "entry/entry.h"

namespace qv {

namespace {

// Entries must be lower case and without a dot, because is_media_path compares a lower-cased
// extension exactly. Keep the array size equal to the number of entries: a spare slot would be an
// empty view and would match a name ending in a dot.
constexpr std::array<std::string_view, 32> kMediaExtensions = {
    "mkv", "mp4", "avi", "mpg", "mpeg", "mov", "rm", "webm", "m4v", "ts", "mpeg",
    "wmv", "mts", "m2ts", "3gp", "flv", "f4v", "rmvb", "vob", "asf", "wav", "wave",
    "mp3", "ogg", "oga", "flac", "ape", "dts", "dff", "dsf", "amr", "m4a"};

bool visible_ascii_or_tab(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The zeroed address leaves the port at 0, so the kernel picks a free one and the probe cannot
// clash with a listener already running. A family counts as available only if socket, bind and
// listen all succeed.
bool probe(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 128) == 0;
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 128) == 0;
  }
  ::close(fd);
  return ok;
}

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Running while start equals the size lets a trailing separator yield one empty part, which is
  // dropped. "/a//./b/" gives "a" and "b"; ".." is kept as an ordinary component, and a leading
  // separator leaves no trace. The views point into p.
  while (start <= p.size()) {
    std::size_t end = p.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

}  // namespace

HostPort split_host_port(std::string_view text) {
  // The last colon is taken as the separator, so an IPv6 text must carry its port: "[::1]:5" gives
  // "::1" and 5.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return HostPort{std::string(text), 0};
  std::string_view host = text.substr(0, colon);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  std::string_view port = text.substr(colon + 1);
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  std::uint32_t value = 0;
  bool ok = !port.empty();
  for (char c : port) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps value at or below 655359, so a long run of digits cannot
    // overflow it.
    if (value > 65535) {
      ok = false;
      break;
    }
  }
  // A bad port does not discard the host: "host:70000" gives "host" and 0.
  return HostPort{std::string(host), ok ? static_cast<std::uint16_t>(value) : std::uint16_t{0}};
}

bool is_loopback_peer(std::string_view peer) {
  const std::string host = split_host_port(peer).host;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A mapped address holds its IPv4 octets in bytes 12 to 15, so byte 12 is the one to compare
    // with 127.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

HostPort client_address(const http::Headers& headers, std::string_view peer) {
  if (is_loopback_peer(peer)) {
    if (auto real = headers.get("x-real-ip"); real && visible_ascii_or_tab(*real)) {
      std::string_view t = trim(*real);
      if (!t.empty()) return HostPort{std::string(t), 0};
    }
    if (auto fwd = headers.get("x-forwarded-for"); fwd && visible_ascii_or_tab(*fwd)) {
      // Without a comma, find returns npos and substr takes the whole value.
      std::string_view first = trim(fwd->substr(0, fwd->find(',')));
      if (!first.empty()) return HostPort{std::string(first), 0};
    }
  }
  return split_host_port(peer);
}

bool is_media_path(std::string_view full_path) {
  const std::size_t slash = full_path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? full_path : full_path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // The dot is searched for in the last component only, so "a.mkv/readme" has no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view m : kMediaExtensions) {
    if (m == ext) return true;
  }
  return false;
}

bool is_media_file(const Entry& entry) {
  if (entry_is_dir(entry)) return false;
  return is_media_path(entry_full_path(entry));
}

std::string stream_content_type(const std::optional<std::string>& guessed) {
  return guessed.value_or("application/octet-stream");
}

std::string percent_encode_name(std::string_view name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  // The unsigned type keeps bytes above 0x7f positive, so both hex indexes stay within 0 to 15;
  // byte 0xC3 becomes "%C3".
  for (unsigned char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool path_components_equal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return components(a) == components(b);
}

bool entry_path_equals(const Entry& entry, std::string_view path) {
  return path_components_equal(entry_full_path(entry), path);
}

StackAvailability probe_network_stacks() { return StackAvailability{probe(AF_INET), probe(AF_INET6)}; }

}  // namespace qv
