// The bearer tokens the service accepts: the device token (device_token.txt), login tokens
// (table admin_tokens of the user-data database) and API tokens with their own root folder and
// permission set (api_tokens.json). One process-wide store; every table sits behind its own
// reader-writer lock, and no lock is held across a database statement or a file write.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/record_codec.h"
#include "core/error.h"
#include "store/sqlite.h"

namespace qv::grpc {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr const char* API_TOKENS_FILE_NAME = "api_tokens.json";
inline constexpr const char* DEVICE_TOKEN_FILE_NAME = "device_token.txt";
inline constexpr const char* LEGACY_ADMIN_TOKENS_FILE_NAME = "token.db";
inline constexpr const char* LEGACY_API_TOKENS_FILE_NAME = "user_tokens.db";
inline constexpr std::int64_t ADMIN_TOKEN_LIFETIME_SECS = 3'153'600'000;  // 36,500 days

struct TokenPerms {
  bool allow_list = false;
  bool allow_search = false;
  bool allow_list_local = false;
  bool allow_create_folder = false;
  bool allow_create_file = false;
  bool allow_write = false;
  bool allow_read = false;
  bool allow_rename = false;
  bool allow_move = false;
  bool allow_copy = false;
  bool allow_delete = false;
  bool allow_delete_permanently = false;
  bool allow_create_encrypt = false;
  bool allow_unlock_encrypted = false;
  bool allow_lock_encrypted = false;
  bool allow_add_offline_download = false;
  bool allow_list_offline_downloads = false;
  bool allow_modify_offline_downloads = false;
  bool allow_shared_links = false;
  bool allow_push_message = false;
  bool allow_view_properties = false;
  bool allow_get_space_info = false;
  bool allow_view_runtime_info = false;
  bool allow_get_mounts = false;
  bool allow_modify_mounts = false;
  bool allow_get_transfer_tasks = false;
  bool allow_modify_transfer_tasks = false;
  bool allow_get_cloud_apis = false;
  bool allow_modify_cloud_apis = false;
  bool allow_get_system_settings = false;
  bool allow_modify_system_settings = false;
  bool allow_get_backups = false;
  bool allow_modify_backups = false;
  bool allow_get_dav_config = false;
  bool allow_modify_dav_config = false;
  bool allow_token_management = false;
  bool allow_get_account_info = false;
  bool allow_modify_account = false;
  bool allow_service_control = false;

  static TokenPerms all();
  bool operator==(const TokenPerms&) const = default;
};

using TokenFlag = bool TokenPerms::*;

struct TokenFlagInfo {
  std::string_view name;  // "allow_list"
  TokenFlag flag;
};

// The 39 flags in declaration order (the order of every stored form).
std::span<const TokenFlagInfo> token_flags();

struct TokenData {
  std::optional<TimePoint> expires_in;  // absolute expiry; none: never expires
  std::string root_dir;
  TokenPerms permissions;
  std::string friendly_name;
  bool enable_grpc_log = false;
  bool enable_stream_file_log = false;
  bool operator==(const TokenData&) const = default;
};

// The record of the device token: root "/", name "admin", every flag, no expiry, no logging.
TokenData admin_token_data();
// The record of a token that matches nothing: root "/", name "unauthorized", no flag.
TokenData unauthorized_token_data();

// ---- stored forms ---------------------------------------------------------------------------

DecodeResult<TokenPerms> read_token_perms(JsonReader& r);
DecodeResult<TokenData> read_token_data(JsonReader& r);
// The whole api_tokens.json object: token text to record.
DecodeResult<std::unordered_map<std::string, TokenData>> parse_api_tokens(std::string_view text);
// Pretty-printed; fails (none) when an expiry lies before 1970.
std::optional<std::string> serialize_api_tokens(const std::unordered_map<std::string, TokenData>& tokens);

// Legacy binary records: a token record (expiry tag, root, 41 flag bytes, name, two switches;
// with_switches false reads the older form that ends after the name) and a bare expiry.
Result<TokenData> decode_legacy_token_data(std::span<const std::uint8_t> bytes, bool with_switches);
Result<TimePoint> decode_legacy_instant(std::span<const std::uint8_t> bytes);
// The first section of a legacy token database: (key, value bytes) per entry; the second
// section must be present and is checked but dropped.
Result<std::vector<std::pair<std::string, std::vector<std::uint8_t>>>> read_legacy_token_db(
    std::span<const std::uint8_t> bytes);

// ---- the store ----------------------------------------------------------------------------

class TokenStore {
 public:
  using Clock = std::function<TimePoint()>;

