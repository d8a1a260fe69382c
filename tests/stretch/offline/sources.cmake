target_sources(kv_stretch_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/phase_vocoder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sola_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hpss_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/formants_test.cpp
)
