# The allocation probe of the core tests (replacement operator new/delete
# that count per thread) proves the stretcher's audio-thread paths heap-free.
target_sources(kv_stretch_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/core/channel/alloc_probe.cpp)
target_include_directories(kv_stretch_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
# The stretcher's previous FFT, the yardstick of the FFT comparison tests.
target_sources(kv_stretch_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/stretch_fft_reference.cpp)
