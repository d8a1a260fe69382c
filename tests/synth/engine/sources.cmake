target_sources(kv_synth_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/hyper_engine_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/breath_router_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sequencer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_fingerprint_test.cpp)
