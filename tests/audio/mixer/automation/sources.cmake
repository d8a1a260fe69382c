target_sources(kv_audio_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/automation_lanes_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lane_fx_params_test.cpp
)
