target_sources(kv_core_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/midi_modifiers_test.cpp
)
target_sources(kv_core_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/rig_blend_test.cpp
)
target_sources(kv_core_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/midi_rules_test.cpp
)
target_sources(kv_core_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/live_input_targets_test.cpp
)
