target_sources(kv_acoustics_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/measurement_sweep_test.cpp
)
