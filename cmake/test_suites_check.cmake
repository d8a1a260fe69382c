# cmake -DWORK=<empty folder> -P test_suites_check.cmake
#
# Checks the entries kv_write_test_suites makes, with ctest itself judging a
# stand-in executable that answers like GoogleTest: a suite with one failed
# and one skipped test must fail (ctest lets a matching skip pattern win over
# a failed exit), a suite whose tests all skipped counts as skipped, disabled
# tests are listed as disabled, printed parameters holding ';' or brackets do
# not break the listing, and a test named to run alone leaves its suite.
include(${CMAKE_CURRENT_LIST_DIR}/test_suites_discover.cmake)
if(NOT WORK)
  message(FATAL_ERROR "WORK is not set")
endif()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

set(exe "${WORK}/fake_gtest")
file(WRITE "${exe}" [==[#!/bin/sh
case "$1" in
--gtest_list_tests) cat <<'LIST'
Mixed.
  Passes
  Skips
  Fails
AllSkip.
  A
  B
Sweep/Param.  # TypeParam = std::pair<int; int>
  Case/0  # GetParam() = "a;b[c"
  DISABLED_Off
DISABLED_Gone.
  X
Alone.
  Shared
  Fresh
LIST
  exit 0 ;;
--gtest_filter=Mixed.\*)
  printf '[  PASSED  ] 1 test.\n[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] Mixed.Skips\n'
  printf '[  FAILED  ] 1 test, listed below:\n[  FAILED  ] Mixed.Fails\n\n 1 FAILED TEST\n'
  exit 1 ;;
--gtest_filter=AllSkip.\*)
  printf '[  PASSED  ] 0 tests.\n[  SKIPPED ] 2 tests, listed below:\n[  SKIPPED ] AllSkip.A\n[  SKIPPED ] AllSkip.B\n'
  exit 0 ;;
--gtest_filter=Sweep/Param.\*) printf '[  PASSED  ] 1 test.\n'; exit 0 ;;
--gtest_filter=Alone.\*-Alone.Fresh) printf '[  PASSED  ] 1 test.\n'; exit 0 ;;
--gtest_filter=Alone.Fresh) printf '[  PASSED  ] 1 test.\n'; exit 0 ;;
esac
echo "unexpected arguments: $*"
exit 3
]==])
file(CHMOD "${exe}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

kv_write_test_suites(EXECUTABLE "${exe}" OUTPUT "${WORK}/suites.cmake" WORKING_DIRECTORY "${WORK}"
  TIMEOUT 30 OWN_PROCESS "Alone.Fre?h" PROPERTIES [===[ [==[ENVIRONMENT]==] [==[KV_CHECK=a b]==]]===])
file(WRITE "${WORK}/CTestTestfile.cmake" "include([==[${WORK}/suites.cmake]==])\n")
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --output-junit "${WORK}/results.xml"
  WORKING_DIRECTORY "${WORK}" OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(READ "${WORK}/results.xml" xml)

set(failures "")
# name -> status as ctest reports it in its JUnit file.
foreach(expect IN ITEMS "Mixed.*=fail" "AllSkip.*=notrun" "Sweep/Param.*=run" "Sweep/Param.Off=disabled"
                        "Gone.X=disabled" "Alone.*=run" "Alone.Fresh=run")
  string(REGEX MATCH "^(.*)=(.*)$" _ "${expect}")
  set(name "${CMAKE_MATCH_1}")
  set(status "${CMAKE_MATCH_2}")
  string(REGEX REPLACE "([][.*+?^$()/])" "\\\\\\1" name_re "${name}")
  if(NOT xml MATCHES "<testcase name=\"${name_re}\"[^>]* status=\"${status}\"")
    string(APPEND failures "  ${name}: not ${status}\n")
  endif()
endforeach()
string(REGEX MATCHALL "<testcase " cases "${xml}")
list(LENGTH cases count)
if(NOT count EQUAL 7)
  string(APPEND failures "  ${count} entries instead of 7\n")
endif()
file(READ "${WORK}/suites.cmake" written)
if(NOT written MATCHES "TIMEOUT 840 ")
  string(APPEND failures "  a suite of 3 tests has no time-out of 600 + 2 x 120 s\n")
endif()
if(NOT written MATCHES "KV_CHECK=a b")
  string(APPEND failures "  the properties did not reach the entries\n")
endif()
if(failures)
  message(FATAL_ERROR "Suite entries are wrong:\n${failures}\nctest said:\n${out}\nJUnit:\n${xml}")
endif()
