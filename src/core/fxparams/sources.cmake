target_sources(kv_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/eq_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_kind.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_param_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_params.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_params_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_resolved.cpp
  ${CMAKE_CURRENT_LIST_DIR}/legacy_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/effect_patches.cpp
)
