// The WebDAV server's eight switches: whether it is on, who may log in, which folder each sees,
// whether they may write and whether requests go to the access log. Requests read the current
// values here instead of the configuration file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/sync.h"

namespace qv {

// A WebDAV user. password holds the salted hash (server/webdav/dav_config.h), never the
// password itself once the table has been loaded.
struct DavUser {
  std::string username;
  std::string password;
  bool read_only = false;
  std::filesystem::path root_path = "/";
  bool is_guest = false;
  bool is_enabled = true;
  bool operator==(const DavUser&) const = default;
};

// The record of webdav_config.json (the switch fields and the users).
struct DavServerConfig {
  bool enabled = true;
  bool quorvalent_account_enabled = true;
  std::filesystem::path quorvalent_account_root_path = "/";
  bool quorvalent_account_read_only = false;
  bool anonymous_access_enabled = false;
  std::filesystem::path anonymous_root_path = "/";
  bool anonymous_read_only = true;
  bool enable_access_log = false;
  std::vector<DavUser> dav_users;
  bool operator==(const DavServerConfig&) const = default;
};

// Each switch: a value under its own reader-writer lock, created on first use.
Guarded<bool>& DAV_FLAG_A();                   // server on; initially true
Guarded<bool>& DAV_FLAG_C();                   // own account may log in; true
Guarded<std::filesystem::path>& DAV_ROOT_B();  // own account's root; "/"
Guarded<bool>& DAV_FLAG_F();                   // own account read-only; false
Guarded<bool>& DAV_FLAG_B();                   // anonymous access; false
Guarded<std::filesystem::path>& DAV_ROOT_A();  // anonymous root; "/"
Guarded<bool>& DAV_FLAG_E();                   // anonymous read-only; true
Guarded<bool>& DAV_FLAG_D();                   // access log; false

// Readers (a copy taken under the shared lock).
bool dav_enabled();
bool dav_account_enabled();
std::filesystem::path dav_account_root();
bool dav_account_read_only();
bool dav_anonymous_enabled();
std::filesystem::path dav_anonymous_root();
bool dav_anonymous_read_only();
bool dav_access_log_enabled();

// Setters (the value replaced under the exclusive lock); they do not save.
void set_dav_config_flag_a(bool value);  // DAV_FLAG_A
void set_dav_config_flag_b(bool value);  // DAV_FLAG_E
void set_dav_config_flag_c(bool value);  // DAV_FLAG_B
void set_dav_config_flag_d(bool value);  // DAV_FLAG_D
void set_dav_config_flag_e(bool value);  // DAV_FLAG_C
void set_dav_config_flag_f(bool value);  // DAV_FLAG_F
void set_dav_config_root_a(std::filesystem::path value);  // DAV_ROOT_A
void set_dav_config_root_b(std::filesystem::path value);  // DAV_ROOT_B

// Start-up: sets all eight switches from the loaded record, in the order server on, own account
// enabled, own root, own read-only, anonymous access, anonymous root, anonymous read-only,
// access log.
void apply_dav_server_config(const DavServerConfig& config);

// The switch fields of a configuration change; absent fields leave their switch alone.
struct DavSwitchChanges {
  std::optional<bool> enable_dav_server;
  std::optional<bool> enable_quorvalent_account;
  std::optional<std::string> quorvalent_account_root_path;
  std::optional<bool> quorvalent_account_read_only;
  std::optional<bool> enable_anonymous_access;
  std::optional<std::string> anonymous_root_path;
  std::optional<bool> anonymous_read_only;
  std::optional<bool> enable_access_log;
};

// Applies each present field in the order of apply_dav_server_config and calls save after each
// one. A failed save ends the call with its error: switches set before keep their new values,
// later fields are not applied.
Result<void> apply_dav_switch_changes(const DavSwitchChanges& changes,
                                      const std::function<Result<void>()>& save);

}  // namespace qv
