target_sources(kv_stems_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ort_runtime_test.cpp
)
