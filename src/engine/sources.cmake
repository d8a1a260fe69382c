target_sources(kv_engine_lib PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash_markers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/descriptor_limit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diagnostics_step.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_pump.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lifetime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_host_replies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_stage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/statistics_step.cpp
)
