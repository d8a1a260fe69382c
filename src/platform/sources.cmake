target_sources(kv_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ctrl_c.cpp
  ${CMAKE_CURRENT_LIST_DIR}/editor_display.cpp
  ${CMAKE_CURRENT_LIST_DIR}/editor_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/heap_release.cpp
  ${CMAKE_CURRENT_LIST_DIR}/midi_output_jack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/midi_ports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/midi_ports_jack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_exit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_watch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread.cpp
)
include(${CMAKE_CURRENT_LIST_DIR}/audio/sources.cmake)
find_package(PkgConfig REQUIRED)
pkg_check_modules(KV_RTMIDI REQUIRED IMPORTED_TARGET rtmidi)
target_link_libraries(kv_platform PUBLIC PkgConfig::KV_RTMIDI)
# Plug-in editor frames: Xlib only (libx11-dev).
find_package(X11 REQUIRED)
# Private: no consumer sees the X headers (their compile flags stay as
# they were); a static library still hands the link on.
target_link_libraries(kv_platform PRIVATE X11::X11)
# Xlib's macros (None, Bool, Status, True, False) would reach the next file
# of a unity batch.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/editor_display.cpp ${CMAKE_CURRENT_LIST_DIR}/editor_window.cpp
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
