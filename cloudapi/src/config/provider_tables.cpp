/*
 * Works out the settings of the cloud providers and a few local switches from environment
 * variables, with built-in defaults, and holds the error tables of two providers. It has three
 * layers: parsers that judge a piece of text, "_from" builders that apply them to a lookup passed
 * in, and upper-case accessors that run a builder on the process environment and keep the result
 * in a function-local static. Builders keep no state, so they can be run with any lookup, while an
 * accessor's value is fixed at its first call. The error tables are built the same way and are
 * read through small find functions.
 */
#include "config/provider_tables.h"

#include <charconv>
#include <mutex>
#include <system_error>

#include "core/globalvars.h"
#include "core/sync.h"
#include "core/sysinfo.h"
#include "core/version.h"

// Built-in identities and addresses; a build may supply its own.
#ifndef QV_BUILTIN_CLOUD115_APP_ID
#define QV_BUILTIN_CLOUD115_APP_ID "000000000"
#endif
#ifndef QV_BUILTIN_GUANGYAPAN_CLIENT_ID
#define QV_BUILTIN_GUANGYAPAN_CLIENT_ID "qv_0000000000000"
#endif
#ifndef QV_BUILTIN_GUANGYAPAN_PROJECT_ID
#define QV_BUILTIN_GUANGYAPAN_PROJECT_ID "qv00000000000000000"
#endif
#ifndef QV_BUILTIN_GUANGYAPAN_SIGN_SECRET
#define QV_BUILTIN_GUANGYAPAN_SIGN_SECRET "qv00000000000000000000000000000000000000"
#endif
#ifndef QV_BUILTIN_CLOUD123_API_URL
#define QV_BUILTIN_CLOUD123_API_URL "https://open-api.123pan.com"
#endif
#ifndef QV_BUILTIN_CLOUD123_API_TEST_URL
#define QV_BUILTIN_CLOUD123_API_TEST_URL "https://open-api-test.cloud123.invalid"
#endif
#ifndef QV_BUILTIN_CLOUD123_REDIRECT_URL
#define QV_BUILTIN_CLOUD123_REDIRECT_URL "https://cloud123-redirect.quorvalent.invalid"
#endif
#ifndef QV_BUILTIN_CLOUD123_REDIRECT_TEST_URL
#define QV_BUILTIN_CLOUD123_REDIRECT_TEST_URL "https://cloud123-redirect-test.quorvalent.invalid"
#endif
#ifndef QV_BUILTIN_ONEDRIVE_GRAPH_URL
// This default is returned as it is, since provider_base_url strips slashes only from the
// variable's text. A build that supplies its own address must therefore write it without a
// trailing "/". The same holds for the other OneDrive and Google Drive defaults below.
#define QV_BUILTIN_ONEDRIVE_GRAPH_URL "https://graph.microsoft.com/v1.0"
#endif
#ifndef QV_BUILTIN_ONEDRIVE_REDIRECT_URL
#define QV_BUILTIN_ONEDRIVE_REDIRECT_URL "https://onedrive-redirect.quorvalent.invalid"
#endif

#ifndef QV_BUILTIN_GDRIVE_API_SERVER
#define QV_BUILTIN_GDRIVE_API_SERVER "https://www.googleapis.com"
#endif
#ifndef QV_BUILTIN_GDRIVE_OAUTH_SERVER
#define QV_BUILTIN_GDRIVE_OAUTH_SERVER "https://oauth2.googleapis.com"
#endif
#ifndef QV_BUILTIN_GDRIVE_REDIRECT_SERVER
#define QV_BUILTIN_GDRIVE_REDIRECT_SERVER "https://gdrive-redirect.quorvalent.invalid"
#endif

