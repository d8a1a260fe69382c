target_sources(kv_server PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/engine_action.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/arrangement_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/marker_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/warp_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drum_synth_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/orchestra_device_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_host_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/send_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_routing_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_midi_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/show_action.cpp
)
