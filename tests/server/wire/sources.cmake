target_sources(kv_server_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/engine_action_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/part_one_commands_test.cpp
)
