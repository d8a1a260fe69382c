target_sources(kv_server PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_scan_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mts_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hyper_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_install_order.cpp
  ${CMAKE_CURRENT_LIST_DIR}/orchestra_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tap_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/midi_port_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport_tasks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_properties.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixer_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitoring_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitor_correction_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_midi_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_settings_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_relay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/counterpoint_job.cpp
  ${CMAKE_CURRENT_LIST_DIR}/counterpoint_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sequencer_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_job_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/send_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_version_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/take_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_property_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_settings_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/asset_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drum_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drum_schedule.cpp
  ${CMAKE_CURRENT_LIST_DIR}/live_note_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/marker_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/measurement_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_view_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_clip_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/guitar_arms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_chain_mount.cpp
)
# Compiled alone: the room-measurement files leave the unity batches of the
# files around them as they were.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/measurement_arms.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
