target_sources(kv_synth_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/additive_granular_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tables_fm_wavetable_test.cpp ${CMAKE_CURRENT_LIST_DIR}/unison_lanes_test.cpp)
