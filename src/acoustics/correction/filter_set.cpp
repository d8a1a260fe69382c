/*
 * Converts a double-precision channel design into the float filter set and designs the excursion
 * model that goes with it. The model starts as a sealed or vented cascade, is scaled to a 0 dB
 * peak and ends up in second_sections. Rounding to float comes last, so the design and scaling
 * keep full precision.
 */
#include "acoustics/correction/filter_set.hpp"

#include <algorithm>
#include <cmath>

namespace kv::acoustics {
namespace {

constexpr std::size_t kExcursionProbePoints = 2048;

BiquadSection sealed_lowpass(double fc, double q, double fs) {
    // Keeps the corner strictly between 0 and half the sample rate, where the sine below stays
    // positive.
    const double f = std::clamp(fc, 0.0001 * fs, 0.4999 * fs);
    const double w = 2.0 * kPi * f / fs;
    const double cw = std::cos(w);
    const double alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    if (a0 == 0.0 || !std::isfinite(a0)) return kIdentitySection;
    BiquadSection s;
    // With these coefficients the gain at 0 Hz is exactly 1 before the peak is normalised.
    s.b0 = (1.0 - cw) / 2.0 / a0;
    s.b1 = (1.0 - cw) / a0;
    s.b2 = s.b0;
    s.a1 = -2.0 * cw / a0;
    s.a2 = (1.0 - alpha) / a0;
    return s;
}

void normalise_peak(std::vector<BiquadSection>& sections, double fs) {
    double peak = -std::numeric_limits<double>::infinity();
    bool any = false;
    for (std::size_t i = 0; i < kExcursionProbePoints; ++i) {
        // Log-spaced probes: at 48 kHz the last one is 0.5 * 43200 = 21600 Hz, which is 0.45 fs.
        const double f = 0.5 * std::pow(0.9 * fs, static_cast<double>(i) / 2047.0);
        double level = 0.0;
        for (const BiquadSection& s : sections) level += section_response_db(s, f, fs);
        if (std::isnan(level)) continue;
        if (!any || level > peak) peak = level;
        any = true;
    }
    // Without a finite peak the cascade is left unscaled.
    if (!any || !std::isfinite(peak)) return;
    // Gains of a cascade multiply, so scaling the first section's numerator scales the whole; a +6
    // dB peak gives a factor of 0.501. The vector must not be empty.
    const double g = std::pow(10.0, -peak / 20.0);
    sections.front().b0 *= g;
    sections.front().b1 *= g;
    sections.front().b2 *= g;
}

}  // namespace

dsp::BiquadCoeffs to_f32(const BiquadSection& s) {
    return dsp::BiquadCoeffs{static_cast<float>(s.b0), static_cast<float>(s.b1), static_cast<float>(s.b2),
                             static_cast<float>(s.a1), static_cast<float>(s.a2)};
}

std::vector<BiquadSection> excursion_model_sections(const ChannelDesign& design, double fs) {
    std::vector<BiquadSection> model;
    if (design.alignment == BoxAlignment::None) return model;
    const double fc = std::clamp(design.box_tuning_hz, 0.0002 * fs, 0.1 * fs);
    if (design.alignment == BoxAlignment::Vented) {
        // The port unloads the cone at the tuning: a notch there, and the
        // Butterworth poles of the box below it.
        const double w0 = 2.0 * kPi * fc / fs;
        model = butterworth_highpass_sections(fc, 2, fs);
        // Only the numerators are replaced, the poles stay. This one puts zeros on the unit circle
        // at the tuning, the next a double zero at half the sample rate, making the cascade a
        // low-pass with a notch.
        model[0].b0 = 1.0;
        model[0].b1 = -2.0 * std::cos(w0);
        model[0].b2 = 1.0;
        model[1].b0 = 1.0;
        model[1].b1 = 2.0;
        model[1].b2 = 1.0;
    } else {
        // The lower bound on Q keeps alpha from dividing by zero.
        model.push_back(sealed_lowpass(fc, std::max(design.sealed_q, 0.0001), fs));
    }
    normalise_peak(model, fs);
    return model;
}

ChannelFilterSet build_channel_filter_set(const ChannelDesign& design, double fs) {
    ChannelFilterSet out;
    out.sections.reserve(design.sections.size());
    for (const BiquadSection& s : design.sections) out.sections.push_back(to_f32(s));
    out.fir_taps.reserve(design.fir_taps.size());
    for (const double t : design.fir_taps) out.fir_taps.push_back(static_cast<float>(t));
    for (const BiquadSection& s : excursion_model_sections(design, fs)) out.second_sections.push_back(to_f32(s));
    out.delay = design.delay_samples;
    out.gain = static_cast<float>(std::pow(10.0, design.trim_db / 20.0));
    return out;
}

}  // namespace kv::acoustics
