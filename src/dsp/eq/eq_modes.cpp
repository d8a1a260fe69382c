// The EQ's choice between minimum phase at the device rate, the oversampled
// bands and the linear-phase kernel, and the oversampled band run.
#include <algorithm>
#include <cmath>
#include <span>

#include "dsp/eq/eq_effect.hpp"

namespace kv::dsp {

namespace {

// Band type codes of the resolved record.
constexpr std::uint8_t kBell = 0;
constexpr std::uint8_t kHighShelf = 2;
constexpr std::uint8_t kTiltShelf = 7;

// The gain test uses the absolute value, so cuts count like boosts. At 48000 Hz the limit is 9600
// Hz: an enabled bell at 10000 Hz with -3 dB asks for 2x, the same bell at 9000 Hz does not.
bool asks_for_2x(const core::ResolvedEqBand& b, float sample_rate) noexcept {
    const bool shaped = b.type == kBell || b.type == kHighShelf || b.type == kTiltShelf;
    return b.enabled != 0 && shaped && std::fabs(b.gain) >= 1.0F && b.freq >= 0.2F * sample_rate;
}

float eq_modes_finite_or_zero(float x) noexcept { return std::isfinite(x) ? x : 0.0F; }

}  // namespace

EqModeChoice choose_eq_mode(const core::FxResolved& settings, const EqPathSettings& path,
                            float sample_rate) noexcept {
    EqModeChoice mode;
    // Copied as sent, before the early returns. Clamping happens later, in set_eq_mode and in the
    // kernel length lookup. The defaulted comparison includes it, so two choices may differ by
    // quality alone even when neither is linear.
    mode.quality = path.quality;
    if (!settings.has_eq) return mode;
    const std::size_t n = std::min<std::size_t>(settings.band_count, kEqEffectBands);
    bool plain = true;
    bool any_enabled = false;
    for (std::size_t i = 0; i < n; ++i) {
        const core::ResolvedEqBand& b = settings.bands[i];
        // Disabled bands count here too: one switched-off band on the side channel is enough to
        // keep the whole EQ at the device rate.
        plain = plain && b.channel == 0 && b.apply_to == 0;
        any_enabled = any_enabled || b.enabled != 0;
    }
    if (!plain || !any_enabled) return mode;
    if (path.linear) {
        mode.linear = true;
        return mode;
    }
    // Any other value, 1 included, falls through to the automatic test below, so sending 1 does
    // not rule out 2x.
    if (path.oversample == 2 || path.oversample == 4) {
        mode.factor = path.oversample;
        return mode;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (asks_for_2x(settings.bands[i], sample_rate)) {
            mode.factor = 2;
            break;
        }
    }
    return mode;
}

std::uint32_t eq_mode_latency(const EqModeChoice& mode) noexcept {
    // Linear is tested first because its factor stays 1. Quality 1 gives 2048 / 2 = 1024 samples.
    if (mode.linear) return static_cast<std::uint32_t>(linear_phase_kernel_length(mode.quality) / 2);
    switch (mode.factor) {
        case 2: return 16;
        case 4: return 24;
        default: return 0;
    }
}

void align_eq_decimators(EqOversamplers& stages) noexcept {
    stages.down_first.phase = true;
    stages.down_second.phase = true;
}

void reset_eq_oversamplers(EqEffectState& eq) noexcept {
    for (EqOversamplers& o : eq.oversamplers) {
        reset_oversampler(o.up_first);
        reset_oversampler(o.up_second);
        reset_oversampler(o.down_first);
        reset_oversampler(o.down_second);
        // Must follow the resets, which put the decimators back to the fresh phase.
        align_eq_decimators(o);
    }
}

void set_eq_mode(EqEffectState& eq, const EqModeChoice& mode) noexcept {
    // The linear path counts as factor 1, so going from 2x to linear and back clears the histories
    // both times, and old samples never leak into the new run. Repeating the current factor leaves
    // them untouched.
    const std::uint8_t factor = mode.linear ? 1 : mode.factor;
    if (factor != eq.oversample_factor) {
        reset_eq_oversamplers(eq);
        eq.oversample_factor = factor;
    }
    const std::uint8_t linear = mode.linear ? 1 : 0;
    const std::uint8_t quality = static_cast<std::uint8_t>(std::min<unsigned>(mode.quality, 3));
    eq.linear = linear;
    eq.quality = quality;
}

// Any factor below 4 runs as 2x, so call this only with a factor of 2 or 4. The channels keep
// separate stages and band states but share the band parameters.
float process_eq_oversampled(EqEffectState& eq, float x, float sample_rate, int channel) noexcept {
    EqOversamplers& o = eq.oversamplers[channel == 0 ? 0 : 1];
    const std::size_t c = channel == 0 ? 0 : 1;
    const std::size_t n = std::min(eq.active_bands, kEqEffectBands);
    const bool four = eq.oversample_factor >= 4;
    // The bands see the raised rate, so their frequencies stay put in Hz: 48000 Hz at 4x is 192000
    // Hz.
    const float rate = sample_rate * (four ? 4.0F : 2.0F);
    // Band states and the stages' histories have memory: one NaN must not
    // stay in them.
    const float in = eq_modes_finite_or_zero(x);
    float two[2];
    float four_buf[4];
    oversample_up_2x(o.up_first, std::span<const float>(&in, 1), 1, std::span<float>(two, 2));
    // A view of whichever buffer holds the fastest samples. The bands work in place, so the
    // decimators below read their output.
    std::span<float> fast(two, 2);
    if (four) {
        oversample_up_2x(o.up_second, std::span<const float>(two, 2), 2, std::span<float>(four_buf, 4));
        fast = std::span<float>(four_buf, 4);
    }
    // Each point passes through all bands in series before the next point, keeping every band's
    // state in time order.
    for (float& v : fast) {
        for (std::size_t i = 0; i < n; ++i) v = process_eq_band(eq.slots[i][c], v, eq.bands[i], rate);
    }
    float out = 0.0F;
    // At 4x the four points are first halved into `two`, overwriting the first upsampler's output.
    // At 2x the bands have already written to `two`, and the second upsampler and first decimator
    // stay idle.
    if (four) {
        (void)oversample_down_2x(o.down_first, std::span<const float>(four_buf, 4), 4, std::span<float>(two, 2));
    }
    (void)oversample_down_2x(o.down_second, std::span<const float>(two, 2), 2, std::span<float>(&out, 1));
    return out;
}

}  // namespace kv::dsp
