target_sources(kv_stems_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cascade_members_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/side_files_test.cpp
)
