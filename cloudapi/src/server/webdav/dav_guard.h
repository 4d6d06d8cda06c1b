// The entry of every request under "/dav": the on switch, HTTP Basic authentication of the
// anonymous login, the service's own account and the WebDAV users, then the engine with the
// login's root and write right, and the access-log record.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"
#include "server/webdav/dav_engine.h"

namespace qv::dav {

struct BasicCredentials {
  std::string user;
  std::string password;
};
// The user name and password of an Authorization header; none when it is not usable Basic.
std::optional<BasicCredentials> parse_basic_authorization(std::string_view header);

// The outcome of the login checks: the login, or the 401 text.
struct LoginDecision {
  std::optional<DavCredentials> login;
  std::string refusal;  // "Authentication required", "Anonymous access disabled", "Invalid credentials"
};
// Whether two login names are the same account name: the parts before the first "@" (the
// whole name without one), compared after Unicode lower-casing.
bool same_account_name(std::string_view a, std::string_view b);

// Decides a request's login from its Authorization header with the current switches, the
// service account (user name and password, either absent when not logged in) and DAV_USERS.
LoginDecision decide_dav_login(std::optional<std::string_view> authorization,
                               const std::optional<std::string>& account_user,
                               const std::optional<std::string>& account_password);

// The guarded handler over a new engine for the file system, keeping dead properties in the store.
http::Handler build_dav_handler(VirtualFs& fs, FilePropertiesManager& properties);

// Installs build_dav_handler over the process-wide file system and file-property store as the
// web server's "/dav" routes.
void install_dav_server();

}  // namespace qv::dav
