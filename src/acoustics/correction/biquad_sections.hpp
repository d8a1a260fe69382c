// Second-order sections in 64-bit floats, as the room-correction design
// builds them: the Butterworth high-pass cascade, the peaking equaliser
// section, filtering a signal through a cascade and the gain of one section
// at one frequency. Pure functions; any thread; the sample rate must be
// positive.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kv::acoustics {

// H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
struct BiquadSection {
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
};

inline constexpr BiquadSection kIdentitySection{1.0, 0.0, 0.0, 0.0, 0.0};

struct PeakBand {
    double freq_hz = 0.0;
    double gain_db = 0.0;  // positive boosts
    double q = 0.0;
};

inline constexpr double kPi = 3.14159265358979323846;

// `count` sections forming a Butterworth high-pass of order 2 x count.
[[nodiscard]] std::vector<BiquadSection> butterworth_highpass_sections(double corner_hz, std::size_t count,
                                                                       double sample_rate);
// A fourth-order Butterworth low-pass as two sections.
[[nodiscard]] std::vector<BiquadSection> butterworth_lowpass4_sections(double corner_hz, double sample_rate);
[[nodiscard]] BiquadSection design_peaking_section(const PeakBand& band, double sample_rate);

// A new signal: the input through the cascade (transposed direct form II,
// state zero at the start).
[[nodiscard]] std::vector<double> filter_through_sections(std::span<const BiquadSection> sections,
                                                          std::span<const double> samples);

// Gain in dB at `freq_hz`; -3000 dB where the denominator vanishes.
[[nodiscard]] double section_response_db(const BiquadSection& section, double freq_hz, double sample_rate);
// The same from an angular frequency (radians per sample).
[[nodiscard]] double section_response_db_at(const BiquadSection& section, double omega);

// True when both poles lie inside the unit circle (|a2| < 1, 1 + a2 > |a1|).
[[nodiscard]] bool section_is_stable(const BiquadSection& section);

}  // namespace kv::acoustics
