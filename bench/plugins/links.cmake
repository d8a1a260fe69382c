# The editor benchmark runs the host thread under an Xvfb of its own with the
# editor test plug-ins, built here from the tests' fixture source.
if(_name STREQUAL "plugin_editor_bench")
  find_package(X11 REQUIRED)
  add_library(kv_bench_clap_editor MODULE ${PROJECT_SOURCE_DIR}/tests/audio/plugins/clap_fixtures/editor_plugins.cpp)
  target_include_directories(kv_bench_clap_editor PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kv_bench_clap_editor PRIVATE X11::X11)
  set_target_properties(kv_bench_clap_editor PROPERTIES PREFIX "" SUFFIX ".clap" OUTPUT_NAME "kv-bench-editor"
    CXX_VISIBILITY_PRESET hidden LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-clap)
  add_dependencies(${_t} kv_bench_clap_editor)
  target_include_directories(${_t} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${_t} PRIVATE X11::X11)
  target_compile_definitions(${_t} PRIVATE KV_BENCH_CLAP_DIR="${CMAKE_BINARY_DIR}/bench-clap")
endif()
