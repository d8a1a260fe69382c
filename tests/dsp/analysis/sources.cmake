target_sources(kv_dsp_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/coherence_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filter_banks_test.cpp)
