// Download addresses of entries (a process-wide cache with expiry, background renewal and one
// fetch at a time per file) and ranged GET requests on them.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/channels.h"
#include "store/dir_cache.h"
#include "entry/entry_read.h"
#include "core/error.h"
#include "fs/fs.h"
#include "net/http_client.h"
#include "core/log_level.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/tunables.h"

namespace qv {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Ten redirects in a row are followed and the eleventh fails the read.
constexpr unsigned kMaxRedirects = 10;

// ---- process-wide state ----

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}
// Read and replaced under clock_mutex.
std::shared_ptr<const AsyncClock>& clock_cell() {
  static std::shared_ptr<const AsyncClock> c;
  return c;
}
std::shared_ptr<const AsyncClock> url_clock() {
  std::lock_guard lock(clock_mutex());
  // Filled on first use. Setting a null clock therefore brings the system clock back at the next
  // call. The returned shared_ptr keeps a clock alive for a read that began before it was
  // replaced.
  if (!clock_cell()) clock_cell() = system_async_clock();
  return clock_cell();
}

// One fetch at a time per file; locks are kept for the life of the process.
std::shared_ptr<AsyncMutex> entry_io_lock(const EntryKey& key) {
  // This mutex covers the map lookup alone. The caller waits on the returned AsyncMutex after it
  // is released, so a slow fetch of one file does not hold up lookups for others.
  static std::mutex m;
  static std::map<EntryKey, std::shared_ptr<AsyncMutex>> locks;
  std::lock_guard lock(m);
  auto& slot = locks[key];
  if (!slot) slot = std::make_shared<AsyncMutex>();
  return slot;
}

// When each file's cached address was last thrown away.
std::mutex& invalidation_mutex() {
  static std::mutex m;
  return m;
}
// Callers must hold invalidation_mutex for as long as they use the returned reference.
std::map<EntryKey, std::chrono::system_clock::time_point>& invalidation_times() {
  static std::map<EntryKey, std::chrono::system_clock::time_point> times;
  return times;
}

// Whole seconds from now until the record expires; 0 when it has.
std::uint64_t seconds_left(std::chrono::system_clock::time_point expires,
                           std::chrono::system_clock::time_point now) {
  // Without this test a negative difference would turn into a huge unsigned number. Fractions are
  // cut off: 14.9 seconds left count as 14.
  if (expires <= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(expires - now).count());
}

// The provider's record with the plain-HTTP rewrite applied when the account asks for it.
DownloadUrlInfo prepare_record(const CloudStorageApi& api, DownloadUrlInfo info) {
  if (api.support_http_download() && api.downloader_config().use_http_download) {
    info.url = to_http_url(info.url);
  }
  return info;
}

// Started detached by entry_get_download_url, so nobody receives its result and errors are
// dropped. It does not take the file's lock, and the handle is passed by value because the
// starting call may have ended already.
asio::awaitable<void> renew_download_url(EntryHandle entry, bool lazy_read) {
  auto api = entry_api(*entry);
  auto r = co_await api->get_download_url(entry, lazy_read);
  if (!r) co_return;  // the cached record stays until it expires
  auto info = prepare_record(*api, std::move(*r));
  // As in the direct fetch, a record without an expiry is not put in the cache.
  if (info.expires_at) store_download_url(*entry, std::move(info));
}

// ---- URL helpers ----


bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool valid_header_name(std::string_view name) {
  // all_of is true for an empty range, so the empty name needs its own test.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}
// Bytes 0x20-0xFF except 0x7F, and tab.
bool valid_header_value(std::string_view value) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and fail the
  // comparison. Carriage return and line feed are refused, so a value cannot end its header line
  // and begin another.
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}
// Visible ASCII and tab.
bool valid_location(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

std::string status_text(std::uint16_t status) {
  const auto reason = http_reason_phrase(status);
  if (reason.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

// An error body as text: the charset of Content-Type when it names UTF-16, else UTF-8 (a
// byte-order mark decides first); invalid sequences replaced. Empty when it cannot be read.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
  // Pairs bytes into 16-bit units; an odd byte at the end is dropped. The bytes 41 00 give 0x0041
  // in little-endian order and 0x4100 in big-endian order.
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    units.push_back(static_cast<char16_t>(big_endian ? (a << 8 | b) : (b << 8 | a)));
  }
  std::string out;
  // Appends one code point as UTF-8 in one to four bytes, for example U+20AC as E2 82 AC.
  auto put = [&](char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // A high surrogate followed by a low one forms a single code point: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600. The extra increment steps over the low half.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      put(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // A surrogate without its partner has no UTF-8 form and becomes the replacement character.
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

std::string decode_error_body(const HttpResponse& response, const std::string& body) {
  std::string_view b = body;
  if (b.size() >= 3 && b.substr(0, 3) == "\xEF\xBB\xBF") return to_lossy_utf8(b.substr(3));
  if (b.size() >= 2 && b.substr(0, 2) == "\xFF\xFE") return utf16_to_utf8(b.substr(2), false);
  if (b.size() >= 2 && b.substr(0, 2) == "\xFE\xFF") return utf16_to_utf8(b.substr(2), true);
  // Lower-casing the whole value makes both the parameter name and the charset name match in
  // whatever case they were sent.
  const auto type = ascii_lower(response.headers().get("Content-Type").value_or(""));
  if (auto pos = type.find("charset="); pos != std::string::npos) {
    // Quotes go first, then everything from the next semicolon: charset="UTF-16LE"; x=1 leaves
    // utf-16le.
    auto cs = type.substr(pos + 8);
    cs.erase(std::remove(cs.begin(), cs.end(), '"'), cs.end());
    cs = cs.substr(0, cs.find(';'));
    // Plain utf-16 gets here only when no byte-order mark was found, and is then read as
    // little-endian.
    if (cs == "utf-16le" || cs == "utf-16") return utf16_to_utf8(b, false);
    if (cs == "utf-16be") return utf16_to_utf8(b, true);
  }
  return to_lossy_utf8(b);
}

constexpr std::uint64_t kMaxErrorBody = 1 << 20;

asio::awaitable<std::string> error_body_text(HttpResponse& response) {
  auto body = co_await response.read_body(kMaxErrorBody);
  // The text serves messages alone, so a failed read gives an empty string and the caller still
  // reports the status.
  if (!body) co_return std::string();
  co_return decode_error_body(response, *body);
}

// Sends the request, failing with HttpRequestError once the deadline passes.
asio::awaitable<Result<HttpResponse>> send_before(std::shared_ptr<HttpClient> client, HttpRequest request,
                                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) co_return co_await client->send(std::move(request));
  using namespace asio::experimental::awaitable_operators;
  // The deadline is a fixed point in time, not a duration, so successive requests with the same
  // deadline share one time budget. If it has already passed, the timer completes at once.
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  auto sent = client->send(std::move(request));
  auto waited = timer.async_wait(asio::use_awaitable);
  // The operator finishes with the side that completes first and cancels the other; index 0 is the
  // request, index 1 the timer.
  auto either = co_await (std::move(sent) || std::move(waited));
  if (either.index() == 0) co_return std::move(std::get<0>(either));
  co_return fail(ErrorKind::HttpRequestError, "request timed out");
}

}  // namespace

void set_download_url_clock(std::shared_ptr<const AsyncClock> clock) {
  // A read that already holds its clock goes on with it; later calls of url_clock see the new one.
  std::lock_guard lock(clock_mutex());
  clock_cell() = std::move(clock);
}

// ---- addresses -------------------------------------------------------------------------------

std::string to_http_url(std::string_view url) {
  constexpr std::string_view kHttps = "https://";
  // The scheme is compared without regard to case; an address with another scheme comes back
  // unchanged.
  if (url.size() < kHttps.size() || ascii_lower(std::string(url.substr(0, kHttps.size()))) != kHttps) {
    return std::string(url);
  }
  const std::string s(url);
  if (!parse_url(s, nullptr)) return s;
  const std::size_t auth_begin = kHttps.size();
  // The authority ends at the first slash, question mark or hash. When there is none,
  // find_first_of gives npos and min turns that into the end of the string.
  const std::size_t auth_end = std::min(s.find_first_of("/?#", auth_begin), s.size());
  std::string authority = s.substr(auth_begin, auth_end - auth_begin);
  // The last @ separates the user part, which keeps its @ so that it can be put back as it was.
  const std::size_t at = authority.rfind('@');
  const std::string userinfo = at == std::string::npos ? "" : authority.substr(0, at + 1);
  std::string hostport = at == std::string::npos ? authority : authority.substr(at + 1);
  std::string host = hostport;
  std::optional<std::string> port;
  // Colons inside an IPv6 literal are not port separators. In [::1] the last colon lies before the
  // bracket, so there is no port; in [::1]:443 it lies after it and the port is 443.
  const std::size_t bracket = hostport.rfind(']');
  const std::size_t colon = hostport.rfind(':');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  // A service on another port is not assumed to speak plain HTTP: host:443 and a bare "host:"
  // become host, while host:8443 keeps the https address.
  if (port && !port->empty() && *port != "443") return s;
  // Only the scheme and the default port change; path, query and fragment stay as they are.
  return "http://" + userinfo + host + s.substr(auth_end);
}

ApiTask<DownloadUrlInfo> entry_get_download_url(EntryHandle entry, bool lazy_read) {
  const auto key = entry_key(*entry);
  auto io_lock = entry_io_lock(key);
  // The permit is held until this coroutine ends, across both the cache lookup and the fetch.
  // Callers waiting for the same file then find the record the first one stored instead of asking
  // the provider again.
  auto permit = co_await io_lock->lock();
  auto clock = url_clock();

  if (auto cached = find_download_url(*entry)) {
    // Works on a copy and lets go of the found object before a later store or remove for the same
    // entry.
    DownloadUrlInfo found = *cached;
    cached.reset();
    // A cached record without an expiry is used as it is and never renewed here.
    if (!found.expires_at) co_return found;
    const auto now = clock->now();
    const auto left = seconds_left(*found.expires_at, now);
    // Three cases by whole seconds left: 40 returns the record, 10 returns it and may start a
    // renewal behind the caller's back, 0 drops it and fetches a new one while the caller waits.
    if (left >= 15) co_return found;
    if (left >= 1) {
      // obtained_at also serves as the time of the last renewal attempt. With 10 seconds left, a
      // record stamped 100 seconds ago is returned without a renewal and one stamped 121 seconds
      // ago starts one. A stamp in the future, after the clock was set back, counts as old.
      const bool behind = now < found.obtained_at;
      const auto since = behind ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now - found.obtained_at).count();
      if (behind || since > 120) {
        DownloadUrlInfo marked = found;
        // The new stamp is stored before the renewal starts, so later callers see a recent attempt
        // and do not start a second one.
        marked.obtained_at = now;
        store_download_url(*entry, std::move(marked));
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, renew_download_url(entry, lazy_read), asio::detached);
      }
      co_return found;
    }
    // Removed before the fetch, so a failed fetch does not leave the expired address in the cache.
    remove_download_url(*entry);
  }

  auto api = entry_api(*entry);
  auto r = co_await api->get_download_url(entry, lazy_read);
  if (r) {
    auto info = prepare_record(*api, std::move(*r));
    // Without an expiry the fetched record goes to this caller alone and is not cached here.
    if (info.expires_at) store_download_url(*entry, info);
    co_return info;
  }
  // The provider says the file is gone, so its name is also taken out of the parent's cached
  // listing. The error still reaches the caller below.
  if (r.error().kind() == ErrorKind::FileDeletedOnCloud) {
    provider_log(LogLevel::Error, fmt::format("File {} no longer exists on cloud: {}", entry_full_path(*entry),
                                              r.error().diagnostic()));
    if (auto parent = entry_parent(*entry)) {
      auto* vfs = process_vfs();
      if (vfs != nullptr && vfs->dir_cache) {
        vfs->dir_cache->remove_child_from_cache(entry_full_path(*parent), entry_name(*entry), false, false);
      }
    }
  }
  co_return fail(r.error());
}

