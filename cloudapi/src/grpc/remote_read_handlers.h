// RemoteReadData: a remote-upload client delivers the bytes of one read request. Only the
// caller whose token started the upload may answer for it; to anyone else the upload does not
// exist.
#pragma once

#include "grpc/handler_frame.h"
#include "grpc/service.h"

namespace qv::grpc {

void add_remote_read_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {});

}  // namespace qv::grpc
