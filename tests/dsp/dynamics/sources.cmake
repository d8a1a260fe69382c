target_sources(kv_dsp_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/channel_comp_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compressor_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dynamics_kinds_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/maximizer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/multiband_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pro_comp_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transient_shaper_test.cpp
)
