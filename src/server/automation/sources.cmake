target_sources(kv_server PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/lane_values.cpp
  ${CMAKE_CURRENT_LIST_DIR}/automation_playback.cpp
  ${CMAKE_CURRENT_LIST_DIR}/automation_sends.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lane_start.cpp
)
