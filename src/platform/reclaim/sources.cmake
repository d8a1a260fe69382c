target_sources(kv_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/stale_process.cpp
)
