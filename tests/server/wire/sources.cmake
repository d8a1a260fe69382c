target_sources(kv_server_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/engine_action_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_readers_test.cpp
)

# A few seconds of the wire fuzzer on every test pass of a fuzz build (the
# target exists only with KV_FUZZ=ON and clang). Finds go to the build tree.
if(TARGET kv-wire-fuzz)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/wire-fuzz-corpus)
  add_test(NAME wire_fuzz_smoke
           COMMAND kv-wire-fuzz -max_total_time=5 -rss_limit_mb=4096
                   ${CMAKE_BINARY_DIR}/wire-fuzz-corpus ${PROJECT_SOURCE_DIR}/tools/wire-fuzz/corpus)
endif()
