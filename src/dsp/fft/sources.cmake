target_sources(kv_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fft.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fft_any.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fft_real.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fft_x86.cpp)
