target_sources(kv_platform_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/virtual_device_test.cpp
)
