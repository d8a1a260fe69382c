target_sources(kv_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/room_correction.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitor_processor.cpp
)
# Compiled alone: the files around it keep the unity batches they had.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/monitor_processor.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
