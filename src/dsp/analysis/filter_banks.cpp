/*
 * Turns a full-rate signal into slower analysis data along two separate paths. In the first, each
 * sample passes through two cascaded low-pass sections and every D-th result goes into a circular
 * buffer; in the second, every D-th sample steps 24 band-pass filters that each track their
 * mean-square output. Both count input samples in a phase field and return true on the calls that
 * produced new data. The design functions must run before samples are pushed, since they set D and
 * the coefficients.
 */
#include "dsp/analysis/filter_banks.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/util/convert.hpp"
#include "dsp/eq/lowpass_section.hpp"

namespace kv::dsp {

namespace {

constexpr float kFilterBanksTwoPi = 6.2831855F;

// Turns a decaying tail into exact zero, so that recursive memories do not linger at tiny values.
// NaN passes through, because its comparison is false.
float filter_banks_flush_tiny(float v) noexcept { return std::fabs(v) < kFilterFlushThreshold ? 0.0F : v; }

}  // namespace

std::uint32_t decimation_factor(float rate) noexcept {
    // 48000 gives 6 and a reduced rate of 8000; 44100 gives 5.51, rounded to 6, and 7350.
    const auto d = kv::core::saturate_cast<std::uint32_t>(std::round(rate / 8000.0F));
    return std::max<std::uint32_t>(1, d);
}

void design_decimation_filter(DecimatedAnalyzer& a, float rate) noexcept {
    a.decimation = decimation_factor(rate);
    a.decimated_rate = rate / static_cast<float>(a.decimation);
    // The cutoff sits below half the reduced rate, which leaves room for the roll-off: 3360 Hz
    // against 4000 Hz at 48 kHz.
    const float fc = 0.42F * a.decimated_rate;
    const float w = (fc * kFilterBanksTwoPi) / rate;
    const float c = std::cos(w);
    const float s = std::sin(w);
    a.section1 = lowpass_section(c, s, 1.0823922F);
    a.section2 = lowpass_section(c, s, 2.613126F);
    a.sample_rate = rate;
}

DecimatedAnalyzer new_decimated_analyzer(float rate) {
    DecimatedAnalyzer a;
    a.ring.resize(kDecimatedRingSize);
    a.plan = new_fft_plan(kDecimatedFftSize);
    a.real_work.resize(kDecimatedFftSize);
    a.imag_work.resize(kDecimatedFftSize);
    a.energy_sums.resize(kDecimatedRingSize + 1);
    a.lag_values.resize(kDecimatedRingSize);
    rest_decimated_analyzer(a, rate);
    return a;
}

void rest_decimated_analyzer(DecimatedAnalyzer& a, float rate) noexcept {
    // Every value as a default analyser holds it; only the buffers and the
    // plan move over, emptied.
    DecimatedAnalyzer built;
    // The vectors keep their lengths through the moves, so the analyser must already have been
    // sized by new_decimated_analyzer; nothing here resizes them.
    built.ring = std::move(a.ring);
    built.plan = std::move(a.plan);
    built.real_work = std::move(a.real_work);
    built.imag_work = std::move(a.imag_work);
    built.energy_sums = std::move(a.energy_sums);
    built.lag_values = std::move(a.lag_values);
    for (std::vector<float>* v : {&built.ring, &built.real_work, &built.imag_work, &built.energy_sums, &built.lag_values}) {
        std::fill(v->begin(), v->end(), 0.0F);
    }
    design_decimation_filter(built, rate);
    a = std::move(built);
}

bool push_decimated_sample(DecimatedAnalyzer& a, float x) noexcept {
    if (!std::isfinite(x)) x = 0.0F;  // one bad sample must not poison the filter memory
    // Both sections run on every input sample, including those dropped below, because their
    // recursion is designed for the full rate.
    const float y = process_biquad(a.section2, a.filter_state[1], process_biquad(a.section1, a.filter_state[0], x));
    if (++a.decimation_phase < a.decimation) return false;
    a.decimation_phase = 0;
    a.ring[a.ring_write] = y;
    // The mask wraps 511 to 0 and works only while the ring size is a power of two.
    a.ring_write = (a.ring_write + 1) & (kDecimatedRingSize - 1);
    ++a.samples_held;
    ++a.hop_counter;
    return true;
}

void set_svf_bank_range(SvfBandBank& bank, float rate, float low, float high) noexcept {
    if (rate == bank.rate && low == bank.low && high == bank.high) return;
    bank.rate = rate;
    bank.low = low;
    bank.high = high;
    for (SvfBand& b : bank.bands) b.ic1eq = b.ic2eq = 0.0F;
    bank.envelopes.fill(0.0F);

    bank.decimation = std::max<std::uint32_t>(1, kv::core::saturate_cast<std::uint32_t>(std::floor(rate / 12000.0F)));
    bank.decimation_phase = 0;
    const float r = rate / static_cast<float>(bank.decimation);
    // The exponent is 1/23, the number of steps between 24 centres, so band 0 lies on low and band
    // 23 on high. From 40 to 640 Hz the ratio is about 1.128, or 5.75 bands per octave.
    const float g = std::pow(high / low, 0.04347826F);
    bank.ratio = g;
    bank.bands_per_octave = 0.6931472F / std::log(g);
    const float rmax = std::max(r, 1.0F);
    const float fmax = 0.45F * rmax;
    constexpr float kQ = 5.0F;
    for (std::size_t i = 0; i < kSvfBandCount; ++i) {
        const float fi = std::pow(g, static_cast<float>(i)) * low;
        bank.centres[i] = fi;
        // Staying at or below 0.45 of the rate keeps the tangent's argument short of its pole at
        // half the rate. The stored centre and the envelope time use the unclamped frequency.
        const float u = std::clamp(fi, 1.0F, fmax);
        SvfBand& b = bank.bands[i];
        if (u != b.freq || kQ != b.q || rmax != b.rate) {
            b.freq = u;
            b.q = kQ;
            b.rate = rmax;
            const float A = std::tan(3.1415927F * u / rmax);
            // This is 1/kQ written out, as is the 0.2 in a1, so all three must change together.
            b.k = 0.2F;
            b.a1 = 1.0F / ((A + 0.2F) * A + 1.0F);
            b.a2 = b.a1 * A;
            b.a3 = b.a2 * A;
        }
        // The envelope's time constant is 1.5 periods of the centre, counted in bank steps: 100 Hz
        // at a reduced rate of 12000 gives 180 steps and a coefficient near 0.9945.
        bank.envelope_coeffs[i] = std::exp(-1.0F / ((1.5F / fi) * r));
    }
}

void step_svf_bank(SvfBandBank& bank, float v) noexcept {
    if (!std::isfinite(v)) v = 0.0F;
    for (std::size_t i = 0; i < kSvfBandCount; ++i) {
        SvfBand& b = bank.bands[i];
        const float d = v - b.ic2eq;
        // Both outputs are computed from the old integrator states before either state is
        // overwritten.
        const float band = b.a1 * b.ic1eq + b.a2 * d;
        const float low = b.ic2eq + b.a2 * b.ic1eq + b.a3 * d;
        b.ic1eq = filter_banks_flush_tiny(2.0F * band - b.ic1eq);
        b.ic2eq = filter_banks_flush_tiny(2.0F * low - b.ic2eq);
        const float c = bank.envelope_coeffs[i];
        bank.envelopes[i] = filter_banks_flush_tiny((1.0F - c) * (band * band) + c * bank.envelopes[i]);
    }
}

bool push_svf_bank_sample(SvfBandBank& bank, float v) noexcept {
    if (++bank.decimation_phase < bank.decimation) return false;
    bank.decimation_phase = 0;
    step_svf_bank(bank, v);
    return true;
}

}  // namespace kv::dsp
