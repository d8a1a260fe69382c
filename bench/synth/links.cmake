# The orchestra's benchmark plays the synth engine's voices through its rack.
if(_name STREQUAL "orchestra_bench")
  target_link_libraries(${_t} PRIVATE kv_orchestra)
endif()
