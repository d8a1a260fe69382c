target_sources(kv_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/room_correction.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitor_processor.cpp
)
