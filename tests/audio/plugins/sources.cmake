target_sources(kv_audio_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/quarantine_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strict_json_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clap_load_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clap_process_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_host_commands_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_midi_queue_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_replies_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_call_runner_test.cpp
)

# The CLAP test plug-ins, built against our own declarations: one source,
# one file per fixture set.
foreach(_fixture IN ITEMS gain:1 latency:2 instrument:3 mixed:4 faults:5)
  string(REPLACE ":" ";" _pair ${_fixture})
  list(GET _pair 0 _name)
  list(GET _pair 1 _number)
  add_library(kv_clap_test_${_name} MODULE ${CMAKE_CURRENT_LIST_DIR}/clap_fixtures/test_plugins.cpp)
  target_include_directories(kv_clap_test_${_name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(kv_clap_test_${_name} PRIVATE KV_FIXTURE_FILE=${_number})
  set_target_properties(kv_clap_test_${_name} PROPERTIES PREFIX "" SUFFIX ".clap" OUTPUT_NAME "kv-test-${_name}"
    CXX_VISIBILITY_PRESET hidden LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-clap)
  add_dependencies(kv_audio_tests kv_clap_test_${_name})
endforeach()
# Only the files that load the plug-ins see their folder, so the rest of the
# test executable keeps its cached objects.
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/clap_load_test.cpp ${CMAKE_CURRENT_LIST_DIR}/clap_process_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_host_commands_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_call_runner_test.cpp
  TARGET_DIRECTORY kv_audio_tests
  PROPERTIES COMPILE_DEFINITIONS KV_TEST_CLAP_DIR="${CMAKE_BINARY_DIR}/test-clap")
