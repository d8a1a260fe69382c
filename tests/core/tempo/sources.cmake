target_sources(kv_core_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tempo_map_test.cpp
)
