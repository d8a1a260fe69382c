target_sources(kv_server_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/clip_schedule_job_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controller_schedule_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dir_listing_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_scan_jobs_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_queries_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/midi_insert_reader_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/midi_inserts_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_watchdog_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_start_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_fence_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_flow_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_start_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_task_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schedule_builder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schedule_jobs_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_helpers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_restart_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/take_completion_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/warp_clip_job_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pitch_jobs_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stem_cascade_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stem_job_test.cpp
)
# Compiled alone so the other unity batches of the server tests keep their
# make-up (and their cached objects).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/stem_cascade_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
