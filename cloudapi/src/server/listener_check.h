// Checks of listener settings before they are saved: a saved setting that the restart cannot
// use would leave the service without its web server, and the restart's failure reaches no
// caller.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace qv {

// Binds and closes a listener on the port on each stack the machine has (IPv6-only on IPv6,
// as the web server does). Blocking. The error says why: in use, or a privileged port without
// the right to bind it.
Result<void> check_port_bindable(std::uint16_t port);

// The certificate chain and private key in PEM load into a TLS context and match.
Result<void> check_certificate_pair(std::string_view cert_pem, std::string_view key_pem);

}  // namespace qv
