target_sources(kv_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fft.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fft_any.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fft_real.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fft_avx2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fft_avx512.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fft_radix4.cpp)
# Compiled alone so the library's other unity batches keep their make-up
# (some of their neighbours share private helper names).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/fft_any.cpp
                            ${CMAKE_CURRENT_LIST_DIR}/fft_avx512.cpp
                            ${CMAKE_CURRENT_LIST_DIR}/fft_radix4.cpp
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
