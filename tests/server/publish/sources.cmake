target_sources(kv_server_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/monitor_excursion_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tap_publishers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tick_runtime_test.cpp
)
