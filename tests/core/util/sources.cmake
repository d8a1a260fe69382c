target_sources(kv_core_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/number_format_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_writer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utf8_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/convert_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_clock_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/atomic_file_test.cpp
)
