// What tests that mount for real need: root and /dev/fuse. Without them such a test is skipped,
// except under CI (CI=true), where a missing prerequisite must not look like a pass.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace qv::test {

inline bool fuse_usable() {
  if (::geteuid() != 0) return false;
  const int fd = ::open("/dev/fuse", O_RDWR);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace qv::test

// For a fixture's SetUp: fails under CI, else skips, when the test cannot mount.
#define QV_REQUIRE_FUSE()                                               \
  do {                                                                  \
    if (!::qv::test::fuse_usable()) {                                   \
      if (::qv::test::under_ci()) FAIL() << "needs root and /dev/fuse"; \
      GTEST_SKIP() << "needs root and /dev/fuse";                       \
    }                                                                   \
  } while (false)
