target_sources(kv_synth PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/envelope.cpp
  ${CMAKE_CURRENT_LIST_DIR}/matrix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/voice_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/voice_filter_lanes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hyper_voice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slot_params.cpp
  ${CMAKE_CURRENT_LIST_DIR}/voice_render.cpp)
# Compiled alone: split off from a file of the batches, so those batches
# stay as they were.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/voice_filter_lanes.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
