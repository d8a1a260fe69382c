target_sources(kv_audio_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/quarantine_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strict_json_test.cpp
)
