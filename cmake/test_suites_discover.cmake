# Run by ctest (through the include file kv_discover_test_suites writes):
# lists a GoogleTest executable's tests and writes the ctest entries, one per
# test suite. See test_suites.cmake for what the entries are.

# gtest's name patterns ("Suite.*", "Suite.Test?") as a CMake regular expression.
function(_kv_gtest_pattern_regex pattern out)
  string(REGEX REPLACE "([][.+^$()|\\\\])" "\\\\\\1" _re "${pattern}")
  string(REPLACE "*" ".*" _re "${_re}")
  string(REPLACE "?" "." _re "${_re}")
  set(${out} "^${_re}$" PARENT_SCOPE)
endfunction()

# gtest runs a test only on request when its suite or its own name starts
# with DISABLED_ (also after an instantiation prefix: "Prefix/DISABLED_Suite").
function(_kv_gtest_is_disabled name out)
  if(name MATCHES "^DISABLED_" OR name MATCHES "/DISABLED_")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The skip pattern for an entry that ran `count` tests: gtest names the
# number of skipped tests in its summary, so it matches only when all were.
function(_kv_all_skipped_regex count out)
  if(count EQUAL 1)
    set(${out} "\\[  SKIPPED \\] 1 test, listed below:" PARENT_SCOPE)
  else()
    set(${out} "\\[  SKIPPED \\] ${count} tests, listed below:" PARENT_SCOPE)
  endif()
endfunction()

function(kv_write_test_suites)
  cmake_parse_arguments(_w "" "EXECUTABLE;OUTPUT;WORKING_DIRECTORY;TIMEOUT;PROPERTIES" "OWN_PROCESS" ${ARGN})
  execute_process(COMMAND "${_w_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${_w_WORKING_DIRECTORY}"
    TIMEOUT ${_w_TIMEOUT}
    OUTPUT_VARIABLE _out
    ERROR_VARIABLE _err
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${_w_EXECUTABLE} failed (${_rc}):\n${_out}\n${_err}")
  endif()

  set(_own_regexes "")
  foreach(_pattern IN LISTS _w_OWN_PROCESS)
    _kv_gtest_pattern_regex("${_pattern}" _re)
    list(APPEND _own_regexes "${_re}")
  endforeach()

  # Names never hold ';' or brackets, but printed parameters ("# GetParam() =
  # ...") may: they would split or join CMake list items, so they go first.
  string(REPLACE ";" " " _out "${_out}")
  string(REPLACE "[" " " _out "${_out}")
  string(REPLACE "]" " " _out "${_out}")
  string(REPLACE "\n" ";" _lines "${_out}")

  set(_exe "[==[${_w_EXECUTABLE}]==]")
  set(_common "WORKING_DIRECTORY [==[${_w_WORKING_DIRECTORY}]==]${_w_PROPERTIES}")
  set(_script "# Written by kv_write_test_suites from ${_w_EXECUTABLE} --gtest_list_tests\n")
  set(_suite "")
  set(_suites "")
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^([A-Za-z0-9_/]+)\\.( .*)?$")
      set(_suite "${CMAKE_MATCH_1}")
      list(APPEND _suites "${_suite}")
      set(_enabled_${_suite} 0)
      set(_alone_${_suite} "")
      set(_disabled_${_suite} "")
    elseif(_suite AND _line MATCHES "^  ([A-Za-z0-9_/]+)( .*)?$")
      set(_test "${CMAKE_MATCH_1}")
      set(_full "${_suite}.${_test}")
      _kv_gtest_is_disabled("${_suite}" _suite_off)
      _kv_gtest_is_disabled("${_test}" _test_off)
      if(_suite_off OR _test_off)
        list(APPEND _disabled_${_suite} "${_test}")
        continue()
      endif()
      set(_own FALSE)
      foreach(_re IN LISTS _own_regexes)
        if(_full MATCHES "${_re}")
          set(_own TRUE)
        endif()
      endforeach()
      if(_own)
        list(APPEND _alone_${_suite} "${_test}")
      else()
        math(EXPR _enabled_${_suite} "${_enabled_${_suite}} + 1")
      endif()
    endif()
  endforeach()

  _kv_all_skipped_regex(1 _skip_one)
  foreach(_suite IN LISTS _suites)
    set(_count ${_enabled_${_suite}})
    if(_count GREATER 0)
      set(_filter "${_suite}.*")
      if(_alone_${_suite})
        list(TRANSFORM _alone_${_suite} PREPEND "${_suite}." OUTPUT_VARIABLE _left_out)
        list(JOIN _left_out ":" _left_out)
        string(APPEND _filter "-${_left_out}")
      endif()
      _kv_all_skipped_regex(${_count} _skip)
      # A suite takes as long as its tests together: the 600 s a single test
      # gets by default, and 120 s more for each further test (a suite of 8
      # took 552 s on four processors at load 40). A TIMEOUT among the
      # executable's own properties comes later and wins.
      math(EXPR _timeout "600 + 120 * (${_count} - 1)")
      string(APPEND _script
        "add_test([==[${_suite}.*]==] ${_exe} [==[--gtest_filter=${_filter}]==])\n"
        "set_tests_properties([==[${_suite}.*]==] PROPERTIES WORKING_DIRECTORY [==[${_w_WORKING_DIRECTORY}]==] "
        "TIMEOUT ${_timeout}${_w_PROPERTIES} SKIP_REGULAR_EXPRESSION [==[${_skip}]==])\n")
    endif()
    foreach(_test IN LISTS _alone_${_suite})
      string(APPEND _script
        "add_test([==[${_suite}.${_test}]==] ${_exe} [==[--gtest_filter=${_suite}.${_test}]==])\n"
        "set_tests_properties([==[${_suite}.${_test}]==] PROPERTIES ${_common} SKIP_REGULAR_EXPRESSION [==[${_skip_one}]==])\n")
    endforeach()
    # Listed as disabled, under the name without the prefix, as ctest's own
    # gtest discovery does.
    foreach(_test IN LISTS _disabled_${_suite})
      string(REGEX REPLACE "(^|[./])DISABLED_" "\\1" _name "${_suite}.${_test}")
      string(APPEND _script
        "add_test([==[${_name}]==] ${_exe} [==[--gtest_filter=${_suite}.${_test}]==] --gtest_also_run_disabled_tests)\n"
        "set_tests_properties([==[${_name}]==] PROPERTIES ${_common} DISABLED TRUE)\n")
    endforeach()
  endforeach()
  file(WRITE "${_w_OUTPUT}" "${_script}")
endfunction()
