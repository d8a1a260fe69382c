target_sources(kv_synth_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/string_bowed_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blown_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/string_tuning_test.cpp)
