target_sources(kv_plugins PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/plugin_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_host_inbox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mts_master.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_inspect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_catalog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/probe_child.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quarantine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strict_json.cpp
)
# CLAP hosting: declarations, loading, processing.
target_sources(kv_plugins PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/clap_instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clap_lifecycle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clap_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clap_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_host_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_midi_queue.cpp
)
# Every instance back to rest before a render.
target_sources(kv_plugins PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/plugin_reset.cpp
)
# Deadline-bounded plug-in calls and the crash marker written by the signal
# handler.
target_sources(kv_plugins PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/plugin_call_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_crash_signal.cpp
)
# VST3 hosting: declarations, shared host objects, instances.
target_sources(kv_plugins PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/vst3_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vst3_instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vst3_process.cpp
)
# Plug-in editors in X11 frame windows and the host loop's descriptors.
target_sources(kv_plugins PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/plugin_editors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_host_poll.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vst3_editor.cpp
)
