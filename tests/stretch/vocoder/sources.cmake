target_sources(kv_stretch_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/frame_steps_test.cpp)
