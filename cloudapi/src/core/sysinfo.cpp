/*
 * Collects facts about the host and the running process from Linux system calls and from text
 * under /proc, /sys and /etc. The parsers work on a text or folder passed in and keep no state;
 * thin functions around them supply the real source. Facts about the machine are stored in
 * function-local statics, so a fallback chosen on the first call stays for the life of the
 * process. Memory use and processor time are read afresh on each call.
 */
#include "core/sysinfo.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include <unistd.h>

#include <charconv>

#include <fmt/format.h>

#include "core/fs_util.h"

namespace qv {

namespace {

// An empty file gives nullopt because getline reads nothing, while a blank first line gives an
// empty string.
std::optional<std::string> first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Logical processors of one core share the same pair, so the set merges them: cpu0 and cpu4 both
// reading package 0, core 0 count once.
std::size_t count_physical_cores_in(const std::filesystem::path& cpu_folder) {
  std::set<std::pair<std::string, std::string>> cores;
  std::error_code ec;
  std::filesystem::directory_iterator it(cpu_folder, ec), end;
  // A folder that cannot be opened sets ec and skips the loop; an error midway ends it with the
  // cores found so far.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Accepts "cpu12" but skips "cpu" itself and siblings such as "cpufreq".
    if (name.size() <= 3 || name.compare(0, 3, "cpu") != 0 ||
        name.find_first_not_of("0123456789", 3) != std::string::npos) {
      continue;
    }
    auto package = first_line(it->path() / "topology" / "physical_package_id");
    auto core = first_line(it->path() / "topology" / "core_id");
    // Core ids can repeat between packages, so the id alone would count too few.
    if (package && core) cores.emplace(*package, *core);
  }
  return cores.size();
}

std::size_t count_physical_cores_in_cpuinfo(std::string_view cpuinfo) {
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical;
  // Optional, unlike physical: a block without a core id is not counted, while one without a
  // physical id counts under an empty package.
  std::optional<std::string> core;
  auto flush = [&] {
    if (core) cores.emplace(physical, *core);
    physical.clear();
    core.reset();
  };
  std::istringstream in{std::string(cpuinfo)};
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = trim(line);
    if (l.empty()) {
      // A blank line ends one processor's block; clearing both values keeps them from leaking into
      // the next.
      flush();
      continue;
    }
    const auto colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(l.substr(0, colon));
    const std::string_view value = trim(l.substr(colon + 1));
    if (key == "physical id") physical = std::string(value);
    if (key == "core id") core = std::string(value);
  }
  // The last block may have no blank line after it. If it had one, core is already reset and this
  // adds nothing.
  flush();
  return cores.size();
}

std::uint64_t SYSTEM_TOTAL_MEMORY() {
  static const std::uint64_t total = [] {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return std::uint64_t{0};
    // totalram counts units of mem_unit bytes; both are widened first so the product is taken in
    // 64 bits.
    return static_cast<std::uint64_t>(info.totalram) * std::uint64_t{info.mem_unit};
  }();
  return total;
}

std::size_t CPU_TOPOLOGY() {
  static const std::size_t cores = [] {
    std::size_t n = count_physical_cores_in("/sys/devices/system/cpu");
    if (n == 0) {
      if (auto text = read_file("/proc/cpuinfo")) n = count_physical_cores_in_cpuinfo(*text);
    }
    return n == 0 ? std::size_t{1} : n;
  }();
  return cores;
}

// Stops at the first part without digits or not followed by a dot: "5.15-rc1" gives "5", "15",
// then meets '-' and returns "5.15.0". Digits are copied as text, so a long number cannot
// overflow.
std::string release_version_triple(std::string_view release) {
  std::string parts[3] = {"0", "0", "0"};
  std::size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    std::size_t start = i;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9') ++i;
    if (i == start) break;
    parts[k] = std::string(release.substr(start, i - start));
    if (i >= release.size() || release[i] != '.') break;
    ++i;
  }
  return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
}

