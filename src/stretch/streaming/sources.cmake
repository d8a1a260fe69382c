target_sources(kv_stretch PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/streaming_stretcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/streaming_hop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/streaming_render.cpp
)
