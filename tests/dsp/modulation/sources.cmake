target_sources(kv_dsp_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/lfo_kinds_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rotary_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sweep_kinds_test.cpp)
