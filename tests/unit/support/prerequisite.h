// Tests whose prerequisite (root, /dev/fuse, a peer program, a system file) is missing: skipped
// on a developer's machine, failed under CI (CI=true), where a missing prerequisite must never
// look like a pass. Every such test ends through QV_MISSING_PREREQUISITE.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace qv::test {

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  std::string v(ci);
  for (char& c : v) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return v == "true" || v == "1";
}

}  // namespace qv::test

// Ends the running test (or its SetUp) for a missing prerequisite; reason is any text.
#define QV_MISSING_PREREQUISITE(reason)                                                    \
  do {                                                                                     \
    if (::qv::test::under_ci()) {                                                          \
      GTEST_FAIL() << "missing prerequisite (fails under CI=true): " << (reason);           \
    }                                                                                      \
    GTEST_SKIP() << (reason);                                                              \
  } while (false)
