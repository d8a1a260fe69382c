# Automation lanes: records, reading rules and point order.
target_sources(kv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/automation_lanes.cpp
)
