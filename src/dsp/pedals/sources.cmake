target_sources(kv_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/basic_pedals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/circuit_pedals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pedal_build.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pedal_kinds.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pedal_params.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pedalboard.cpp
)
