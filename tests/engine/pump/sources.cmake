target_sources(kv_engine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/diagnostics_step_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_host_replies_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/statistics_step_test.cpp
)
