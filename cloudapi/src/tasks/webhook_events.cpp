/*
 * Turns file changes and mount point changes into HTTP requests described by webhook configs. File
 * events pass through a batcher and mount events through a receiver; both build a delivery per
 * enabled config and submit it to the manager, and a third loop sends the deliveries one at a
 * time. Placeholders are filled in two stages: headers and the URL's {base_url} when a delivery is
 * built, the rest of the URL and the body just before sending. The loops share the manager and its
 * pending count, which wait_webhook_queue_drained waits on. Until start_webhooks has run, the
 * process-wide send functions do nothing.
 */
#include "tasks/webhook_events.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/account_client.h"
#include "config/settings.h"
#include "core/globalvars.h"
#include "core/logging.h"
#include "core/redact.h"
#include "core/runtime.h"
#include "core/sync.h"
#include "core/version.h"
#include "net/shared_http_client.h"
#include "store/dir_cache.h"

namespace qv {

namespace asio = boost::asio;
using json = nlohmann::json;

// Accepts decimal digits with one optional leading plus: "+50" gives 50, while null, "", "+",
// "++5", "5 " and a number too large for 64 bits give the default. "0" is passed on as 0, and the
// batcher then sends each event on its own, because a batch of one already reaches the limit.
std::uint64_t max_notifies_from(const char* value) {
  if (value == nullptr) return kDefaultMaxNotifiesPerRequest;
  std::string_view v(value);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return kDefaultMaxNotifiesPerRequest;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefaultMaxNotifiesPerRequest;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently: n * 10 + digit fits
    // exactly when n is at most (UINT64_MAX - digit) / 10.
    if (n > (UINT64_MAX - digit) / 10) return kDefaultMaxNotifiesPerRequest;
    n = n * 10 + digit;
  }
  return n;
}

// Keeps the unreserved URL characters and writes other bytes as %XX, so "a b/c" becomes
// "a%20b%2Fc".
std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Read as unsigned: with a signed char, a byte from 0x80 up would give a negative index into
  // kHex.
  for (unsigned char c : value) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Works in a single pass and does not rescan inserted values, so braces inside a value are not
// expanded by the same call. Unknown names stay in the text with their braces, which lets a later
// call with more variables fill them. With encode set, values are percent-encoded except the one
// named by keep_plain.
std::string expand_placeholders(std::string_view text, const WebhookVars& vars, bool encode, std::string_view keep_plain) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('{', i);
    if (open == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const std::size_t close = text.find_first_of("{}", open + 1);
    // A second opening brace before a closing one makes the first a literal: "{a{x}" with x = 1
    // gives "{a1". A brace that is never closed is copied the same way.
    if (close == std::string_view::npos || text[close] == '{') {
      out += '{';
      i = open + 1;
      continue;
    }
    const std::string name(text.substr(open + 1, close - open - 1));
    auto it = vars.find(name);
    if (it == vars.end()) {
      out.append(text.substr(open, close - open + 1));
    } else {
      out += encode && name != keep_plain ? percent_encode(it->second) : it->second;
    }
    i = close + 1;
  }
  if (i < text.size()) out.append(text.substr(i));
  return out;
}

namespace {

// Changes string values at any depth; object keys keep their text, placeholders included.
void substitute_json_strings(json& v, const WebhookVars& vars) {
  if (v.is_string()) {
    v = expand_placeholders(v.get_ref<const std::string&>(), vars);
  } else if (v.is_object() || v.is_array()) {
    for (auto& child : v) substitute_json_strings(child, vars);
  }
}

bool holds_placeholder(const json& v, const std::set<std::string>& keys) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return s.find("{" + k + "}") != std::string::npos; });
  }
  if (v.is_object() || v.is_array()) {
    return std::any_of(v.begin(), v.end(), [&](const json& child) { return holds_placeholder(child, keys); });
  }
  return false;
}

