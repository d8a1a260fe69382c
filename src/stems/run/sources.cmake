target_sources(kv_stems PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/mdx_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/segment_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stem_model.cpp
)
