/*
 * Decides who may use the WebDAV server and wraps the engine in an HTTP handler. For each request
 * the handler checks that WebDAV is switched on, passes the Authorization header to
 * decide_dav_login, and hands the resulting DavCredentials to the engine; refusals are answered
 * here and do not reach it. A login is tried as anonymous, then as the signed-in account, then as
 * a stored WebDAV user. Passwords of stored users go through a process-wide cache guarded by a
 * mutex, which spares repeated slow hash checks. Refusals and answers are both written to the
 * access log when it is enabled.
 */
#include "server/webdav/dav_guard.h"

#include <array>
#include <clocale>
#include <cwctype>
#include <locale.h>

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "account/account_client.h"
#include "core/text.h"
#include "crypt/base64.h"
#include "server/access_logger.h"
#include "server/web_helpers.h"
#include "server/web_server.h"
#include "server/webdav/dav_config.h"
#include "store/core_registries.h"

namespace qv::dav {

using http::Response;

namespace {

using Mac = std::array<unsigned char, 32>;

// Passwords that passed the slow hash check, as a keyed hash under a key of this process, so
// that a client sending the same credentials again costs one HMAC.
struct VerifiedCache {
  std::mutex mutex;
  // The stored hash is kept beside the mac so that an entry stops matching as soon as the user's
  // password is changed; nothing has to clear the cache then.
  std::map<std::string, std::pair<std::string, Mac>> by_user;  // user -> (stored hash, mac)
  std::array<unsigned char, 32> key{};
  VerifiedCache() { RAND_bytes(key.data(), static_cast<int>(key.size())); }

  // Reads only the key, which does not change after construction, so it needs no lock.
  Mac mac_of(std::string_view password) const {
    Mac out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(password.data()), password.size(), out.data(), &len);
    return out;
  }
};

VerifiedCache& verified_cache() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together.
  static VerifiedCache cache;
  return cache;
}

// Looks for a cached success first and falls back to the slow check. The lock is held for the
// lookup and for the store but not during verify_dav_password, so one slow login does not hold up
// the others. Two simultaneous first logins may both run the slow check and then store the same
// entry.
bool password_matches(const DavUser& user, std::string_view password) {
  VerifiedCache& cache = verified_cache();
  const Mac mac = cache.mac_of(password);
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.by_user.find(user.username);
    // Both the stored hash and the mac must match. After a password change the first part fails
    // and the new password takes the slow path once.
    if (it != cache.by_user.end() && it->second.first == user.password &&
        CRYPTO_memcmp(it->second.second.data(), mac.data(), mac.size()) == 0) {
      return true;
    }
  }
  // Failures are not cached, so each wrong password costs the full slow check.
  if (!verify_dav_password(user.password, password)) return false;
  std::lock_guard lock(cache.mutex);
  // Overwrites an older entry of the same user, which keeps the map at one entry per user name.
  cache.by_user[user.username] = {user.password, mac};
  return true;
}

// Bytes outside A to Z stay as they are, so UTF-8 sequences pass through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string unicode_lower(std::string_view text) {
  // Created on the first call and kept for the life of the process. If the system has no such
  // locale, only ASCII letters are folded.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (!utf8) return ascii_lower(text);
  std::string out;
  std::mbstate_t in_state{}, out_state{};
  const char* p = text.data();
  std::size_t left = text.size();
  // uselocale switches the calling thread only, so other threads keep their locale; the old one
  // must be put back before returning, because the thread goes on to serve other work.
  locale_t old = uselocale(utf8);
  while (left > 0) {
    wchar_t wc = 0;
    const std::size_t n = std::mbrtowc(&wc, p, left, &in_state);
    if (n == 0 || n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) break;
    p += n;
    left -= n;
    char buf[MB_LEN_MAX];
    const std::size_t m = std::wcrtomb(buf, static_cast<wchar_t>(std::towlower(static_cast<wint_t>(wc))), &out_state);
    if (m != static_cast<std::size_t>(-1)) out.append(buf, m);
  }
  uselocale(old);
  return out;
}

