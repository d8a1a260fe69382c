target_sources(kv_synth_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/slot_params_test.cpp ${CMAKE_CURRENT_LIST_DIR}/envelope_block_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/voice_filter_block_test.cpp)
