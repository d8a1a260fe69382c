# The sampler: patch reader, zone and patch building, the windowed-sinc
# read, the voices' windows of reads and filter, and their note-on and
# render.
target_sources(kv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sampler_ahead.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sampler_build.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sampler_patch_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sampler_play.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sampler_sinc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sampler_sinc_table.cpp
)
# The render context's side: mounts, routing and the per-frame render.
target_sources(kv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sampler_stage.cpp
)
# Compiled alone: split off from a file of the batches, so those batches
# stay as they were.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/sampler_sinc_table.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
