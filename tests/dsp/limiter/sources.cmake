target_sources(kv_dsp_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/master_limiter_test.cpp)
