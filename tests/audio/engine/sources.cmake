target_sources(kv_audio_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/audio_command_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_thread_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/collector_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_apply_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_room_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_capture_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load_accounting_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/observer_publish_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processor_topology_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_context_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_entry_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rt_guard_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/safety_limiter_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_builder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/viz_frame_test.cpp
)
