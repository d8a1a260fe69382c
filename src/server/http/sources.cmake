target_sources(kv_server PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/host_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/origin_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/top_level_peek.cpp
  ${CMAKE_CURRENT_LIST_DIR}/routes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws_doorbell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws_frame_chain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws_session_sources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/viz_session.cpp
)
# Compiled alone: one file more in the server's batches would move the
# batches behind it, where two command files' internal names of the same
# spelling would meet. The listener's file alone too: its using-directive
# for the networking aliases would reach the WebSocket files after it.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/http_connection.cpp ${CMAKE_CURRENT_LIST_DIR}/server.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
