target_sources(kv_platform_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/child_process_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ctrl_c_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/editor_window_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/heap_release_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/paths_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_watch_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processors_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread_test.cpp
)
