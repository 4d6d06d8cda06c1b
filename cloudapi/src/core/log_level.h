// Log levels, in increasing severity; the numbers are those of the settings' LogLevel.
#pragma once

#include <cstdint>

namespace qv {

enum class LogLevel : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

}  // namespace qv
