target_sources(kv_orchestra_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/orchestra_rack_test.cpp)
