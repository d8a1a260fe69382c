# FFTW is the yardstick of the FFT benchmark only; the engine never links it.
if(_name STREQUAL "fft_bench")
  target_link_libraries(${_t} PRIVATE fftw3f fftw3)
endif()
