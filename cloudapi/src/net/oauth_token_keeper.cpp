/*
 * Keeps one account's OAuth tokens and puts a valid access token on each request. send asks
 * access_token for a token, which either returns the held one or runs refresh_locked under
 * refresh_lock_; that calls the refresher, stores the new state and reports a replaced refresh
 * token. Token values are also collected in secrets_, which scrub uses to mask them in error
 * texts. A token must be remembered before any error that could quote it is scrubbed.
 */
#include "net/oauth_token_keeper.h"

#include <algorithm>

#include "core/redact.h"

namespace qv {

namespace asio = boost::asio;

namespace {
void replace_all(std::string& text, const std::string& secret) {
  // An empty pattern matches at every position, so the loop below would insert masks without end.
  if (secret.empty()) return;
  // The search resumes after the inserted mask, so a secret that happens to occur inside the mask
  // cannot loop forever.
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + REDACTED.size())) {
    text.replace(at, secret.size(), REDACTED);
  }
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}
}  // namespace

std::string percent_encode_unreserved(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    }
  }
  return out;
}

OAuthTokenKeeper::OAuthTokenKeeper(OAuthTokenState initial, OAuthTokenPolicy policy, Refresher refresher,
                                   SaveCallback on_new_refresh_token, std::shared_ptr<const AsyncClock> clock)
    : state_(std::move(initial)),
      policy_(policy),
      refresher_(std::move(refresher)),
      on_new_refresh_token_(std::move(on_new_refresh_token)),
      clock_(clock ? std::move(clock) : system_async_clock()) {
  // Read back from state_ because initial has already been moved from.
  const OAuthTokenState s = state_.get();
  remember_secret(s.access_token);
  remember_secret(s.refresh_token);
}

std::uint64_t OAuthTokenKeeper::now_secs() const {
  const auto since = clock_->now().time_since_epoch();
  if (since.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Values are added once and not removed, so a replaced token can still be masked later.
void OAuthTokenKeeper::remember_secret(const std::string& s) {
  if (s.empty()) return;
  secrets_.write([&](std::vector<std::string>& all) {
    if (std::find(all.begin(), all.end(), s) == all.end()) all.push_back(s);
  });
}

std::string OAuthTokenKeeper::scrub(std::string text) const {
  std::vector<std::string> all = secrets_.get();
  // Longer values first, so a token containing a shorter one is masked whole.
  std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& s : all) replace_all(text, s);
  // A refresh token sent in a URL path appears percent-encoded in texts that quote the URL.
  for (const std::string& s : all) replace_all(text, percent_encode_unreserved(s));
  return text;
}

// The status or kind survives, so callers can still branch on it; payloads holding neither an
// HttpError nor a string pass through unchanged.
AppError OAuthTokenKeeper::scrub(const AppError& e) const {
  if (const auto* h = std::get_if<HttpError>(&e.payload())) return AppError(HttpError{h->status, scrub(h->message)});
  if (std::holds_alternative<std::string>(e.payload())) return AppError(e.kind(), scrub(e.text()));
  return e;
}

void OAuthTokenKeeper::set_refresh_token(std::string refresh_token, std::uint64_t keep_until) {
  // Must come before the move below, which empties the parameter of its value.
  remember_secret(refresh_token);
  state_.write([&](OAuthTokenState& s) {
    s.refresh_token = std::move(refresh_token);
    s.refresh_token_keep_until = keep_until;
  });
}

// The caller must hold refresh_lock_. Changes are made on a local copy and stored at the end, so a
// failed refresh leaves state_ as it was.
asio::awaitable<Result<void>> OAuthTokenKeeper::refresh_locked() {
  OAuthTokenState copy = state_.get();
  Result<RefreshedTokens> got = co_await refresher_(copy);
  if (!got) co_return fail(scrub(got.error()));
  remember_secret(got->access_token);
  if (got->refresh_token) remember_secret(*got->refresh_token);

  // Taken after the refresher returns, so the lifetime counts from the reply's arrival.
  const std::uint64_t now = now_secs();
  copy.access_token = std::move(got->access_token);
  copy.expires_at = now + got->expires_in;
  bool replaced = false;
  if (got->refresh_token) {
    if (!policy_.refresh_token_keep) {
      copy.refresh_token = std::move(*got->refresh_token);
      replaced = true;
    } else if (now > copy.refresh_token_keep_until) {
      copy.refresh_token = std::move(*got->refresh_token);
      copy.refresh_token_keep_until = now + static_cast<std::uint64_t>(policy_.refresh_token_keep->count());
      replaced = true;
    }
  }
  state_.set(copy);
  // Runs after the store, so state() already shows the values passed to the callback.
  if (replaced && on_new_refresh_token_) on_new_refresh_token_(copy);
  co_return Result<void>{};
}

asio::awaitable<Result<std::string>> OAuthTokenKeeper::access_token() {
  // Held until this coroutine ends. Callers that waited here read the state afterwards and find
  // the token just fetched.
  SemaphorePermit permit = co_await refresh_lock_.lock();
  OAuthTokenState s = state_.get();
  const auto margin = static_cast<std::uint64_t>(policy_.margin.count());
  // The margin is added to now, not subtracted from expires_at, which would wrap below zero for a
  // small expiry. With expiry 4600 and margin 10, the token is used through 4589 and renewed at
  // 4590.
  if (!s.access_token.empty() && now_secs() + margin < s.expires_at) co_return std::move(s.access_token);
  Result<void> refreshed = co_await refresh_locked();
  if (!refreshed) co_return fail(refreshed.error());
  co_return state_.get().access_token;
}

// The client is held by reference across suspensions and must outlive the call. The refresh lock
// is already released when the request goes out, so transfers can overlap. Any status, 401
// included, is returned as a response and triggers no refresh here.
asio::awaitable<Result<HttpResponse>> OAuthTokenKeeper::send(HttpClient& client, HttpRequest request) {
  Result<std::string> token = co_await access_token();
  if (!token) co_return fail(token.error());
  request.headers.set("Authorization", "Bearer " + *token);
  Result<HttpResponse> resp = co_await client.send(std::move(request));
  if (!resp) co_return fail(scrub(resp.error()));
  co_return resp;
}

}  // namespace qv
