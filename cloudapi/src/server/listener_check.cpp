/*
 * Tries out listener settings by using them once for real. A port is bound and listened on, then
 * released, on each stack the probe reports; a PEM pair is loaded into a TLS context that is
 * dropped at once. Nothing is kept, so a success describes only the moment of the call.
 */
#include "server/listener_check.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "server/listener.h"
#include "server/web_helpers.h"

namespace qv {
namespace {

Result<void> bind_once(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_io(errno);
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc = 0;
  if (family == AF_INET6) {
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  // Listening belongs to the test: with SO_REUSEADDR two sockets may both bind, and the clash can
  // then show only here.
  if (rc == 0) rc = ::listen(fd, 1);
  // Taken before close, which may overwrite errno.
  const int error = rc == 0 ? 0 : errno;
  ::close(fd);
  if (error == 0) return {};
  return fail(ErrorKind::AddrInUse, error == EACCES ? fmt::format("port {} needs the right to bind privileged ports", port)
                                                    : fmt::format("port {}: {}", port, std::strerror(error)));
}

}  // namespace

Result<void> check_port_bindable(std::uint16_t port) {
  // The first stack that fails decides the answer; with neither stack present nothing is bound and
  // the check succeeds.
  const StackAvailability stacks = probe_network_stacks();
  if (stacks.ipv6)
    if (auto r = bind_once(AF_INET6, port); !r) return r;
  if (stacks.ipv4)
    if (auto r = bind_once(AF_INET, port); !r) return r;
  return {};
}

Result<void> check_certificate_pair(std::string_view cert_pem, std::string_view key_pem) {
  auto tls = http::load_tls_context(cert_pem, key_pem);
  if (!tls) return fail(tls.error());
  return {};
}

}  // namespace qv
