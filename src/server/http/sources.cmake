target_sources(kv_server PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/host_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/origin_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/top_level_peek.cpp
  ${CMAKE_CURRENT_LIST_DIR}/routes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws_session.cpp
)