// A name without "@" is returned whole, since find gives npos and substr then takes everything.
std::string_view before_at(std::string_view name) { return name.substr(0, name.find('@')); }

// Tab and the codes 32 to 126 pass. The log uses it to leave out Host and User-Agent values with
// control or non-ASCII bytes.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

Response plain_refusal(int status, std::string_view text, bool challenge) {
  Response r = Response::text(status, std::string(text), "text/plain; charset=utf-8");
  // Clients need this header on a 401 to know that they should ask for a name and password; the
  // 503 for a disabled server goes out without it.
  if (challenge) r.headers.set("www-authenticate", "Basic realm=\"quorvalent-webdav\"");
  return r;
}

void log_request(const http::Request& request, int status, std::optional<std::string> error,
                 std::optional<std::string> user) {
  // Checked before the entry is built, so a disabled log costs almost nothing.
  if (!dav_access_log_enabled()) return;
  AccessLogEntry e;
  e.method = request.method;
  auto host = request.headers.get("host");
  if (host && visible_ascii(*host)) {
    e.url = std::string(http::scheme_name(http::Scheme::Http)) + "://" + std::string(*host) + request.path;
  } else {
    // Without a usable Host header no full URL can be put together, so the target is logged as it
    // was received.
    e.url = request.target;
  }
  const HostPort client = client_address(request.headers, request.peer.empty() ? "unknown:0" : request.peer);
  e.client_host = client.host;
  e.client_port = client.port;
  e.error = std::move(error);
  e.username = std::move(user);
  if (auto agent = request.headers.get("user-agent"); agent && visible_ascii(*agent)) e.user_agent = std::string(*agent);
  stamp_access_log_entry_now(e);
  e.status = static_cast<std::uint16_t>(status);
  e.module = AccessLogModule::Webdav;
  send_access_log_entry(std::move(e));
}

}  // namespace

// Returns none unless the header is the Basic scheme with valid base64 that decodes to UTF-8 text
// containing a colon. "BASIC  dTpw" is accepted, with its case and the extra space ignored, and
// yields user "u" and password "p".
std::optional<BasicCredentials> parse_basic_authorization(std::string_view header) {
  if (header.size() < 6 || header[5] != ' ') return std::nullopt;
  for (std::size_t i = 0; i < 5; ++i) {
    // Setting bit 0x20 turns an ASCII capital into its small letter, so the scheme matches in any
    // case.
    const char c = static_cast<char>(header[i] | 0x20);
    if (c != "basic"[i]) return std::nullopt;
  }
  std::string_view rest = header.substr(6);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  auto decoded = base64_decode(rest);
  if (!decoded) return std::nullopt;
  std::string text(decoded->begin(), decoded->end());
  if (!is_valid_utf8(text)) return std::nullopt;
  // The first colon separates the two, so a password may contain colons: "u:a:b" gives the
  // password "a:b".
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{text.substr(0, colon), text.substr(colon + 1)};
}

// Compares only the part before "@", ignoring case: "User" and "user@x" are the same account name.
bool same_account_name(std::string_view a, std::string_view b) {
  return unicode_lower(before_at(a)) == unicode_lower(before_at(b));
}

