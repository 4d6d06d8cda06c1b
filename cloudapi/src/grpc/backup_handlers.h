// The backup methods: listing and status, adding, changing and removing backups, their
// destinations and walks, and the enable and watch switches.
//
// Every path a caller sends is a path inside its token's root: one with a ".." component is
// refused, the others are placed under the root. Listings show only the backups whose source
// lies inside the root, with paths as the caller sees them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "grpc/handler_frame.h"
#include "grpc/service.h"

namespace qv::grpc {

void add_backup_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {});

// The full path of a client path under the caller's root, or INVALID_ARGUMENT for one that
// climbs with "..".
std::expected<std::string, Status> backup_path_in_root(const TokenData& caller, std::string_view client_path);

}  // namespace qv::grpc
