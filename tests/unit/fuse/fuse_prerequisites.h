// What tests that mount for real need: root and /dev/fuse. Without them such a test is skipped,
// except under CI (CI=true), where a missing prerequisite must not look like a pass.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include "support/prerequisite.h"

namespace qv::test {

inline bool fuse_usable() {
  if (::geteuid() != 0) return false;
  const int fd = ::open("/dev/fuse", O_RDWR);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace qv::test

// For a fixture's SetUp: fails under CI, else skips, when the test cannot mount.
#define QV_REQUIRE_FUSE()                                                                   \
  do {                                                                                      \
    if (!::qv::test::fuse_usable()) QV_MISSING_PREREQUISITE("needs root and /dev/fuse");     \
  } while (false)
