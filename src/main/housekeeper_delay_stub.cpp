// TEMPORARY: stands in for the settings reader until it is merged; delete this file then.
#include <cstdint>

namespace qv {

std::uint64_t read_housekeeper_start_delay() { return 0; }

}  // namespace qv
