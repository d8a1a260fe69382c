# Transport event schedules: notes, controllers, drum hits and clicks.
target_sources(kv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/note_takers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schedules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/started_notes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport_events.cpp
)
