# libsoxr is the reference the resampler benchmark measures against; only
# that benchmark links it.
if(_name STREQUAL "resample_bench")
  find_library(KV_SOXR_LIB soxr REQUIRED)
  target_link_libraries(${_t} PRIVATE ${KV_SOXR_LIB})
endif()
