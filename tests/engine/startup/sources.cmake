target_sources(kv_engine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/command_line_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash_markers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_pump_test.cpp
)
