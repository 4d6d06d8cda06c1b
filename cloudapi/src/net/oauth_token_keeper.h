// The OAuth access token of one account, kept by the request core rather than by each provider:
// a token is used until a margin before its expiry and then renewed through the provider's
// refresher under one asynchronous lock, so concurrent first requests cause one refresh and the
// others find the new token. Time is read through the injected clock; no token text ever reaches
// a log line or an error text that leaves the keeper.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/channels.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/sync.h"
#include "net/http_client.h"

namespace qv {

struct OAuthTokenState {
  // Empty: no token held yet (a provider rebuilt from a saved login).
  std::string access_token;
  // Unix seconds.
  std::uint64_t expires_at = 0;
  std::string refresh_token;
  // Unix seconds; see OAuthTokenPolicy::refresh_token_keep.
  std::uint64_t refresh_token_keep_until = 0;
  bool operator==(const OAuthTokenState&) const = default;
};

// What a refresh returned.
struct RefreshedTokens {
  std::string access_token;
  // Lifetime in seconds from now.
  std::uint64_t expires_in = 0;
  // Absent: the stored refresh token stays.
  std::optional<std::string> refresh_token;
};

struct OAuthTokenPolicy {
  // A token expiring this close to now (or closer) is refreshed before use.
  std::chrono::seconds margin{10};
  // Unset: a returned refresh token always replaces the stored one. Set: the stored one stays
  // in use until refresh_token_keep_until has passed; the first refresh after that takes the
  // returned one and starts a new period of this length.
  std::optional<std::chrono::seconds> refresh_token_keep;
};

class OAuthTokenKeeper {
 public:
  // Asks the provider's token service for new tokens. Gets the state as it stands (the refresh
  // token to send). Its error texts are scrubbed of token values before they leave the keeper.
  using Refresher = std::function<boost::asio::awaitable<Result<RefreshedTokens>>(const OAuthTokenState&)>;
  // Called, under the keeper's lock and so once per change, with the state after the stored
  // refresh token was replaced; it should only start the saving of the account, not await it.
  using SaveCallback = std::function<void(const OAuthTokenState&)>;

  OAuthTokenKeeper(OAuthTokenState initial, OAuthTokenPolicy policy, Refresher refresher,
                   SaveCallback on_new_refresh_token = {},
                   std::shared_ptr<const AsyncClock> clock = system_async_clock());

  // A usable access token, refreshed first when none is held or it is due. A failed refresh
  // leaves the state unchanged; the next call tries again.
  boost::asio::awaitable<Result<std::string>> access_token();

  // Sends the request with "Authorization: Bearer <token>" after access_token(). The client drops
  // the header on a redirect to another origin.
  boost::asio::awaitable<Result<HttpResponse>> send(HttpClient& client, HttpRequest request);

  OAuthTokenState state() const { return state_.get(); }
  // A login record read again: the refresh token and its period change, the access token stays.
  void set_refresh_token(std::string refresh_token, std::uint64_t keep_until);

  // Whole Unix seconds on the keeper's clock (0 before 1970).
  std::uint64_t now_secs() const;
  // `text` with every token value the keeper holds (or held) replaced by the redaction mask.
  std::string scrub(std::string text) const;
  AppError scrub(const AppError& e) const;

 private:
  boost::asio::awaitable<Result<void>> refresh_locked();
  void remember_secret(const std::string& s);

  Guarded<OAuthTokenState> state_;
  OAuthTokenPolicy policy_;
  Refresher refresher_;
  SaveCallback on_new_refresh_token_;
  std::shared_ptr<const AsyncClock> clock_;
  AsyncMutex refresh_lock_;
  // Every token value seen, so an error text quoting an older one is scrubbed too.
  Guarded<std::vector<std::string>> secrets_;
};

// Every byte except A-Z, a-z, 0-9, '-', '.', '_' and '~' as '%' and two upper-case hex digits:
// the form of a token inside a URL path segment.
std::string percent_encode_unreserved(std::string_view text);

}  // namespace qv
