target_sources(kv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fx_chain_build.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_chain_rest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_chain_prepare.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_chain_params.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_chain_dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_eq_kernel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_guitar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/guitar_board.cpp
)
# Compiled alone: split off from a file of the batches, so those batches
# stay as they were.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/fx_chain_params.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
