// The authorisation layer in front of the method router, for native gRPC and gRPC-web alike:
// four listing methods wait for start-up, twelve public methods pass without a token, every
// other call needs "authorization: Bearer <token>" with a token the store accepts. It decides
// only whether a call may proceed; the caller's rights are the handler's business.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/globalvars.h"
#include "grpc/status.h"
#include "grpc/token_store.h"
#include "server/http.h"

namespace qv::grpc {

// Method paths, in their fixed order.
std::span<const std::string_view> wait_for_startup_methods();
std::span<const std::string_view> public_methods();
bool is_public_method(std::string_view path);

// The part after the first seven bytes ("Bearer "); empty when the value is shorter.
std::string_view strip_bearer_prefix(std::string_view value);
// Every byte in 0x20-0x7E or a tab.
bool is_visible_header_text(std::string_view value);

struct AuthOptions {
  // The token store, asked for on each call (built on first use); empty: TOKEN_STORE.
  std::function<std::shared_ptr<TokenStore>()> store;
  // The start-up status; empty: system_status_text.
  std::function<SystemStatus()> status;
  // The pause between two looks at the start-up status; empty: a 100 ms timer.
  std::function<boost::asio::awaitable<void>()> startup_wait;
};

// None: the call may go on to the router; else the status the call ends with.
boost::asio::awaitable<std::optional<Status>> grpc_auth_interceptor(const AuthOptions& options,
                                                                    const http::Request& request);

// The layer: a refused call answers its status without reaching the inner handler.
http::Layer grpc_auth_layer(AuthOptions options = {});

}  // namespace qv::grpc
