# The mount benchmark: a target of its own (never part of the test run). It builds libfuse's
# passthrough_ll example from the example sources Debian ships with libfuse3-dev and runs
# mount_bench.py against the service binary.
set(QV_FUSE_EXAMPLES /usr/share/doc/libfuse3-dev/examples)
if(EXISTS ${QV_FUSE_EXAMPLES}/passthrough_ll.c AND TARGET cloud_accounts_driver)
  find_program(QV_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  pkg_check_modules(QV_BENCH_FUSE3 REQUIRED IMPORTED_TARGET fuse3)
  add_executable(mount_bench_passthrough_ll EXCLUDE_FROM_ALL ${QV_FUSE_EXAMPLES}/passthrough_ll.c)
  target_include_directories(mount_bench_passthrough_ll PRIVATE ${QV_FUSE_EXAMPLES})
  target_link_libraries(mount_bench_passthrough_ll PRIVATE PkgConfig::QV_BENCH_FUSE3 Threads::Threads)
  add_custom_target(mount_bench
    COMMAND ${QV_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/mount_bench.py
            --qv-bin $<TARGET_FILE:quorvalent>
            --driver $<TARGET_FILE:cloud_accounts_driver>
            --passthrough $<TARGET_FILE:mount_bench_passthrough_ll>
    DEPENDS quorvalent cloud_accounts_driver mount_bench_passthrough_ll
    USES_TERMINAL
    COMMENT "Mount benchmark: 1 GiB read, 100,000-file walk and small-file copies against passthrough_ll and the folder itself")
else()
  message(STATUS "mount_bench: needs ${QV_FUSE_EXAMPLES}/passthrough_ll.c (libfuse3-dev) and the test drivers; no mount_bench target")
endif()