// Replaces an array that mentions item variables with copies of all its elements, item by item:
// two elements and three items make six, even if only one element has a placeholder. Inner arrays
// go first, so the innermost one is repeated and an enclosing array only if item placeholders
// remain elsewhere in it. With no items, arrays stay as they are; item placeholders outside an
// array are never filled.
void expand_json_arrays(json& v, const WebhookVars& vars, const std::vector<WebhookVars>& items,
                        const std::set<std::string>& item_keys) {
  if (v.is_object()) {
    for (auto& child : v) expand_json_arrays(child, vars, items, item_keys);
    return;
  }
  if (!v.is_array()) return;
  for (auto& element : v) expand_json_arrays(element, vars, items, item_keys);
  if (items.empty()) return;
  if (!std::any_of(v.begin(), v.end(), [&](const json& e) { return holds_placeholder(e, item_keys); })) return;
  json out = json::array();
  for (const WebhookVars& item : items) {
    WebhookVars merged = vars;
    for (const auto& [k, value] : item) merged[k] = value;
    for (const json& element : v) {
      json copy = element;
      substitute_json_strings(copy, merged);
      if (copy.is_object()) {
        for (auto& child : copy) expand_json_arrays(child, vars, items, item_keys);
      } else {
        expand_json_arrays(copy, vars, items, item_keys);
      }
      out.push_back(std::move(copy));
    }
  }
  v = std::move(out);
}

}  // namespace

// Filling parsed values rather than raw text lets dump escape quotes and backslashes in a file
// name, so they cannot break the JSON. A body that does not parse, an empty one included, is
// handled as plain text instead of failing.
std::string expand_webhook_body(std::string_view body, const WebhookVars& vars, const std::vector<WebhookVars>& items) {
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded()) {
    std::string text = expand_placeholders(body, vars);
    // Plain text has no array to repeat, so the items are applied in turn to the same text: the
    // first fills the item placeholders and later ones find only what is left.
    for (const WebhookVars& item : items) text = expand_placeholders(text, item);
    return text;
  }
  // Shared variables go first, so a name present both in vars and in an item takes its value from
  // vars.
  substitute_json_strings(value, vars);
  std::set<std::string> keys;
  for (const auto& item : items) {
    for (const auto& [k, v] : item) keys.insert(k);
  }
  expand_json_arrays(value, vars, items, keys);
  // With the default handler dump throws on invalid UTF-8, which a Linux file name may contain;
  // here the bad bytes become U+FFFD.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// A time since the epoch as whole seconds plus a remainder; split keeps nanos within 0 to
// 999999999, also for times before 1970.
struct Broken {
  std::int64_t secs = 0;
  std::int64_t nanos = 0;
};

Broken split(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  // Integer division truncates toward zero, so earlier times need flooring: -1 ns first gives secs
  // 0 and rest -1, then secs -1 and rest 999999999.
  if (rest < 0) {
    rest += 1'000'000'000;
    --secs;
  }
  return {secs, rest};
}

std::string strftime_text(const std::tm& tm, const std::string& pattern) {
  if (pattern.empty()) return {};
  // One short conversion can expand to a much longer text, hence the room beyond the pattern's
  // length. If the result still does not fit, strftime returns 0 and the text comes out empty.
  std::string buf(256 + pattern.size() * 8, '\0');
  const std::size_t n = std::strftime(buf.data(), buf.size(), pattern.c_str(), &tm);
  buf.resize(n);
  return buf;
}

std::string rfc3339(std::chrono::system_clock::time_point t, bool local) {
  const Broken b = split(t);
  const time_t secs = static_cast<time_t>(b.secs);
  std::tm tm{};
  if (local) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  std::string out = strftime_text(tm, "%Y-%m-%dT%H:%M:%S");
  if (b.nanos != 0) {
    // Picks the shortest of three, six or nine digits that loses nothing: 500000000 ns prints
    // ".500" and 1500000 ns prints ".001500". A whole second gets no fraction.
    if (b.nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", b.nanos / 1'000'000);
    } else if (b.nanos % 1000 == 0) {
      out += fmt::format(".{:06}", b.nanos / 1000);
    } else {
      out += fmt::format(".{:09}", b.nanos);
    }
  }
  const long offset = local ? tm.tm_gmtoff : 0;
  // The sign is split off so that the division works on a positive number: an offset of -12600
  // seconds is 210 minutes and prints "-03:30". UTC prints "+00:00", not "Z".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out;
}

std::string epoch_seconds(std::chrono::system_clock::time_point t) {
  const Broken b = split(t);
  // Times before the epoch are clamped to "0".
  return std::to_string(b.secs < 0 ? 0 : b.secs);
}

}  // namespace

