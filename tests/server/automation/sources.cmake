target_sources(kv_server_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/automation_playback_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/automation_render_guard_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lane_targets_test.cpp
)