void entry_invalidate_download_url(const Entry& entry) {
  const auto key = entry_key(entry);
  const auto now = url_clock()->now();
  {
    // Covers the time check and the new time together, so of several callers failing at once one
    // goes on to clear the address. The lock is released before the logging and the removal.
    std::lock_guard lock(invalidation_mutex());
    auto& times = invalidation_times();
    auto it = times.find(key);
    if (it != times.end()) {
      if (now < it->second) return;
      // At most one removal per file in 60 seconds; 59.9 seconds count as 59 and return here. A
      // clock behind the recorded time also returns. Callers therefore cannot rely on the cached
      // address being gone afterwards.
      if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second).count() < 60) return;
    }
    times[key] = now;
  }
  provider_log(LogLevel::Warn, fmt::format("clear download urls for {}", entry_full_path(entry)));
  remove_download_url(entry);
}

// ---- ranged reads ----------------------------------------------------------------------------

ApiTask<UrlReadResponse> read_from_url(std::optional<std::uint64_t> timeout_ms, EntryHandle entry,
                                       std::uint64_t offset, std::uint64_t length, bool lazy_read) {
  // Everything that can be refused without a request is checked first. Then each pass of the loop
  // sends one request, which ends as a followed redirect, a counted error status, or an answer
  // handed back with its body still unread.
  auto api = entry_api(*entry);
  const auto path = entry_full_path(*entry);
  if (api->data_source_type() != DataSourceType::HttpUrl) {
    co_return fail(AppError(DownloadError{
        DownloadError::Kind::FatalError, fmt::format("read_from_url for {} is not supported, not a http file", path)}));
  }
  auto got = co_await entry_get_download_url(entry, lazy_read);
  if (!got) co_return fail(got.error());
  DownloadUrlInfo record = std::move(*got);

  // The header list, built once: the provider's headers, then Range and User-Agent.
  HeaderMap headers;
  std::vector<std::string> provider_header_names;
  for (const auto& [name, value] : record.headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) {
      co_return fail(ErrorKind::GeneralFailure,
                     fmt::format("read_from_url error, header name {} is not a valid string", name));
    }
    headers.set(name, value);
    provider_header_names.push_back(name);
  }
  // The range is inclusive at both ends: offset 100 and length 50 ask for bytes=100-149, and with
  // a known length of 120 for bytes=100-119.
  std::uint64_t end = offset + length - 1;
  const std::uint64_t known = entry_known_length(*entry);
  if (end >= known) end = known - 1;
  const std::string range = fmt::format("bytes={}-{}", offset, end);
  if (!valid_header_value(range)) {
    co_return fail(ErrorKind::GeneralFailure,
                   fmt::format("read_from_url error, range header {} is not a valid string", range));
  }
  headers.set("Range", range);
  if (!valid_header_value(record.user_agent)) {
    co_return fail(ErrorKind::GeneralFailure,
                   fmt::format("ua error, {} is not a valid user agent string", record.user_agent));
  }
  headers.set("User-Agent", record.user_agent);

  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Set once, so redirects and retries share it, and it goes out with the response to bound
  // reading the body as well. Fetching the address above is not counted in it.
  if (timeout_ms) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*timeout_ms);

  auto clock = url_clock();
  const std::uint8_t retry_times = download_retry_times();
  // This first value is what the caller gets if the retry count is 0 and no request is ever sent.
  AppError last_error(ErrorKind::GeneralFailure, fmt::format("error reading from url {}", redact_url(record.url)));
  std::uint8_t attempts = 0;
  bool renewed_after_404 = false;
  unsigned redirects = 0;

  while (true) {
    // Only error statuses count as attempts; redirects have their own limit.
    if (attempts >= retry_times) {
      provider_log(LogLevel::Warn, fmt::format("failed to get url stream of {} url {} after 5 retries, abort {}", path,
                                               redact_url(record.url), last_error.diagnostic()));
      // Counts on the entry, across calls, the reads that used up their retries. The Error message
      // is logged only while that count is above the retry limit.
      const std::uint8_t count = entry->cells().read_error_count.write([](std::uint8_t& c) {
        c = static_cast<std::uint8_t>(c + 1);
        return c;
      });
      if (count > retry_times) {
        provider_log(LogLevel::Error, fmt::format("failed to get url stream of {} url {} after 5 retries {}", path,
                                                  redact_url(record.url), last_error.diagnostic()));
      }
      // Holds the failure back for a second, which slows down a caller that would start over at
      // once.
      co_await clock->sleep(1000ms);
      co_return fail(last_error);
    }

    // Awaited before every request, redirects and retries included; its failure ends the read.
    auto hooked = co_await api->download_url_hook(entry, record.url);
    if (!hooked) co_return fail(hooked.error());
    auto client = api->data_http_client(false);
    if (!client) client = build_http_client();
    HttpRequest request;
    request.method = "GET";
    request.url = record.url;
    // Copied, not moved, because later passes send the same headers again.
    request.headers = headers;
    auto sent = co_await send_before(client, std::move(request), deadline);
    // A failed or timed-out send is returned at once; the retries below are for error statuses.
    if (!sent) co_return fail(sent.error());
    HttpResponse response = std::move(*sent);
    const std::uint16_t status = response.status();

    if (status >= 300 && status <= 399) {
      // A 3xx answer without a Location is not followed; it falls through and is returned like a
      // normal answer.
      if (auto location = response.headers().get("Location")) {
        if (!valid_location(*location)) {
          co_return fail(ErrorKind::GeneralFailure,
                         fmt::format("read_from_url {} error, location header {} is not a valid string", path,
                                     debug_quote(redact_url(*location))));
        }
        // The location is resolved against the current address, so a relative one works. The
        // parsed current address is kept for the origin comparison below.
        const auto here = parse_url(record.url, nullptr);
        const auto there = parse_url(record.url, &*location);
        if (!there || (there->scheme != "http" && there->scheme != "https")) {
          co_return fail(ErrorKind::GeneralFailure,
                         fmt::format("read_from_url {} error, redirect to {} refused: not an http or https address",
                                     path, debug_quote(redact_url(*location))));
        }
        if (++redirects > kMaxRedirects) {
          co_return fail(ErrorKind::GeneralFailure,
                         fmt::format("read_from_url {} error, more than {} redirects in a row (last to {})", path,
                                     kMaxRedirects, redact_url(there->url)));
        }
        record.url = there->url;
        // The old expiry belonged to the old address, so it is worked out again for the new one.
        record.expires_at = api->download_url_expire_time(record.url);
        // The authorization header never follows a redirect; on another origin none of the
        // provider's headers do.
        const bool same_origin = here && here->same_origin(*there);
        // Headers are taken out of both the request and the record: the record is stored below,
        // and later reads build their requests from it.
        for (auto it = record.headers.begin(); it != record.headers.end();) {
          if (!same_origin || iequals_ascii(it->first, "authorization")) {
            headers.remove(it->first);
            it = record.headers.erase(it);
          } else {
            ++it;
          }
        }
        // The loop goes by the current record, which may have been renewed since headers was
        // built; this removes the authorization header whatever the record lists.
        headers.remove("Authorization");
        // Later reads of the file start at the redirect's target.
        store_download_url(*entry, record);
        continue;
      }
    }
    // An answer that was not a followed redirect ends the row, so the limit applies to consecutive
    // redirects and not to the whole call.
    redirects = 0;

    if (status >= 400 && status <= 599) {
      const std::string text = co_await error_body_text(response);
      provider_log(LogLevel::Debug,
                   fmt::format("read_from_url {} err status: {} msg: {}", path, status_text(status), text));
      // Not retried: the entry is marked corrupted and the read fails on the first such answer.
      if (status == 416) {
        entry_mark_corrupted(*entry);
        co_return fail(ErrorKind::GeneralFailure,
                       fmt::format("read_from_url {} error: 416 Range Not Satisfiable - {}", path, text));
      }
      attempts = static_cast<std::uint8_t>(attempts + 1);
      last_error = AppError(ErrorKind::GeneralFailure,
                            fmt::format("read_from_url {} error, response status code {}", path, status_text(status)));
      // A 404 gets one new address per call, on the chance that the old one went stale; the second
      // 404 is final, even with attempts left.
      if (status == 404) {
        if (renewed_after_404) {
          provider_log(LogLevel::Error,
                       fmt::format("read_from_url {} still NOT_FOUND after reget, returning error", path));
          co_return fail(AppError(DownloadError{DownloadError::Kind::FatalError,
                                                fmt::format("File not found: {} = {}", path, text)}));
        }
        provider_log(LogLevel::Warn,
                     fmt::format("read_from_url {} error {}, reget download url (attempt 1/1)", path, text));
        renewed_after_404 = true;
        // Invalidation does nothing within 60 seconds of the last one for this file, so the call
        // below may return the same cached address again.
        entry_invalidate_download_url(*entry);
        auto again = co_await entry_get_download_url(entry, lazy_read);
        if (!again) co_return fail(again.error());
        record = std::move(*again);
        co_await clock->sleep(100ms);
        continue;
      }
      // For other error statuses the first retry uses the same address. From the second error on,
      // providers that ask for it get a new address before each retry.
      if (api->refresh_download_url_on_error() && attempts >= 2) {
        provider_log(LogLevel::Warn, fmt::format("read_from_url {} error {}, reget download url", path, text));
        entry_invalidate_download_url(*entry);
        auto again = co_await entry_get_download_url(entry, lazy_read);
        if (!again) co_return fail(again.error());
        record = std::move(*again);
      }
      co_await clock->sleep(100ms);
      continue;
    }

    UrlReadResponse out;
    out.content_range = response.headers().get("Content-Range");
    out.response = std::move(response);
    out.deadline = deadline;
    // The number of bytes the range can really hold, which UrlRangeBody uses as its limit: offset
    // 100, length 50 and known length 120 give 20. The test for an offset at or past the end keeps
    // the subtraction from wrapping.
    out.asked_length = offset >= known ? 0 : std::min(length, known - offset);
    co_return out;
  }
}