// The keywords ignore case, but the prefixes "utc:" and "local:" must be lower case. "utc:%H:%M"
// hands "%H:%M" to strftime, and a bare "utc:" gives an empty string. A missing, empty or
// unrecognised format falls back to epoch seconds.
std::string format_webhook_time(const std::optional<std::string>& format, std::chrono::system_clock::time_point t) {
  if (!format || format->empty()) return epoch_seconds(t);
  const std::string folded = lower(*format);
  if (folded == "epoch") return epoch_seconds(t);
  if (folded == "rfc3339") return rfc3339(t, false);
  if (folded == "rfc3339_local") return rfc3339(t, true);
  const bool utc = format->starts_with("utc:");
  if (utc || format->starts_with("local:")) {
    const time_t secs = static_cast<time_t>(split(t).secs);
    std::tm tm{};
    if (utc) {
      gmtime_r(&secs, &tm);
    } else {
      localtime_r(&secs, &tm);
    }
    return strftime_text(tm, format->substr(utc ? 4 : 6));
  }
  return epoch_seconds(t);
}

// ---- deliveries ----------------------------------------------------------------------------

namespace {

std::string_view action_of(FileChangeEvent::Kind kind) {
  switch (kind) {
    case FileChangeEvent::Kind::Create: return "create";
    case FileChangeEvent::Kind::Delete: return "delete";
    case FileChangeEvent::Kind::Rename: return "rename";
  }
  return "create";
}

// What both kinds share: variables, merged headers, the URL with {base_url}, method and body.
std::optional<WebhookDelivery> delivery_of(const WebhookConfigFile& config, const std::optional<WebHookConfigItem>& item) {
  if (!config.global_params.enabled || !item || !item->enabled) return std::nullopt;
  WebhookDelivery d;
  if (config.global_params.base_url) d.vars["base_url"] = *config.global_params.base_url;
  if (config.global_params.default_headers) {
    // Only base_url is known at this point and header values are not expanded again later, so
    // other placeholders in them are sent as written.
    for (const auto& [name, value] : *config.global_params.default_headers) d.headers[name] = expand_placeholders(value, d.vars);
  }
  if (item->headers) {
    // Written after the defaults, so the item's value replaces a default header of the same name.
    for (const auto& [name, value] : *item->headers) d.headers[name] = expand_placeholders(value, d.vars);
  }
  d.url = expand_placeholders(item->url, d.vars);
  // Compares the exact text: a missing method, "get" and "PUT" all lead to a POST.
  d.is_post = item->method != std::optional<std::string>("GET");
  d.body = item->body.value_or("");
  if (config.global_params.time_format) d.vars["time_format"] = *config.global_params.time_format;
  return d;
}

}  // namespace

// An empty batch still gives a delivery, with no items, so the batcher checks for emptiness before
// dispatching.
std::optional<WebhookDelivery> file_change_delivery(const WebhookConfigFile& config, const std::vector<FileChangeEvent>& batch) {
  std::optional<WebhookDelivery> d = delivery_of(config, config.file_system_watcher);
  if (!d) return std::nullopt;
  d->event_category = "file";
  d->event_name = "notify";
  for (const FileChangeEvent& e : batch) {
    d->items.push_back({{"action", std::string(action_of(e.kind))},
                        {"is_dir", e.is_dir ? "true" : "false"},
                        {"source_file", e.source_file},
                        {"destination_file", e.kind == FileChangeEvent::Kind::Rename ? e.destination_file : ""}});
  }
  return d;
}

std::optional<WebhookDelivery> mount_delivery(const WebhookConfigFile& config, const std::vector<MountPointChange>& events) {
  if (events.empty()) return std::nullopt;
  std::optional<WebhookDelivery> d = delivery_of(config, config.mount_point_watcher);
  if (!d) return std::nullopt;
  d->event_category = "mount_point";
  // The whole group goes out under the first event's action, while the items keep their own.
  // front() relies on the empty check above.
  d->event_name = events.front().action;
  for (const MountPointChange& e : events) {
    d->items.push_back({{"action", e.action}, {"mount_point", e.mount_point}, {"status", e.status}, {"reason", e.reason}});
  }
  return d;
}

