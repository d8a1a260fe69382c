target_sources(kv_synth_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/effect_rack_test.cpp)
