// Fixed provider tables (Baidu Netdisk error texts, 115 open-API error reactions) and provider
// tunables: request rates, built-in sign-in identities, 123pan base addresses and switches of the
// file buffer and the local-path handlers. Each value is built on first use and never changes;
// most can be set from the environment (read once; an unset, non-UTF-8 or unparsable value gives
// the default silently).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

namespace qv {

// A built-in key, id or secret. Its diagnostic and formatted forms are masked, so it cannot reach
// a log line by accident; reveal() gives the text for the request that needs it.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  const std::string& reveal() const noexcept { return text_; }
  std::string diagnostic() const { return "\"***\""; }
  bool operator==(const SecretText&) const = default;

 private:
  std::string text_;
};

// ---- parsing rules -----------------------------------------------------------------------------

// The whole text is one decimal floating-point number (optional sign, digits with an optional
// fraction, optional exponent); no blanks, units, infinities or NaN.
std::optional<double> parse_env_f64(std::string_view text);
// "dev" or "development", ASCII case ignored.
bool is_dev_environment(std::string_view text);
// An optional "+" then one or more digits, the whole text, fitting 128 bits.
std::optional<unsigned __int128> parse_u128_decimal(std::string_view text);
// An optional sign then digits fitting 32 bits; 0, 1 and 2 stay, anything else gives 0.
std::int32_t parse_device_power_type(std::string_view text);
// The text without every trailing "/".
std::string strip_trailing_slashes(std::string_view text);

// Environment lookup: the variable's text when set and valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// ---- values (builders take the environment, accessors use the process environment once) --------

double cloud115open_qps_from(const EnvLookup& env);   // CLOUD115OPEN_MAX_REQUST_PER_SECOND, 5.0
double guangyapan_qps_from(const EnvLookup& env);     // GUANGYAPAN_MAX_REQUST_PER_SECOND, 2.0
bool cloud123_env_is_dev_from(const EnvLookup& env);  // CLOUD123_ENV
std::string cloud123_api_url_from(const EnvLookup& env, bool is_dev);       // CLOUD123_API_SERVER_URL
std::string cloud123_redirect_url_from(const EnvLookup& env, bool is_dev);  // CLOUD123_REDIRECT_SERVER_URL
// Google Drive's server addresses, each without trailing "/": the Drive API
// (GOOGLE_DRIVE_API_SERVER_URL), its upload host (GOOGLE_DRIVE_UPLOAD_SERVER_URL, else the API
// server), the OAuth token server (GOOGLE_OAUTH_TOKEN_SERVER_URL) and the token redirect service
// (GOOGLE_DRIVE_REDIRECT_SERVER_URL). A value other than https, or plain http to a loopback
// host, gives the default: tokens never travel in clear to another machine.
std::string gdrive_api_server_from(const EnvLookup& env);
std::string gdrive_upload_server_from(const EnvLookup& env);
std::string gdrive_oauth_server_from(const EnvLookup& env);
std::string gdrive_redirect_server_from(const EnvLookup& env);
// Graph v1.0 and the OneDrive token redirect host (no trailing "/"); a value that is neither
// https nor plain http on a loopback host gives the default.
std::string onedrive_graph_url_from(const EnvLookup& env);     // ONEDRIVE_API_SERVER_URL
std::string onedrive_redirect_url_from(const EnvLookup& env);  // ONEDRIVE_REDIRECT_SERVER_URL
bool force_windows_char_mapping_from(const EnvLookup& env);  // FORCE_WINDOWS_CHAR_MAPPING, exactly "true"
unsigned __int128 inactive_session_timeout_from(const EnvLookup& env);  // INACTIVE_SESSION_TIMEOUT_MS, 5000
std::optional<std::string> local_root_from(const EnvLookup& env);       // LOCAL_ROOT_PATH
std::int32_t device_power_type_from(const EnvLookup& env);  // QUORVALENT_DEVICE_POWER_TYPE, 0
SecretText cloud115_app_id_from(const EnvLookup& env);       // CLOUD115_APP_ID
SecretText guangyapan_client_id_from(const EnvLookup& env);  // GUANGYAPAN_CLIENT_ID
SecretText guangyapan_project_id_from(const EnvLookup& env);  // GUANGYAPAN_PROJECT_ID
SecretText guangyapan_sign_secret_from(const EnvLookup& env);  // GUANGYAPAN_SIGN_SECRET
// "123panQv2/V<version> (<os name>; <major.minor.build>; x86_64)".
std::string cloud123_platform_text(std::string_view os_name, std::string_view os_version);

// https, or plain http to a loopback host (127.0.0.0/8, ::1, localhost): the addresses a
// provider's base address may be moved to.
bool provider_base_url_allowed(std::string_view url);

// The built-in defaults (settings of the build).
std::string_view cloud123_default_api_url(bool is_dev);
std::string_view cloud123_default_redirect_url(bool is_dev);

double CLOUD115OPEN_QPS();
double GUANGYAPAN_QPS();
bool CLOUD123_ENV_IS_DEV();
const std::string& CLOUD123_API_URL();
const std::string& CLOUD123_REDIRECT_URL();
const std::string& CLOUD123_PLATFORM();
const std::string& GDRIVE_API_SERVER();
const std::string& GDRIVE_UPLOAD_SERVER();
const std::string& GDRIVE_OAUTH_SERVER();
const std::string& GDRIVE_REDIRECT_SERVER();
const std::string& ONEDRIVE_GRAPH_URL();
const std::string& ONEDRIVE_REDIRECT_URL();
const SecretText& CLOUD115_APP_ID_VALUE();
const SecretText& GUANGYAPAN_CLIENT_ID_VALUE();
const SecretText& GUANGYAPAN_PROJECT_ID_VALUE();
const SecretText& GUANGYAPAN_SIGN_SECRET_VALUE();
bool FORCE_WINDOWS_CHAR_MAPPING_FLAG();
unsigned __int128 INACTIVE_SESSION_TIMEOUT();
const std::optional<std::string>& LOCAL_ROOT();
// Read under its reader-writer lock.
std::int32_t DEVICE_POWER_TYPE();

// ---- tables ------------------------------------------------------------------------------------

const std::unordered_map<std::int64_t, std::string_view>& BAIDU_ERROR_MESSAGES();
// The message of a Baidu Netdisk error number, absent when the table has none.
std::optional<std::string_view> baidu_error_message(std::int64_t errno_value);
// The message, or "Unknown Error".
std::string_view baidu_error_message_or_unknown(std::int64_t errno_value);

// Numbered in this order: retry after one second 0, back-off 1, refresh the access token 2.
enum class Cloud115ErrorReaction : std::uint8_t { RetryAfterOneSecond = 0, BackOff = 1, RefreshToken = 2 };

struct Cloud115ErrorRule {
  Cloud115ErrorReaction kind = Cloud115ErrorReaction::RetryAfterOneSecond;
  // BackOff: the ceiling, in milliseconds, of the back-off wait that is still retried.
  std::optional<std::uint64_t> value;
  bool operator==(const Cloud115ErrorRule&) const = default;
};

const std::unordered_map<std::int32_t, Cloud115ErrorRule>& CLOUD115_OPEN_ERROR_CODES();
std::optional<Cloud115ErrorRule> cloud115_open_error_rule(std::int32_t code);
// BackOff: true while the current wait is at most the rule's ceiling.
bool cloud115_backoff_retries(const Cloud115ErrorRule& rule, std::uint64_t current_wait_ms);

}  // namespace qv

template <>
struct fmt::formatter<qv::SecretText> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qv::SecretText&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format("***", ctx);
  }
};
