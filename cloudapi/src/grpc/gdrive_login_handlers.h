// ApiLoginGoogleDriveRefreshToken: a Google Drive account from the user's own OAuth client (client
// id and secret) and a refresh token. The account is read before it is registered: a client or
// token that Google refuses gives success = false and registers nothing.
#pragma once

#include "grpc/handler_frame.h"
#include "grpc/service.h"

namespace qv {
class CloudApiRegistry;
}

namespace qv::grpc {

// registry: where accounts are registered and saved; none: CLOUD_APIS.
void add_gdrive_login_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {},
                               CloudApiRegistry* registry = nullptr);

}  // namespace qv::grpc
