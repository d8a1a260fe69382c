target_sources(kv_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/delay_lines.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pro_delay.cpp
)
