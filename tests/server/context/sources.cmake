target_sources(kv_server_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/event_text_test.cpp
)