const OsRelease& os_release() {
  static const OsRelease os = [] {
    struct utsname u {};
    if (::uname(&u) != 0) return OsRelease{"Linux", "0.0.0"};
    return OsRelease{u.sysname, release_version_triple(u.release)};
  }();
  return os;
}

std::optional<std::string> parse_os_pretty_name(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::string_view v = trim(line);
    // The first matching line decides the result, even when its value is empty.
    if (!v.starts_with("PRETTY_NAME=")) continue;
    v.remove_prefix(12);
    std::string out;
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
      const char quote = v.front();
      for (std::size_t i = 1; i < v.size() && v[i] != quote; ++i) {
        // Stepping over the backslash here keeps the loop condition from testing the escaped
        // character, so an escaped double quote does not end the value. Single-quoted text keeps
        // its backslashes.
        if (v[i] == '\\' && quote == '"' && i + 1 < v.size()) ++i;
        out.push_back(v[i]);
      }
    } else {
      out = std::string(v);
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

const std::optional<std::string>& os_pretty_name() {
  static const std::optional<std::string> name = [] {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
      // The first file that can be read decides: if it has no pretty name, the second is not
      // tried.
      if (Result<std::string> text = read_file(path)) return parse_os_pretty_name(*text);
    }
    return std::optional<std::string>();
  }();
  return name;
}

const std::string& machine_name() {
  static const std::string machine = [] {
    struct utsname u {};
    return ::uname(&u) == 0 ? std::string(u.machine) : std::string("unknown");
  }();
  return machine;
}

std::string platform_text() {
  const std::optional<std::string>& pretty = os_pretty_name();
  return fmt::format("linux {}{} on {}", os_release().version, pretty ? fmt::format(" ({})", *pretty) : "",
                     machine_name());
}

ProcessMemory parse_process_status_memory(std::string_view text) {
  ProcessMemory out;
  auto value_kb = [](std::string_view rest) -> std::uint64_t {
    rest = trim(rest);
    std::uint64_t v = 0;
    // from_chars skips no leading blanks, hence the trim, and stops at the first non-digit, so
    // "1234 kB" gives 1234 * 1024 = 1263616. Without a number v stays 0.
    std::from_chars(rest.data(), rest.data() + rest.size(), v);
    return v * 1024;
  };
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::string_view v(line);
    if (v.starts_with("VmRSS:")) out.rss_bytes = value_kb(v.substr(6));
    if (v.starts_with("VmHWM:")) out.peak_rss_bytes = value_kb(v.substr(6));
  }
  return out;
}

ProcessMemory process_memory() {
  Result<std::string> text = read_file("/proc/self/status");
  return text ? parse_process_status_memory(*text) : ProcessMemory{};
}

std::optional<std::uint64_t> parse_stat_cpu_ticks(std::string_view text) {
  // The command name (field 2) may hold blanks and brackets: fields count from its last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  std::uint64_t fields[2] = {0, 0};
  // After ')' come field 3 (state) onwards; utime and stime are fields 14 and 15.
  for (int field = 3; field <= 15; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // Without a further blank, find returns npos and the minimum takes the rest of the text; 0
    // means the text ran out before field 15.
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (end == 0) return std::nullopt;
    if (field >= 14) {
      auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, fields[field - 14]);
      // The whole field must be a number, so "12x" is refused rather than read as 12.
      if (ec != std::errc() || ptr != rest.data() + end) return std::nullopt;
    }
    rest.remove_prefix(end);
  }
  return fields[0] + fields[1];
}

std::optional<double> process_cpu_seconds() {
  Result<std::string> text = read_file("/proc/self/stat");
  if (!text) return std::nullopt;
  const std::optional<std::uint64_t> ticks = parse_stat_cpu_ticks(*text);
  const long hz = ::sysconf(_SC_CLK_TCK);
  // sysconf returns -1 on failure, which must not reach the division. With 100 ticks a second, 250
  // ticks give 2.5 seconds.
  if (!ticks || hz <= 0) return std::nullopt;
  return static_cast<double>(*ticks) / static_cast<double>(hz);
}

}  // namespace qv
