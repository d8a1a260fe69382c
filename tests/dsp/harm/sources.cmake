target_sources(kv_dsp_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/harmony_map_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/harmonizer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/harm_telemetry_test.cpp)
