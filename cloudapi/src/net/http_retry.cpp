/*
 * Sends one HTTP request and returns the reply body as text, repeating the attempt after a
 * doubling pause while the status class allows it. http_send_with_retry rebuilds the request from
 * its RetryRequest on each attempt, form-encodes the query and form pairs, and lets the status
 * decide between success, failure and another round. make_request fills a RetryRequest for the
 * account service and logs the final failure. URLs and reply bodies are redacted for the log lines
 * only; the caller gets the body as received.
 */
#include "net/http_retry.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging.h"

namespace qv {

namespace asio = boost::asio;

namespace {
constexpr std::string_view LOG_TARGET = "cloudapi::http_retry";

// Runs on the awaiting coroutine's own executor, so a pause suspends that coroutine and blocks no
// thread.
asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The bytes a form keeps as they are. '~' is not among them, unlike in percent_encode_unreserved,
// so the two encoders are not interchangeable.
bool keep_in_form(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

void append_encoded(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (char ch : s) {
    // Without the cast a byte from 0x80 up could be negative, and c >> 4 would index before HEX.
    // Byte 0xC3 gives "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (keep_in_form(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    }
  }
}

std::string url_for_log(const std::string& url) { return redact_url(url); }

}  // namespace

std::string_view request_method_name(RequestMethod m) {
  switch (m) {
    case RequestMethod::Get: return "Get";
    case RequestMethod::Post: return "Post";
    case RequestMethod::Patch: return "Patch";
    case RequestMethod::Put: return "Put";
    case RequestMethod::Delete: return "Delete";
  }
  // Reached only by a value outside the enumerators, which is then treated as Get.
  return "Get";
}

std::string_view request_method_verb(RequestMethod m) {
  switch (m) {
    case RequestMethod::Get: return "GET";
    case RequestMethod::Post: return "POST";
    case RequestMethod::Patch: return "PATCH";
    case RequestMethod::Put: return "PUT";
    case RequestMethod::Delete: return "DELETE";
  }
  return "GET";
}

std::string form_urlencode(const KeyValuePairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Even a pair with an empty key and value writes "=", so out is empty only before the first
    // pair. {a: "1 2", b: "&"} becomes "a=1+2&b=%26".
    if (!out.empty()) out.push_back('&');
    append_encoded(out, k);
    out.push_back('=');
    append_encoded(out, v);
  }
  return out;
}

// With pauses of 200, 400, 800 and so on, a 503 sleeps seven times (the last 12800 ms) and ends
// when 25600 exceeds 16000. A 302 sleeps three times and ends at 1600.
std::uint64_t retry_pause_limit_ms(std::uint16_t status) {
  return status >= 500 && status <= 599 ? 16000 : 1000;
}

std::string status_text(std::uint16_t status) {
  std::string_view phrase = http_reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

std::string retry_request_log_line(const RetryRequest& r) {
  return fmt::format("request {} method:{} query: {}, data: {}", url_for_log(r.url), request_method_name(r.method),
                     pairs_diagnostic(r.query), pairs_diagnostic(r.form));
}

std::string retry_reply_log_line(const RetryRequest& r, std::uint16_t status, std::string_view body) {
  return fmt::format("request {} method:{} query: {}, data: {} status {}, result {}", url_for_log(r.url),
                     request_method_name(r.method), pairs_diagnostic(r.query), pairs_diagnostic(r.form),
                     status_text(status), debug_quote(redact_body(body)));
}

asio::awaitable<Result<std::string>> http_send_with_retry(RetryRequest request, RetrySleeper sleeper) {
  // Calling an empty std::function would throw, so the default is filled in before the loop.
  if (!sleeper) sleeper = timer_sleep;
  if (!request.client) co_return fail(ErrorKind::HttpRequestError, "no HTTP client");
  QV_LOG_DEBUG(LOG_TARGET, "{}", retry_request_log_line(request));
  std::uint64_t pause_ms = 200;
  while (true) {
    if (request.throttler) co_await request.throttler->consume(1);
    // Built anew in each round because send consumes the request; the RetryRequest itself stays
    // intact for the next attempt.
    HttpRequest req;
    req.method = std::string(request_method_verb(request.method));
    req.url = request.url;
    if (request.headers) req.headers = *request.headers;
    if (request.query && !request.query->empty()) {
      // A URL that already has a query is extended: "/a?x=1" with y=2 becomes "/a?x=1&y=2".
      req.url += req.url.find('?') == std::string::npos ? '?' : '&';
      req.url += form_urlencode(*request.query);
    }
    if (request.form) {
      // Has to follow the copy of the caller's headers, which would otherwise overwrite this
      // field; the same holds for Authorization below.
      req.headers.set("Content-Type", "application/x-www-form-urlencoded");
      req.body = form_urlencode(*request.form);
    } else if (request.body) {
      req.body = *request.body;
    }
    if (request.bearer_token) req.headers.set("Authorization", "Bearer " + *request.bearer_token);

    Result<HttpResponse> resp = co_await request.client->send(std::move(req));
    // A transport failure ends the call without a retry. Other error kinds are turned into
    // HttpRequestError, so callers see one kind for a request that got no usable reply.
    if (!resp) {
      if (resp.error().kind() == ErrorKind::HttpRequestError) co_return fail(resp.error());
      co_return fail(ErrorKind::HttpRequestError, resp.error().message());
    }
    const std::uint16_t status = resp->status();
    // Read before the status is judged, since the log line and HttpError need the body too. A body
    // that fails to arrive ends the call even on a 5xx.
    Result<std::string> text = co_await resp->text();
    if (!text) co_return fail(ErrorKind::HttpRequestError, text.error().message());
    if (status >= 200 && status <= 299) co_return std::move(*text);
    QV_LOG_WARN(LOG_TARGET, "{}", retry_reply_log_line(request, status, *text));
    if (status >= 400 && status <= 499) co_return fail(AppError(HttpError{status, std::move(*text)}));
    // Tested before sleeping, so no pause is spent when no attempt would follow. The limit comes
    // from the latest status and may change between rounds.
    if (pause_ms > retry_pause_limit_ms(status)) co_return fail(AppError(HttpError{status, std::move(*text)}));
    co_await sleeper(std::chrono::milliseconds(pause_ms));
    pause_ms *= 2;
  }
}

asio::awaitable<Result<std::string>> make_request(SharedHttpClient client, RequestMethod method, std::string url,
                                                  std::optional<std::string> bearer_token,
                                                  std::optional<KeyValuePairs> form,
                                                  std::optional<HeaderMap> headers, RetrySleeper sleeper) {
  RetryRequest r;
  r.client = std::move(client);
  r.method = method;
  // Copied rather than moved, because the check and the log line after the call still read url.
  r.url = url;
  r.bearer_token = std::move(bearer_token);
  r.form = std::move(form);
  r.headers = std::move(headers);
  Result<std::string> out = co_await http_send_with_retry(std::move(r), std::move(sleeper));
  if (!out && url.find("/oauth/validate-login") == std::string::npos &&
      url.find("/oauth/token") == std::string::npos) {
    const AppError& e = out.error();
    std::string diagnostic;
    if (const auto* h = std::get_if<HttpError>(&e.payload())) {
      // Only the logged copy has its body redacted; out keeps the original message for the caller.
      diagnostic = AppError(HttpError{h->status, redact_body(h->message)}).diagnostic();
    } else {
      diagnostic = e.diagnostic();
    }
    QV_LOG_ERROR(LOG_TARGET, "verolin_client::make_request {} err: {}", redact_url(url), diagnostic);
  }
  co_return out;
}

}  // namespace qv
