target_sources(kv_dsp_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/room_correction_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitor_processor_test.cpp
)
# Compiled alone: the files around it keep the unity batches they had.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/monitor_processor_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
