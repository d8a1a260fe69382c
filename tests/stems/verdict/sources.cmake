target_sources(kv_stems_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/gpu_verdict_test.cpp
)
