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
# The host-path benchmark loads the gain test plug-in, built here from the
# tests' fixture source so the release tree needs no test targets.
if(_name STREQUAL "clap_host_bench")
  add_library(kv_bench_clap_gain MODULE ${PROJECT_SOURCE_DIR}/tests/audio/plugins/clap_fixtures/test_plugins.cpp)
  target_include_directories(kv_bench_clap_gain PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(kv_bench_clap_gain PRIVATE KV_FIXTURE_FILE=1)
  set_target_properties(kv_bench_clap_gain PROPERTIES PREFIX "" SUFFIX ".clap" OUTPUT_NAME "kv-bench-gain"
    CXX_VISIBILITY_PRESET hidden LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-clap)
  add_dependencies(${_t} kv_bench_clap_gain)
  target_compile_definitions(${_t} PRIVATE KV_BENCH_CLAP_DIR="${CMAKE_BINARY_DIR}/bench-clap")
endif()
# The VST3 host-path benchmark loads the gain test bundle, built here from the
# tests' fixture source.
if(_name STREQUAL "vst3_host_bench")
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
    set(_vst3_arch aarch64-linux)
  else()
    set(_vst3_arch x86_64-linux)
  endif()
  add_library(kv_bench_vst3_gain MODULE ${PROJECT_SOURCE_DIR}/tests/audio/plugins/vst3_fixtures/test_vst3.cpp)
  target_include_directories(kv_bench_vst3_gain PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(kv_bench_vst3_gain PRIVATE KV_VST3_FIXTURE=1)
  set_target_properties(kv_bench_vst3_gain PROPERTIES PREFIX "" SUFFIX ".so" OUTPUT_NAME "KvBenchGain"
    CXX_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-vst3/KvBenchGain.vst3/Contents/${_vst3_arch})
  add_dependencies(${_t} kv_bench_vst3_gain)
  target_compile_definitions(${_t} PRIVATE KV_BENCH_VST3_DIR="${CMAKE_BINARY_DIR}/bench-vst3")
endif()
# FluidSynth is the sampler's peer; only the sampler benchmark links it.
if(_name STREQUAL "sampler_voices_bench")
  find_library(KV_FLUIDSYNTH_LIB fluidsynth REQUIRED)
  target_link_libraries(${_t} PRIVATE ${KV_FLUIDSYNTH_LIB})
endif()
# The 16-file mix also runs as whole processes: the release engine, started
# by the benchmark and driven over /ws with Boost.Beast.
if(_name STREQUAL "offline_mix_bench")
  add_dependencies(${_t} kv-engine)
  target_link_libraries(${_t} PRIVATE kv_net_impl nlohmann_json::nlohmann_json)
  target_compile_definitions(${_t} PRIVATE KV_BENCH_ENGINE="$<TARGET_FILE:kv-engine>")
endif()
