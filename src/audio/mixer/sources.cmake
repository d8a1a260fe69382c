target_sources(kv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/render_stages.cpp
)
