/*
 * Models an amplifier one sample at a time: input filtering and a treble lift, an oversampled
 * clipping preamp, a tone stack, an oversampled power amp with feedback and supply sag, then an
 * output stage. new_amp_stage sets the rates and oversamplers, and update_amp_stage must then turn
 * the settings into gains and coefficients before samples are processed. An update with unchanged
 * settings returns early; otherwise it redesigns the filters, clearing some histories and carrying
 * others over. The filter states and envelopes live in AmpStage, so samples must be processed in
 * order. The cab filters are designed here but process_amp_sample does not run them.
 */
#include "dsp/amp/amp_stage.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "core/util/convert.hpp"
#include "dsp/eq/biquad.hpp"

namespace kv::dsp {

namespace {

constexpr double kPi = std::numbers::pi;
// Filter states smaller than these limits become zero, so a decaying tail does not linger in
// denormal numbers, which are slow on many processors.
constexpr float kFlush32 = 1e-15f;
constexpr double kFlush64 = 1e-18;

// p0..p16, then the tone stack component set.
constexpr std::array<AmpModelRow, 10> kModels{{
    {{70, 1.6f, 3, 0.04f, 11000, 0.12f, 0.15f, 0.9f, 0.55f, 28, 9000, 0.15f, 120, 0.55f, 30, 0.96f, 0.04f}, 0},
    {{80, 3, 5, 0.18f, 8500, 0.35f, 0.4f, 0.85f, 0.18f, 55, 7000, 0.8f, 0, 0, 90, 0.9f, 0.07f}, 0},
    {{90, 3.4f, 6, 0.12f, 9000, 0.25f, 0.35f, 0.82f, 0, 45, 8500, 0.55f, 0, 0, 130, 0.88f, 0.09f}, 2},
    {{95, 3.8f, 6, 0.14f, 6800, 0.3f, 0.4f, 0.78f, 0.4f, 35, 7500, 0.35f, 5000, 0.7f, 285, 0.82f, 0.05f}, 1},
    {{110, 7, 11, 0.28f, 5800, 0.4f, 0.5f, 0.58f, 0.32f, 38, 7000, 0.3f, 4700, 0.6f, 320, 0.8f, 0.045f}, 1},
    {{130, 10, 16, 0.4f, 5000, 0.35f, 0.55f, 0.48f, 0.28f, 30, 6500, 0.15f, 1000, 0.3f, 400, 0.78f, 0.03f}, 1},
    {{120, 9, 14, 0.45f, 5400, 0.5f, 0.55f, 0.5f, 0.22f, 32, 6800, 0.25f, 1500, 0.35f, 250, 0.84f, 0.035f}, 1},
    {{22, 2.2f, 4, 0.22f, 6500, 0.55f, 0.45f, 0.88f, 0.15f, 30, 5500, 0.55f, 0, 0, 40, 0.97f, 0.08f}, 3},
    {{18, 1.4f, 3.2f, 0.06f, 7500, 0.1f, 0.3f, 0.86f, 0.5f, 16, 6500, 0.1f, 100, 0.3f, 25, 0.97f, 0.03f}, 3},
    {{35, 6, 12, 0.35f, 5200, 0.08f, 0.25f, 0.55f, 0.6f, 20, 7000, 0.05f, 470, 0.25f, 180, 0.86f, 0.02f}, 3},
}};

struct CabRow {
    double lowpass_hz;
    double peak_hz;
    double peak_db;
    double peak_1900_db;
};
// Models 0 to 6 use the first row, the rest the second.
constexpr std::array<CabRow, 2> kCabRows{{{4500, 110, 4, 3}, {3600, 72, 4.5, 2.5}}};

// R1, R2, R3, R4, C1, C2, C3 of the tone stack component sets.
struct ToneParts {
    double r1, r2, r3, r4, c1, c2, c3;
};
constexpr std::array<ToneParts, 4> kToneSets{{
    {250e3, 1e6, 25e3, 56e3, 250e-12, 20e-9, 20e-9},
    {220e3, 1e6, 22e3, 33e3, 470e-12, 22e-9, 22e-9},
    {1e6, 1e6, 1e3, 220e3, 220e-12, 22e-9, 22e-9},
    {250e3, 1e6, 39e3, 47e3, 680e-12, 22e-9, 47e-9},
}};

using Cubic = std::array<double, 4>;  // p0 + p1 s + p2 s^2 + p3 s^3

float flush(float v) noexcept { return std::fabs(v) < kFlush32 ? 0.0f : v; }
double flush(double v) noexcept { return std::fabs(v) < kFlush64 ? 0.0 : v; }

// RBJ low-pass with the given alpha divisor (alpha = sin w / divisor).
BiquadCoeffs rbj_lowpass(double f, double rate, double divisor) noexcept {
    const double w = 2.0 * kPi * f / rate;
    const double cs = std::cos(w);
    const double al = std::sin(w) / divisor;
    return normalised_biquad((1 - cs) / 2, 1 - cs, (1 - cs) / 2, 1 + al, -2 * cs, 1 - al);
}

// The numerator terms sum to zero, so a constant input is removed completely.
BiquadCoeffs rbj_highpass(double f, double rate, double divisor) noexcept {
    const double w = 2.0 * kPi * f / rate;
    const double cs = std::cos(w);
    const double al = std::sin(w) / divisor;
    return normalised_biquad((1 + cs) / 2, -(1 + cs), (1 + cs) / 2, 1 + al, -2 * cs, 1 - al);
}

BiquadCoeffs rbj_peak(double f, double gain_db, double rate, double divisor) noexcept {
    const double w = 2.0 * kPi * f / rate;
    const double cs = std::cos(w);
    const double al = std::sin(w) / divisor;
    // This is the square root of the linear gain, because it acts once in the numerator and once
    // in the denominator. For 4 dB it is 1.259, and the gain at the centre is 1.259 squared, or
    // 1.585.
    const double a = std::pow(10.0, gain_db / 40.0);
    return normalised_biquad(1 + al * a, -2 * cs, 1 - al * a, 1 + al / a, -2 * cs, 1 - al / a);
}

std::complex<double> eval(const Cubic& p, std::complex<double> s) noexcept {
    return p[0] + s * (p[1] + s * (p[2] + s * p[3]));
}

// 1 / RMS of |N/D| over 48 log-spaced points from 80 Hz to 8 kHz.
double level_normalisation(const Cubic& num, const Cubic& den) noexcept {
    double sum = 0.0;
    for (int i = 0; i < 48; ++i) {
        // Step 0 gives 80 Hz and step 47 gives 80 * 100 = 8000 Hz.
        const double f = 80.0 * std::exp(i * std::log(100.0) / 47.0);
        const std::complex<double> s(0.0, 2.0 * kPi * f);
        sum += std::norm(eval(num, s) / eval(den, s));
    }
    return 1.0 / std::max(1e-9, std::sqrt(sum / 48.0));
}

// Puts s = c(1 - z^-1)/(1 + z^-1) into the cubic and multiplies by (1 + z^-1)^3. The results are
// the coefficients of z^0 to z^-3. Numerator and denominator get the same multiplier, so it
// cancels in their ratio.
Cubic bilinear_terms(const Cubic& p, double c) noexcept {
    const double c2 = c * c;
    const double c3 = c2 * c;
    return {p[0] + p[1] * c + p[2] * c2 + p[3] * c3, 3 * p[0] + p[1] * c - p[2] * c2 - 3 * p[3] * c3,
            3 * p[0] - p[1] * c - p[2] * c2 + 3 * p[3] * c3, p[0] - p[1] * c + p[2] * c2 - p[3] * c3};
}

// Bilinear transform without frequency prewarping, so features near half the sample rate land
// lower than in the analogue response. Dividing by pd[0] makes a[0] equal 1, as process_cubic
// assumes, and g scales the numerator alone.
Cubic64 discretise(const Cubic& num, const Cubic& den, double g, double rate) noexcept {
    const double c = 2.0 * rate;
    const Cubic pn = bilinear_terms(num, c);
    const Cubic pd = bilinear_terms(den, c);
    Cubic64 f;
    for (int k = 0; k < 4; ++k) f.b[k] = g * pn[k] / pd[0];
    f.a[0] = 1.0;
    for (int k = 1; k < 4; ++k) f.a[k] = pd[k] / pd[0];
    return f;
}

// The tone stack's analogue numerator and denominator at knob settings
// t (treble), m (mid), l (bass).
void tone_polynomials(const ToneParts& c, double t, double m, double l, Cubic& num, Cubic& den) noexcept {
    const double R1 = c.r1, R2 = c.r2, R3 = c.r3, R4 = c.r4, C1 = c.c1, C2 = c.c2, C3 = c.c3;
    const double b1 = t * C1 * R1 + m * C3 * R3 + l * (C1 + C2) * R2 + (C1 + C2) * R3;
    const double b2 = t * (C1 * C2 * R1 * R4 + C1 * C3 * R1 * R4) - m * m * (C1 * C3 + C2 * C3) * R3 * R3 +
                      m * (C1 * C3 * R1 * R3 + C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3) +
                      l * (C1 * C2 * R1 * R2 + C1 * C2 * R2 * R4 + C1 * C3 * R2 * R4) +
                      l * m * (C1 * C3 + C2 * C3) * R2 * R3 +
                      (C1 * C2 * R1 * R3 + C1 * C2 * R3 * R4 + C1 * C3 * R3 * R4);
    const double b3 = C1 * C2 * C3 *
                      (l * m * (R1 * R2 * R3 + R2 * R3 * R4) - m * m * (R1 * R3 * R3 + R3 * R3 * R4) +
                       m * (R1 * R3 * R3 + R3 * R3 * R4) + t * R1 * R3 * R4 - t * m * R1 * R3 * R4 +
                       t * l * R1 * R2 * R4);
    const double a1 = (C1 * R1 + C1 * R3 + C2 * R3 + C2 * R4 + C3 * R4) + m * C3 * R3 + l * (C1 + C2) * R2;
    const double a2 = m * (C1 * C3 * R1 * R3 - C2 * C3 * R3 * R4 + C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3) +
                      l * m * (C1 * C3 + C2 * C3) * R2 * R3 - m * m * (C1 * C3 + C2 * C3) * R3 * R3 +
                      l * (C1 * C2 * R2 * R4 + C1 * C2 * R1 * R2 + C1 * C3 * R2 * R4 + C2 * C3 * R2 * R4) +
                      (C1 * C2 * R1 * R4 + C1 * C3 * R1 * R4 + C1 * C2 * R3 * R4 + C1 * C2 * R1 * R3 +
                       C1 * C3 * R3 * R4 + C2 * C3 * R3 * R4);
    const double a3 = C1 * C2 * C3 *
                      (l * m * (R1 * R2 * R3 + R2 * R3 * R4) - m * m * (R1 * R3 * R3 + R3 * R3 * R4) +
                       m * (R3 * R3 * R4 + R1 * R3 * R3 - R1 * R3 * R4) + l * R1 * R2 * R4 + R1 * R3 * R4);
    // With no constant term in the numerator, the tone stack blocks DC at any knob setting.
    num = {0.0, b1, b2, b3};
    den = {1.0, a1, a2, a3};
}

// Direct form: the memory holds past inputs and outputs, not internal values tied to the
// coefficients. That is why keep_history can move it to a redesigned filter while sound is
// running.
double process_cubic(Cubic64& f, double x) noexcept {
    const double y = f.b[0] * x + f.b[1] * f.x1 + f.b[2] * f.x2 + f.b[3] * f.x3 - f.a[1] * f.y1 - f.a[2] * f.y2 -
                     f.a[3] * f.y3;
    // Oldest first, or a newer value would be overwritten before it is moved along.
    f.x3 = f.x2;
    f.x2 = f.x1;
    f.x1 = x;
    f.y3 = f.y2;
    f.y2 = f.y1;
    f.y1 = flush(y);
    f.x1 = flush(f.x1);
    return y;
}

void keep_history(Cubic64& to, const Cubic64& from) noexcept {
    to.x1 = from.x1;
    to.x2 = from.x2;
    to.x3 = from.x3;
    to.y1 = from.y1;
    to.y2 = from.y2;
    to.y3 = from.y3;
}

// Coefficient for state += (x - state) * coef. For a positive frequency g / (1 + g) stays below 1,
// so the state cannot overshoot its input. At 1400 Hz and 192 kHz, g is 0.0458 and the result
// 0.0438.
float one_pole_coef(double f, double rate) noexcept {
    const double g = 2.0 * kPi * f / rate;
    return static_cast<float>(g / (1.0 + g));
}

// Replaces both cascades, so their filter history is lost. Callers do this when the factor
// changes.
void rebuild_oversampler(Oversampler& os, std::uint8_t k, float rate) noexcept {
    os.factor = k;
    os.up = design_lowpass12(0.45f * rate, static_cast<float>(k) * rate);
    os.down = os.up;
}

// Interpolates x, runs `core` on every sub-sample and decimates; the
// decimated value of the last sub-sample is the result.
template <class Core>
float oversampled(Oversampler& os, float x, Core&& core) noexcept {
    const std::uint8_t k = os.factor;
    // At factor 1 the core runs directly and neither low-pass is used.
    if (k <= 1) return core(x);
    float out = 0.0f;
    for (std::uint8_t i = 0; i < k; ++i) {
        // One real sample is followed by k - 1 zeros, which spreads its level over k sub-samples;
        // multiplying by k restores it.
        const float in = i == 0 ? x * static_cast<float>(k) : 0.0f;
        // The down filter has to see every sub-sample to keep its state right, although the last
        // output is the one returned. The core therefore runs k times per sample, and its
        // coefficients must be made for k times the rate.
        out = process_lowpass12(os.down, core(process_lowpass12(os.up, in)));
    }
    return out;
}

// Depends on drive, bright_base, bright_cap and rate, so it must run again after any of them
// changes. The lift fades to nothing at full drive.
void set_bright_amount(Preamp& p) noexcept {
    const float e = p.drive;
    p.bright_amount = p.bright_base * (1.0f - e);
    // Source resistance of a 1 megohm potentiometer at position e. At e = 0.5 it is 250 kilohms,
    // and with 120 pF the corner frequency becomes about 5305 Hz.
    const double r = static_cast<double>((1.0f - e) * e) * 1e6;
    // At either end of the drive range r is 0 and the corner would divide by zero, so the lift is
    // switched off and bright_coef goes unused.
    if (p.bright_amount <= 0.0f || r * p.bright_cap <= 0.0) {
        p.bright_amount = 0.0f;
        return;
    }
    double f = std::clamp(1.0 / (2.0 * kPi * r * p.bright_cap), 40.0, 14000.0);
    f = std::min(0.45 * p.rate, f);
    const double g = 2.0 * kPi * f / p.rate;
    p.bright_coef = static_cast<float>(g / (1.0 + g));
}

void set_low_cut_coefs(Preamp& p) noexcept {
    const double rate_os = static_cast<double>(p.factor) * p.rate;
    // A low_cut of 0 uses 100 Hz. These filters run inside the oversampled core, hence the
    // multiplied rate.
    const double f = std::min(0.45 * rate_os, std::max(1.0, p.low_cut > 0.0f ? static_cast<double>(p.low_cut) : 100.0));
    p.low_coef_1 = p.low_coef_2 = one_pole_coef(f, rate_os);
}

// Note the argument order: p3 comes before p2.
void set_preamp_gain(Preamp& p, float p1, float p3, float p2, float drive) noexcept {
    p.gain_1 = p1;
    p.bias = p3;
    // Dividing by tanh(p1) maps a steady input of 1 with no bias to an output of 1, whatever the
    // gain; the floor avoids dividing by zero.
    p.norm_1 = std::max(std::tanh(p1), 1e-6f);
    const float e = std::clamp(drive, 0.0f, 1.0f);
    p.pre_gain = 1.0f + 0.65f * p2 * e;
    // Among the models in the table, 4, 5, 6 and 9 reach 4.5 and get the second clipping stage.
    p.two_stages = p1 >= 4.5f ? 1 : 0;
    p.gain_2 = 1.15f + 0.12f * p2 * e;
    p.norm_2 = std::max(std::tanh(p.gain_2), 1e-6f);
    p.drive = e;
    set_bright_amount(p);
}

void set_preamp_oversampling(Preamp& p, std::uint8_t k) noexcept {
    // The cutoff is a fixed fraction of the rate, so at ordinary rates the filter coefficients
    // depend on the factor alone, and a rate change does not need a rebuild.
    if (k != p.os.factor) rebuild_oversampler(p.os, k, p.rate);
    p.factor = static_cast<float>(k);
    // These apply once per sub-sample, so dividing by the factor keeps the time constants about
    // equal at any oversampling. The hp_coef value puts the DC blockers near 3 Hz at 48 kHz.
    p.hp_coef = 0.0004f / p.factor;
    p.attack = 0.35f / p.factor;
    p.release = 0.0015f / p.factor;
    const double rate_os = static_cast<double>(p.factor) * p.rate;
    p.lp_1 = rbj_lowpass(std::min(0.49 * rate_os, 12000.0), rate_os, std::sqrt(2.0));
    p.lp_2 = p.lp_1;
    p.lp_1_state = {};
    p.lp_2_state = {};
    set_low_cut_coefs(p);
}

void set_preamp_bright(Preamp& p, float p12, float p13, float p14, float p15) noexcept {
    // p12 is in picofarads.
    p.bright_cap = std::max(0.0f, p12) * 1e-12f;
    p.low_cut = std::max(0.0f, p14);
    p.bright_base = std::clamp(p13, 0.0f, 1.5f);
    p.low_keep = std::clamp(p15, 0.0f, 1.0f);
    set_bright_amount(p);
    set_low_cut_coefs(p);
}

void set_power_amp_oversampling(PowerAmp& p, std::uint8_t k) noexcept {
    if (k != p.os.factor) rebuild_oversampler(p.os, k, p.rate);
    const float kf = static_cast<float>(k);
    // As in the preamp, per-sub-sample speeds shrink with the factor. The filter states below are
    // cleared, while the envelope, the supply and the last output carry on.
    p.env_coef = 0.01f / kf;
    p.sag_fast = 0.02f / kf;
    p.sag_slow = 0.0015f / kf;
    const double rate_os = static_cast<double>(kf) * p.rate;
    p.lp1400_coef = one_pole_coef(std::min(0.45 * rate_os, 1400.0), rate_os);
    p.lp110_coef = one_pole_coef(std::min(0.45 * rate_os, 110.0), rate_os);
    p.lp1400_state = 0.0f;
    p.lp110_state = 0.0f;
    p.fb_lp = rbj_lowpass(std::min(0.49 * rate_os, 6000.0), rate_os, std::sqrt(2.0));
    p.fb_lp_state = {};
}

void set_output_stage(OutputStage& o, float p9, float p10, float p11, float p8, float rate) noexcept {
    o.rate = rate;
    o.low_cut_base = std::clamp(p9, 10.0f, 200.0f);
    o.low_cut_swing = std::clamp(p11, 0.0f, 1.0f);
    const double r = rate;
    // The corner is raised to at least 2000 Hz, then held below half the rate, which wins at low
    // rates.
    const double f = std::min(0.49 * r, std::max(10.0, std::min(0.45 * r, std::max(2000.0, static_cast<double>(p10)))));
    o.lowpass = rbj_lowpass(f, r, 1.7);
    o.lowpass_state = {};
    Cubic64 next = design_resonance_filter(p8, rate);
    // The resonance filter keeps its history across the redesign; the low-pass state above is
    // cleared.
    keep_history(next, o.resonance);
    o.resonance = next;
}

float clip_stages(Preamp& p, float u) noexcept {
    // The envelope follows how far the input exceeds 0.7, rising quickly and falling slowly. It is
    // added to the input below, so loud passages shift the clipping point and make the wave less
    // symmetrical.
    const float target = std::max(0.0f, std::fabs(u) - 0.7f);
    p.env += (target - p.env) * (target > p.env ? p.attack : p.release);
    float c = (u + 0.14f * p.env + 0.08f * p.bias) * p.gain_1;
    float y = static_cast<float>(adaa_tanh(p.adaa_1, c) / p.norm_1);
    y = process_biquad(p.lp_1, p.lp_1_state, y);
    p.low_state_1 = flush(p.low_state_1 + (y - p.low_state_1) * p.low_coef_1);
    // Removes part of the low band: a low_keep of 0.96 takes away 4 percent of it.
    y = y - (1.0f - p.low_keep) * p.low_state_1;
    // Bias and uneven clipping create an offset. A slow average is subtracted so that the offset
    // does not move the next stage's operating point.
    p.hp1_state += (y - p.hp1_state) * p.hp_coef;
    y = y - p.hp1_state;
    if (p.two_stages == 0) return y;
    c = 0.12f * p.bias + y * p.gain_2;
    float z = static_cast<float>(adaa_tanh(p.adaa_2, c) / p.norm_2);
    z = process_biquad(p.lp_2, p.lp_2_state, z);
    p.low_state_2 = flush(p.low_state_2 + (z - p.low_state_2) * p.low_coef_2);
    z = z - (1.0f - p.low_keep) * p.low_state_2;
    p.hp2_state += (z - p.hp2_state) * p.hp_coef;
    return z - p.hp2_state;
}

float power_core(PowerAmp& p, float u) noexcept {
    // Feedback uses the output of the previous sub-sample, which avoids solving the loop for the
    // current one. The two states hold the output below about 110 Hz and 1400 Hz.
    p.lp110_state = flush(p.lp110_state + (p.last - p.lp110_state) * p.lp110_coef);
    p.lp1400_state = flush(p.lp1400_state + (p.last - p.lp1400_state) * p.lp1400_coef);
    // Presence takes highs out of the feedback and depth takes lows out. Less feedback in a band
    // means more of it in the output.
    const float f = p.last - (p.last - p.lp1400_state) * p.presence - p.lp110_state * p.depth;
    const float d = process_biquad(p.fb_lp, p.fb_lp_state, f);
    float h = (u - p.feedback * d) * p.makeup;
    p.env += (std::fabs(h) - p.env) * p.env_coef;
    // The supply drops as the level rises. With a sag_depth of 0.55 and the level capped at 0.9,
    // it heads for 1 - 0.495 = 0.505 when drop is 0. It falls faster than it recovers.
    const float target = 1.0f - p.drop - std::min(p.env, 0.9f) * p.sag_depth;
    p.supply += (target - p.supply) * (p.supply > target ? p.sag_fast : p.sag_slow);
    const float g = 1.0f - p.supply;
    // m sets how much the signal is flattened around zero: the slope there is 1 - m, so the cap
    // leaves at least 0.08. Both sag and cross_base widen the effect.
    const float m = std::min(0.5f * g + p.cross_base, 0.92f);
    h = h * p.drive;
    if (m > 0.0f) h = h - 0.16f * m * static_cast<float>(adaa_tanh(p.adaa_cross, h / 0.16f));
    const double gb = -0.12 * static_cast<double>(g);
    const double off = p.offset;
    const double hh = h;
    // The two halves receive opposite signals plus a shared shift from sag. With no input they
    // still differ because of the offset; the second bracket below subtracts that resting value,
    // so steady silence settles to 0.
    const double push = adaa_tanh(p.adaa_push, gb + hh + off);
    const double pull = adaa_tanh(p.adaa_pull, gb - off - hh);
    const double out = ((push - pull) * 0.5 - (std::tanh(off + gb) - std::tanh(gb - off)) * 0.5) *
                       static_cast<double>(p.supply) * static_cast<double>(p.level);
    // Stored after supply and level are applied, so the feedback sees the sagged output.
    p.last = static_cast<float>(out);
    return p.last;
}

// Settings are compared in whole tenths, so a move that leaves this number unchanged does not
// cause a redesign.
std::int32_t tenths(float v) noexcept { return core::saturate_cast<std::int32_t>(10.0f * v); }

}  // namespace

// Returns the average of tanh between the previous input and this one, which aliases less than
// tanh at a single point. From 0 to 1 that is 0.434, while tanh(1) is 0.762. Every curve needs its
// own state, because prev must be the last input to that same curve.
double adaa_tanh(AdaaState& s, double c) noexcept {
    const double a = std::fabs(c);
    // This is log(cosh(c)), the integral of tanh, written so that a large input does not overflow.
    const double f = std::log1p(std::exp(-2.0 * a)) + a - std::numbers::ln2;
    // When the inputs nearly coincide the quotient would lose its precision, so tanh of the
    // midpoint is used.
    const double v = std::fabs(c - s.prev) > 1e-6 ? (f - s.prev_f) / (c - s.prev) : std::tanh((s.prev + c) / 2.0);
    s.prev = c;
    s.prev_f = f;
    return v;
}

Lowpass12 design_lowpass12(float cutoff, float rate_os) noexcept {
    // Q values of the six sections of a 12th-order Butterworth filter. They are doubled below
    // because alpha is sin w / (2Q).
    static constexpr std::array<double, 6> kQ{0.5043145, 0.5411961, 0.6302362, 0.8213399, 1.3065630, 3.8306508};
    const double hi = std::max(10.0, 0.49 * static_cast<double>(rate_os));
    const double f = std::clamp(static_cast<double>(cutoff), 10.0, hi);
    Lowpass12 c;
    for (std::size_t i = 0; i < kQ.size(); ++i) c.coeffs[i] = rbj_lowpass(f, rate_os, 2.0 * kQ[i]);
    return c;
}

float process_lowpass12(Lowpass12& cascade, float x) noexcept {
    for (std::size_t i = 0; i < 6; ++i) x = process_biquad(cascade.coeffs[i], cascade.states[i], x);
    return x;
}

// A model number above 9 gets the last row.
const AmpModelRow& amp_model_row(std::uint8_t model) noexcept { return kModels[std::min<std::uint8_t>(model, 9)]; }

AmpStage new_amp_stage(float rate) noexcept {
    AmpStage a;
    a.preamp.rate = rate;
    a.power.rate = rate;
    a.output.rate = rate;
    // Must match the factor stored in the oversampler, since later updates rebuild when the
    // requested factor differs from it.
    rebuild_oversampler(a.preamp.os, 4, rate);
    rebuild_oversampler(a.power.os, 4, rate);
    return a;
}

ToneStack design_tone_stack(std::uint8_t set, float bass, float mid, float treble, float rate) noexcept {
    const ToneParts& parts = kToneSets[set <= 3 ? set : 0];
    const auto knob = [](float v) { return static_cast<double>(std::clamp(v, 0.0f, 1.0f)); };
    Cubic num, den;
    tone_polynomials(parts, 0.5, 0.5, 0.5, num, den);
    // The level is measured with all three knobs at half and then applied to the real settings, so
    // turning a knob still changes the loudness.
    const double g = level_normalisation(num, den);
    tone_polynomials(parts, knob(treble), knob(mid), knob(bass), num, den);
    return discretise(num, den, g, rate);
}

Cubic64 design_resonance_filter(float feedback, float rate) noexcept {
    // More feedback gives a smaller r: 1.7 at 0 and 1.7 / 16 = 0.106 at 0.5. The denominator is
    // the numerator plus r times a quadratic, so a smaller r flattens the response.
    const double r = 1.7 / (1.0 + 30.0 * std::clamp(static_cast<double>(feedback), 0.0, 0.9));
    const Cubic num{319775.1825952952, 825.0902468512777, 1.0087167070217917, 5.3950828166744184e-05};
    const Cubic den{num[0] + r * 319775.1825952952, num[1] + r * 161.56762218461793, num[2] + r, num[3]};
    return discretise(num, den, level_normalisation(num, den), rate);
}

void update_amp_stage(AmpStage& amp, const AmpParams& s, std::uint8_t factor, float rate) noexcept {
    const std::array<std::int32_t, 8> values{tenths(s.drive),    tenths(s.bass),  tenths(s.mid),
                                             tenths(s.treble),   tenths(s.presence), tenths(s.depth),
                                             tenths(s.master),   tenths(s.bias)};
    // A rate that is zero, negative or not a number becomes 0.
    const std::uint32_t rate_u = rate > 0.0f ? core::saturate_cast<std::uint32_t>(rate) : 0U;
    const std::uint8_t k = factor == 1 ? 1 : factor == 2 ? 2 : 4;
    // Besides saving work, this avoids the state resets below, which could be heard if they ran on
    // every call.
    if (values == amp.seen_values && s.model == amp.seen_model && k == amp.seen_factor && rate_u == amp.seen_rate) return;
    amp.seen_values = values;
    amp.seen_model = s.model;
    amp.seen_factor = k;
    amp.seen_rate = rate_u;

    const AmpModelRow& row = amp_model_row(s.model);
    const auto& p = row.p;
    // Maps -12 to +12 dB onto 0 to 1, with 0 dB at 0.5.
    const auto knob = [](float db) { return std::clamp((db + 12.0f) / 24.0f, 0.0f, 1.0f); };

    Preamp& pre = amp.preamp;
    const bool bright_was_on = pre.bright_amount > 0.0f;
    // Order matters: the rate comes first, then the gain sets drive, then the oversampling sets
    // factor. The bright step comes last because it needs all three and replaces the values worked
    // out from the old capacitor.
    pre.rate = rate;
    set_preamp_gain(pre, p[1], p[3], p[2], s.drive);
    set_preamp_oversampling(pre, k);
    set_preamp_bright(pre, p[12], p[13], p[14], p[15]);
    if (bright_was_on || pre.bright_amount > 0.0f) pre.bright_state = 0.0f;
    pre.low_state_1 = 0.0f;
    pre.low_state_2 = 0.0f;

    PowerAmp& pw = amp.power;
    pw.rate = rate;
    pw.sag_depth = p[5];
    pw.level = p[7];
    // With master at 1 and p[6] at 0.9 this is 0.955 + 0.12 = 1.075; the 0.12 keeps some drive
    // when master is 0.
    pw.drive = std::clamp(s.master, 0.0f, 1.5f) * (0.45f * p[6] + 0.55f) + 0.12f;
    set_power_amp_oversampling(pw, k);
    const float b = std::clamp(s.bias, -1.0f, 1.0f);
    // Negative bias adds crossover flattening, while positive bias raises the offset and lowers
    // the supply. At -0.5 cross_base is 0.4; at 0.5 drop is 0.02.
    pw.cross_base = 0.8f * std::max(0.0f, -b);
    pw.offset = (1.0f + 0.8f * std::max(0.0f, b)) * std::min(p[16], 0.5f);
    pw.drop = 0.04f * std::max(0.0f, b);
    pw.feedback = std::clamp(p[8], 0.0f, 0.9f);
    pw.presence = knob(s.presence);
    pw.depth = knob(s.depth);
    // Makes up for level lost to feedback, so drive, feedback and level must be set first.
    pw.makeup = 1.0f + pw.drive * pw.feedback * pw.level;

    ToneStack tone = design_tone_stack(row.tone_set, knob(s.bass), knob(s.mid), knob(s.treble), rate);
    // The new filter takes over the running history, or the tone stack would restart from empty
    // memory.
    keep_history(tone, amp.tone);
    amp.tone = tone;

    set_output_stage(amp.output, p[9], p[10], p[11], p[8], rate);

    const double r = rate;
    const CabRow& cab = kCabRows[s.model <= 6 ? 0 : 1];
    amp.filters.input_hp = rbj_highpass(p[0], r, 1.4);
    amp.filters.preamp_lp = rbj_lowpass(p[4], r, 1.2);
    amp.filters.cab_lp = rbj_lowpass(cab.lowpass_hz, r, 1.4);
    amp.filters.cab_low_peak = rbj_peak(cab.peak_hz, cab.peak_db, r, 2.0);
    amp.filters.cab_peak_1900 = rbj_peak(1900.0, cab.peak_1900_db, r, 2.4);
}

float process_preamp_sample(AmpStage& amp, float x) noexcept {
    Preamp& p = amp.preamp;
    float h = process_biquad(amp.filters.input_hp, amp.hp_state, x);
    if (p.bright_amount > 0.0f) {
        p.bright_state = flush(p.bright_state + (h - p.bright_state) * p.bright_coef);
        // Adds back the part above the bright corner, so highs gain up to 1 + bright_amount while
        // lows pass unchanged.
        h = h + p.bright_amount * (h - p.bright_state);
    }
    h *= p.pre_gain;
    const float y = oversampled(p.os, h, [&](float u) { return clip_stages(p, u); });
    const float lp = process_biquad(amp.filters.preamp_lp, amp.lp_state, y);
    return static_cast<float>(process_tone_stack(amp.tone, lp));
}

double process_tone_stack(ToneStack& tone, double x) noexcept { return process_cubic(tone, x); }

float process_power_amp_sample(PowerAmp& power, float x) noexcept {
    return oversampled(power.os, x, [&](float u) { return power_core(power, u); });
}

double process_output_stage(OutputStage& o, float v) noexcept {
    const float a = std::fabs(3.0f * o.low_cut_state);
    // The low-cut corner rises with the low-frequency level from the previous sample. The ratio
    // stays below 1, so with a base of 55 Hz and a swing of 0.8 it stays under 55 * 2.6 = 143 Hz.
    const float f = o.low_cut_base * (1.0f + 2.0f * o.low_cut_swing * a / (a + 1.0f));
    const float g = 2.0f * std::numbers::pi_v<float> * f / o.rate;
    o.low_cut_state = flush(o.low_cut_state + (v - o.low_cut_state) * g / (1.0f + g));
    const float y = process_biquad(o.lowpass, o.lowpass_state, v - o.low_cut_state);
    return process_cubic(o.resonance, y);
}

float process_amp_sample(AmpStage& amp, float x) noexcept {
    const float pre = process_preamp_sample(amp, x);
    const float pw = process_power_amp_sample(amp.power, pre);
    return static_cast<float>(process_output_stage(amp.output, pw));
}

}  // namespace kv::dsp
