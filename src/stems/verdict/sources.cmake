target_sources(kv_stems PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/gpu_verdict.cpp
)
