#!/usr/bin/env bash
# Builds the Debug configuration with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test (GoogleTest binaries and the pytest suites) through ctest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

# Runs the tests of build folder $1 once (further arguments go to ctest). Tests labelled
# "loopback" talk to loopback servers with time-outs, which a heavily loaded machine can
# overrun: when every failure is such a test, the failed ones run once more, and each is named
# on a line "needed a retry: <test>" so that flakiness shows in the log. Fails when any other
# test failed, or when a retried test fails again.
run_tests_retrying_loopback() {
  local build="$1"
  shift
  local failed_log="$build/Testing/Temporary/LastTestsFailed.log"
  rm -f "$failed_log"
  if ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"; then
    return 0
  fi
  if [[ ! -s "$failed_log" ]]; then
    echo "ctest failed before any test failed" >&2
    return 1
  fi
  local failed=() loopback=() unlabelled=() name
  mapfile -t failed < <(cut -d: -f2- "$failed_log")
  mapfile -t loopback < <(ctest --test-dir "$build" --show-only=json-v1 | /usr/bin/python3 -c '
import json, sys
for test in json.load(sys.stdin)["tests"]:
    for prop in test.get("properties", []):
        if prop["name"] == "LABELS" and "loopback" in prop["value"]:
            print(test["name"])
')
  for name in "${failed[@]}"; do
    if ! printf '%s\n' "${loopback[@]}" | grep -qxF -- "$name"; then unlabelled+=("$name"); fi
  done
  if ((${#unlabelled[@]} > 0)); then
    printf 'failed, not retried (no loopback label): %s\n' "${unlabelled[@]}" >&2
    return 1
  fi
  printf 'needed a retry: %s\n' "${failed[@]}"
  # A unit-test entry is a whole suite: name the tests in it that failed.
  grep -ahoE '^\[  FAILED  \] [A-Za-z0-9_/]+\.[A-Za-z0-9_/]+' "$build/Testing/Temporary/LastTest.log" |
    sed 's/^\[  FAILED  \] /needed a retry: /' | sort -u || true
  if ! ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --rerun-failed "$@"; then
    mapfile -t failed < <(cut -d: -f2- "$failed_log")
    printf 'failed again after its retry: %s\n' "${failed[@]}" >&2
    return 1
  fi
}

# Several suites need free space of their own (the copy spool wants 512 MiB spare, uploads
# stage whole files): a nearly full disk shows here before it shows as failed tests.
show_free_space() { df -h "$root" "${TMPDIR:-/tmp}" | sed 's/^/free space: /'; }

bash "$root/scripts/setup.sh"
build="$root/build/debug"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON
/usr/bin/python3 "$root/scripts/check_unity_batches.py" "$build"
cmake --build "$build"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
show_free_space
run_tests_retrying_loopback "$build" "$@"

# The unit tests once more under ThreadSanitizer, in a build folder of their own: only the
# unit-test binary and what it links are built. Reports from inside libraries are suppressed
# in tests/tsan.supp, each with its reason; a race in our code fails the run.
run_unit_tests_under_tsan() {
  local tsan="$root/build/tsan"
  cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_TSAN=ON
  /usr/bin/python3 "$root/scripts/check_unity_batches.py" "$tsan"
  cmake --build "$tsan" --target unit_tests
  show_free_space
  TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}" \
    run_tests_retrying_loopback "$tsan" -L '^unit$'
}
run_unit_tests_under_tsan
