// A self-signed server certificate for the loopback names, so HTTPS can be switched on without
// an issued one: ECDSA P-256 with SHA-256, valid 365 days, names "localhost", 127.0.0.1, ::1.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"

namespace qv {

struct CertificatePem {
  std::string certificate;  // one certificate block
  std::string private_key;  // PKCS#8
};

// The pair made at `now` (not before = now, not after = now + 365 days). Subject CN =
// common_name or "Quorvalent Server", O = "Quorvalent"; the issuer is the subject.
Result<CertificatePem> make_self_signed_cert(const std::optional<std::string>& common_name,
                                             std::chrono::system_clock::time_point now);

// Makes a pair now and writes it, creating missing parent folders: the certificate first, then
// the key (mode 0600). Each file is replaced atomically, so a reader never sees half of one.
boost::asio::awaitable<Result<void>> generate_self_signed_cert(std::string cert_path,
                                                               std::string key_path,
                                                               std::optional<std::string> common_name);

}  // namespace qv
