target_sources(kv_audio_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/drum_kit_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kick_voice_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/midi_out_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sampler_instrument_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/synth_voices_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/synth_voice_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/timbre_table_test.cpp
)
