target_sources(kv_server_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/monitor_excursion_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tap_publishers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tick_runtime_test.cpp
)
# Compiled alone: the files around it keep the unity batches they had.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/monitor_excursion_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
