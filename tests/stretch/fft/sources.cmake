target_sources(kv_stretch_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/stretch_fft_test.cpp)
