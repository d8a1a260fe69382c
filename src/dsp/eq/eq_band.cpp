// EQ band: Audio EQ Cookbook designs (computed in double, run in single
// precision), a 6 ms glide of frequency, gain, Q and on-level, a fixed
// redesign schedule and optional band dynamics.
#include "dsp/eq/eq_band.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "core/util/convert.hpp"
#include "dsp/eq/biquad.hpp"

namespace kv::dsp {
namespace {

// NaN-ignoring max/min: a NaN setting falls back to the limit rather than
// poisoning the design.
[[nodiscard]] inline float fmax_f(float a, float b) noexcept { return std::fmax(a, b); }

// Clamp that lets NaN through, so non-finite dynamics are caught by the
// state guard below rather than silently turned into a value.
[[nodiscard]] inline float clamp_nan(float v, float lo, float hi) noexcept {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

// The designs run in double (normalised_biquad): in single precision
// cos(w0) is 1 or its neighbour for low corners at high rates (a 10 Hz cut
// at 192 kHz), which leaves the poles on or outside the unit circle. Only
// the normalised result is rounded (and then checked, see is_stable).

// w0 = 2 pi f / rate with its cosine and sine.
struct Corner {
    double cs = 0.0;
    double sn = 0.0;
};

[[nodiscard]] inline Corner corner(float f, float sample_rate) noexcept {
    const double w0 = 2.0 * std::numbers::pi * static_cast<double>(f) / static_cast<double>(sample_rate);
    return Corner{std::cos(w0), std::sin(w0)};
}

[[nodiscard]] inline double q_alpha(double sn, float q) noexcept {
    return sn / (2.0 * static_cast<double>(fmax_f(q, 1e-4f)));
}

[[nodiscard]] BiquadCoeffs bell(Corner w, double a, float q) noexcept {
    const double alpha = q_alpha(w.sn, q);
    return normalised_biquad(1.0 + alpha * a, -2.0 * w.cs, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * w.cs,
                     1.0 - alpha / a);
}

// Shelf slope 1.
[[nodiscard]] inline double shelf_alpha(double sn) noexcept { return sn / 2.0 * 1.41421354; }

[[nodiscard]] BiquadCoeffs low_shelf(Corner w, double a) noexcept {
    const double cs = w.cs;
    const double t = 2.0 * std::sqrt(a) * shelf_alpha(w.sn);
    return normalised_biquad(a * ((a + 1.0) - (a - 1.0) * cs + t),
                     2.0 * a * ((a - 1.0) - (a + 1.0) * cs),
                     a * ((a + 1.0) - (a - 1.0) * cs - t),
                     (a + 1.0) + (a - 1.0) * cs + t,
                     -2.0 * ((a - 1.0) + (a + 1.0) * cs),
                     (a + 1.0) + (a - 1.0) * cs - t);
}

[[nodiscard]] BiquadCoeffs high_shelf(Corner w, double a) noexcept {
    const double cs = w.cs;
    const double t = 2.0 * std::sqrt(a) * shelf_alpha(w.sn);
    return normalised_biquad(a * ((a + 1.0) + (a - 1.0) * cs + t),
                     -2.0 * a * ((a - 1.0) + (a + 1.0) * cs),
                     a * ((a + 1.0) + (a - 1.0) * cs - t),
                     (a + 1.0) - (a - 1.0) * cs + t,
                     2.0 * ((a - 1.0) - (a + 1.0) * cs),
                     (a + 1.0) - (a - 1.0) * cs - t);
}

// 1 - cos w0 as 2 sin^2(w0 / 2): the difference itself would cancel to
// nothing at low corners.
[[nodiscard]] inline double one_minus_cos(Corner w) noexcept {
    const double half = w.sn / (1.0 + w.cs);  // tan(w0 / 2)
    return 2.0 * half * half / (1.0 + half * half);
}

[[nodiscard]] BiquadCoeffs high_pass(Corner w, double alpha) noexcept {
    const double b = (1.0 + w.cs) / 2.0;
    return normalised_biquad(b, -2.0 * b, b, 1.0 + alpha, -2.0 * w.cs, 1.0 - alpha);
}

[[nodiscard]] BiquadCoeffs low_pass(Corner w, double alpha) noexcept {
    const double b = one_minus_cos(w) / 2.0;
    return normalised_biquad(b, 2.0 * b, b, 1.0 + alpha, -2.0 * w.cs, 1.0 - alpha);
}

[[nodiscard]] BiquadCoeffs band_pass(Corner w, double alpha) noexcept {
    return normalised_biquad(alpha, 0.0, -alpha, 1.0 + alpha, -2.0 * w.cs, 1.0 - alpha);
}

// Sections of a cut cascade: slope / 12 rounded half away from zero
// (saturating, NaN gives 0), then clamped to 1..8.
[[nodiscard]] std::size_t cut_section_count(float slope) noexcept {
    const auto n = core::saturate_cast<std::int64_t>(std::round(slope / 12.0f));
    return static_cast<std::size_t>(std::clamp<std::int64_t>(n, 1, 8));
}

// The frequency must lie strictly inside (0, rate / 2): at or beyond half the
// rate the cookbook designs turn unstable or degenerate.
[[nodiscard]] bool usable_frequency(float f, float sample_rate) noexcept {
    return std::isfinite(sample_rate) && sample_rate > 0.0f && std::isfinite(f) && f > 0.0f &&
           f < sample_rate * 0.5f;
}

// Detector filter of the band dynamics, designed at the band's frequency.
[[nodiscard]] bool design_detector(std::uint8_t type, float f, float q, float sample_rate,
                                   BiquadCoeffs& out) noexcept {
    if (!usable_frequency(f, sample_rate)) return false;
    const Corner w = corner(f, sample_rate);
    switch (static_cast<EqType>(type)) {
        case EqType::low_shelf: out = low_pass(w, w.sn / 1.414); break;
        case EqType::high_shelf: out = high_pass(w, w.sn / 1.414); break;
        default: out = band_pass(w, q_alpha(w.sn, fmax_f(q, 0.5f))); break;
    }
    return is_stable(out);
}

[[nodiscard]] inline bool dynamics_active(const EqBandParams& p) noexcept {
    return p.type <= 2 && p.dyn != 0 && p.dyn_range != 0.0f;
}

void redesign(EqBandState& st, const EqBandParams& p, float sample_rate, bool dyn_active) noexcept {
    const float g = st.smoothed_gain + st.dynamic_gain;
    const float gain_db = p.type == static_cast<std::uint8_t>(EqType::tilt_shelf) ? st.smoothed_gain : g;
    EqBandDesign d;
    if (design_eq_band(p.type, st.smoothed_freq, gain_db, st.smoothed_q, p.slope, sample_rate, d)) {
        for (std::size_t i = 0; i < d.count; ++i) st.section_coeffs[i] = d.sections[i];
        st.section_count = d.count;
    }
    if (dyn_active) {
        BiquadCoeffs det;
        if (design_detector(p.type, st.smoothed_freq, st.smoothed_q, sample_rate, det)) {
            st.detector_coeffs = det;
        }
    }
}

// 1 - k with k = exp(-1 / (rate * max(time, 0.1) * 0.001)), time in ms.
[[nodiscard]] float dynamics_step(float time_ms, float sample_rate) noexcept {
    const float k = std::exp(-1.0f / (sample_rate * fmax_f(time_ms, 0.1f) * 0.001f));
    return 1.0f - k;
}

}  // namespace

bool design_eq_band(std::uint8_t type, float f, float gain_db, float q, float slope,
                    float sample_rate, EqBandDesign& out) noexcept {
    if (!usable_frequency(f, sample_rate)) return false;
    const Corner w = corner(f, sample_rate);
    const double g = gain_db;
    out.count = 1;
    switch (static_cast<EqType>(type)) {
        case EqType::low_shelf: out.sections[0] = low_shelf(w, std::pow(10.0, g / 40.0)); break;
        case EqType::high_shelf: out.sections[0] = high_shelf(w, std::pow(10.0, g / 40.0)); break;
        case EqType::low_cut:
        case EqType::high_cut: {
            const std::size_t n = cut_section_count(slope);
            const bool hp = static_cast<EqType>(type) == EqType::low_cut;
            for (std::size_t k = 0; k < n; ++k) {
                double qk = 1.0 / (2.0 * std::cos(static_cast<double>(2 * k + 1) * std::numbers::pi /
                                                  (4.0 * static_cast<double>(n))));
                if (k == n - 1 && q > 0.707f) qk = qk * static_cast<double>(q) / 0.707;
                const double alpha = w.sn / (2.0 * std::fmax(qk, 1e-4));
                out.sections[k] = hp ? high_pass(w, alpha) : low_pass(w, alpha);
            }
            out.count = n;
            break;
        }
        case EqType::notch: {
            const double alpha = q_alpha(w.sn, q);
            out.sections[0] =
                normalised_biquad(1.0, -2.0 * w.cs, 1.0, 1.0 + alpha, -2.0 * w.cs, 1.0 - alpha);
            break;
        }
        case EqType::band_pass: out.sections[0] = band_pass(w, q_alpha(w.sn, q)); break;
        case EqType::tilt_shelf:
            out.sections[0] = low_shelf(w, std::pow(10.0, -g / 80.0));
            out.sections[1] = high_shelf(w, std::pow(10.0, g / 80.0));
            out.count = 2;
            break;
        case EqType::all_pass: {
            const double alpha = q_alpha(w.sn, q);
            out.sections[0] = normalised_biquad(1.0 - alpha, -2.0 * w.cs, 1.0 + alpha, 1.0 + alpha,
                                        -2.0 * w.cs, 1.0 - alpha);
            break;
        }
        case EqType::bell:
        default: out.sections[0] = bell(w, std::pow(10.0, g / 40.0), q); break;
    }
    // A section that single precision cannot hold stable is no design.
    for (std::size_t i = 0; i < out.count; ++i) {
        if (!is_stable(out.sections[i])) return false;
    }
    return true;
}

namespace {

[[nodiscard]] inline bool same_bits(float a, float b) noexcept {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Every step of a sample: glide, redesign on the schedule, dynamics,
// filter. Kept out of line so the settled path stays small.
[[gnu::noinline]] float process_gliding(EqBandState& st, float x, const EqBandParams& p,
                                        float sample_rate) noexcept {
    st.settled = 0;
    // A rate that no coefficient can be derived for leaves the audio alone.
    if (!(sample_rate > 0.0f) || !std::isfinite(sample_rate)) return x;

    // 2. Glide coefficient (a NaN cached rate compares unequal).
    if (sample_rate != st.glide_rate) {
        st.glide_coeff = std::exp(-1.0f / (0.006f * sample_rate));
        st.envelope_coeff = 1.0f - std::exp(-1.0f / (0.002f * sample_rate));
        st.glide_rate = sample_rate;
    }
    const float a = 1.0f - st.glide_coeff;

    // 3. Glide; a fresh band jumps to its settings but still fades in.
    if (st.initialised == 0) {
        st.smoothed_freq = p.freq;
        st.smoothed_gain = p.gain;
        st.smoothed_q = p.q;
        st.initialised = 1;
    }
    const float before_freq = st.smoothed_freq;
    const float before_gain = st.smoothed_gain;
    const float before_q = st.smoothed_q;
    const float before_on = st.smoothed_on;
    const float before_envelope = st.envelope;
    const float before_dynamic_gain = st.dynamic_gain;
    const float on_target = p.enabled != 0 ? 1.0f : 0.0f;
    st.smoothed_freq = st.smoothed_freq + a * (p.freq - st.smoothed_freq);
    st.smoothed_gain = st.smoothed_gain + a * (p.gain - st.smoothed_gain);
    st.smoothed_q = st.smoothed_q + a * (p.q - st.smoothed_q);
    st.smoothed_on = st.smoothed_on + a * (on_target - st.smoothed_on);
    // A glide that went non-finite (a NaN or infinite setting) would never
    // recover by gliding; restart it from the current target.
    if (!std::isfinite(st.smoothed_freq)) st.smoothed_freq = p.freq;
    if (!std::isfinite(st.smoothed_gain)) st.smoothed_gain = p.gain;
    if (!std::isfinite(st.smoothed_q)) st.smoothed_q = p.q;
    if (!std::isfinite(st.smoothed_on)) st.smoothed_on = on_target;

    // 4-6. Redesign on the schedule: every 16 samples with active dynamics.
    const bool dyn_active = dynamics_active(p);
    const std::uint32_t mask = dyn_active ? 15u : 127u;
    const bool redesigned = (st.refresh_counter & mask) == 0;
    if (redesigned) redesign(st, p, sample_rate, dyn_active);
    st.refresh_counter = (st.refresh_counter + 1u) & 127u;

    // 7. Dynamics: detect on the band's input, reach the filter at the next
    // redesign.
    if (dyn_active) {
        float det = process_biquad(st.detector_coeffs, st.detector_state, x);
        if (!std::isfinite(det)) {
            st.detector_state = BiquadState{};
            det = 0.0f;
        }
        st.envelope = st.envelope + (std::fabs(det) - st.envelope) * st.envelope_coeff;
        const float level = 20.0f * std::log10(st.envelope + 1e-9f);
        const float over = p.dyn == static_cast<std::uint8_t>(EqDynMode::up)
                               ? p.dyn_threshold - level
                               : level - p.dyn_threshold;
        const float amount = clamp_nan(over / 6.0f, 0.0f, 1.0f);
        const float target = p.dyn_range * amount;
        if (sample_rate != st.dyn_step_rate || p.dyn_attack != st.dyn_step_attack_ms ||
            p.dyn_release != st.dyn_step_release_ms) {
            st.attack_step = dynamics_step(p.dyn_attack, sample_rate);
            st.release_step = dynamics_step(p.dyn_release, sample_rate);
            st.dyn_step_rate = sample_rate;
            st.dyn_step_attack_ms = p.dyn_attack;
            st.dyn_step_release_ms = p.dyn_release;
        }
        const float step = target > st.dynamic_gain ? st.attack_step : st.release_step;
        st.dynamic_gain = st.dynamic_gain + (target - st.dynamic_gain) * step;
    } else {
        st.envelope = st.envelope + a * (0.0f - st.envelope);
        st.dynamic_gain = st.dynamic_gain + a * (0.0f - st.dynamic_gain);
    }
    if (!std::isfinite(st.envelope)) st.envelope = 0.0f;
    if (!std::isfinite(st.dynamic_gain)) st.dynamic_gain = 0.0f;

    // A glide that no longer moves, with the design just made from it: the
    // same settings would repeat this sample's arithmetic to the bit, so
    // later samples may skip it. (The redesign read the dynamic gain before
    // step 7; unchanged by it, that is the value it keeps.)
    if (redesigned && !dyn_active && same_bits(st.smoothed_freq, before_freq) &&
        same_bits(st.smoothed_gain, before_gain) && same_bits(st.smoothed_q, before_q) &&
        same_bits(st.smoothed_on, before_on) && same_bits(st.envelope, before_envelope) &&
        same_bits(st.dynamic_gain, before_dynamic_gain) && std::isfinite(before_freq) &&
        std::isfinite(before_gain) && std::isfinite(before_q) && std::isfinite(before_on)) {
        st.settled = 1;
        st.settled_rate = sample_rate;
        st.settled_params = p;
    }

    return run_eq_band_sections(st, x);
}

}  // namespace

bool eq_band_holds_settled(const EqBandState& st, const EqBandParams& p, float sample_rate) noexcept {
    // The settings a settled band was settled for, compared bit for bit: the
    // glide's targets, what the design reads, the rate. The dynamics' own
    // settings matter only while they act, and then the band never settles.
    const EqBandParams& k = st.settled_params;
    return st.settled != 0 && same_bits(p.freq, k.freq) && same_bits(p.gain, k.gain) && same_bits(p.q, k.q) &&
           same_bits(p.slope, k.slope) && p.type == k.type && p.enabled == k.enabled &&
           same_bits(sample_rate, st.settled_rate) && !dynamics_active(p) && !(p.enabled == 0 && st.smoothed_on < 1e-4f);
}

float process_eq_band(EqBandState& st, float x, const EqBandParams& p, float sample_rate) noexcept {
    // 1. Bypass once a disabled band has faded out.
    if (p.enabled == 0 && st.smoothed_on < 1e-4f) {
        st.initialised = 0;
        st.settled = 0;
        st.envelope = 0.0f;
        st.dynamic_gain = 0.0f;
        return x;
    }
    if (st.settled != 0 && eq_band_holds_settled(st, p, sample_rate)) return process_settled_eq_band(st, x);
    return process_gliding(st, x, p, sample_rate);
}

float eq_response_db(std::span<const EqBandParams> bands, std::size_t n, float f,
                     float sample_rate) noexcept {
    // Evaluated in double like the designs: in single precision 1 + a1 cos w
    // + a2 cos 2w cancels to rounding noise at low frequencies.
    const double w = 2.0 * std::numbers::pi * static_cast<double>(f) / static_cast<double>(sample_rate);
    const double c1 = std::cos(w);
    const double s1 = std::sin(w);
    const double c2 = std::cos(2.0 * w);
    const double s2 = std::sin(2.0 * w);
    const std::size_t count = std::min(bands.size(), n);
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const EqBandParams& b = bands[i];
        if (b.enabled != 1) continue;
        EqBandDesign d;
        if (!design_eq_band(b.type, b.freq, b.gain, b.q, b.slope, sample_rate, d)) continue;
        double mag = 1.0;
        for (std::size_t k = 0; k < d.count; ++k) {
            const BiquadCoeffs& c = d.sections[k];
            const double br = c.b0 + c.b1 * c1 + c.b2 * c2;
            const double bi = -(c.b1 * s1 + c.b2 * s2);
            const double ar = 1.0 + c.a1 * c1 + c.a2 * c2;
            const double ai = -(c.a1 * s1 + c.a2 * s2);
            const double num = std::sqrt(br * br + bi * bi);
            const double den = std::sqrt(ar * ar + ai * ai);
            if (den > 1e-20) mag *= num / den;
        }
        sum += 20.0 * std::log10(std::fmax(mag, 1e-9));
    }
    return static_cast<float>(sum);
}

}  // namespace kv::dsp
