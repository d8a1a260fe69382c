target_sources(kv_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/qr_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qr_process.cpp
)
