# libsoxr is the reference the resampler benchmark measures against; only
# that benchmark links it.
if(_name STREQUAL "resample_bench")
  find_library(KV_SOXR_LIB soxr REQUIRED)
  target_link_libraries(${_t} PRIVATE ${KV_SOXR_LIB})
endif()
# The pitch jobs' kernels (note extraction, the bake of a channel, the NMF
# fit and its event text) need nothing of the server but their own sources.
if(_name STREQUAL "pitch_kernels_bench")
  target_sources(${_t} PRIVATE
    ${PROJECT_SOURCE_DIR}/src/server/jobs/harmonic_extract.cpp
    ${PROJECT_SOURCE_DIR}/src/server/jobs/pitch_analysis.cpp)
  target_link_libraries(${_t} PRIVATE kv_audio)
endif()
