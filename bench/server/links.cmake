# The plug-in scan benchmark runs the release engine as its probe child on
# the gain test plug-in, built here from the tests' fixture source so the
# release tree needs no test targets.
if(_name STREQUAL "plugin_scan_bench")
  add_library(kv_bench_scan_gain MODULE ${PROJECT_SOURCE_DIR}/tests/audio/plugins/clap_fixtures/test_plugins.cpp)
  target_include_directories(kv_bench_scan_gain PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(kv_bench_scan_gain PRIVATE KV_FIXTURE_FILE=1)
  set_target_properties(kv_bench_scan_gain PROPERTIES PREFIX "" SUFFIX ".clap" OUTPUT_NAME "kv-bench-scan-gain"
    CXX_VISIBILITY_PRESET hidden LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-scan)
  add_dependencies(${_t} kv_bench_scan_gain kv-engine)
  target_compile_definitions(${_t} PRIVATE KV_BENCH_SCAN_DIR="${CMAKE_BINARY_DIR}/bench-scan"
    KV_BENCH_ENGINE="$<TARGET_FILE:kv-engine>")
endif()

# The stem job benchmark writes the tests' stand-in model (compiled in from
# its source) and runs it on the runtime copied beside it.
if(_name STREQUAL "stem_job_bench")
  target_sources(${_t} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/onnx_stand_in.cpp)
  target_include_directories(${_t} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  kv_copy_inference_runtime(${_t})
endif()
