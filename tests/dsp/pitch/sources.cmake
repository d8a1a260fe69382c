target_sources(kv_dsp_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pitch_tracking_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pitch_fix_test.cpp)
