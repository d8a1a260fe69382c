# The orchestra's benchmark plays the synth engine's voices through its rack.
if(_name STREQUAL "orchestra_bench")
  target_link_libraries(${_t} PRIVATE kv_orchestra)
endif()
# The engine benchmark runs voice rows on the audio side's resident workers.
if(_name STREQUAL "hyper_engine_bench")
  target_link_libraries(${_t} PRIVATE kv_audio)
endif()