// ---- sending -------------------------------------------------------------------------------

namespace {

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Rejects control characters other than tab; a line break would end the header inside its value.
// Bytes from 0x80 up pass.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

bool http_or_https(std::string_view url) {
  const std::string head = lower(url.substr(0, 8));
  return head.starts_with("http://") ? url.size() > 7 : head.starts_with("https://") && url.size() > 8;
}

}  // namespace

WebhookTransport shared_client_transport() {
  return [](HttpRequest request) -> asio::awaitable<Result<std::uint16_t>> {
    std::shared_ptr<HttpClient> client = get_shared_http_client(true, true, std::nullopt);
    if (!client) co_return fail(ErrorKind::HttpRequestError, "no HTTP client is available");
    Result<HttpResponse> response = co_await client->send(std::move(request));
    if (!response) co_return fail(std::move(response.error()));
    // Only the status is wanted, so it is copied out before the response is cancelled, and the
    // body is not read.
    const std::uint16_t status = response->status();
    response->cancel();
    co_return status;
  };
}

// Modifies d: send_time is written here, at sending, whereas event_time was set by
// submit_delivery. The first invalid header or a URL with another scheme ends the build with an
// error, so nothing is sent.
Result<HttpRequest> build_webhook_request(WebhookDelivery& d, const WebhookVars& template_vars,
                                          std::chrono::system_clock::time_point now) {
  const auto format = d.vars.contains("time_format") ? std::optional<std::string>(d.vars.at("time_format")) : std::nullopt;
  d.vars["send_time"] = format_webhook_time(format, now);
  HttpRequest request;
  for (const auto& [name, value] : d.headers) {
    if (!valid_header_name(name)) return fail(ErrorKind::InvalidData, "invalid header name " + name);
    // The message names the header but leaves out its value, which may be a credential.
    if (!valid_header_value(value)) return fail(ErrorKind::InvalidData, "invalid header value " + name);
    request.headers.add(name, value);
  }
  // Later writes win: template variables, then the event's category and name, then the delivery's
  // own variables.
  WebhookVars full = template_vars;
  full["event_category"] = d.event_category;
  full["event_name"] = d.event_name;
  for (const auto& [k, v] : d.vars) full[k] = v;
  // A device_name of "My NAS" becomes "My%20NAS" in the URL. base_url is exempt, because encoding
  // would turn its "://" into "%3A%2F%2F". Item variables are not in this map, so {source_file} in
  // a URL stays as written; items reach only a POST body.
  request.url = expand_placeholders(d.url, full, true, "base_url");
  if (!http_or_https(request.url)) {
    return fail(ErrorKind::InvalidUrl, fmt::format("webhook address {} is not an http or https URL", redact_url(request.url)));
  }
  if (d.is_post) {
    request.method = "POST";
    request.body = expand_webhook_body(d.body, full, d.items);
  } else {
    request.method = "GET";
  }
  return request;
}

// template_vars and transport are references held across the await, so they must outlive the
// coroutine; the delivery loop meets this by awaiting it while its own rt is alive.
asio::awaitable<Result<void>> send_webhook_delivery(WebhookDelivery delivery, const WebhookVars& template_vars,
                                                    const WebhookTransport& transport,
                                                    std::chrono::system_clock::time_point now) {
  Result<HttpRequest> request = build_webhook_request(delivery, template_vars, now);
  if (!request) co_return fail(std::move(request.error()));
  // Taken before the request is moved into the transport; both outcomes below still need the
  // address for their messages.
  const std::string shown = redact_url(request->url);
  Result<std::uint16_t> status = co_await transport(std::move(*request));
  if (!status) co_return fail(std::move(status.error()));
  // A redirect status that reaches this point, such as 302, counts as a failure too.
  if (*status < 200 || *status > 299) {
    co_return fail(ErrorKind::InvalidData, fmt::format("Webhook {} failed with status code {}", shown, *status));
  }
  QV_LOG_DEBUG(kWebhookLogTarget, "Webhook {} sent successfully", shown);
  co_return Result<void>{};
}

// ---- loops ---------------------------------------------------------------------------------

