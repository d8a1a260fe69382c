target_sources(kv_acoustics_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/curve_ops_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitor_design_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stages_test.cpp
)
