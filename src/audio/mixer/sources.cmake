find_package(TBB REQUIRED)
target_link_libraries(kv_audio PUBLIC TBB::tbb)
target_sources(kv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bus_summing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/held_fader_meters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/insert_layout_builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/insert_slot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/level_sum_stages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lookahead_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixer_pools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixer_topology.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixing_stage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_stages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rt_worker_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strip_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strip_setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track_strip.cpp
)
