target_sources(kv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/audio_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_hosts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audition.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chain_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chain_latency.cpp
  ${CMAKE_CURRENT_LIST_DIR}/collector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_apply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_room.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drum_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/guitar_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/harmonizer_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tap_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_stage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/install_mailbox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/instrument_rest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load_accounting.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loop_wrap_values.cpp
  ${CMAKE_CURRENT_LIST_DIR}/master_stage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitor_slot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/measurement_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/measurement_stage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/observer_publish.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processor_topology.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_stages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/safety_limiter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settled_frames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stop_fade.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_release.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_supervision.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strip_views.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport_chain_rest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/viz_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/viz_pump.cpp
)
# The plug-in host's replies installed on the strips, and its render stages.
target_sources(kv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/plugin_replies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_stages.cpp
)
# The live-note queue and its routing to the instruments.
target_sources(kv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/live_notes.cpp
)
# Compiled alone: its helpers in kv::audio::stream_call (log, supervise,
# device_name_or) would meet or hide the stream builder's of those names.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/stream_supervision.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
