// The handlers of the mount-point methods: list, add, remove, update, mount and unmount, on the
// process's mount manager. A mount that fails is not a failed call: the entry keeps the reason
// in last_mount_error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "grpc/handler_frame.h"
#include "grpc/service.h"

namespace qv::grpc {

void add_mount_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {});

// The stored form of a mount point the API names: under the local root when one is set.
std::string internal_mount_point(std::string_view requested, const std::optional<std::string>& local_root);
// The API's form of a stored mount point.
std::string external_mount_point(std::string_view internal, const std::optional<std::string>& local_root);

}  // namespace qv::grpc
