# The bass effect: its block parameters, its pitch-driven stages and the
# per-sample processor.
target_sources(kv_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bass_params.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bass_stages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bass_effect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bass_tap.cpp)
