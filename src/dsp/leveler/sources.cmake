target_sources(kv_dsp PRIVATE ${CMAKE_CURRENT_LIST_DIR}/leveler.cpp)
