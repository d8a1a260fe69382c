target_sources(kv_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/detail/overlap_save.cpp
  ${CMAKE_CURRENT_LIST_DIR}/partitioned_convolver.cpp
)
