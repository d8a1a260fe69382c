target_sources(kv_server_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/midi_input_test.cpp
)
