// What the oscillator dispatch (synth/osc/oscillator.cpp) calls of each
// family that lives in a file of its own: its sample, its block, and its
// settings. Audio thread for the renders; none allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "synth/osc/oscillator.hpp"

namespace kv::synth::detail {

// wavetable_osc.cpp
float render_wavetable(WavetableOsc& w, float sample_rate) noexcept;
// The block form of render_wavetable after each sample's frequency hz[j].
void render_wavetable_block(WavetableOsc& w, const float* hz, std::size_t count, float sample_rate,
                            float* out) noexcept;
void set_wavetable(WavetableOsc& w, std::string_view n, float x) noexcept;

// analog_osc.cpp
void set_analog_frequency(AnalogOsc& a, float hz) noexcept;
float render_analog(AnalogOsc& a, float sr) noexcept;
// n samples, each as set_analog_frequency(hz[j]) then render_analog.
void render_analog_block(AnalogOsc& a, const float* hz, std::size_t n, float sample_rate, float* out) noexcept;
void set_analog(AnalogOsc& a, std::string_view n, float x) noexcept;

// circuit_osc.cpp
void seed_circuit(CircuitOsc& c, std::uint32_t a) noexcept;
void set_circuit_frequency(CircuitOsc& c, float hz) noexcept;
float render_circuit(CircuitOsc& c, float sr) noexcept;
// n samples, each as set_circuit_frequency(hz[j]) then render_circuit.
void render_circuit_block(CircuitOsc& c, const float* hz, std::size_t n, float sample_rate, float* out) noexcept;
void set_circuit(CircuitOsc& c, std::string_view n, float x) noexcept;

// fm_osc.cpp
float render_fm(FmOsc& s, float sr) noexcept;
#if defined(__SSE2__)
// The block form of render_fm after each sample's frequency hz[j].
void render_fm_block(FmOsc& s, const float* hz, std::size_t count, float sr, float* out) noexcept;
#endif
void set_fm(FmOsc& s, std::string_view n, float x) noexcept;

// noise_osc.cpp
void set_noise_frequency(NoiseOsc& o, float hz) noexcept;
float render_noise(NoiseOsc& o, float sr) noexcept;
// n samples, each as set_noise_frequency(hz[j]) then render_noise;
// `right` (when not null) takes each sample's right channel.
void render_noise_block(NoiseOsc& o, const float* hz, std::size_t n, float sample_rate, float* out,
                        float* right) noexcept;
void set_noise(NoiseOsc& o, std::string_view n, float x) noexcept;

}  // namespace kv::synth::detail
