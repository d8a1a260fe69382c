target_sources(kv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/analysis_tap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spatial_tap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tap_buffers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tap_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/viz_tap.cpp
)
