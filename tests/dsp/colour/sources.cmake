target_sources(kv_dsp_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/colour_kinds_test.cpp)
