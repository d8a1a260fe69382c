target_sources(kv_server PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/analysis_frames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/meter_publisher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitor_excursion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_tasks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tap_publishers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tick_runtime.cpp
)
