target_sources(kv_stems_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/session_cache_test.cpp
)
