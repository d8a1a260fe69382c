target_sources(kv_server_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/engine_action_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_readers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/instrument_command_readers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_command_readers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_set_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_readers_two_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protocol_reference_test.cpp
)

# Schema misuse must not compile. Each case of schema_misuse.cpp is compiled
# alone and must fail with its own diagnostic; case 0, the control, must
# compile cleanly.
set(_kv_schema_cases
  ""
  "must be members of the struct named after the kind"
  "every field of a schema must be a member of the schema's record type"
  "no matching function for call to"
  "two fields of a schema share a key"
  "an optional field must be a std::optional member"
  "a schema holds at most 64 fields"
  "a group reads a kind that the kind table gives to another group"
  "a group reads a kind twice"
  "a kind of this group has no reader"
)
set(_kv_case 0)
foreach(_kv_expect IN LISTS _kv_schema_cases)
  add_test(NAME schema_compile_check_${_kv_case}
           COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DSRC_DIR=${PROJECT_SOURCE_DIR}/src
                   -DSOURCE=${CMAKE_CURRENT_LIST_DIR}/compile_fail/schema_misuse.cpp -DCASE=${_kv_case}
                   "-DEXPECT=${_kv_expect}" -P ${CMAKE_CURRENT_LIST_DIR}/compile_fail/expect_compile.cmake)
  kv_cpu_bound_test(schema_compile_check_${_kv_case})
  math(EXPR _kv_case "${_kv_case} + 1")
endforeach()

# A few seconds of the wire fuzzer on every test pass of a fuzz build (the
# target exists only with KV_FUZZ=ON and clang). Finds go to the build tree.
if(TARGET kv-wire-fuzz)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/wire-fuzz-corpus)
  add_test(NAME wire_fuzz_smoke
           COMMAND kv-wire-fuzz -max_total_time=5 -rss_limit_mb=4096
                   ${CMAKE_BINARY_DIR}/wire-fuzz-corpus ${PROJECT_SOURCE_DIR}/tools/wire-fuzz/corpus)
  kv_cpu_bound_test(wire_fuzz_smoke)
endif()

# The protocol reference check reads docs/protocol.md and src/ of the checkout.
target_include_directories(kv_server_tests PRIVATE ${KV_TEST_GENERATED_DIR})
