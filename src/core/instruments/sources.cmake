target_sources(kv_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/drum_event_wire.cpp
)
# A track's MIDI note modifiers and the way clip notes pass through them.
target_sources(kv_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/midi_modifiers.cpp
)
# The layer split and blend of an instrument rig's insert layout.
target_sources(kv_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/rig_blend.cpp
)
# Live-input transformer rules and expression maps.
target_sources(kv_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/midi_rules.cpp
)
target_sources(kv_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/live_input_targets.cpp
)
