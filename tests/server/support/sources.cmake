target_sources(kv_server_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/server_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_app.cpp
)
target_link_libraries(kv_server_tests PRIVATE kv_test_net)