namespace qv {

namespace {

// Plain comparisons instead of std::isdigit: no dependence on the locale, and no undefined
// behaviour for a negative char, which a UTF-8 byte can be.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes outside A to Z come back unchanged, so the bytes of multi-byte UTF-8 characters are never
// altered.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The lookup behind all accessors. Being a function-local static, it is built on first call, so an
// accessor may run even during the start-up initialization of another source file.
const EnvLookup& process_env() {
  static const EnvLookup lookup = [](const char* name) { return env_text(name); };
  return lookup;
}

}  // namespace

// ---- parsing rules -----------------------------------------------------------------------------

std::optional<double> parse_env_f64(std::string_view text) {
  // body is the text without its sign; text keeps it for the last step. "-1.5e2" gives the body
  // "1.5e2", which is read as 150 and returned as -150.
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  // Digits or a fraction must come next: rules out "inf", "nan", a second sign and hex forms.
  if (body.empty() || !(is_digit(body.front()) || body.front() == '.')) return std::nullopt;
  // Only a character filter; whether the characters form a number is left to from_chars. "1e" or
  // "1.2.3" passes here and fails below because part of the text is left unread.
  for (char c : body) {
    if (!(is_digit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  }
  double value = 0.0;
  // from_chars takes no leading "+", so parse the body and apply a "-" ourselves.
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                   std::chars_format::general);
  // Both tests are needed: ec reports no number or one out of range, such as "1e999", while end
  // short of the text's end means trailing characters.
  if (ec != std::errc{} || end != body.data() + body.size()) return std::nullopt;
  // front() is valid here, because an empty text has already returned above.
  return text.front() == '-' ? -value : value;
}

bool is_dev_environment(std::string_view text) {
  return equals_ascii_nocase(text, "dev") || equals_ascii_nocase(text, "development");
}

// Strict parse without wrap-around: an empty text, a lone "+", a "-", a blank or a value of 2^128
// or more gives none.
std::optional<unsigned __int128> parse_u128_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  unsigned __int128 value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<unsigned __int128>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. The maximum ends in
    // 455: when value holds all its digits but the last, a final 5 gives (max - 5) / 10 equal to
    // value and passes, while a final 6 lowers the quotient by one and is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Zero is both a valid setting and the answer for bad text, so a caller can't tell the two apart.
// "+2" and "002" give 2; "3", "-1", "1 " and an empty text give 0.
std::int32_t parse_device_power_type(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (!is_digit(c)) return 0;
  }
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // Leaving the loop here also keeps the 64-bit value from overflowing on long input: it is at
    // most 2^31 before each multiplication. 2^31 itself must pass, because with a "-" it is the
    // smallest 32-bit number.
    if (value > std::int64_t{1} << 31) return 0;  // fits neither sign
  }
  if (text.front() == '-') value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return 0;
  return (value >= 0 && value <= 2) ? static_cast<std::int32_t>(value) : 0;
}

// A text made only of slashes becomes empty.
std::string strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// ---- builders ----------------------------------------------------------------------------------

double cloud115open_qps_from(const EnvLookup& env) {
  // The variable name is spelled "REQUST" here and in guangyapan_qps_from. It is an outside
  // interface, so correcting the spelling would make existing settings go unnoticed.
  auto text = env("CLOUD115OPEN_MAX_REQUST_PER_SECOND");
  if (!text) return 5.0;
  return parse_env_f64(*text).value_or(5.0);
}

double guangyapan_qps_from(const EnvLookup& env) {
  auto text = env("GUANGYAPAN_MAX_REQUST_PER_SECOND");
  if (!text) return 2.0;
  return parse_env_f64(*text).value_or(2.0);
}

// An unset variable or any text other than the two development names selects the production
// addresses.
bool cloud123_env_is_dev_from(const EnvLookup& env) {
  auto text = env("CLOUD123_ENV");
  return text && is_dev_environment(*text);
}

std::string_view cloud123_default_api_url(bool is_dev) {
  return is_dev ? QV_BUILTIN_CLOUD123_API_TEST_URL : QV_BUILTIN_CLOUD123_API_URL;
}

