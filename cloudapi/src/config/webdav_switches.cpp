/*
 * Holds the WebDAV settings in memory as eight process-wide values, each created with its default
 * on first access. The readers and setters go through the same accessors and so share one instance
 * per setting. Start-up copies a loaded record over the defaults, while later changes go through
 * apply_dav_switch_changes, which saves after each field. The letters of the setters mostly differ
 * from those of the accessors they write, so follow the body and not the letter.
 */
#include "config/webdav_switches.h"

namespace qv {

// The function-local static is built on the first call, and C++ makes that initialization
// thread-safe, so even code that runs during the static initialization of another source file gets
// a finished value.
Guarded<bool>& DAV_FLAG_A() {
  static Guarded<bool> v(true);
  return v;
}
Guarded<bool>& DAV_FLAG_C() {
  static Guarded<bool> v(true);
  return v;
}
Guarded<std::filesystem::path>& DAV_ROOT_B() {
  static Guarded<std::filesystem::path> v(std::filesystem::path("/"));
  return v;
}
// The initial values here equal the member defaults of DavServerConfig, so applying a default
// record changes nothing; keep the two in step.
Guarded<bool>& DAV_FLAG_F() {
  static Guarded<bool> v(false);
  return v;
}
Guarded<bool>& DAV_FLAG_B() {
  static Guarded<bool> v(false);
  return v;
}
Guarded<std::filesystem::path>& DAV_ROOT_A() {
  static Guarded<std::filesystem::path> v(std::filesystem::path("/"));
  return v;
}
Guarded<bool>& DAV_FLAG_E() {
  static Guarded<bool> v(true);
  return v;
}
Guarded<bool>& DAV_FLAG_D() {
  static Guarded<bool> v(false);
  return v;
}

bool dav_enabled() { return DAV_FLAG_A().get(); }
bool dav_account_enabled() { return DAV_FLAG_C().get(); }
std::filesystem::path dav_account_root() { return DAV_ROOT_B().get(); }
bool dav_account_read_only() { return DAV_FLAG_F().get(); }
bool dav_anonymous_enabled() { return DAV_FLAG_B().get(); }
std::filesystem::path dav_anonymous_root() { return DAV_ROOT_A().get(); }
bool dav_anonymous_read_only() { return DAV_FLAG_E().get(); }
bool dav_access_log_enabled() { return DAV_FLAG_D().get(); }

void set_dav_config_flag_a(bool value) { DAV_FLAG_A().set(value); }
void set_dav_config_flag_b(bool value) { DAV_FLAG_E().set(value); }
void set_dav_config_flag_c(bool value) { DAV_FLAG_B().set(value); }
void set_dav_config_flag_d(bool value) { DAV_FLAG_D().set(value); }
void set_dav_config_flag_e(bool value) { DAV_FLAG_C().set(value); }
void set_dav_config_flag_f(bool value) { DAV_FLAG_F().set(value); }
void set_dav_config_root_a(std::filesystem::path value) { DAV_ROOT_A().set(std::move(value)); }
void set_dav_config_root_b(std::filesystem::path value) { DAV_ROOT_B().set(std::move(value)); }

// Each switch is replaced under its own lock, so a request running meanwhile can see new values
// beside old ones. The record's dav_users are not applied here.
void apply_dav_server_config(const DavServerConfig& config) {
  set_dav_config_flag_a(config.enabled);
  set_dav_config_flag_e(config.quorvalent_account_enabled);
  set_dav_config_root_b(config.quorvalent_account_root_path);
  set_dav_config_flag_f(config.quorvalent_account_read_only);
  set_dav_config_flag_c(config.anonymous_access_enabled);
  set_dav_config_root_a(config.anonymous_root_path);
  set_dav_config_flag_b(config.anonymous_read_only);
  set_dav_config_flag_d(config.enable_access_log);
}

Result<void> apply_dav_switch_changes(const DavSwitchChanges& changes,
                                      const std::function<Result<void>()>& save) {
  // Each step sets one switch and saves at once.
  auto step = [&save](bool present, auto&& set) -> Result<void> {
    // An absent field neither sets nor saves. Because set is then not called, the lambdas below
    // dereference their optionals only when they hold a value.
    if (!present) return {};
    set();
    // The switch is set before save runs, so if save fails this switch too keeps its new value in
    // memory. With enable_dav_server and anonymous_read_only present, save runs twice, and a
    // failure of the first leaves anonymous_read_only unapplied.
    return save();
  };
  const DavSwitchChanges& c = changes;
  Result<void> r;
  if (!(r = step(c.enable_dav_server.has_value(),
                 [&] { set_dav_config_flag_a(*c.enable_dav_server); })))
    return r;
  if (!(r = step(c.enable_quorvalent_account.has_value(),
                 [&] { set_dav_config_flag_e(*c.enable_quorvalent_account); })))
    return r;
  if (!(r = step(c.quorvalent_account_root_path.has_value(),
                 [&] { set_dav_config_root_b(*c.quorvalent_account_root_path); })))
    return r;
  if (!(r = step(c.quorvalent_account_read_only.has_value(),
                 [&] { set_dav_config_flag_f(*c.quorvalent_account_read_only); })))
    return r;
  if (!(r = step(c.enable_anonymous_access.has_value(),
                 [&] { set_dav_config_flag_c(*c.enable_anonymous_access); })))
    return r;
  if (!(r = step(c.anonymous_root_path.has_value(),
                 [&] { set_dav_config_root_a(*c.anonymous_root_path); })))
    return r;
  if (!(r = step(c.anonymous_read_only.has_value(),
                 [&] { set_dav_config_flag_b(*c.anonymous_read_only); })))
    return r;
  return step(c.enable_access_log.has_value(), [&] { set_dav_config_flag_d(*c.enable_access_log); });
}

}  // namespace qv
