// Facts about the machine, each taken once: total physical memory, physical processor cores and
// the operating system's name and version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv {

// Total physical memory in bytes (sysinfo), taken on first use; 0 when it cannot be read.
std::uint64_t SYSTEM_TOTAL_MEMORY();
// Physical processor cores (not logical processors), counted on first use; 1 when they cannot be
// counted.
std::size_t CPU_TOPOLOGY();

// Distinct (package, core) pairs under a cpu folder laid out as /sys/devices/system/cpu
// ("cpuN/topology/physical_package_id" and "core_id"); 0 when none can be read.
std::size_t count_physical_cores_in(const std::filesystem::path& cpu_folder);
// Distinct ("physical id", "core id") pairs of /proc/cpuinfo text; 0 when it names none.
std::size_t count_physical_cores_in_cpuinfo(std::string_view cpuinfo);

struct OsRelease {
  std::string name;     // "Linux"
  std::string version;  // major.minor.build of the kernel release
};
// From uname, taken once.
const OsRelease& os_release();
// The first three dot-separated numbers of a kernel release ("6.1.0-18-amd64" -> "6.1.0"),
// missing ones as 0.
std::string release_version_triple(std::string_view release);

}  // namespace qv
