// CreateToken, ModifyToken, RemoveToken and ListTokens on the API-token table, and the wire
// form of a token. A caller that is itself an API token can hand out no more than it holds:
// at most its own permissions, a root inside its own root, no later expiry, no request log
// off that its own token has on, and no other token's secret. It changes, removes and lists
// only tokens inside its own rights and root.
#pragma once

#include <string_view>

#include "grpc/handler_frame.h"
#include "grpc/token_store.h"
#include "quorvalent.pb.h"

namespace qv::grpc {

quorvalent::TokenPermissions perms_to_proto(const TokenPerms& perms);
TokenPerms perms_from_proto(const quorvalent::TokenPermissions& perms);
// expires_in: whole seconds left, rounded down, 0 once passed; absent without an expiry.
quorvalent::TokenInfo token_info_from_data(std::string_view token, const TokenData& data, TimePoint now);

void register_token_handlers(QuorvalentFileSrv& srv, const HandlerEnv& env);

}  // namespace qv::grpc
