target_sources(kv_server_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/origin_check_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_rules_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/routes_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_socket_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_limits_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stale_process_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/untrusted_text_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_snapshot_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/departed_client_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reply_routing_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lag_snapshot_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lagged_job_outcome_test.cpp
)
