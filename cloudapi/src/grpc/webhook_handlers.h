// The webhook configuration methods: list, add, change and remove the files of the "webhooks"
// folder, keeping the registry in step, and hand out the commented template.
#pragma once

#include "grpc/handler_frame.h"
#include "grpc/service.h"

namespace qv::grpc {

void add_webhook_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {});

}  // namespace qv::grpc
