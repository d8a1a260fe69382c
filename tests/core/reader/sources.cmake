target_sources(kv_core_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/json_scanner_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_peek_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record_schema_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_record_readers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/insert_tuning_mode_test.cpp
)
