target_sources(kv_audio_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/buffer_conversions_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_fast_path_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_player_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_playback_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_stretch_engine_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/library_warp_render_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resample_reference.cpp
  ${CMAKE_CURRENT_LIST_DIR}/warp_render_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wsola_test.cpp
)
