/*
 * Copies the configured download and upload speed limits out of the system settings into one
 * struct, without converting them.
 */
#include "http_client_settings.h"

#include "settings.h"

namespace qv {

SpeedLimitsKbyps speed_limits_from_settings() {
  SpeedLimitsKbyps out;
  out.download = SYSTEM_SETTINGS().read([](const SystemSettings& s) { return s.max_download_speed_kbyps; });
  out.upload = SYSTEM_SETTINGS().read([](const SystemSettings& s) { return s.max_upload_speed_kbyps; });
  return out;
}

}  // namespace qv
