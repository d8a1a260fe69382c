target_sources(kv_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/eq_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/effect_patches.cpp
)
