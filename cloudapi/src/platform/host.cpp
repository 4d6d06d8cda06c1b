/*
 * Finds the name of this machine, preferring the environment to the system, and keeps it for the
 * life of the process.
 */
#include "platform/host.h"

#include <limits.h>
#include <unistd.h>

#include "core/globalvars.h"
#include "core/text.h"

namespace qv {

namespace {

std::string system_host_name() {
  // Zeroed and one byte longer than offered to gethostname, so a cut name still ends in zero.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "Unknown";
  return to_lossy_utf8(buf);
}

}  // namespace

const std::string& host_name() {
  static const std::string name = env_text("HOSTNAME").value_or(system_host_name());
  return name;
}

}  // namespace qv
