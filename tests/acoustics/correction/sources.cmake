target_sources(kv_acoustics_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/monitor_design_test.cpp
)
