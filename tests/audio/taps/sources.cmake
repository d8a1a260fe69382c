target_sources(kv_audio_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/analysis_tap_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spatial_tap_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tap_realtime_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tap_registry_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/viz_tap_test.cpp
)
