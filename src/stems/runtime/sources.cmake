target_sources(kv_stems PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ort_runtime.cpp
)
