// The host name of this machine.
#pragma once

#include <string>

namespace qv {

// HOSTNAME when set and valid UTF-8 (even when empty), else the system's host name, else
// "Unknown". Computed once.
const std::string& host_name();

}  // namespace qv
