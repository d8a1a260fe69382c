target_sources(kv_server_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dispatch_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitor_correction_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/orchestra_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_install_order_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sampler_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport_order_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/midi_port_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixer_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitoring_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_midi_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_settings_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_relay_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/counterpoint_job_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sequencer_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/send_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_edit_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_settings_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/asset_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drum_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/live_note_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tap_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tap_remount_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/marker_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/measurement_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_view_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/guitar_board_arms_test.cpp
)
# Compiled alone, so the batches of the files after them stay as they were.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/monitor_correction_arms_test.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/measurement_arms_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
