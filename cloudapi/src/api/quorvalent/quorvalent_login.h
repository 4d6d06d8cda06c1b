// Adding a remote instance: one connection attempt to the address (strict TLS unless the user
// allowed any certificate; a failed strict attempt is never retried without checks), then the
// token proved by asking the other instance about it. The connection is dropped afterwards.
#pragma once

#include <string>

#include "api/api.h"
#include "api/quorvalent/apiquorvalent.h"

namespace qv {

// The login record to build the provider from, or what is wrong with address, certificate,
// endpoint or token. The token is never part of a text or a log line.
ApiTask<QuorvalentLogin> remote_instance_login(std::string grpc_url, std::string token, bool insecure_tls);

}  // namespace qv
