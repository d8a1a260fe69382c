target_sources(kv_stretch PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/offline_common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/phase_vocoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sola.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hpss.cpp
  ${CMAKE_CURRENT_LIST_DIR}/formants.cpp
)
