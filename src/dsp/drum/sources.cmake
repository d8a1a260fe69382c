# The synthesized drum voice and its parameter record.
target_sources(kv_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/drum_voice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drum_voice_params.cpp
)
