/*
 * Holds the version and build texts. The value from version() is fixed at its first call, while
 * the app version and build time stay replaceable behind Guarded, and setting them does not alter
 * version().
 */
#include "core/version.h"

#include "core/globalvars.h"
#include "core/sync.h"

namespace qv {

namespace {

Guarded<std::string>& app_version_value() {
  static Guarded<std::string> value{std::string(CLOUDAPI_VERSION)};
  return value;
}

Guarded<std::string>& build_time_value() {
  static Guarded<std::string> value{std::string(CLOUDAPI_BUILD_TIME)};
  return value;
}

}  // namespace

const std::string& version() {
  static const std::string value = env_text("FORCED_VERSION").value_or(std::string(EXE_VERSION));
  return value;
}

void set_app_version(std::string_view version) { app_version_value().set(std::string(version)); }
void set_build_time(std::string_view build_time) {
  build_time_value().set(std::string(build_time));
}
// Returns a copy, so a later set_app_version leaves the caller's text alone.
std::string app_version_string() { return app_version_value().get(); }
std::string build_time_string() { return build_time_value().get(); }

}  // namespace qv