ApiTask<HttpResponse> read_from_url_stream(std::optional<std::uint64_t> timeout_ms, EntryHandle entry,
                                           std::uint64_t offset, std::uint64_t length) {
  // Only the response is passed on. The deadline, the Content-Range value and the asked length are
  // dropped, so the caller reads the body without a time limit and has to check the start of the
  // range itself.
  auto r = co_await read_from_url(timeout_ms, entry, offset, length, false);
  if (!r) co_return fail(r.error());
  co_return std::move(r->response);
}

// ---- the positioned body ---------------------------------------------------------------------

namespace {

// "bytes S-E/T" (T may be "*"): S, or none when the value does not have that form.
std::optional<std::uint64_t> content_range_start(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  // Six characters are the unit name plus at least one more; the unit is matched without regard to
  // case.
  if (v.size() < 6 || ascii_lower(std::string(v.substr(0, 5))) != "bytes") return std::nullopt;
  v.remove_prefix(5);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  std::uint64_t start = 0;
  std::size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(v[i] - '0');
    // Tested before multiplying, so a start too large for 64 bits gives none instead of a wrapped
    // number.
    if (start > (UINT64_MAX - digit) / 10) return std::nullopt;
    start = start * 10 + digit;
  }
  if (i == 0 || i >= v.size() || v[i] != '-') return std::nullopt;
  return start;
}

}  // namespace

