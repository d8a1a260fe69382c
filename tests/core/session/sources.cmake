target_sources(kv_core_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/session_state_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_json_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_json_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_json_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/punch_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_room_test.cpp
)
