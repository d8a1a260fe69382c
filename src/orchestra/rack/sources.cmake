target_sources(kv_orchestra PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/orchestra_rack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/orchestra_controls.cpp)
