target_sources(kv_synth PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/effect_rack.cpp)
