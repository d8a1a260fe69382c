target_sources(kv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/recorder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/take_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wav_writer.cpp
)
