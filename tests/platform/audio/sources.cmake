target_sources(kv_platform_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/alsa_device_list_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/error_notifier_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtaudio_errors_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/virtual_device_test.cpp
)
