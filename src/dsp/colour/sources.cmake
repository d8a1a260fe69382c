target_sources(kv_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/colour_kinds.cpp
)
