target_sources(kv_counterpoint_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/counterpoint_wire_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/domains_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rules_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shape_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/search_test.cpp
)
