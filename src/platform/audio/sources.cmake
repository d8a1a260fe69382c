target_sources(kv_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/alsa_device_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_hosts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/error_notifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jack_client_life.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jack_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtaudio_errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/virtual_device.cpp
)
find_package(PkgConfig REQUIRED)
pkg_check_modules(KV_RTAUDIO REQUIRED IMPORTED_TARGET rtaudio)
pkg_check_modules(KV_JACK REQUIRED IMPORTED_TARGET jack)
pkg_check_modules(KV_ALSA REQUIRED IMPORTED_TARGET alsa)
target_link_libraries(kv_platform PUBLIC PkgConfig::KV_RTAUDIO PkgConfig::KV_JACK PkgConfig::KV_ALSA)