UrlRangeBody::UrlRangeBody(UrlReadResponse response, std::uint64_t offset, std::uint64_t length)
    : response_(std::move(response)), offset_(offset), length_(length) {
  // A request cut at the end of the file asks for fewer bytes than the caller did; with the
  // smaller limit the body counts as complete there.
  if (response_.asked_length) length_ = std::min(length_, *response_.asked_length);
}

Result<void> UrlRangeBody::check_start() {
  // Both read functions call this first. Success is remembered; a failed check is not, so the next
  // call tests again and fails again.
  if (checked_) return {};
  const std::string where = redact_url(response_.response.url());
  const auto status = response_.response.status();
  if (status == 206) {
    const auto start = response_.content_range ? content_range_start(*response_.content_range) : std::nullopt;
    // A start that cannot be read is accepted only for a read from byte 0. For offset 100, a range
    // starting at 100 passes, while one starting at 0 or a missing header fails as Recoverable.
    if ((start && *start != offset_) || (!start && offset_ > 0)) {
      return fail(AppError(DownloadError{
          DownloadError::Kind::Recoverable,
          fmt::format("range answer of {} starts at {}, not at the byte {} asked for", where,
                      response_.content_range ? debug_quote(*response_.content_range) : std::string("an unknown byte"),
                      offset_)}));
    }
    // skipped_ is the position reached in front of offset_. A partial answer starts at offset_, so
    // nothing is left to drop; after a 200 the reading functions drop the bytes before it.
    skipped_ = offset_;
  } else if (status != 200) {
    if (offset_ > 0) {
      return fail(AppError(DownloadError{
          DownloadError::Kind::Recoverable,
          fmt::format("answer {} of {} to a ranged read at byte {} holds no range", status, where, offset_)}));
    }
    skipped_ = 0;
  }
  checked_ = true;
  return {};
}

