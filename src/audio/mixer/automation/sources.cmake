# Automation lanes: records, reading rules and point order; the parameters a
# lane's effect record sets.
target_sources(kv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/automation_lanes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lane_fx_params.cpp
)
