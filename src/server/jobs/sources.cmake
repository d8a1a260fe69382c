target_sources(kv_server PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/render_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_media.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_watchdog.cpp
)
