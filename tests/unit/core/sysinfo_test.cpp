#include "core/sysinfo.h"

#include <gtest/gtest.h>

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
    ASSERT_TRUE(write_file_atomic(topo / "core_id", std::to_string(cpu % 4) + "\n").has_value());
  }
  ASSERT_TRUE(create_dirs(dir.path() / "cpufreq").has_value());
  ASSERT_TRUE(create_dirs(dir.path() / "cpuidle").has_value());
  EXPECT_EQ(count_physical_cores_in(dir.path()), 4u);
  EXPECT_EQ(count_physical_cores_in(dir.path() / "missing"), 0u);
}

TEST(SysinfoTest, PhysicalCoresFromCpuinfo) {
  std::string two_packages;
  for (int p = 0; p < 2; ++p) {
    for (int c = 0; c < 2; ++c) {
      for (int t = 0; t < 2; ++t) {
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
  const Case cases[] = {{"6.1.0-18-amd64", "6.1.0"}, {"5.15.167.4-microsoft", "5.15.167"},
                        {"6.1", "6.1.0"},            {"", "0.0.0"},
                        {"4.19.0", "4.19.0"}};
  for (const Case& c : cases) EXPECT_EQ(release_version_triple(c.release), c.want) << c.release;
}

}  // namespace
}  // namespace qv
