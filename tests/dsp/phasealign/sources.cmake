target_sources(kv_dsp_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/phase_align_test.cpp)
