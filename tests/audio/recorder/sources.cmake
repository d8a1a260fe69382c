target_sources(kv_audio_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/recorder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_capture_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/take_file_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wav_writer_test.cpp
)
