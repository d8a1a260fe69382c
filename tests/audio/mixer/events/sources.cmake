target_sources(kv_audio_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/started_notes_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport_events_test.cpp
)
