target_sources(kv_synth PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/string_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bowed_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blown_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blown_instruments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/physical_osc.cpp)
