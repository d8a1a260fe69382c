target_sources(kv_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/master_limiter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pro_limiter.cpp
)
