target_sources(kv_acoustics PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/biquad_sections.cpp
  ${CMAKE_CURRENT_LIST_DIR}/channel_correction.cpp
  ${CMAKE_CURRENT_LIST_DIR}/display_curves.cpp
  ${CMAKE_CURRENT_LIST_DIR}/eq_fit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fdw.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fft_plans.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filter_set.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linear_phase_fir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/modal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mode_filters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitor_design.cpp
  ${CMAKE_CURRENT_LIST_DIR}/response.cpp
  ${CMAKE_CURRENT_LIST_DIR}/subsonic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/target_curve.cpp
)
