# Audio clip playback, buffer conversions and the offline clip tools.
target_sources(kv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/buffer_conversions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_player.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_body.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_edit_fade.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_playback.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_stretch_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_stretcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/offline_stretchers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/warp_render.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wsola.cpp
)
