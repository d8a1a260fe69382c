target_sources(kv_dsp_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/no_alloc_test.cpp ${CMAKE_CURRENT_LIST_DIR}/sample_guard_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fast_math_test.cpp)
