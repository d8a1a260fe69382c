target_sources(kv_server PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/clip_players_job.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stem_job.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_scan_jobs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_repair.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clip_schedule_job.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controller_schedule.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dir_listing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_queries.cpp
  ${CMAKE_CURRENT_LIST_DIR}/measurement_job.cpp
  ${CMAKE_CURRENT_LIST_DIR}/measurement_task.cpp
  ${CMAKE_CURRENT_LIST_DIR}/midi_insert_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/midi_inserts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixer_job.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_watchdog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_fence.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_resync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schedule_builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_helpers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/take_completion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_media.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sampler_mounts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/warp_clip_job.cpp
  ${CMAKE_CURRENT_LIST_DIR}/harmonic_extract.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pitch_analysis.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pitch_jobs.cpp
)
# Compiled alone: the room-measurement files leave the unity batches of the
# files around them as they were.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/measurement_job.cpp ${CMAKE_CURRENT_LIST_DIR}/measurement_task.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
