/*
 * Turns one channel's measured response into filter sections and, in linear-phase mode, FIR taps.
 * The high-pass and mode filters are designed first, and their combined gain is added to the
 * response before the magnitude correction is computed, so that correction covers only what they
 * leave over. The resulting curve in dB is then realised either as a FIR or as peaking sections
 * appended to the cascade.
 */
#include "acoustics/correction/channel_correction.hpp"

#include <algorithm>
#include <cmath>

#include "acoustics/correction/correction_stages.hpp"

namespace kv::acoustics {

std::string_view subsonic_source_name(SubsonicSource source) {
    switch (source) {
        case SubsonicSource::Magnitude: return "magnitude";
        case SubsonicSource::Distortion: return "distortion";
        case SubsonicSource::Fallback: return "fallback";
    }
    return "magnitude";
}

std::string_view box_alignment_name(BoxAlignment alignment) {
    switch (alignment) {
        case BoxAlignment::Sealed: return "sealed";
        case BoxAlignment::Vented: return "vented";
        case BoxAlignment::None: return "none";
    }
    return "none";
}

std::size_t analysis_fft_length(std::size_t sample_count) {
    // The minimum keeps bins narrow for short recordings: at 48 kHz, 16384 points give 2.93 Hz per
    // bin.
    return std::max<std::size_t>(16384, next_power_of_two(sample_count));
}

// Both ends are inclusive, and lo <= hi < values.size() must hold. An even count takes the upper
// of the two middle values: 1, 2, 3, 4 gives 3.
double upper_median(std::span<const double> values, std::size_t lo, std::size_t hi) {
    std::vector<double> band(values.begin() + static_cast<std::ptrdiff_t>(lo),
                             values.begin() + static_cast<std::ptrdiff_t>(hi) + 1);
    std::sort(band.begin(), band.end());
    return band[band.size() / 2];
}

CorrectionCurve magnitude_correction_curve(const FrequencyResponse& working, std::span<const double> cascade_db,
                                           const DesignParams& p) {
    CorrectionCurve out;
    const std::size_t k_bins = working.magnitude_db.size();
    const double delta = working.bin_hz;
    out.correction_db.assign(k_bins, 0.0);
    if (k_bins <= 3 || !(delta > 0.0)) return out;

    const std::vector<double> s = smooth_variable_octave(working, p.schroeder_hz);
    const std::vector<double> s24 = smooth_fractional_octave(working.magnitude_db, 24.0);
    const std::vector<double> s6 = smooth_fractional_octave(working.magnitude_db, 6.0);

    const double last = static_cast<double>(k_bins - 1);
    // Bin 0 (DC) is left out and both ends stay inside the spectrum. With 2.93 Hz bins, 200 to
    // 2000 Hz becomes bins 69 to 682.
    const double lo_d = std::min(last, std::max(1.0, std::ceil(p.reference_low_hz / delta)));
    const double hi_d = std::min(last, std::max(lo_d + 1.0, std::floor(p.reference_high_hz / delta)));
    out.reference_db = upper_median(s, static_cast<std::size_t>(lo_d), static_cast<std::size_t>(hi_d));

    const double g = std::max(1.0, std::pow(10.0, std::max(p.max_boost_db, 0.0) / 20.0));
    // x / (x^2 + eps^2) peaks at x = eps, and this eps makes that peak exactly g times the value
    // at x = 1, which floor_db holds. A 6 dB limit gives g = 1.995, eps = 0.269 and floor_db =
    // -0.61; a limit of 0 gives eps = 1 and no boost at all.
    const double eps = g - std::sqrt(std::max(g * g - 1.0, 0.0));
    const double floor_db = 20.0 * std::log10(1.0 / (1.0 + eps * eps));
    const double a = std::clamp(p.amount, 0.0, 1.0);
    const TargetCurve translation = translation_target_curve(static_cast<TranslationTarget>(
        std::min<std::uint8_t>(p.translation_target, 6)));
    const double max_cut = std::fabs(p.max_cut_db);
    const double max_boost = std::fabs(p.max_boost_db);

    for (std::size_t k = 0; k < k_bins; ++k) {
        const double f = static_cast<double>(k) * delta;
        if (f <= 0.0 || f < p.correction_low_hz || f > p.correction_high_hz) continue;
        // Both fades reach 1 half an octave inside the band edge, and the smaller one shapes a
        // raised cosine. With a low edge of 18 Hz the weight is 0 at 18 Hz, 0.5 at 21.4 Hz and 1
        // from 25.5 Hz.
        const double u_high = std::min(1.0, std::max(0.0, 2.0 * std::log2(p.correction_high_hz / f)));
        const double u_low = std::min(1.0, std::max(0.0, 2.0 * std::log2(f / p.correction_low_hz)));
        const double t = 0.5 - 0.5 * std::cos(kPi * std::min(u_high, u_low));
        if (a <= 0.0 || t <= 0.0) continue;
        const double target = target_curve_db(p.house, f) + target_curve_db(translation, f);
        const double z = cascade_db.empty() ? 0.0 : cascade_db[k];
        // x is the linear ratio of the level after the cascade to the target, so x = 1 needs no
        // correction. With a 6 dB limit, x = 0.5 gets about 4.4 dB instead of the full 6, and
        // below eps the boost shrinks again.
        const double x = std::pow(10.0, (z + s[k] - out.reference_db - target) / 20.0);
        double c = 20.0 * std::log10(std::max(x / (x * x + eps * eps), 1e-12)) - floor_db;
        // A dip narrower than a sixth of an octave is a cancellation no
        // boost can fill: only the target's own shape is applied there.
        if (c > 0.0 && s6[k] - s24[k] > p.dip_threshold_db) c = target;
        // Clamping comes after the dip rule because the target put in there may itself exceed the
        // limits.
        c = std::clamp(c, -max_cut, max_boost);
        out.correction_db[k] = t * c * a;
    }
    return out;
}

ChannelDesign design_channel_correction(const ChannelAnalysis& analysis, const DesignParams& params,
                                        std::vector<std::string>& notes) {
    ChannelDesign design;
    const double fs = analysis.ir.sample_rate;
    const FrequencyResponse full = frequency_response(analysis.ir, analysis_fft_length(analysis.ir.samples.size()));

    if (params.subsonic_enabled == 1) {
        design.sections = design_subsonic_highpass(analysis, params, full, fs, design, notes);
    }
    if (params.mode_filters_enabled == 1) {
        const std::vector<BiquadSection> modes = design_mode_filters(analysis.modes, params, fs);
        design.sections.insert(design.sections.end(), modes.begin(), modes.end());
    }

    // The windowed magnitude is used only if it has one value per bin of the full response;
    // otherwise the full response stands in.
    const FrequencyResponse working =
        analysis.windowed_magnitude_db && analysis.windowed_magnitude_db->size() == full.magnitude_db.size()
            ? replace_magnitude(full, *analysis.windowed_magnitude_db)
            : full;

    std::vector<double> cascade;
    if (!design.sections.empty()) {
        cascade.assign(working.magnitude_db.size(), 0.0);
        for (std::size_t k = 0; k < cascade.size(); ++k) {
            // Gains in dB add up along the cascade. The floor moves bin 0 just off DC; the
            // correction curve skips that bin anyway.
            const double f = std::max(static_cast<double>(k) * working.bin_hz, 0.001);
            for (const BiquadSection& s : design.sections) cascade[k] += section_response_db(s, f, fs);
        }
    }
    CorrectionCurve curve = magnitude_correction_curve(working, cascade, params);

    if (params.linear_phase) {
        design.fir_taps = design_linear_phase_fir(curve.correction_db, working.bin_hz, full, params);
    } else {
        const std::vector<BiquadSection> peaks =
            fit_peaking_sections(curve.correction_db, working.bin_hz, params, fs, notes);
        // The peaks go in after the cascade gain was summed, since they realise the curve computed
        // from it.
        design.sections.insert(design.sections.end(), peaks.begin(), peaks.end());
    }
    // Moved only now, because both branches above read the curve.
    design.correction_db = std::move(curve.correction_db);
    design.reference_db = curve.reference_db;
    return design;
}

}  // namespace kv::acoustics
