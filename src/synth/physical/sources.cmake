target_sources(kv_synth PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/string_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bowed_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blown_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blown_instruments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/physical_osc.cpp)
# Compiled alone: split off from a file of the batches, so those batches
# stay as they were.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/blown_instruments.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
