target_sources(kv_synth PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/hyper_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_render.cpp)
