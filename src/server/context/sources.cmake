target_sources(kv_server PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/app_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_id.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_routing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/job_results.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_excerpt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_limit.cpp
)