std::string_view cloud123_default_redirect_url(bool is_dev) {
  return is_dev ? QV_BUILTIN_CLOUD123_REDIRECT_TEST_URL : QV_BUILTIN_CLOUD123_REDIRECT_URL;
}

// A set variable wins whatever is_dev says; the flag only chooses between the two built-in
// addresses.
std::string cloud123_api_url_from(const EnvLookup& env, bool is_dev) {
  if (auto text = env("CLOUD123_API_SERVER_URL")) return *text;
  return std::string(cloud123_default_api_url(is_dev));
}

std::string cloud123_redirect_url_from(const EnvLookup& env, bool is_dev) {
  if (auto text = env("CLOUD123_REDIRECT_SERVER_URL")) return *text;
  return std::string(cloud123_default_redirect_url(is_dev));
}

bool provider_base_url_allowed(std::string_view url) {
  // Compares without regard to ASCII case by lowering only the url's side, so prefix must be given
  // in lower case.
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      const char c = url[i] >= 'A' && url[i] <= 'Z' ? static_cast<char>(url[i] - 'A' + 'a') : url[i];
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (starts("https://")) return url.size() > 8;
  if (!starts("http://")) return false;
  std::string_view rest = url.substr(7);
  std::string_view host;
  // An IPv6 address contains colons, so it is cut at its closing bracket and not at the first ":".
  // "[::1]:9000" gives host "::1" and rest ":9000".
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
  } else {
    host = rest.substr(0, rest.find_first_of(":/?#"));
    rest = rest.substr(host.size());
  }
  // After the host only a port, a path or the end may follow. This refuses text glued to a closing
  // bracket, and also a "?" or "#" straight after the host.
  if (!rest.empty() && rest.front() != ':' && rest.front() != '/') return false;
  // The host is compared exactly, so unlike the scheme it must be in lower case: "LOCALHOST" is
  // refused.
  if (host == "::1" || host == "localhost") return true;
  // 127.a.b.c, every part a decimal byte.
  if (host.substr(0, 4) != "127.") return false;
  int parts = 0;
  for (std::string_view left = host; !left.empty(); ++parts) {
    const auto dot = left.find('.');
    const std::string_view part = left.substr(0, dot);
    unsigned v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // from_chars stops at the first non-digit, so end must reach the part's end. That is what
    // refuses a name such as "127.example.com".
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || v > 255) return false;
    left = dot == std::string_view::npos ? std::string_view() : left.substr(dot + 1);
    // Without this, a trailing dot would pass: "127.0.0.1." would leave nothing after its fourth
    // part and end the loop with a count of 4.
    if (dot != std::string_view::npos && left.empty()) return false;
  }
  return parts == 4;
}

namespace {
// The common rule of the OneDrive and Google Drive addresses: a refused value is treated like an
// unset one, with no message. The result is a copy, so dflt needs to live only for the call.
std::string provider_base_url(const EnvLookup& env, const char* name, std::string_view dflt) {
  if (auto text = env(name); text && provider_base_url_allowed(*text)) return strip_trailing_slashes(*text);
  return std::string(dflt);
}
}  // namespace

std::string onedrive_graph_url_from(const EnvLookup& env) {
  return provider_base_url(env, "ONEDRIVE_API_SERVER_URL", QV_BUILTIN_ONEDRIVE_GRAPH_URL);
}

std::string onedrive_redirect_url_from(const EnvLookup& env) {
  return provider_base_url(env, "ONEDRIVE_REDIRECT_SERVER_URL", QV_BUILTIN_ONEDRIVE_REDIRECT_URL);
}

