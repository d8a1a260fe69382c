target_sources(kv_core_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/observer_state_test.cpp
)
