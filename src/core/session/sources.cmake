target_sources(kv_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/session_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/punch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_room.cpp
)