std::string gdrive_api_server_from(const EnvLookup& env) {
  return provider_base_url(env, "GOOGLE_DRIVE_API_SERVER_URL", QV_BUILTIN_GDRIVE_API_SERVER);
}
std::string gdrive_upload_server_from(const EnvLookup& env) {
  // The API server is worked out even when the upload variable is set, because it is passed as an
  // argument. Its temporary string lives until the end of this statement, long enough for the view
  // to be copied. Setting only GOOGLE_DRIVE_API_SERVER_URL thus moves uploads too.
  return provider_base_url(env, "GOOGLE_DRIVE_UPLOAD_SERVER_URL", gdrive_api_server_from(env));
}
std::string gdrive_oauth_server_from(const EnvLookup& env) {
  return provider_base_url(env, "GOOGLE_OAUTH_TOKEN_SERVER_URL", QV_BUILTIN_GDRIVE_OAUTH_SERVER);
}
std::string gdrive_redirect_server_from(const EnvLookup& env) {
  return provider_base_url(env, "GOOGLE_DRIVE_REDIRECT_SERVER_URL", QV_BUILTIN_GDRIVE_REDIRECT_SERVER);
}

bool force_windows_char_mapping_from(const EnvLookup& env) {
  // Comparing optionals makes an unset variable unequal; "TRUE" and "1" give false as well.
  return env("FORCE_WINDOWS_CHAR_MAPPING") == std::optional<std::string>("true");
}

unsigned __int128 inactive_session_timeout_from(const EnvLookup& env) {
  auto text = env("INACTIVE_SESSION_TIMEOUT_MS");
  if (!text) return 5000;
  // "0" parses and stays 0; only text that fails to parse gives 5000.
  return parse_u128_decimal(*text).value_or(5000);
}

// None means that the variable gave no text. Text that is empty, or empties when its slashes go,
// still gives a present, empty string.
std::optional<std::string> local_root_from(const EnvLookup& env) {
  auto text = env("LOCAL_ROOT_PATH");
  if (!text) return std::nullopt;
  return strip_trailing_slashes(*text);
}

std::int32_t device_power_type_from(const EnvLookup& env) {
  auto text = env("QUORVALENT_DEVICE_POWER_TYPE");
  return text ? parse_device_power_type(*text) : 0;
}

SecretText cloud115_app_id_from(const EnvLookup& env) {
  // The built-in id replaces only an absent value; if the lookup returns an empty text, that text
  // is used. The three builders below do the same.
  return SecretText(env("CLOUD115_APP_ID").value_or(QV_BUILTIN_CLOUD115_APP_ID));
}
SecretText guangyapan_client_id_from(const EnvLookup& env) {
  return SecretText(env("GUANGYAPAN_CLIENT_ID").value_or(QV_BUILTIN_GUANGYAPAN_CLIENT_ID));
}
SecretText guangyapan_project_id_from(const EnvLookup& env) {
  return SecretText(env("GUANGYAPAN_PROJECT_ID").value_or(QV_BUILTIN_GUANGYAPAN_PROJECT_ID));
}
SecretText guangyapan_sign_secret_from(const EnvLookup& env) {
  return SecretText(env("GUANGYAPAN_SIGN_SECRET").value_or(QV_BUILTIN_GUANGYAPAN_SIGN_SECRET));
}

std::string cloud123_platform_text(std::string_view os_name, std::string_view os_version) {
  return fmt::format("123panQv2/V{} ({}; {}; x86_64)", EXE_VERSION, os_name, os_version);
}

// ---- accessors ---------------------------------------------------------------------------------

