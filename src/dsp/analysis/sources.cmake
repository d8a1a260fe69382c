target_sources(kv_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/coherence.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filter_banks.cpp)
