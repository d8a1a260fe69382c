target_sources(kv_synth PRIVATE ${CMAKE_CURRENT_LIST_DIR}/oscillator.cpp ${CMAKE_CURRENT_LIST_DIR}/additive.cpp ${CMAKE_CURRENT_LIST_DIR}/granular.cpp)
