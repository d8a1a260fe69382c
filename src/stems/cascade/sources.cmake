target_sources(kv_stems PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cascade_members.cpp
  ${CMAKE_CURRENT_LIST_DIR}/side_files.cpp
)
