target_sources(kv_stretch PRIVATE ${CMAKE_CURRENT_LIST_DIR}/stretch_fft.cpp)
