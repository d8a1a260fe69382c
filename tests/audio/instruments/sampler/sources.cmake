target_sources(kv_audio_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/drum_sample_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sampler_ahead_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sampler_build_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sampler_patch_json_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sampler_play_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sampler_stage_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sampler_voice_filter_test.cpp
)