ApiTask<std::size_t> UrlRangeBody::next_into(std::shared_ptr<void> owner, std::uint8_t* data, std::size_t room,
                                             std::size_t min_fill, std::vector<SpareSink> spares) {
  // Gives bytes from one of two sources: what is left in held_, else the response read straight
  // into the caller's memory. A result of 0 means the end when room is not 0.
  if (auto checked = check_start(); !checked) co_return fail(checked.error());
  if (held_at_ == held_.size() && skipped_ < offset_) {
    // A whole answer to a ranged read: the bytes before the range go through next().
    auto piece = co_await next();
    if (!piece) co_return fail(piece.error());
    if (!*piece) co_return std::size_t{0};
    // next() has already cut this piece to the range and added it to delivered_, so handing it out
    // below must not count it again.
    held_ = std::move(**piece);
    held_at_ = 0;
  }
  if (held_at_ < held_.size()) {
    // Leftovers go out alone, even if they are fewer than min_fill; the spare buffers are not used
    // in this call.
    const std::size_t n = std::min(room, held_.size() - held_at_);
    std::memcpy(data, held_.data() + held_at_, n);
    held_at_ += n;
    co_return n;
  }
  if (delivered_ >= length_) co_return std::size_t{0};
  // The main buffer and then the spares, in order, are cut to what is left of the range. With 100
  // bytes left, a room of 64 and two spares of 32, the spares get 32 and 4.
  room = static_cast<std::size_t>(std::min<std::uint64_t>(room, length_ - delivered_));
  std::uint64_t after = length_ - delivered_ - room;
  for (SpareSink& spare : spares) {
    spare.room = static_cast<std::size_t>(std::min<std::uint64_t>(spare.room, after));
    after -= spare.room;
  }
  Result<std::size_t> got;
  // The deadline set for the request still applies here; it is one limit for the whole read and
  // does not start anew with each piece.
  if (response_.deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, *response_.deadline);
    auto read = response_.response.read_into(std::move(owner), data, room, min_fill, std::move(spares));
    auto waited = timer.async_wait(asio::use_awaitable);
    auto either = co_await (std::move(read) || std::move(waited));
    if (either.index() != 0) co_return fail(ErrorKind::HttpRequestError, "request timed out");
    got = std::move(std::get<0>(either));
  } else {
    got = co_await response_.response.read_into(std::move(owner), data, room, min_fill, std::move(spares));
  }
  if (!got) co_return fail(got.error());
  delivered_ += *got;
  co_return *got;
}

