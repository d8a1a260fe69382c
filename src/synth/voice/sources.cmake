target_sources(kv_synth PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/envelope.cpp
  ${CMAKE_CURRENT_LIST_DIR}/matrix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/voice_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/voice_filter_trio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hyper_voice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slot_params.cpp
  ${CMAKE_CURRENT_LIST_DIR}/voice_render.cpp)
