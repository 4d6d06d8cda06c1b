// Who is calling and what the caller may do: the bearer token read again from the request, the
// caller's record, the one permission test of each method with its fixed message, paths mapped
// under the caller's root, and the request log that an API token can switch on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "grpc/status.h"
#include "grpc/token_store.h"
#include "server/http.h"

namespace quorvalent {
class ProxyInfo;
}

namespace qv::grpc {

// The text after "Bearer " of the "authorization" header; none when the header is missing, has
// bytes outside 0x20-0x7E other than a tab, or lacks the exact prefix.
std::optional<std::string> bearer_token_from_metadata(const http::Headers& headers);

// The caller's record. Without a bearer token it is the record with no permission at all: only
// public methods run without a token, and none of them may act for the administrator.
TokenData caller_token_data(const TokenStore& store, const http::Headers& headers);
inline TokenData caller_token_data_from_request(const TokenStore& store, const http::Headers& headers) {
  return caller_token_data(store, headers);
}
std::string caller_path_in_token_root(const TokenStore& store, const http::Headers& headers,
                                      std::string_view client_path);

// The message of a flag's PERMISSION_DENIED ("list permission required"); for flags with two
// spellings, the first.
std::string_view permission_message(TokenFlag flag);
// None when the caller holds the flag, else PERMISSION_DENIED with the message.
std::optional<Status> check_permission(const TokenData& caller, TokenFlag flag, std::string_view message);
inline std::optional<Status> check_permission(const TokenData& caller, TokenFlag flag) {
  return check_permission(caller, flag, permission_message(flag));
}

// Whether `target` (a path of the virtual file system, either separator) lies at or below the
// caller's root. The administrator's root "/" holds everything.
bool path_within_token_root(const TokenData& caller, std::string_view target);
// A path of the virtual file system as the caller sees it: relative to its root, "/" for the
// root itself; none when it lies outside. Slash form.
std::optional<std::string> path_seen_by_caller(const TokenData& caller, std::string_view full_path);
// Whether the caller is held in a folder below the virtual root.
bool token_is_rooted(const TokenData& caller);
// Whether `path` names the caller's root itself (component by component).
bool is_token_root(const TokenData& caller, std::string_view path);
// The refusal of a method that would rename, move or delete the caller's own root.
inline constexpr std::string_view kTokenRootUnchangeable = "the token's root folder cannot be renamed, moved or deleted";
// The refusal of the host-disk methods to a token held in a root folder.
inline constexpr std::string_view kRootedNoHostDisk = "a token with a root folder cannot use the host's disks";

// The key of the handles a gRPC caller opens: only a request with the same token may use them.
std::string handle_owner_key(std::string_view token);

// Writes one access-log record for the call when its token has the gRPC log switched on; the
// record goes through the access logger's queue, so the call never waits. status: 200, or the
// HTTP status of the call's error.
void log_grpc_request(const TokenStore& store, const http::Headers& headers, std::string_view peer,
                      std::string_view method, int status, std::optional<std::string> error = std::nullopt);

CloudAPIProxyInfo proxy_info_from_proto(const quorvalent::ProxyInfo& proxy);
// The record as the wire message: type number, host, port and the optional user and password.
void fill_proxy_info(quorvalent::ProxyInfo& out, const CloudAPIProxyInfo& proxy);

}  // namespace qv::grpc
