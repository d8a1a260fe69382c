target_sources(kv_audio_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/audio_command_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hyper_stage_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/orchestra_stage_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_thread_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/block_start_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audition_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/live_notes_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/synth_guard_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chain_commands_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/guitar_commands_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/harmonizer_commands_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tap_commands_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chain_latency_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/collector_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_apply_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_room_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/offline_mix_fingerprint_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drum_commands_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_capture_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_stage_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/install_mailbox_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load_accounting_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/main_road_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/measurement_capture_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/measurement_stage_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitor_slot_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/observer_publish_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processor_topology_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_capture_road_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_context_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_entry_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rt_guard_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/safety_limiter_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settled_block_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_builder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport_tails_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/viz_frame_test.cpp
)
# Compiled alone: the room-measurement files leave the unity batches of the
# files around them as they were.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/measurement_stage_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/monitor_slot_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
