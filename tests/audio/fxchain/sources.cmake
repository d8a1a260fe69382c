target_sources(kv_audio_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fx_chain_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_chain_sound_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_chain_eq_paths_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_chain_bass_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_chain_harm_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_chain_time_kinds_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_chain_colour_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_chain_qrhythm_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/guitar_board_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fx_chain_rest_test.cpp
)
# Compiled alone: its place in a batch would move every later file's batch.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/fx_chain_rest_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
