target_sources(kv_dsp PRIVATE ${CMAKE_CURRENT_LIST_DIR}/loudness_meter.cpp ${CMAKE_CURRENT_LIST_DIR}/loudness_pair.cpp)
