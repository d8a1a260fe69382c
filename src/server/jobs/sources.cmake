target_sources(kv_server PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/clip_players_job.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_repair.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_schedule_job.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controller_schedule.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_queries.cpp
  ${CMAKE_CURRENT_LIST_DIR}/midi_insert_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/midi_inserts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixer_job.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_watchdog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_resync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schedule_builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_helpers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/take_completion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_media.cpp
)