ApiTask<std::optional<std::string>> UrlRangeBody::next() {
  const std::string where = redact_url(response_.response.url());
  if (auto checked = check_start(); !checked) co_return fail(checked.error());
  // Ends without touching the response once the range is delivered, which is also how a length of
  // 0 ends.
  if (delivered_ >= length_) co_return std::nullopt;

  while (true) {
    Result<std::optional<std::string>> chunk;
    if (response_.deadline) {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(co_await asio::this_coro::executor, *response_.deadline);
      auto read = response_.response.read_chunk();
      auto waited = timer.async_wait(asio::use_awaitable);
      auto either = co_await (std::move(read) || std::move(waited));
      if (either.index() != 0) co_return fail(ErrorKind::HttpRequestError, "request timed out");
      chunk = std::move(std::get<0>(either));
    } else {
      chunk = co_await response_.response.read_chunk();
    }
    if (!chunk) co_return fail(chunk.error());
    if (!*chunk) {
      // A body that ends before offset_ is an error. One that ends inside the range is reported as
      // a plain end, so a caller that needs all the bytes must compare the count itself.
      if (skipped_ < offset_) {
        co_return fail(AppError(DownloadError{
            DownloadError::Kind::Recoverable,
            fmt::format("body of {} ended at byte {}, before the byte {} asked for", where, skipped_, offset_)}));
      }
      co_return std::nullopt;
    }
    std::string piece = std::move(**chunk);
    if (skipped_ < offset_) {
      // Drops the part in front of the range. For offset 100 and chunks of 64 bytes, the first
      // chunk goes entirely and the second loses 36 bytes, leaving 28 to return.
      const std::uint64_t skip = std::min<std::uint64_t>(offset_ - skipped_, piece.size());
      skipped_ += skip;
      piece.erase(0, static_cast<std::size_t>(skip));
    }
    // A chunk dropped whole leads to another read, so callers do not receive an empty piece.
    if (piece.empty()) continue;
    const std::uint64_t room = length_ - delivered_;
    // Cuts off what the server sent past the range, so delivered_ never exceeds length_ here.
    if (piece.size() > room) piece.resize(static_cast<std::size_t>(room));
    delivered_ += piece.size();
    co_return piece;
  }
}

}  // namespace qv
