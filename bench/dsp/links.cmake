# FFTW is the yardstick of the FFT benchmark and of the cabinet convolver in
# the convolution benchmark; the engine never links it.
if(_name STREQUAL "fft_bench" OR _name STREQUAL "convolution_bench")
  target_link_libraries(${_t} PRIVATE fftw3f fftw3)
endif()
# libaubio's "yin" is the yardstick of the YIN tracker benchmark only.
if(_name STREQUAL "yin_peer_bench")
  target_link_libraries(${_t} PRIVATE aubio)
endif()