double CLOUD115OPEN_QPS() {
  // C++ initializes such a static once even when several threads arrive together, and later
  // changes to the environment have no effect. The other accessors rely on this too.
  static const double v = cloud115open_qps_from(process_env());
  return v;
}
double GUANGYAPAN_QPS() {
  static const double v = guangyapan_qps_from(process_env());
  return v;
}
bool CLOUD123_ENV_IS_DEV() {
  static const bool v = cloud123_env_is_dev_from(process_env());
  return v;
}
const std::string& CLOUD123_API_URL() {
  // Takes the flag from its accessor, as CLOUD123_REDIRECT_URL does, so both addresses follow the
  // same choice between test and production.
  static const std::string v = cloud123_api_url_from(process_env(), CLOUD123_ENV_IS_DEV());
  return v;
}
const std::string& CLOUD123_REDIRECT_URL() {
  static const std::string v = cloud123_redirect_url_from(process_env(), CLOUD123_ENV_IS_DEV());
  return v;
}
const std::string& GDRIVE_API_SERVER() {
  static const std::string v = gdrive_api_server_from(process_env());
  return v;
}
const std::string& GDRIVE_UPLOAD_SERVER() {
  static const std::string v = gdrive_upload_server_from(process_env());
  return v;
}
const std::string& GDRIVE_OAUTH_SERVER() {
  static const std::string v = gdrive_oauth_server_from(process_env());
  return v;
}
const std::string& GDRIVE_REDIRECT_SERVER() {
  static const std::string v = gdrive_redirect_server_from(process_env());
  return v;
}
const std::string& ONEDRIVE_GRAPH_URL() {
  static const std::string v = onedrive_graph_url_from(process_env());
  return v;
}
const std::string& ONEDRIVE_REDIRECT_URL() {
  static const std::string v = onedrive_redirect_url_from(process_env());
  return v;
}
const std::string& CLOUD123_PLATFORM() {
  static const std::string v = [] {
    const OsRelease& os = os_release();
    return cloud123_platform_text(os.name, os.version);
  }();
  return v;
}
const SecretText& CLOUD115_APP_ID_VALUE() {
  static const SecretText v = cloud115_app_id_from(process_env());
  return v;
}
const SecretText& GUANGYAPAN_CLIENT_ID_VALUE() {
  static const SecretText v = guangyapan_client_id_from(process_env());
  return v;
}
const SecretText& GUANGYAPAN_PROJECT_ID_VALUE() {
  static const SecretText v = guangyapan_project_id_from(process_env());
  return v;
}
const SecretText& GUANGYAPAN_SIGN_SECRET_VALUE() {
  static const SecretText v = guangyapan_sign_secret_from(process_env());
  return v;
}
bool FORCE_WINDOWS_CHAR_MAPPING_FLAG() {
  static const bool v = force_windows_char_mapping_from(process_env());
  return v;
}
unsigned __int128 INACTIVE_SESSION_TIMEOUT() {
  static const unsigned __int128 v = inactive_session_timeout_from(process_env());
  return v;
}
const std::optional<std::string>& LOCAL_ROOT() {
  static const std::optional<std::string> v = local_root_from(process_env());
  return v;
}
std::int32_t DEVICE_POWER_TYPE() {
  static const Guarded<std::int32_t> v(device_power_type_from(process_env()));
  return v.get();
}

// ---- tables ------------------------------------------------------------------------------------

const std::unordered_map<std::int64_t, std::string_view>& BAIDU_ERROR_MESSAGES() {
  // The views point to string literals, so texts handed out stay valid for the whole run. Code 0
  // has an entry as well, so finding a text does not mean that the request failed. Some codes
  // share a text, as -3 and 31190 do, so a text can't be turned back into its code.
  static const std::unordered_map<std::int64_t, std::string_view> table = {
      {0, "请求成功"},
      {1, "未知错误"},
      {2, "服务暂时不可用"},
      {3, "访问URL错误，该接口不能访问"},
      {4, "该APP访问该接口的QPS达到上限"},
      {5, "访问的客户端IP不在白名单内"},
      {6, "该APP没有访问该接口的权限"},
      {10, "转存文件已经存在"},
      {11, "自己发送的分享"},
      {12, "批量转存出错"},
      {17, "该APP访问该接口超过每天的访问限额"},
      {18, "该APP访问该接口超过QPS限额"},
      {19, "该APP访问该接口超过总量限额"},
      {100, "没有获取到token参数"},
      {110, "token不合法"},
      {111, "token已过期"},
      {213, "没有权限获取用户手机号"},
      {255, "转存数量太多"},
      {2131, "该分享不存在"},
      {31023, "参数错误"},
      {31024, "没有申请上传权限"},
      {31034, "命中接口频控"},
      {31190, "文件不存在"},
      {31365, "文件总大小超限"},
      {31299, "第一个分片的大小小于4MB"},
      {31364, "超出分片大小限制"},
      {31363, "分片缺失"},
      {31045, "access_token验证未通过，请检查access_token是否过期，用户授权时是否勾选网盘权限等。"},
      {31362, "签名错误，请检查链接地址是否完整。"},
      {31326, "命中防盗链，需检查User-Agent请求头是否正常。"},
      {42211, "图片详细信息查询失败"},
      {42212, "共享目录文件上传者信息查询失败，可重试"},
      {42213, "共享目录鉴权失败"},
      {42214, "文件基础信息查询失败"},
      {42905, "查询用户名失败，可重试"},
      {-1, "权益已过期"},
      {-3, "文件不存在"},
      {-6, "身份验证失败"},
      {-7, "文件或目录无权访问"},
      {-8, "文件或目录已存在"},
      {-9, "文件或目录不存在"},
      {-10, "容量不足"},
      {-31066, "文件不存在"},
  };
  return table;
}

