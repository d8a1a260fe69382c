# The allocation probe of the core tests (replacement operator new/delete
# that count per thread) proves the real-time paths heap-free here too.
target_sources(kv_dsp_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/core/channel/alloc_probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime_alloc_test.cpp
)
target_include_directories(kv_dsp_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
