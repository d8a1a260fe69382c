target_sources(kv_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/observer_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/seq_table.cpp
)
