target_sources(kv_acoustics PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/measurement_sweep.cpp
)