// Returns either a login or the text of the refusal. The handler compares these texts to choose
// the user name for the log, so a change of wording has to be made in both places. The last field
// of each login is its lock principal; the "user:" prefix keeps a stored user called "account"
// apart from the account itself.
LoginDecision decide_dav_login(std::optional<std::string_view> authorization,
                               const std::optional<std::string>& account_user,
                               const std::optional<std::string>& account_password) {
  std::optional<BasicCredentials> given = authorization ? parse_basic_authorization(*authorization) : std::nullopt;
  if (!given || given->user.empty()) return {std::nullopt, "Authentication required"};
  // Handled before the other kinds, so a stored user of this name, in any case, is never looked
  // up.
  if (ascii_lower(given->user) == "anonymous") {
    if (!dav_anonymous_enabled()) return {std::nullopt, "Anonymous access disabled"};
    return {DavCredentials{"anonymous", dav_anonymous_root().string(), dav_anonymous_read_only(), "anonymous"}, {}};
  }
  if (dav_account_enabled() && account_user && account_password) {
    // Both comparisons are made before either result is used. A mismatch is not final: the same
    // credentials are then tried against the stored users.
    const bool same_user = same_account_name(given->user, *account_user);
    const bool same_password =
        given->password.size() == account_password->size() &&
        CRYPTO_memcmp(given->password.data(), account_password->data(), given->password.size()) == 0;
    if (same_user && same_password) {
      // The principal is the fixed text "account", so locks taken as "User" can be refreshed as
      // "user@x".
      return {DavCredentials{given->user, dav_account_root().string(), dav_account_read_only(), "account"}, {}};
    }
  }
  std::optional<DavUser> user = DAV_USERS().get(given->user);
  if (!user || !user->is_enabled) {
    // As slow as a wrong password of a user that exists: the answer's time tells no names.
    verify_dav_password_of_no_user(given->password);
    return {std::nullopt, "Invalid credentials"};
  }
  // A guest is accepted by name alone, and password_matches is not called.
  if (user->is_guest || password_matches(*user, given->password)) {
    return {DavCredentials{user->username, user->root_path.string(), user->read_only, "user:" + user->username}, {}};
  }
  return {std::nullopt, "Invalid credentials"};
}

// One engine is shared by all requests of the handler, and with it the in-memory locks. fs and
// properties are held by reference and must outlive the handler. The captured pointer belongs to
// the closure, not to the coroutine, so the handler must also stay alive while a request is
// running.
http::Handler build_dav_handler(VirtualFs& fs, FilePropertiesManager& properties) {
  auto engine = std::make_shared<DavEngine>(fs, "/dav", properties);
  return [engine](http::Request& request) -> boost::asio::awaitable<Response> {
    // Asked on each request, before any credentials are looked at.
    if (!dav_enabled()) {
      log_request(request, 503, "WebDAV is disabled", std::nullopt);
      co_return plain_refusal(503, "WebDAV is disabled", false);
    }
    std::optional<std::string_view> authorization = request.headers.get("authorization");
    LoginDecision decision = decide_dav_login(authorization, VEROLIN_CLIENT().account_user_name(),
                                              account_get_password(VEROLIN_CLIENT()));
    if (!decision.login) {
      std::optional<std::string> user;
      if (decision.refusal == "Anonymous access disabled") user = "anonymous";
      if (decision.refusal == "Invalid credentials") {
        // This refusal arises only after the header has been parsed, so authorization has a value
        // here. A missing or malformed header gives "Authentication required" and is logged
        // without a user.
        if (auto given = parse_basic_authorization(*authorization)) user = given->user;
      }
      log_request(request, 401, decision.refusal, std::move(user));
      co_return plain_refusal(401, decision.refusal, true);
    }
    Response response = co_await engine->handle(request, *decision.login);
    if (dav_access_log_enabled()) {
      std::optional<std::string> error;
      // Only 4xx and 5xx answers get an error text: 404 is logged with its reason phrase, while
      // 207 has none.
      if (response.status >= 400 && response.status <= 599) {
        std::string_view phrase = http::reason_phrase(response.status);
        error = std::string(phrase == "Unknown" ? "Unknown error" : phrase);
      }
      log_request(request, response.status, std::move(error), decision.login->user_name);
    }
    co_return response;
  };
}

void install_dav_server() {
  // The handler is built when the provider is called, not here. Each call makes a new engine,
  // which starts without locks.
  set_dav_route_provider([] { return build_dav_handler(DIR_CACHE(), FILE_PROPERTIES_DB()); });
}

}  // namespace qv::dav
