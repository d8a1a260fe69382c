target_sources(kv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fx_chain_build.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_chain_prepare.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_chain_params.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_chain_dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_eq_kernel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_guitar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/guitar_board.cpp
)