namespace {

// The time format comes from the delivery's own config, else from the first config, else it is
// epoch seconds. event_time is fixed here, so waiting in the queue does not shift it. A refused
// submit is logged and not retried here.
void submit_delivery(const WebhookRuntime& rt, WebhookDelivery d, std::string_view failure_line) {
  if (!d.vars.contains("time_format")) {
    if (auto first = rt.manager->first(); first && first->global_params.time_format) {
      d.vars["time_format"] = *first->global_params.time_format;
    }
  }
  const auto format = d.vars.contains("time_format") ? std::optional<std::string>(d.vars.at("time_format")) : std::nullopt;
  d.vars["event_time"] = format_webhook_time(format, rt.clock->now());
  if (Result<void> r = rt.manager->submit(std::move(d)); !r) {
    QV_LOG_WARN(kWebhookLogTarget, "{}{}", failure_line, r.error().message());
  }
}

void dispatch_file_event_batch(const WebhookRuntime& rt, const std::vector<FileChangeEvent>& batch) {
  for (const auto& config : rt.manager->snapshot()) {
    if (auto d = file_change_delivery(*config, batch)) submit_delivery(rt, std::move(*d), "Failed to send notify event: ");
  }
}

}  // namespace

// Awaits each delivery before receiving the next, so a slow request holds up those behind it. A
// failed delivery is logged and not queued again. The loop ends when the channel yields no value.
asio::awaitable<void> run_webhook_delivery_loop(WebhookRuntime rt, Receiver<WebhookDelivery> inbox) {
  for (;;) {
    std::optional<WebhookDelivery> d = co_await inbox.receive();
    if (!d) co_return;
    // Must be read before d is moved away. Template placeholders in this URL are still unfilled,
    // unlike in the one send_webhook_delivery logs.
    const std::string queued = redact_url(d->url);
    Result<void> sent = co_await send_webhook_delivery(std::move(*d), rt.template_vars, rt.transport, rt.clock->now());
    if (sent) {
      QV_LOG_DEBUG(kWebhookLogTarget, "Webhook {} sent successfully", queued);
    } else {
      QV_LOG_ERROR(kWebhookLogTarget, "Webhook {} sent failed: {}", queued, sent.error().message());
    }
    // Runs after success and failure alike; skipping it would leave the pending count raised and
    // make wait_webhook_queue_drained run to its limit.
    rt.manager->finish_pending();
  }
}

// Collects events until none has come for kFileBatchQuiet or max_notifies is reached. With a limit
// of 3, a burst of 7 goes out as 3, 3 and, after the quiet time, 1.
asio::awaitable<void> run_file_event_batcher(WebhookRuntime rt, Receiver<FileChangeEvent> inbox) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<FileChangeEvent> batch;
  for (;;) {
    // The sleep starts anew on each pass, so under a steady stream of events only the size limit
    // triggers a send. Index 1 means the sleep finished first.
    auto next = co_await (inbox.receive() || rt.clock->sleep(kFileBatchQuiet));
    if (next.index() == 1) {
      if (!batch.empty()) dispatch_file_event_batch(rt, batch);
      batch.clear();
      continue;
    }
    std::optional<FileChangeEvent>& notice = std::get<0>(next);
    // No value means the channel is closed; what was collected is dispatched before leaving, or it
    // would be lost.
    if (!notice) {
      if (!batch.empty()) dispatch_file_event_batch(rt, batch);
      co_return;
    }
    batch.push_back(std::move(*notice));
    if (batch.size() >= rt.max_notifies) {
      dispatch_file_event_batch(rt, batch);
      batch.clear();
    }
  }
}

asio::awaitable<void> run_mount_event_receiver(WebhookRuntime rt, Receiver<std::vector<MountPointChange>> inbox) {
  for (;;) {
    std::optional<std::vector<MountPointChange>> events = co_await inbox.receive();
    if (!events) co_return;
    for (const auto& config : rt.manager->snapshot()) {
      if (auto d = mount_delivery(*config, *events)) {
        submit_delivery(rt, std::move(*d), "Failed to send mount point notify event: ");
      }
    }
    // Comes after the submits, so the count taken in send_mount is held until the resulting
    // deliveries have been offered to the manager.
    rt.manager->finish_pending();
  }
}

