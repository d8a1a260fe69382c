target_sources(kv_stems_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/mdx_run_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/segment_run_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stem_merge_test.cpp
)
