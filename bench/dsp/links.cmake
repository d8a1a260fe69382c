# FFTW is the yardstick of the FFT and convolution benchmarks only; the
# engine never links it.
if(_name STREQUAL "fft_bench" OR _name STREQUAL "fft_any_bench" OR _name STREQUAL "convolution_bench")
  target_link_libraries(${_t} PRIVATE fftw3f fftw3)
endif()
# libaubio's "yin" is the yardstick of the YIN tracker benchmark only.
if(_name STREQUAL "yin_peer_bench")
  target_link_libraries(${_t} PRIVATE aubio)
endif()
# libebur128's short-term meter is the yardstick of the leveler meter's benchmark only.
if(_name STREQUAL "leveler_meter_bench")
  target_link_libraries(${_t} PRIVATE ebur128)
endif()
# FFTW runs the convolution the reverb benchmark compares the reverb with.
if(_name STREQUAL "reverb_peer_bench")
  target_link_libraries(${_t} PRIVATE fftw3f)
endif()