// Counts before sending, because the receiver may handle the events and call finish_pending before
// try_send returns here. If the send fails, no receiver will do so and the count is taken back.
void WebhookQueues::send_mount(std::vector<MountPointChange> events) const {
  if (manager) manager->add_pending(1);
  if (mount_events.try_send(std::move(events)) != SendStatus::Sent && manager) manager->finish_pending();
}

WebhookQueues start_webhook_loops(WebhookRuntime rt, const asio::any_io_executor& ex) {
  // The defaults must be set before rt is copied into the loops, which use the clock and the
  // transport without a null check.
  if (!rt.clock) rt.clock = system_async_clock();
  if (!rt.transport) rt.transport = shared_client_transport();
  WebhookQueues queues;
  queues.manager = rt.manager;
  // The delivery loop starts only if the manager hands over its receiver; the other two start in
  // any case.
  if (std::optional<Receiver<WebhookDelivery>> deliveries = rt.manager->take_deliveries()) {
    spawn(ex, run_webhook_delivery_loop(rt, std::move(*deliveries))).detach();
  }
  auto files = make_unbounded_channel<FileChangeEvent>();
  queues.file_events = std::move(files.first);
  spawn(ex, run_file_event_batcher(rt, std::move(files.second))).detach();
  auto mounts = make_unbounded_channel<std::vector<MountPointChange>>();
  queues.mount_events = std::move(mounts.first);
  spawn(ex, run_mount_event_receiver(rt, std::move(mounts.second))).detach();
  return queues;
}

// ---- the process-wide webhooks -----------------------------------------------------------

namespace {

// Empty until start_webhooks fills it; a function-local static is built on first use, whichever
// thread comes first.
Guarded<std::optional<WebhookQueues>>& process_queues() {
  static Guarded<std::optional<WebhookQueues>> queues;
  return queues;
}

}  // namespace

void start_webhooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Released from its owner on purpose of lifetime: the runtime is not destroyed at exit, so the
    // detached loops keep a valid executor.
    static Runtime* runtime = create_runtime("qv-webhook", 1).release();
    WebhookRuntime rt;
    // Read once at start, so a later change of device or user name does not reach the templates.
    // Without a user name the variable is empty.
    rt.template_vars = {{"device_name", system_settings_clone().device_name},
                        {"user_name", VEROLIN_CLIENT().account_user_name().value_or("")},
                        {"version", std::string(CLOUDAPI_VERSION)}};
    rt.manager = load_webhook_manager(WEBHOOK_CONFIG_DIR(), data_dir());
    rt.max_notifies = max_notifies_from(std::getenv("MAX_FILE_NOTIFIES_PER_WEBHOOK_REQUEST"));
    set_webhook_manager(rt.manager);
    process_queues().set(start_webhook_loops(std::move(rt), runtime->get_executor()));
  });
}

// Only a rename carries a destination. The final return also serves as the result for a kind
// outside the enumeration.
FileChangeEvent file_change_event_of(const FsChangeEvent& change) {
  switch (change.kind) {
    case FsChangeEvent::Kind::Created: return {FileChangeEvent::Kind::Create, change.path, "", change.is_dir};
    case FsChangeEvent::Kind::Deleted: return {FileChangeEvent::Kind::Delete, change.path, "", change.is_dir};
    case FsChangeEvent::Kind::Renamed: break;
  }
  return {FileChangeEvent::Kind::Rename, change.path, change.new_path, change.is_dir};
}

void send_file_change_webhook(const FileChangeEvent& event) {
  if (auto queues = process_queues().get()) queues->file_events.try_send(event);
}

void send_mount_webhook(std::vector<MountPointChange> events) {
  if (auto queues = process_queues().get()) queues->send_mount(std::move(events));
}

// Turns the limit into a steady-clock deadline, which changes to the system time do not move. On
// timeout it only logs how many items are left and returns; it does nothing when no manager was
// started.
void wait_webhook_queue_drained(std::chrono::milliseconds limit) {
  std::shared_ptr<WebhookManager> manager = webhook_manager_if_started();
  if (!manager) return;
  if (!manager->wait_idle(std::chrono::steady_clock::now() + limit)) {
    QV_LOG_WARN(kWebhookLogTarget, "Webhook queue is not empty after timeout, {} items left", manager->pending());
  }
}

}  // namespace qv
