target_sources(kv_audio_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bus_summing_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chain_alignment_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/held_fader_meters_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/insert_layout_builder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/level_sum_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lookahead_guard_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixer_render_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixer_topology_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rt_worker_pool_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strip_clip_reads_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strip_commands_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_strip_test.cpp
)
