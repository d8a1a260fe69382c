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
# A forked child inherits the Ctrl-C count and the once-only registration of
# its parent, so a child's "first" Ctrl-C would already be its second once an
# earlier test of the process has raised one: these two fork from a process
# that has never registered.
set_property(TARGET kv_platform_tests APPEND PROPERTY KV_TESTS_IN_OWN_PROCESS
  "CtrlC.ASecondCtrlCEndsAShutdownThatHangs"
  "CtrlC.AShutdownThatHangsEndsAfterTheGrace")
