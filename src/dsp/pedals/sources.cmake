target_sources(kv_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/basic_pedals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/circuit_pedals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pedalboard.cpp
)
