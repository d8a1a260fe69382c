target_sources(kv_server_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dispatch_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport_order_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixer_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitoring_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_midi_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_settings_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_relay_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/counterpoint_job_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sequencer_arms_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_arms_test.cpp
)
