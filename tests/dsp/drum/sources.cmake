target_sources(kv_dsp_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/drum_voice_params_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drum_voice_test.cpp
)
