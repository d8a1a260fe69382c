target_sources(kv_dsp_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/room_correction_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitor_processor_test.cpp
)
