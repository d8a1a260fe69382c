target_sources(kv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/midi_out.cpp
)
# Built-in instrument set-up, the kick voice, the wave-table readers and the
# instruments' render stages.
target_sources(kv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/builtin_instruments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drum_kit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hyper_stage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kick_voice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/orchestra_stage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_stages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sampler_instrument.cpp
  ${CMAKE_CURRENT_LIST_DIR}/synth_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/synth_render.cpp
  ${CMAKE_CURRENT_LIST_DIR}/synth_stage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/synth_voice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/timbre_table.cpp
)
# Named voice patches of the built-in synth, built off the audio thread.
target_sources(kv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/synth_voices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/synth_params.cpp
)
