target_sources(kv_synth_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/hyper_engine_test.cpp)
