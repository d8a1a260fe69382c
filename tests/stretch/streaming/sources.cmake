target_sources(kv_stretch_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/streaming_stretcher_test.cpp ${CMAKE_CURRENT_LIST_DIR}/streaming_render_test.cpp)
