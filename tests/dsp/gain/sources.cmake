target_sources(kv_dsp_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/gain_ramp_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crossfade_slot_test.cpp)
