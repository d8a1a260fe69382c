target_sources(kv_dsp_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/master_limiter_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pro_limiter_test.cpp
)
