target_sources(kv_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/lfo_kinds.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rotary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sweep_kinds.cpp
)