// The sign is part of the key: 6 and -6 are different entries with different texts.
std::optional<std::string_view> baidu_error_message(std::int64_t errno_value) {
  const auto& table = BAIDU_ERROR_MESSAGES();
  auto it = table.find(errno_value);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::string_view baidu_error_message_or_unknown(std::int64_t errno_value) {
  return baidu_error_message(errno_value).value_or("Unknown Error");
}

const std::unordered_map<std::int32_t, Cloud115ErrorRule>& CLOUD115_OPEN_ERROR_CODES() {
  using R = Cloud115ErrorReaction;
  // Only BackOff entries carry a number, and one without it would never be retried by
  // cloud115_backoff_retries. Keep keys unique: the map keeps one entry per code and drops a
  // repeated one without an error.
  static const std::unordered_map<std::int32_t, Cloud115ErrorRule> table = {
      {406, {R::BackOff, 16000}},
      {590075, {R::BackOff, 64000}},
      {770003, {R::BackOff, 16000}},
      {770004, {R::BackOff, 64000}},
      {28, {R::RetryAfterOneSecond, std::nullopt}},
      {990008, {R::RetryAfterOneSecond, std::nullopt}},
      {990009, {R::RetryAfterOneSecond, std::nullopt}},
      {990019, {R::RetryAfterOneSecond, std::nullopt}},
      {40140114, {R::RefreshToken, std::nullopt}},
      {40140115, {R::RefreshToken, std::nullopt}},
      {40140116, {R::RefreshToken, std::nullopt}},
      {40140117, {R::RefreshToken, std::nullopt}},
      {40140119, {R::RefreshToken, std::nullopt}},
      {40140120, {R::RefreshToken, std::nullopt}},
      {40140121, {R::RefreshToken, std::nullopt}},
      {40140123, {R::RefreshToken, std::nullopt}},
      {40140124, {R::RefreshToken, std::nullopt}},
      {40140125, {R::RefreshToken, std::nullopt}},
      {40140126, {R::RefreshToken, std::nullopt}},
  };
  return table;
}

// None means that the table sets no reaction for this code; the caller has to decide what to do
// then.
std::optional<Cloud115ErrorRule> cloud115_open_error_rule(std::int32_t code) {
  const auto& table = CLOUD115_OPEN_ERROR_CODES();
  auto it = table.find(code);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// The ceiling is inclusive: for code 406 a wait of 16000 ms is still retried and 16001 is not.
// Rules of the other two kinds give false, which says nothing about their own reactions.
bool cloud115_backoff_retries(const Cloud115ErrorRule& rule, std::uint64_t current_wait_ms) {
  return rule.kind == Cloud115ErrorReaction::BackOff && rule.value &&
         current_wait_ms <= *rule.value;
}

}  // namespace qv
