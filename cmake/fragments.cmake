# Each subsystem folder lists its own files in a `sources.cmake` beside them
# (target_sources with ${CMAKE_CURRENT_LIST_DIR}-relative paths), so adding a
# subsystem touches only its own folder.
function(kv_include_fragments dir)
  file(GLOB_RECURSE _frags CONFIGURE_DEPENDS "${dir}/*/sources.cmake")
  list(SORT _frags)
  foreach(_f IN LISTS _frags)
    include(${_f})
  endforeach()
endfunction()

# kv_library(<target> [DEPS ...]): one static library per src/ folder.
# A folder without sources yet is an interface library, so the stack links.
macro(kv_library target)
  cmake_parse_arguments(_kl "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _kl_frags CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*/sources.cmake")
  if(_kl_frags)
    add_library(${target} STATIC)
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    # kv_json_instances: the code the precompiled header declares external.
    target_link_libraries(${target} PUBLIC ${_kl_DEPS} kv_json_instances)
    kv_warnings(${target})
    kv_unity(${target})
    # The libraries' shared precompiled header (cmake/precompiled.cmake):
    # standard, JSON and logging headers parsed once per build tree.
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake)
    target_precompile_headers(${target} REUSE_FROM kv_lib_pch)
    kv_include_fragments(${CMAKE_CURRENT_SOURCE_DIR})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${_kl_DEPS})
  endif()
endmacro()

# kv_library_part(<library> <part> <files>...): files of a library compiled
# as a set of their own, then archived into the library like its other
# files. In the unity tree they form their own batches, so files that
# instantiate the same heavy templates (the server's Boost.Beast users) meet
# in one unit instead of being spread over the library's batches by their
# place in the list. Same flags, definitions and precompiled header as the
# library's own files: called from the library's sources.cmake, after
# kv_library has set the library up.
function(kv_library_part library part)
  add_library(${part} OBJECT ${ARGN})
  get_target_property(_deps ${library} LINK_LIBRARIES)
  target_link_libraries(${part} PUBLIC ${_deps})
  target_include_directories(${part} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_include_directories(${part} PRIVATE ${PROJECT_SOURCE_DIR}/cmake)
  kv_warnings(${part})
  kv_unity(${part})
  target_precompile_headers(${part} REUSE_FROM kv_lib_pch)
  target_sources(${library} PRIVATE $<TARGET_OBJECTS:${part}>)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/test_suites.cmake)

# kv_test_executable(<lib>): tests/<lib>/<folder>/sources.cmake add to kv_<lib>_tests.
macro(kv_test_executable lib)
  add_executable(kv_${lib}_tests)
  target_link_libraries(kv_${lib}_tests PRIVATE kv_${lib} GTest::gtest GTest::gmock GTest::gtest_main)
  kv_warnings(kv_${lib}_tests)
  kv_unity_tests(kv_${lib}_tests)
  kv_use_test_pch(kv_${lib}_tests)
  kv_include_fragments(${CMAKE_CURRENT_SOURCE_DIR})
  kv_discover_test_suites(kv_${lib}_tests
    PROPERTIES ENVIRONMENT "LOCALAPPDATA=${CMAKE_BINARY_DIR}/test-localappdata")
endmacro()
