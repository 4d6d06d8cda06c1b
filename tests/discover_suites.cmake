# Writes a ctest file that registers one test per GoogleTest suite of a test binary, run as
# `binary --gtest_filter=Suite.*`. A suite is one process: starting the sanitized binary costs
# far more than most of its tests, so one process per test would spend most of the run loading it.
#
# Inputs (-D): TEST_EXECUTABLE, CTEST_FILE, TEST_TIMEOUT, TEST_LABEL_FILE (sets TEST_LABEL_RULES,
# a list of "regex=label" pairs; a suite whose name matches a regex gets that label).
include("${TEST_LABEL_FILE}")
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE listing_error RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${TEST_EXECUTABLE} failed (${rc}):\n${listing}${listing_error}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(count 0)
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end with a dot, maybe followed by "  # TypeParam = ...".
  if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.(  #.*)?$")
    continue()
  endif()
  set(suite "${CMAKE_MATCH_1}")
  set(labels "")
  foreach(rule IN LISTS TEST_LABEL_RULES)
    string(REGEX MATCH "^(.*)=([^=]*)$" _ "${rule}")
    set(rule_regex "${CMAKE_MATCH_1}")
    set(rule_label "${CMAKE_MATCH_2}")
    if(suite MATCHES "${rule_regex}")
      list(APPEND labels "${rule_label}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES labels)
  string(APPEND script "add_test([=[${suite}]=] [=[${TEST_EXECUTABLE}]=] [=[--gtest_filter=${suite}.*]=])\n")
  string(APPEND script "set_tests_properties([=[${suite}]=] PROPERTIES TIMEOUT ${TEST_TIMEOUT}")
  if(labels)
    string(APPEND script " LABELS [=[${labels}]=]")
  endif()
  string(APPEND script ")\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} lists no test suites")
endif()
file(WRITE "${CTEST_FILE}" "${script}")
