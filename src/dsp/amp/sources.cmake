target_sources(kv_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/amp_stage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/guitar_rig.cpp
)