  // Creates the admin_tokens table, migrates the legacy files, loads the login tokens, the API
  // tokens and the device token. Fails with the step's text ("Failed to get admin tokens
  // connection", "Failed to create admin_tokens table", "Failed to prepare admin_tokens
  // SELECT", "Failed to query admin_tokens", "pool").
  static Result<std::shared_ptr<TokenStore>> init(std::filesystem::path data_dir,
                                                  std::shared_ptr<sqlite::Pool> pool, Clock now = {});

  // True for the device token, a login token not yet expired, an API token not yet expired.
  // An expired token is dropped from memory and from its storage on the way.
  bool validate_auth_token(std::string_view token);
  // The same answer without dropping anything: only read locks, no database, no file.
  bool is_usable_now(std::string_view token) const;
  std::pair<std::string, TimePoint> store_admin_token();
  // Forgets an API token or a login token; always rewrites api_tokens.json.
  void remove_admin_token(std::string_view token);
  // Forgets every API token and login token (never the device token).
  void delete_all_admin_tokens();
  void save_api_tokens() const;

  bool is_device_token(std::string_view token) const;
  bool is_admin_token(std::string_view token) const;
  bool is_full_access_token(std::string_view token) const;
  bool token_grpc_log_enabled(std::string_view token) const;
  // "device", the API token's friendly name, "admin", or "unauthorized".
  std::string token_label(std::string_view token) const;
  // The caller's record; none for a token that matches nothing. API tokens are consulted
  // before login tokens; expiry plays no part here.
  std::optional<TokenData> find_token_data(std::string_view token) const;

  // API-token table access for the token methods.
  std::optional<TokenData> api_token(std::string_view token) const;
  void put_api_token(std::string token, TokenData data);
  // Applies change to the stored record under the write lock; the changed copy, or none when
  // the token is not an API token.
  std::optional<TokenData> modify_api_token(std::string_view token, const std::function<void(TokenData&)>& change);
  std::vector<std::pair<std::string, TokenData>> api_tokens() const;

  // The read-only credential the streaming addresses handed to this token's holder carry
  // instead of the token: it reads what the token may read, for as long as the token is valid,
  // and no other route accepts it. The same token always gives the same credential.
  std::string read_credential(std::string_view token) const;
  // The token a read-only credential was made from, while that token is usable; none for
  // anything else.
  std::optional<std::string> read_credential_source(std::string_view credential) const;

  const std::string& device_token() const { return device_token_; }
  const std::filesystem::path& api_tokens_path() const { return api_tokens_path_; }
  TimePoint now() const { return now_(); }

  TokenStore(std::filesystem::path data_dir, std::shared_ptr<sqlite::Pool> pool, Clock now);

 private:
  std::string device_token_;
  std::filesystem::path data_dir_;
  std::filesystem::path api_tokens_path_;
  std::shared_ptr<sqlite::Pool> db_pool_;
  Clock now_;
  mutable std::shared_mutex admin_mutex_;
  std::unordered_map<std::string, TimePoint> admin_tokens_;
  mutable std::shared_mutex api_mutex_;
  std::unordered_map<std::string, TokenData> api_tokens_;
  // Read-only credential to the token it was made from, filled as credentials are made or met.
  mutable std::mutex credential_mutex_;
  mutable std::unordered_map<std::string, std::string> credential_sources_;
};

// The process-wide store on the data directory and USER_DATA_DB_POOL, built on first use; a
// failure ends the process with the failing step's text.
const std::shared_ptr<TokenStore>& TOKEN_STORE();

// ---- the caller's record and paths ----------------------------------------------------------

// The device token gives the administrator record, an API token a copy of its record, a login
// token the administrator record with that token's expiry, anything else the record of a token
// that matches nothing (no permission at all).
TokenData resolve_token_data(const TokenStore& store, std::string_view token);

// Maps a client path under the caller's root: leading "/" and "\" of the path are dropped; an
// empty rest gives the root, else root + "\" (unless the root ends in a separator) + rest. A
// root without its leading "/" gets one.
std::string token_root_join(const TokenData& caller, std::string_view client_path);
// The same mapping for the file-streaming route: the token given directly and its root used
// unchanged.
std::string stream_path_in_token_root(const TokenStore& store, std::string_view token, std::string_view path);
bool token_allows_read(const TokenStore& store, std::string_view token);

// Whether inner is outer or lies below it, by whole components: "/" and "\" alike, "." and
// empty components dropped, ".." resolved without climbing above "/".
bool root_contains(std::string_view outer, std::string_view inner);
// Whether every right of inner is also a right of outer.
bool perms_within(const TokenPerms& inner, const TokenPerms& outer);

// Equality of two secrets in time independent of where they differ.
bool secrets_equal(std::string_view a, std::string_view b);

}  // namespace qv::grpc
