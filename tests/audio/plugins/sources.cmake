target_sources(kv_audio_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/quarantine_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strict_json_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clap_load_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clap_process_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_host_commands_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_midi_queue_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_replies_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_call_runner_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_gui_call_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_host_inbox_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_reset_test.cpp
)

# The CLAP test plug-ins, built against our own declarations: one source,
# one file per fixture set.
foreach(_fixture IN ITEMS gain:1 latency:2 instrument:3 mixed:4 faults:5 ring:6)
  string(REPLACE ":" ";" _pair ${_fixture})
  list(GET _pair 0 _name)
  list(GET _pair 1 _number)
  add_library(kv_clap_test_${_name} MODULE ${CMAKE_CURRENT_LIST_DIR}/clap_fixtures/test_plugins.cpp)
  target_include_directories(kv_clap_test_${_name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(kv_clap_test_${_name} PRIVATE KV_FIXTURE_FILE=${_number})
  set_target_properties(kv_clap_test_${_name} PROPERTIES PREFIX "" SUFFIX ".clap" OUTPUT_NAME "kv-test-${_name}"
    CXX_VISIBILITY_PRESET hidden LIBRARY_OUTPUT_DIRECTORY ${KV_TEST_CLAP_DIR})
  add_dependencies(kv_audio_tests kv_clap_test_${_name})
endforeach()
# CLAP effects with X11 editors (the editor hosting tests, under Xvfb).
find_package(X11 REQUIRED)
add_library(kv_clap_test_editor MODULE ${CMAKE_CURRENT_LIST_DIR}/clap_fixtures/editor_plugins.cpp)
target_include_directories(kv_clap_test_editor PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kv_clap_test_editor PRIVATE X11::X11)
set_target_properties(kv_clap_test_editor PROPERTIES PREFIX "" SUFFIX ".clap" OUTPUT_NAME "kv-test-editor"
  CXX_VISIBILITY_PRESET hidden LIBRARY_OUTPUT_DIRECTORY ${KV_TEST_CLAP_DIR})
add_dependencies(kv_audio_tests kv_clap_test_editor)
# The files that load the plug-ins find their folders in test_plugin_dirs.hpp.
target_include_directories(kv_audio_tests PRIVATE ${KV_TEST_GENERATED_DIR})

# The VST3 test bundles, built against our own declarations: one source, one
# bundle per fixture (Name.vst3/Contents/<arch>-linux/Name.so).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set(_vst3_arch aarch64-linux)
else()
  set(_vst3_arch x86_64-linux)
endif()
foreach(_fixture IN ITEMS KvGain:1 KvBadEntry:2 KvSynth:3 KvMono:4 KvFaults:5 KvRing:6)
  string(REPLACE ":" ";" _pair ${_fixture})
  list(GET _pair 0 _name)
  list(GET _pair 1 _number)
  add_library(kv_vst3_test_${_name} MODULE ${CMAKE_CURRENT_LIST_DIR}/vst3_fixtures/test_vst3.cpp)
  target_include_directories(kv_vst3_test_${_name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(kv_vst3_test_${_name} PRIVATE KV_VST3_FIXTURE=${_number})
  set_target_properties(kv_vst3_test_${_name} PROPERTIES PREFIX "" SUFFIX ".so" OUTPUT_NAME "${_name}"
    CXX_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY ${KV_TEST_VST3_DIR}/${_name}.vst3/Contents/${_vst3_arch})
  add_dependencies(kv_audio_tests kv_vst3_test_${_name})
endforeach()
# A VST3 effect with an X11 editor run by the host's run loop (the editor
# hosting tests, under Xvfb).
add_library(kv_vst3_test_KvEditor MODULE ${CMAKE_CURRENT_LIST_DIR}/vst3_fixtures/editor_vst3.cpp)
target_include_directories(kv_vst3_test_KvEditor PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kv_vst3_test_KvEditor PRIVATE X11::X11)
set_target_properties(kv_vst3_test_KvEditor PROPERTIES PREFIX "" SUFFIX ".so" OUTPUT_NAME "KvEditor"
  CXX_VISIBILITY_PRESET hidden
  LIBRARY_OUTPUT_DIRECTORY ${KV_TEST_VST3_DIR}/KvEditor.vst3/Contents/${_vst3_arch})
add_dependencies(kv_audio_tests kv_vst3_test_KvEditor)
target_sources(kv_audio_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/vst3_editor_test.cpp)
# Its using-directive of the VST3 declarations would reach the other VST3
# tests of its batch, which say it in another namespace.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vst3_editor_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# Editor frames on an Xvfb server of the test's own.
target_sources(kv_audio_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/editor_frame_x_test.cpp)
target_link_libraries(kv_audio_tests PRIVATE X11::X11)
# Xlib's macros (None, Bool, Status) would reach every file after it in a
# batch: compiled alone.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/editor_frame_x_test.cpp TARGET_DIRECTORY kv_audio_tests
  PROPERTIES INCLUDE_DIRECTORIES ${PROJECT_SOURCE_DIR}/tests SKIP_UNITY_BUILD_INCLUSION ON)

# Probe and inspection: the parent side, the module inspection and the
# catalogue, with plug-ins that misbehave while their module is opened.
target_sources(kv_audio_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/plugin_probe_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_inspect_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_catalog_test.cpp
)
foreach(_fixture IN ITEMS crash:1 hang:2 chatty:3 helper:4 odd:5)
  string(REPLACE ":" ";" _pair ${_fixture})
  list(GET _pair 0 _name)
  list(GET _pair 1 _number)
  add_library(kv_probe_clap_${_name} MODULE ${CMAKE_CURRENT_LIST_DIR}/probe_fixtures/probe_clap.cpp)
  target_include_directories(kv_probe_clap_${_name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(kv_probe_clap_${_name} PRIVATE KV_PROBE_CLAP=${_number})
  set_target_properties(kv_probe_clap_${_name} PROPERTIES PREFIX "" SUFFIX ".clap" OUTPUT_NAME "kv-probe-${_name}"
    CXX_VISIBILITY_PRESET hidden LIBRARY_OUTPUT_DIRECTORY ${KV_TEST_PROBE_DIR})
  add_dependencies(kv_audio_tests kv_probe_clap_${_name})
endforeach()
foreach(_fixture IN ITEMS ProbeNoFactory:1 ProbePlainFactory:2 ProbeInstrument:3 ProbeEffects:4)
  string(REPLACE ":" ";" _pair ${_fixture})
  list(GET _pair 0 _name)
  list(GET _pair 1 _number)
  add_library(kv_probe_vst3_${_name} MODULE ${CMAKE_CURRENT_LIST_DIR}/probe_fixtures/probe_vst3.cpp)
  target_include_directories(kv_probe_vst3_${_name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(kv_probe_vst3_${_name} PRIVATE KV_PROBE_VST3=${_number})
  set_target_properties(kv_probe_vst3_${_name} PROPERTIES PREFIX "" SUFFIX ".so" OUTPUT_NAME "${_name}"
    CXX_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY ${KV_TEST_PROBE_DIR}/${_name}.vst3/Contents/${_vst3_arch})
  add_dependencies(kv_audio_tests kv_probe_vst3_${_name})
endforeach()

# The microtuning master: the state over a library double, and a stand-in
# library the engine finds through the loader's search path.
target_sources(kv_audio_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/mts_master_test.cpp)
add_library(kv_mts_standin MODULE ${CMAKE_CURRENT_LIST_DIR}/probe_fixtures/mts_standin.cpp)
set_target_properties(kv_mts_standin PROPERTIES PREFIX "" SUFFIX ".so" OUTPUT_NAME "libMTSMaster"
  CXX_VISIBILITY_PRESET hidden LIBRARY_OUTPUT_DIRECTORY ${KV_TEST_MTS_DIR})
add_dependencies(kv_audio_tests kv_mts_standin)

# The VST3 hosting tests: the last of the folder's files, since their
# using-directive for the VST3 declarations would reach the plug-in tests
# after them in a unity batch.
target_sources(kv_audio_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/vst3_real_instrument_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vst3_test.cpp)
