target_sources(kv_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/eq_band.cpp
  ${CMAKE_CURRENT_LIST_DIR}/eq_effect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/eq_modes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linear_phase.cpp
)
