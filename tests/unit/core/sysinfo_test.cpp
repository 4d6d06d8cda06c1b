/*
 * Compares the parsers for core counts, release strings, memory and processor ticks with made-up
 * trees and texts, so the expected numbers do not depend on the host. The machine-facts test and
 * the end of the process test read the running system instead, and there they settle for lower
 * bounds, presence, a prefix and the system's name.
 */
#include "core/sysinfo.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/fs_util.h"
#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(SysinfoTest, PhysicalCoresFromTheTopologyTree) {
  test::TempDir dir;
  // 4 cores with two logical processors each, plus names that are not processors.
  for (int cpu = 0; cpu < 8; ++cpu) {
    const fs::path topo = dir.path() / ("cpu" + std::to_string(cpu)) / "topology";
    ASSERT_TRUE(create_dirs(topo).has_value());
    ASSERT_TRUE(write_file_atomic(topo / "physical_package_id", "0\n").has_value());
    // With cpu % 4, cpu0 and cpu4 both get core id 0, so eight directories hold four distinct
    // package and core pairs.
    ASSERT_TRUE(write_file_atomic(topo / "core_id", std::to_string(cpu % 4) + "\n").has_value());
  }
  ASSERT_TRUE(create_dirs(dir.path() / "cpufreq").has_value());
  ASSERT_TRUE(create_dirs(dir.path() / "cpuidle").has_value());
  EXPECT_EQ(count_physical_cores_in(dir.path()), 4u);
  // A tree that does not exist gives 0 and no error, so callers must read 0 as "not known".
  EXPECT_EQ(count_physical_cores_in(dir.path() / "missing"), 0u);
}

TEST(SysinfoTest, PhysicalCoresFromCpuinfo) {
  std::string two_packages;
  for (int p = 0; p < 2; ++p) {
    for (int c = 0; c < 2; ++c) {
      for (int t = 0; t < 2; ++t) {
        // Core ids 0 and 1 occur in both packages. Counting core ids alone would give 2 and
        // counting records 8; the pair of physical id and core id gives 4.
        two_packages += "processor\t: x\nphysical id\t: " + std::to_string(p) +
                        "\ncore id\t\t: " + std::to_string(c) + "\n\n";
      }
    }
  }
  EXPECT_EQ(count_physical_cores_in_cpuinfo(two_packages), 4u);
  EXPECT_EQ(count_physical_cores_in_cpuinfo("processor : 0\n\n"), 0u);
}

TEST(SysinfoTest, MachineFacts) {
  EXPECT_GT(SYSTEM_TOTAL_MEMORY(), 0u);
  EXPECT_GE(CPU_TOPOLOGY(), 1u);
  EXPECT_EQ(os_release().name, "Linux");
}

TEST(SysinfoTest, ReleaseVersionTriple) {
  struct Case {
    const char* release;
    const char* want;
  };
  // A fourth number or a suffix is dropped, and parts that are absent become 0.
  const Case cases[] = {{"6.1.0-18-amd64", "6.1.0"}, {"5.15.167.4-microsoft", "5.15.167"},
                        {"6.1", "6.1.0"},            {"", "0.0.0"},
                        {"4.19.0", "4.19.0"}};
  for (const Case& c : cases) EXPECT_EQ(release_version_triple(c.release), c.want) << c.release;
}

TEST(SysinfoTest, OsPrettyName) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // An empty value counts as absent, and NAME does not stand in for PRETTY_NAME.
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single quoted'\n", "Single quoted"},
      {"PRETTY_NAME=Bare\n", "Bare"},
      {"PRETTY_NAME=\"With \\\"escapes\\\"\"\n", "With \"escapes\""},
      {"PRETTY_NAME=\"\"\n", std::nullopt},
      {"NAME=Other\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_os_pretty_name(c.text), c.want) << c.text;
}

TEST(SysinfoTest, ProcessFiguresFromProc) {
  const ProcessMemory m = parse_process_status_memory("Name:\tx\nVmHWM:\t  2048 kB\nVmRSS:\t  1024 kB\n");
  EXPECT_EQ(m.rss_bytes, 1024u * 1024);
  EXPECT_EQ(m.peak_rss_bytes, 2048u * 1024);
  // Without the Vm lines the figure stays 0; parsing does not fail.
  EXPECT_EQ(parse_process_status_memory("Name:\tkernel thread\n").rss_bytes, 0u);
  // The command name may hold blanks and brackets; utime and stime are fields 14 and 15.
  EXPECT_EQ(parse_stat_cpu_ticks("42 (a) b) c) S 1 2 3 4 5 6 7 8 9 10 17 25 0 0 20"), 42u);
  // Too few fields, or no bracket to count from, gives no value, not a partial sum.
  EXPECT_EQ(parse_stat_cpu_ticks("42 (x) S 1 2"), std::nullopt);
  EXPECT_EQ(parse_stat_cpu_ticks("no brackets"), std::nullopt);
  // This process's own figures are there.
  EXPECT_GT(process_memory().rss_bytes, 0u);
  EXPECT_TRUE(process_cpu_seconds().has_value());
  EXPECT_TRUE(platform_text().starts_with("linux " + os_release().version));
}

}  // namespace
}  // namespace qv
