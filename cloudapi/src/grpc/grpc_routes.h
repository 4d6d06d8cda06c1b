// Puts the service on the web server's gRPC route: each web-server start gets a new server
// object over the shared handler object, behind the gRPC-web bridge.
#pragma once

#include <memory>

#include "grpc/handler_frame.h"
#include "grpc/service.h"

namespace qv::grpc {

// The handler object with every handler this build has.
std::shared_ptr<QuorvalentFileSrv> build_service_handlers(const HandlerEnv& env = {});

void install_grpc_service(std::shared_ptr<const QuorvalentFileSrv> handlers);

}  // namespace qv::grpc
