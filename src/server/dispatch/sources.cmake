target_sources(kv_server PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/midi_port_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport_tasks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_properties.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixer_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitoring_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_midi_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_settings_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_relay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/counterpoint_job.cpp
  ${CMAKE_CURRENT_LIST_DIR}/counterpoint_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sequencer_arms.cpp
)
