target_sources(kv_stems PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ort_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stem_session.cpp
)
