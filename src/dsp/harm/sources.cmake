# The harmonizer: key map and held notes, linear prediction, vocoder, voices.
target_sources(kv_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/harmony_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lpc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vocoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/harmonizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/harmonizer_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/harm_telemetry.cpp)
