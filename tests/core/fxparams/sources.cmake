target_sources(kv_core_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fx_kind_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_param_keys_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_params_json_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_params_test.cpp
)
