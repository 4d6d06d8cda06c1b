// One HTTP request with retry by status class: a reply body as text, or an error. Retries
// wait on the runtime's timer with a pause that doubles (200 ms first); 5xx replies are tried
// up to 8 times, other non-2xx/4xx replies up to 4 times, 4xx replies once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/throttler.h"
#include "core/error.h"
#include "net/http_client.h"
#include "core/redact.h"

namespace qv {

enum class RequestMethod : std::uint8_t { Get = 0, Post = 1, Patch = 2, Put = 3, Delete = 4 };

// "Get", "Post", ... and "GET", "POST", ...
std::string_view request_method_name(RequestMethod m);
std::string_view request_method_verb(RequestMethod m);

struct RetryRequest {
  SharedHttpClient client;
  RequestMethod method = RequestMethod::Get;
  // Without the query string.
  std::string url;
  std::optional<HeaderMap> headers;
  std::optional<KeyValuePairs> query;
  // Sent as application/x-www-form-urlencoded; takes the place of `body`.
  std::optional<KeyValuePairs> form;
  std::optional<std::string> body;
  // Sent as "Authorization: Bearer <token>".
  std::optional<std::string> bearer_token;
  // Charged one unit before every attempt.
  std::shared_ptr<Throttler> throttler;
};

// Waits the pause between attempts; the default waits on a steady timer.
using RetrySleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// The pause limit of a status: the call ends when the next pause would exceed it.
std::uint64_t retry_pause_limit_ms(std::uint16_t status);

boost::asio::awaitable<Result<std::string>> http_send_with_retry(RetryRequest request,
                                                                 RetrySleeper sleeper = {});
// The same routine under the name the providers' and account client's requests use.
inline boost::asio::awaitable<Result<std::string>> send_request_logged(RetryRequest request,
                                                                       RetrySleeper sleeper = {}) {
  return http_send_with_retry(std::move(request), std::move(sleeper));
}

// The account-service wrapper: sends through http_send_with_retry and logs failures at ERROR
// except for the two OAuth endpoints. `client` is the account client's current HTTP client.
boost::asio::awaitable<Result<std::string>> make_request(SharedHttpClient client, RequestMethod method,
                                                         std::string url,
                                                         std::optional<std::string> bearer_token,
                                                         std::optional<KeyValuePairs> form,
                                                         std::optional<HeaderMap> headers,
                                                         RetrySleeper sleeper = {});

// The log lines of the routine (secrets masked): the request line written once per call and
// the line of a reply that was not a success.
std::string retry_request_log_line(const RetryRequest& request);
std::string retry_reply_log_line(const RetryRequest& request, std::uint16_t status, std::string_view body);
// "404 Not Found", "599 <unknown status code>".
std::string status_text(std::uint16_t status);

// application/x-www-form-urlencoded serialisation.
std::string form_urlencode(const KeyValuePairs& pairs);

}  // namespace qv
