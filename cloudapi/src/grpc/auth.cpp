/*
 * Decides, before the inner handler runs, whether a gRPC call may proceed. grpc_auth_layer wraps a
 * handler so that a request first passes through grpc_auth_interceptor, which waits for start-up
 * if needed, then lets public paths through, then checks the header and token. The interceptor
 * gives back nothing for a call that may go on, or a status that the layer turns into the
 * response. Handlers wrapped by one layer share one read-only AuthOptions, whose empty members
 * fall back to defaults.
 */
#include "grpc/auth.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/runtime.h"
#include "grpc/service.h"

namespace asio = boost::asio;

namespace qv::grpc {

namespace {

// None of these paths is in kPublic, so once the wait is over the call still needs a token.
constexpr std::array<std::string_view, 4> kWaitForStartup{
    "/quorvalent.QuorvalentFileSrv/GetSubFiles",
    "/quorvalent.QuorvalentFileSrv/FindFileByPath",
    "/quorvalent.QuorvalentFileSrv/GetMountPoints",
    "/quorvalent.QuorvalentFileSrv/BackupGetAll",
};

// A path listed here is let through before the header is read, so even a bad token does no harm.
// Keep the array size equal to the number of entries: a larger size leaves empty views at the end,
// and an empty path would then count as public.
constexpr std::array<std::string_view, 12> kPublic{
    "/quorvalent.QuorvalentFileSrv/GetToken",
    "/quorvalent.QuorvalentFileSrv/Login",
    "/quorvalent.QuorvalentFileSrv/LoginWithThirdPartyAccount",
    "/quorvalent.QuorvalentFileSrv/LoginWith2FA",
    "/quorvalent.QuorvalentFileSrv/Register",
    "/quorvalent.QuorvalentFileSrv/GetSystemInfo",
    "/quorvalent.QuorvalentFileSrv/ValidatePassword",
    "/quorvalent.QuorvalentFileSrv/SendResetAccountEmail",
    "/quorvalent.QuorvalentFileSrv/ResetAccount",
    "/quorvalent.QuorvalentFileSrv/SendDisable2FAEmail",
    "/quorvalent.QuorvalentFileSrv/Disable2FAByEmail",
    "/quorvalent.QuorvalentFileSrv/GetApiTokenInfo",
};

constexpr std::chrono::milliseconds kStartupPoll{100};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view path) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

asio::awaitable<void> timer_wait() {
  asio::steady_timer timer(co_await asio::this_coro::executor, kStartupPoll);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::span<const std::string_view> wait_for_startup_methods() { return kWaitForStartup; }
std::span<const std::string_view> public_methods() { return kPublic; }
bool is_public_method(std::string_view path) { return listed(kPublic, path); }

// Checks the length but not the text, so the caller must have tested for "Bearer " first. "Bearer
// abc" gives "abc". The result points into the argument and lives no longer than it.
std::string_view strip_bearer_prefix(std::string_view value) {
  return value.size() < 7 ? std::string_view{} : value.substr(7);
}

// DEL (0x7F) and bytes from 0x80 up fail, so non-ASCII UTF-8 is refused.
bool is_visible_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

asio::awaitable<std::optional<Status>> grpc_auth_interceptor(const AuthOptions& options,
                                                             const http::Request& request) {
  const std::string_view path = request.path;
  // The wait comes before the token check, so calls without a token wait too. Failure is tested
  // before completion, so a status with both set ends the call with UNAVAILABLE.
  if (listed(kWaitForStartup, path)) {
    for (;;) {
      const SystemStatus s = options.status ? options.status() : system_status_text();
      if (s.failed)
        co_return Status(StatusCode::Unavailable, fmt::format("system initializing error {}, please try again later",
                                                              s.message.value_or("")));
      if (s.initialized) break;
      if (options.startup_wait) {
        co_await options.startup_wait();
      } else {
        co_await timer_wait();
      }
    }
  }
  if (listed(kPublic, path)) co_return std::nullopt;

  const std::optional<std::string_view> value = request.headers.get("authorization");
  if (!value) co_return Status(StatusCode::Unauthenticated, "No valid auth token");
  if (!is_visible_header_text(*value)) co_return Status(StatusCode::Unauthenticated, "invalid auth string");
  if (value->starts_with("Bearer ")) {
    const std::shared_ptr<TokenStore> store = options.store ? options.store() : TOKEN_STORE();
    const std::string_view token = strip_bearer_prefix(*value);
    if (store->is_usable_now(token)) co_return std::nullopt;
    // Refused; an expired token is dropped from the table and its file on a blocking thread.
    auto drop_expired = [store, token = std::string(token)] { return store->validate_auth_token(token); };
    // The blocking task owns a copy of the token and a share of the store, so it doesn't depend on
    // the request's header text. Its answer is final: if the store accepts the token on this
    // second look, the call goes on.
    if (co_await spawn_blocking(std::move(drop_expired))) co_return std::nullopt;
  }
  co_return Status(StatusCode::Unauthenticated, "Invalid auth token");
}

http::Layer grpc_auth_layer(AuthOptions options) {
  auto shared = std::make_shared<const AuthOptions>(std::move(options));
  return [shared](http::Handler inner) -> http::Handler {
    return [shared, inner = std::move(inner)](http::Request& request) -> asio::awaitable<http::Response> {
      if (std::optional<Status> refused = co_await grpc_auth_interceptor(*shared, request))
        co_return status_response(*refused);
      co_return co_await inner(request);
    };
  };
}

}  // namespace qv::grpc
