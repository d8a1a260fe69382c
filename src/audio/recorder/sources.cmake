target_sources(kv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/recorder.cpp
)
# The recorder's render stage.
target_sources(kv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/render_capture.cpp
)
