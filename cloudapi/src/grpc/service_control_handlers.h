// The handlers that act on the service as a whole: restart (the housekeeper starts a new
// child at once), shutdown in order, and the vacuum of the directory-cache database.
#pragma once

#include "grpc/handler_frame.h"
#include "grpc/service.h"

namespace qv::grpc {

void add_service_control_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {});

}  // namespace qv::grpc
