target_sources(kv_dsp_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/eq_band_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linear_phase_test.cpp
)
