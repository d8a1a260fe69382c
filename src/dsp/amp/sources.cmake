target_sources(kv_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/amp_stage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_taps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/guitar_rig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_math.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nam_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nam_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recurrent_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wavenet_model.cpp
)
