# kv_discover_test_suites(<target> [PROPERTIES <name> <value>...])
#
# Registers a GoogleTest executable with ctest as one entry per test suite
# (`--gtest_filter=Suite.*`) rather than one process per test: starting a
# sanitizer process costs about as much as a typical unit test, so one
# process per test spent half of the unit phase starting processes.
#
# The suites are listed when ctest runs (the executable is asked with
# --gtest_list_tests whenever it is newer than the last list), like
# gtest_discover_tests(... DISCOVERY_MODE PRE_TEST), so a build that adds a
# test needs no new configure step. Entries are named after the filter they
# run ("Suite.*"), so `ctest -R Suite\\.` still finds them; a failing entry's
# output (--output-on-failure) ends with gtest's list of the failed tests.
#
# Each parameterised or typed instantiation ("Prefix/Suite", "Suite/0") is a
# suite of its own. A DISABLED_ test (or a test of a DISABLED_ suite) gets
# an entry of its own marked DISABLED, so ctest lists it as disabled.
#
# A suite entry gets a time-out of 600 s plus 120 s for each test after the
# first (without it, ctest's --timeout would apply to the whole suite).
#
# A suite entry counts as skipped only when every test it ran was skipped:
# ctest lets a matching skip expression win over a failed exit, so a pattern
# that matched any one skipped test would hide a failure of the others.
#
# Tests that cannot share a process with the tests before them (they change
# process-wide state that cannot be put back) are named, with the reason, in
# the target property KV_TESTS_IN_OWN_PROCESS of the test executable, as
# gtest patterns ("Suite.Test" or "Suite.*"), beside the test's own source:
#   # <why it needs a fresh process>
#   set_property(TARGET kv_x_tests APPEND PROPERTY KV_TESTS_IN_OWN_PROCESS "Suite.Test")
# Each matching test is then an entry of its own ("Suite.Test"), and its
# suite's entry leaves it out.
set(KV_TEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/test_suites_discover.cmake")

function(kv_discover_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 _ts "" "DISCOVERY_TIMEOUT" "PROPERTIES")
  if(NOT _ts_DISCOVERY_TIMEOUT)
    set(_ts_DISCOVERY_TIMEOUT 60)
  endif()
  set(_list "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(_include "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  # The properties reach set_tests_properties as this text, each value in
  # brackets, so paths and ';'-lists arrive as written.
  set(_props "")
  # A unit suite keeps a processor busy: it counts as a whole one among
  # ctest's slots (tests/CMakeLists.txt).
  if(KV_CTEST_SLOTS_PER_PROCESSOR)
    list(APPEND _ts_PROPERTIES PROCESSORS ${KV_CTEST_SLOTS_PER_PROCESSOR})
  endif()
  foreach(_p IN LISTS _ts_PROPERTIES)
    string(APPEND _props " [==[${_p}]==]")
  endforeach()
  file(GENERATE OUTPUT "${_include}" CONTENT
"set(_kv_exe [==[$<TARGET_FILE:${target}>]==])
set(_kv_list [==[${_list}]==])
if(EXISTS \"\${_kv_exe}\")
  if(NOT EXISTS \"\${_kv_list}\" OR
     NOT \"\${_kv_list}\" IS_NEWER_THAN \"\${_kv_exe}\" OR
     NOT \"\${_kv_list}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR
     NOT \"\${_kv_list}\" IS_NEWER_THAN [==[${KV_TEST_SUITES_SCRIPT}]==])
    include([==[${KV_TEST_SUITES_SCRIPT}]==])
    kv_write_test_suites(
      EXECUTABLE \"\${_kv_exe}\"
      OUTPUT \"\${_kv_list}\"
      WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]
      TIMEOUT ${_ts_DISCOVERY_TIMEOUT}
      OWN_PROCESS [==[$<TARGET_PROPERTY:${target},KV_TESTS_IN_OWN_PROCESS>]==]
      PROPERTIES [===[${_props}]===])
  endif()
  include(\"\${_kv_list}\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include}")
endfunction()
