target_sources(kv_dsp_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/delay_lines_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pro_delay_test.cpp
)
