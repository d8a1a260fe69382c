// Two analysis front ends shared by the pitch-following effects:
// DecimatedAnalyzer (a 4th-order Butterworth anti-alias low-pass, decimation
// to about 8 kHz, a 512-sample ring and a 1024-point FFT workspace) and
// SvfBandBank (24 log-spaced state-variable band-passes with mean-square
// envelope followers, stepped every D input samples).
//
// Construction allocates (off the audio thread); set_svf_bank_range and the
// per-sample functions allocate nothing and may run on the audio thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "dsp/eq/biquad.hpp"
#include "dsp/fft/fft.hpp"

namespace kv::dsp {

inline constexpr std::size_t kDecimatedRingSize = 512;
inline constexpr std::size_t kDecimatedFftSize = 1024;
inline constexpr std::size_t kSvfBandCount = 24;

struct DecimatedAnalyzer {
    std::vector<float> ring;          // 512 decimated samples, circular (mask 511)
    FftPlan plan;                     // 1024 points
    std::vector<float> real_work;     // 1024
    std::vector<float> imag_work;     // 1024
    std::vector<float> energy_sums;   // 513, entry 0 is 0
    std::vector<float> lag_values;    // 512, filled by the tracker
    BiquadCoeffs section1{};  // normalised so that a0 = 1
    BiquadCoeffs section2{};
    std::array<BiquadState, 2> filter_state{};  // section 1, section 2
    std::size_t ring_write = 0;
    std::size_t samples_held = 0;
    std::size_t hop_counter = 0;
    std::size_t fill = 512;
    std::size_t spare_counter = 0;
    std::uint32_t decimation = 1;
    std::uint32_t decimation_phase = 0;
    float decimated_rate = 0.0F;
    std::array<float, 8> tracker_outputs{};
    float sample_rate = 0.0F;
    std::array<std::uint8_t, 4> flags{1, 0, 0, 0};  // the fourth is the tracker's mode
};

// Builds the analyser for `rate` (Hz). Allocates; never fails.
[[nodiscard]] DecimatedAnalyzer new_decimated_analyzer(float rate);

// The analyser exactly as new_decimated_analyzer builds it for `rate`, in
// its own buffers. Allocates nothing.
void rest_decimated_analyzer(DecimatedAnalyzer& a, float rate) noexcept;

// The two low-pass sections for `rate`, and the decimation factor, as
// new_decimated_analyzer designs them (the tracker re-designs with these).
[[nodiscard]] std::uint32_t decimation_factor(float rate) noexcept;
void design_decimation_filter(DecimatedAnalyzer& a, float rate) noexcept;

// Runs one input sample through both sections at the full rate and writes
// every D-th filtered sample into the ring. Returns whether a decimated
// sample was written. Real-time safe.
bool push_decimated_sample(DecimatedAnalyzer& a, float x) noexcept;

struct SvfBand {
    float ic1eq = 0.0F;
    float ic2eq = 0.0F;
    float a1 = 0.0F;
    float a2 = 0.0F;
    float a3 = 0.0F;
    float k = 0.0F;
    float freq = 0.0F;  // design values; 0 until the first design
    float q = 0.0F;
    float rate = 0.0F;
};

struct SvfBandBank {
    std::array<SvfBand, kSvfBandCount> bands{};
    std::array<float, kSvfBandCount> envelopes{};
    std::array<float, kSvfBandCount> envelope_coeffs{};
    std::array<float, kSvfBandCount> centres{};
    float ratio = 0.0F;
    float bands_per_octave = 0.0F;
    std::uint32_t decimation = 1;
    std::uint32_t decimation_phase = 0;
    float rate = 0.0F;  // arguments of the last design; 0 before the first
    float low = 0.0F;
    float high = 0.0F;
};

// (Re)designs the bank; returns at once when rate, low and high equal the
// last design's (exact comparison). Allocates nothing.
void set_svf_bank_range(SvfBandBank& bank, float rate, float low, float high) noexcept;

// Feeds one input sample: every D-th sample steps every band and its
// envelope. Returns whether the bank stepped. Real-time safe.
bool push_svf_bank_sample(SvfBandBank& bank, float v) noexcept;

// One bank step on `v` (what push_svf_bank_sample runs every D samples).
void step_svf_bank(SvfBandBank& bank, float v) noexcept;

}  // namespace kv::dsp
