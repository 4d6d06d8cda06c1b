// The speed limits the shared throttlers start with, read from the service settings.
#pragma once

namespace qv {

struct SpeedLimitsKbyps {
  double download = 0.0;
  double upload = 0.0;
};

// Each value read separately under the settings' read lock.
SpeedLimitsKbyps speed_limits_from_settings();

}  // namespace qv
