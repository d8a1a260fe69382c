/*
 * Designs second-order filter sections, then runs or measures them. Each design clamps its corner,
 * converts it to radians per sample and divides its coefficients by a0, so filtering, gain and
 * stability checks can take the leading denominator term as 1. A design whose a0 is unusable
 * yields the identity section, which passes the signal unchanged.
 */
#include "acoustics/correction/biquad_sections.hpp"

#include <algorithm>
#include <cmath>

namespace kv::acoustics {
namespace {

// Every design keeps its corner inside the usable band before it warps it.
double clamped_omega(double freq_hz, double fs) {
    // At 48 kHz the range is 4.8 to 23995.2 Hz. Strictly between 0 and half the rate the sine of
    // the angle is positive, which keeps alpha positive in the designs.
    const double f = std::clamp(freq_hz, 1e-4 * fs, 0.4999 * fs);
    return 2.0 * kPi * f / fs;
}

}  // namespace

std::vector<BiquadSection> butterworth_highpass_sections(double corner_hz, std::size_t count,
                                                         double sample_rate) {
    std::vector<BiquadSection> out;
    out.reserve(count);
    const double w0 = clamped_omega(corner_hz, sample_rate);
    const double cw = std::cos(w0);
    const double sw = std::sin(w0);
    const double n = static_cast<double>(count);
    for (std::size_t k = 0; k < count; ++k) {
        // Two sections give angles pi/8 and 3 pi/8, so q is 0.5412 and 1.3066; one section gives
        // pi/4 and 0.7071. A count of 0 skips the loop and its division by n.
        const double angle = (2.0 * static_cast<double>(k) + 1.0) * kPi / (4.0 * n);
        const double q = std::max(1.0 / (2.0 * std::cos(angle)), 1e-4);
        const double alpha = sw / (2.0 * q);
        const double a0 = 1.0 + alpha;
        // A NaN corner ends here; pushing the identity keeps the returned size equal to count.
        if (a0 == 0.0 || !std::isfinite(a0)) {
            out.push_back(kIdentitySection);
            continue;
        }
        BiquadSection s;
        // b0 + b1 + b2 is 0, which blocks DC, while the gain at half the sample rate is 1.
        s.b0 = (1.0 + cw) / 2.0 / a0;
        s.b1 = -(1.0 + cw) / a0;
        s.b2 = s.b0;
        s.a1 = -2.0 * cw / a0;
        s.a2 = (1.0 - alpha) / a0;
        out.push_back(s);
    }
    return out;
}

std::vector<BiquadSection> butterworth_lowpass4_sections(double corner_hz, double sample_rate) {
    const double w0 = clamped_omega(corner_hz, sample_rate);
    const double cw = std::cos(w0);
    const double sw = std::sin(w0);
    // Twice the quality factors of the fourth-order pair (0.5412, 1.3066).
    constexpr double kTwiceQ[2] = {1.082392200292394, 2.6131259297527527};
    std::vector<BiquadSection> out;
    out.reserve(2);
    for (const double twice_q : kTwiceQ) {
        const double alpha = sw / twice_q;
        const double a0 = 1.0 + alpha;
        if (a0 == 0.0 || !std::isfinite(a0)) {
            out.push_back(kIdentitySection);
            continue;
        }
        BiquadSection s;
        s.b0 = (1.0 - cw) / 2.0 / a0;
        s.b1 = (1.0 - cw) / a0;
        s.b2 = s.b0;
        s.a1 = -2.0 * cw / a0;
        s.a2 = (1.0 - alpha) / a0;
        out.push_back(s);
    }
    return out;
}

BiquadSection design_peaking_section(const PeakBand& band, double sample_rate) {
    // Dividing by 40 makes a the square root of the linear gain, and the gain at the centre is a
    // squared: for +6 dB, a is 1.413 and the peak 1.995. At 0 dB numerator and denominator match,
    // so the section is flat.
    const double a = std::pow(10.0, band.gain_db / 40.0);
    const double w0 = clamped_omega(band.freq_hz, sample_rate);
    const double cw = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * std::max(band.q, 1e-4));
    const double a0 = 1.0 + alpha / a;
    if (a0 == 0.0 || !std::isfinite(a0)) return kIdentitySection;
    BiquadSection s;
    s.b0 = (1.0 + alpha * a) / a0;
    s.b1 = -2.0 * cw / a0;
    s.b2 = (1.0 - alpha * a) / a0;
    s.a1 = -2.0 * cw / a0;
    s.a2 = (1.0 - alpha / a) / a0;
    return s;
}

std::vector<double> filter_through_sections(std::span<const BiquadSection> sections,
                                            std::span<const double> samples) {
    std::vector<double> out(samples.begin(), samples.end());
    for (const BiquadSection& c : sections) {
        // Running section by section gives the same values as sample by
        // sample: each section sees exactly the previous one's output.
        double s1 = 0.0;
        double s2 = 0.0;
        for (double& v : out) {
            const double x = v;
            const double y = c.b0 * x + s1;
            // s1 comes before s2 because it needs the s2 left by the previous sample.
            s1 = c.b1 * x - c.a1 * y + s2;
            s2 = c.b2 * x - c.a2 * y;
            v = y;
        }
    }
    return out;
}

double section_response_db_at(const BiquadSection& s, double w) {
    const double c1 = std::cos(w);
    const double s1 = std::sin(w);
    const double c2 = std::cos(2.0 * w);
    const double s2 = std::sin(2.0 * w);
    const double dr = 1.0 + s.a1 * c1 + s.a2 * c2;
    const double di = -(s.a1 * s1 + s.a2 * s2);
    const double nr = s.b0 + s.b1 * c1 + s.b2 * c2;
    const double ni = -(s.b1 * s1 + s.b2 * s2);
    const double den = dr * dr + di * di;
    if (den <= 0.0) return -3000.0;
    const double num = nr * nr + ni * ni;
    // The floor keeps a zero numerator out of the logarithm and gives -3000 dB, the same value as
    // a vanishing denominator.
    return 10.0 * std::log10(std::max(num / den, 1e-300));
}

double section_response_db(const BiquadSection& section, double freq_hz, double sample_rate) {
    return section_response_db_at(section, 2.0 * kPi * freq_hz / sample_rate);
}

bool section_is_stable(const BiquadSection& s) {
    // The comparisons are strict, so a pole on the circle counts as unstable; NaN coefficients
    // also give false.
    return std::fabs(s.a2) < 1.0 && 1.0 + s.a2 > std::fabs(s.a1);
}

}  // namespace kv::acoustics
