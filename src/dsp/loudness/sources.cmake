target_sources(kv_dsp PRIVATE ${CMAKE_CURRENT_LIST_DIR}/loudness_meter.cpp ${CMAKE_CURRENT_LIST_DIR}/loudness_pair.cpp)
# Compiled alone: split off from a file of the batches, so those batches
# stay as they were.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/loudness_pair.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
