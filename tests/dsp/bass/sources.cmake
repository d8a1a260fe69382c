target_sources(kv_dsp_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bass_stages_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bass_effect_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bass_tap_test.cpp)
