target_sources(kv_core_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_text_test.cpp
)
# Logging installs once per process (a second install is refused, which the
# test checks), so the test must make the first install of its process.
set_property(TARGET kv_core_tests APPEND PROPERTY KV_TESTS_IN_OWN_PROCESS
  "Logging.InstallAppliesFilterAndRefusesASecondInstall")
