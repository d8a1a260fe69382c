target_sources(kv_dsp_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/amp_stage_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/guitar_rig_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_math_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nam_model_test.cpp
)
