// Facts about the machine, each taken once: total physical memory, physical processor cores and
// the operating system's name and version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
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

// PRETTY_NAME of an os-release text, its quotes and escapes removed; none when absent or empty.
std::optional<std::string> parse_os_pretty_name(std::string_view os_release_text);
// The same of /etc/os-release, else /usr/lib/os-release, taken once.
const std::optional<std::string>& os_pretty_name();
// uname's machine ("x86_64"), taken once.
const std::string& machine_name();
// "linux 6.1.0 (Debian GNU/Linux 12 (bookworm)) on x86_64"; without a pretty name no brackets.
std::string platform_text();

// Memory figures of a process from its /proc/<pid>/status text, in bytes: VmRSS and VmHWM
// (0 when absent).
struct ProcessMemory {
  std::uint64_t rss_bytes = 0;
  std::uint64_t peak_rss_bytes = 0;
};
ProcessMemory parse_process_status_memory(std::string_view status_text);
ProcessMemory process_memory();
// utime + stime (clock ticks) of a /proc/<pid>/stat text; none when it cannot be parsed.
std::optional<std::uint64_t> parse_stat_cpu_ticks(std::string_view stat_text);
// This process's processor time in seconds; none when /proc/self/stat cannot be read.
std::optional<double> process_cpu_seconds();

}  // namespace qv
