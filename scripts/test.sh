#!/usr/bin/env bash
# Builds the Debug configuration with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test (GoogleTest binaries and the pytest suites) through ctest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
build="$root/build/debug"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON
cmake --build "$build"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# A test that fails is run once more before it counts as failed: a few tests talk to loopback
# servers with time-outs, which a heavily loaded machine can overrun.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --repeat until-pass:2 "$@"

# The unit tests once more under ThreadSanitizer, in a build folder of their own: only the
# unit-test binary and what it links are built. Reports from inside libraries are suppressed
# in tests/tsan.supp, each with its reason; a race in our code fails the run. Left out: tests
# that measure wall-clock time rather than the code, which ThreadSanitizer's pace makes fail
# (the byte-rate tests, and a stall test whose clock gives a flowing body 25 x 20 ms).
run_unit_tests_under_tsan() {
  local tsan="$root/build/tsan"
  cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_TSAN=ON
  cmake --build "$tsan" --target unit_tests
  TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}" \
    ctest --test-dir "$tsan" --output-on-failure -j "$(nproc)" -L '^unit$' \
    -E '^(HttpClientThrottle\..*|ParallelDownloadHttp\.StalledBodyIsDroppedAndResumed)$'
}
run_unit_tests_under_tsan
