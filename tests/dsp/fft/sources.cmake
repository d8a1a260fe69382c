target_sources(kv_dsp_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fft_any_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fft_test.cpp)
