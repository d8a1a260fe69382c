target_sources(kv_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/channel_comp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compressor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dynamics_kinds.cpp
  ${CMAKE_CURRENT_LIST_DIR}/maximizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/multiband.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pro_comp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transient_shaper.cpp
)
