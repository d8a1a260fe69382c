/*
 * Turns a two-channel room measurement and the correction settings into a plan, then narrows that
 * plan to the 32-bit object the audio side runs. Small helpers bound the incoming numbers and
 * translate settings into design parameters. Planning is one long sequence: validate, analyse each
 * side, design each side, match the two in time and level, then derive the shared makeup gain, the
 * filter sets and the display curves. Later steps read or modify what earlier ones wrote into the
 * plan, so their order matters. A wrong schema, rate or impulse response ends in a refusal text,
 * while lesser problems become warnings in the report.
 */
#include "acoustics/correction/monitor_design.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "acoustics/correction/fdw.hpp"
#include "acoustics/correction/modal.hpp"

namespace kv::acoustics {
namespace {

using core::RoomChannelProfile;

constexpr std::string_view kNoVolumeNote =
    "no room volume in the profile, so the Schroeder frequency — the boundary above which per-bin correction stops "
    "meaning anything — is an estimate";
constexpr std::string_view kNoDecayNote =
    "the impulse response has no measurable broadband decay, so the Schroeder frequency is an estimate";
constexpr std::string_view kZeroLatencyNote =
    "zero-latency mode corrects magnitude and modal decay only; measured phase and group delay are not corrected";
constexpr std::string_view kEstimatedTimingNote =
    "profile timing is estimated rather than sample-accurate, so phase correction is disabled";

// Clamp that sends a value that is not a number to `fallback`.
double clamp_finite(double v, double lo, double hi, double fallback) {
    // std::clamp would hand a NaN straight back, since its comparisons are all false. Infinities
    // need no special case: they land on lo or hi.
    if (std::isnan(v)) return fallback;
    return std::clamp(v, lo, hi);
}

// Zero, negative and non-finite frequencies count as unset and take the fallback; only usable
// values are clamped, so 3 Hz becomes 10 Hz but 0 Hz becomes the default.
double shelf_hz(double v, double fallback) {
    return std::isfinite(v) && v > 0.0 ? std::clamp(v, 10.0, 24000.0) : fallback;
}

// Returns the refusal text, or nullopt when the channel can be designed from. Non-finite samples
// do not count as energy, so a response made only of zeros and NaNs is refused.
std::optional<std::string> check_channel(char letter, const RoomChannelProfile& ch) {
    const std::size_t n = ch.ir.size();
    if (n < 64) return fmt::format("channel {}: impulse response is {} samples, too short to design from", letter, n);
    if (n > kMaxDesignSamples) {
        return fmt::format("channel {}: impulse response is {} samples, too long to design from — send at most {}",
                           letter, n, kMaxDesignSamples);
    }
    if (ch.origin_samples >= n) return fmt::format("channel {}: the arrival index is outside the impulse response", letter);
    const bool energy = std::any_of(ch.ir.begin(), ch.ir.end(), [](float s) { return std::isfinite(s) && s != 0.0f; });
    if (!energy) return fmt::format("channel {}: the impulse response carries no energy", letter);
    return std::nullopt;
}

// Widens the samples to double and replaces non-finite ones with zero; a single NaN would
// otherwise spread to every bin of a Fourier transform.
IrRecord ir_record_of(const RoomChannelProfile& ch, double fs) {
    IrRecord ir;
    ir.samples.resize(ch.ir.size());
    for (std::size_t i = 0; i < ch.ir.size(); ++i) {
        const double v = static_cast<double>(ch.ir[i]);
        ir.samples[i] = std::isfinite(v) ? v : 0.0;
    }
    ir.origin = ch.origin_samples;
    ir.sample_rate = fs;
    return ir;
}

// Gains and tilt that are not finite fall back to 0 dB, which leaves that part of the curve flat,
// while out-of-range ones are clamped.
TargetCurve house_curve_of(const core::HouseCurve& h) {
    TargetCurve c;
    c.tilt_db_per_oct = std::isfinite(h.tilt_db_per_oct) ? std::clamp(h.tilt_db_per_oct, -3.0, 3.0) : 0.0;
    c.low_shelf_db = std::isfinite(h.low_shelf_db) ? std::clamp(h.low_shelf_db, -18.0, 18.0) : 0.0;
    c.high_shelf_db = std::isfinite(h.high_shelf_db) ? std::clamp(h.high_shelf_db, -18.0, 18.0) : 0.0;
    c.low_shelf_hz = shelf_hz(h.low_shelf_hz, 100.0);
    c.high_shelf_hz = shelf_hz(h.high_shelf_hz, 5000.0);
    return c;
}

DesignParams design_params_of(const core::MonitorSettings& s, const core::RoomProfile& profile, double schroeder,
                              TranslationTarget target) {
    DesignParams p;
    p.house = house_curve_of(s.house);
    // An amount that is not a number becomes 0, which also keeps crossfeed and mono off later in
    // the plan.
    p.amount = clamp_finite(s.amount, 0.0, 1.0, 0.0);
    p.max_boost_db = clamp_finite(s.max_boost_db, 0.0, 18.0, 0.0);
    p.max_cut_db = 18.0;
    p.schroeder_hz = schroeder;
    p.translation_target = static_cast<std::uint8_t>(target);
    p.subsonic_enabled = s.excursion ? 1 : 0;
    // The pre-delay is a quarter of the FIR length in each case. In linear-phase mode it is added
    // to the reported latency: 8192 samples is about 171 ms at 48 kHz.
    switch (s.latency_budget) {
        case core::LatencyBudget::Low:
            p.fir_length = 4096;
            p.fir_predelay = 1024;
            break;
        case core::LatencyBudget::Medium:
            p.fir_length = 16384;
            p.fir_predelay = 4096;
            break;
        case core::LatencyBudget::High:
            p.fir_length = 32768;
            p.fir_predelay = 8192;
            break;
    }
    p.phase_correction_allowed = profile.timing == core::RoomTiming::SampleAccurate;
    p.linear_phase = s.mode == core::CorrectionMode::LinearPhase;
    return p;
}

// Rounds to a sample count and saturates at both ends, because converting a negative, NaN or too
// large double to an unsigned integer is undefined. The limit literal is stored as 2^64, hence >=
// rather than >.
std::uint64_t rounded_samples(double v) {
    const double r = std::round(v);
    if (!(r > 0.0)) return 0;
    if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

// Builds a first-order pair sharing one pole: cross is a low-pass with unity gain at DC, and
// direct is a shelf with gain 1 - o at DC and 1 at Nyquist. For o up to 1, direct + o * cross
// equals exactly 1 at every frequency, so content identical in both channels keeps its level. With
// o = 0.5, DC gets 0.5 from direct and 0.5 from cross.
CrossfeedDesign crossfeed_of(const TargetCurve& target, double amount, double fs) {
    CrossfeedDesign out;
    if (!target.crossfeed_enabled) return out;
    const double o = std::pow(10.0, target.crossfeed_level_db / 20.0) * amount;
    // Below -80 dB the crossfeed stays disabled; writing the test in negated form rejects a NaN
    // level too.
    if (!(o > 0.0001)) return out;
    double fc = 1.0 / (2.0 * kPi * std::max(target.crossfeed_time_constant_s, 1e-9));
    // Keeps the corner under Nyquist, where the tangent in the bilinear transform below would blow
    // up.
    fc = std::clamp(fc, 0.0001 * fs, 0.4999 * fs);
    const double k = std::tan(kPi * fc / fs);
    const double a = std::max(1.0 - o, 0.0) * k;
    out.direct = BiquadSection{(a + 1.0) / (1.0 + k), (a - 1.0) / (1.0 + k), 0.0, (k - 1.0) / (1.0 + k), 0.0};
    out.cross = BiquadSection{k / (1.0 + k), k / (1.0 + k), 0.0, (k - 1.0) / (1.0 + k), 0.0};
    out.cross_gain = o;
    out.enabled = true;
    return out;
}

// Gives nullopt when the design found no box alignment. The slope adds 12 dB per octave for each
// high-pass section to 6 for each acoustic order: one section on a second-order roll-off reports
// 24.
std::optional<ExcursionReport> excursion_report_of(const ChannelDesign& d) {
    if (d.alignment == BoxAlignment::None) return std::nullopt;
    ExcursionReport r;
    r.alignment = std::string(box_alignment_name(d.alignment));
    r.source = std::string(subsonic_source_name(d.subsonic_source));
    r.hp_hz = d.highpass_hz;
    r.hp_stages = d.highpass_sections;
    r.usable_low_hz = d.usable_low_hz;
    r.box_tuning_hz = d.box_tuning_hz;
    r.acoustic_slope_db_per_oct =
        12.0 * static_cast<double>(d.highpass_sections) + 6.0 * static_cast<double>(d.acoustic_order);
    return r;
}

// Points past the end of a short input stay 0, and surplus input values are dropped.
DisplayCurve to_display(std::span<const double> values) {
    DisplayCurve out{};
    for (std::size_t i = 0; i < out.size() && i < values.size(); ++i) out[i] = static_cast<float>(values[i]);
    return out;
}

// The check comes after the conversion because a finite double can still overflow to infinity as a
// float.
dsp::BiquadCoeffs finite_or_identity(const BiquadSection& s) {
    const dsp::BiquadCoeffs c = to_f32(s);
    return dsp::is_finite(c) ? c : dsp::kPassThroughBiquad;
}

// NaN and both infinities give 0, so a bad gain mutes its path instead of driving it to full
// level.
float unit_or_zero(double v) { return std::isfinite(v) ? static_cast<float>(std::clamp(v, 0.0, 1.0)) : 0.0f; }

}  // namespace

// Produces the whole plan in double precision, or a refusal text. The refusal checks all run
// before the expensive analysis.
std::expected<MonitorCorrectionPlan, std::string> plan_monitor_correction(const core::MonitorSettings& settings,
                                                                          const core::RoomProfile& profile,
                                                                          double engine_sample_rate) {
    if (profile.schema != 1) {
        return std::unexpected(fmt::format("profile schema {} — this engine reads schema {}", profile.schema, 1));
    }
    const auto started = std::chrono::steady_clock::now();
    const RoomChannelProfile& in_l = profile.channels.left;
    const RoomChannelProfile& in_r = profile.channels.right;
    const double fs = profile.sample_rate;
    if (!(fs > 0.0)) return std::unexpected(std::string("profile has no sample rate"));
    // The filters are computed for the profile's rate, so running them at another would shift each
    // corner frequency; 1 Hz of slack absorbs rounding in the reported rates.
    if (std::fabs(fs - engine_sample_rate) > 1.0) {
        return std::unexpected(fmt::format(
            "profile was measured at {:.0f} Hz and the engine is running at {:.0f} Hz — re-measure at the device rate",
            fs, engine_sample_rate));
    }
    if (auto refusal = check_channel('L', in_l)) return std::unexpected(std::move(*refusal));
    if (auto refusal = check_channel('R', in_r)) return std::unexpected(std::move(*refusal));

    MonitorCorrectionPlan plan;
    const IrRecord ir_l = ir_record_of(in_l, fs);
    const IrRecord ir_r = ir_record_of(in_r, fs);
    std::vector<ModeEstimate> modes_l = find_room_modes(in_l.modes, ir_l);
    std::vector<ModeEstimate> modes_r = find_room_modes(in_r.modes, ir_r);

    // Two lists keep the warnings in order: list_a holds notes on the profile and the target name
    // and comes first in the report, list_b holds design and matching notes and is stripped of
    // duplicates.
    std::vector<std::string> list_a;
    std::vector<std::string> list_b;
    // 250 Hz stands unless both a positive volume and a measurable decay exist. The right
    // channel's decay is tried only when the left has none.
    double schroeder = 250.0;
    if (profile.room_volume_m3 && *profile.room_volume_m3 > 0.0) {
        const double volume = *profile.room_volume_m3;
        std::optional<DecayFit> decay = estimate_decay(ir_l.samples, ir_l.origin, fs);
        if (!decay) decay = estimate_decay(ir_r.samples, ir_r.origin, fs);
        if (decay) {
            // Schroeder's formula, 2000 * sqrt(T60 / V): 0.4 s in 50 m³ gives about 179 Hz. The
            // clamp stops extreme volumes or decays from moving the boundary outside 40 to 500 Hz.
            schroeder = std::clamp(2000.0 * std::sqrt(decay->t60_s / volume), 40.0, 500.0);
        } else {
            list_a.emplace_back(kNoDecayNote);
        }
    } else {
        list_a.emplace_back(kNoVolumeNote);
    }

    TranslationTarget target = TranslationTarget::Flat;
    // An absent or empty name means the flat target without comment; only a name that fails to
    // parse adds a warning.
    if (settings.target && !settings.target->empty()) {
        if (const auto parsed = parse_translation_target(*settings.target)) {
            target = *parsed;
        } else {
            list_a.push_back(
                fmt::format("unknown translation target \"{}\" — using the flat reference", *settings.target));
        }
    }
    const DesignParams params = design_params_of(settings, profile, schroeder, target);

    // Left unset otherwise. The same optional feeds both the channel analysis and the measured
    // display curves, so the two agree on which magnitude they use.
    if (settings.separate_room) {
        const FdwSettings fdw{};
        plan.windowed_l = fdw_magnitude(ir_l.samples, ir_l.origin, fs, analysis_fft_length(ir_l.samples.size()), fdw);
        plan.windowed_r = fdw_magnitude(ir_r.samples, ir_r.origin, fs, analysis_fft_length(ir_r.samples.size()), fdw);
    }

    // Takes over the mode list but copies the response and the windowed magnitudes, because both
    // are needed again for the display curves.
    auto analysis_of = [](const RoomChannelProfile& ch, const IrRecord& ir, std::vector<ModeEstimate>&& modes,
                          const std::optional<std::vector<double>>& windowed) {
        ChannelAnalysis a;
        a.arrival_s = ch.arrival_s;
        a.level_db = ch.level_db;
        a.usable_low_hz = ch.usable_low_hz;
        a.rolloff_db_per_oct = ch.rolloff_db_per_oct;
        a.ir = ir;
        a.modes = std::move(modes);
        a.windowed_magnitude_db = windowed;
        a.thd_by_freq = ch.thd_by_freq;
        return a;
    };
    const ChannelAnalysis an_l = analysis_of(in_l, ir_l, std::move(modes_l), plan.windowed_l);
    const ChannelAnalysis an_r = analysis_of(in_r, ir_r, std::move(modes_r), plan.windowed_r);

    // At most one of these notes is added: zero-latency mode already rules out phase correction,
    // so the timing note would tell the user nothing more.
    if (settings.mode == core::CorrectionMode::ZeroLatency) {
        list_b.emplace_back(kZeroLatencyNote);
    } else if (profile.timing == core::RoomTiming::Estimated) {
        list_b.emplace_back(kEstimatedTimingNote);
    }

    // Both sides must be designed before the matching below, which writes the delay and trim into
    // these results; assigning a design afterwards would erase them.
    plan.left = design_channel_correction(an_l, params, list_b);
    plan.right = design_channel_correction(an_r, params, list_b);

    // Delays the side that arrives first. Left at 3 ms and right at 4 ms give d = -1 ms, so at 48
    // kHz the left gets 48 samples. Beyond 5 ms no delay is applied, only a warning added; without
    // both arrival times nothing is matched.
    if (in_l.arrival_s && in_r.arrival_s) {
        const double d = *in_l.arrival_s - *in_r.arrival_s;
        if (std::fabs(d) > 0.005) {
            list_b.push_back(fmt::format(
                "arrival times differ by {:.1f} ms, beyond the {} ms matching limit — check the measurement",
                1000.0 * std::fabs(d), 5));
        } else {
            const std::uint64_t n = rounded_samples(fs * std::fabs(d));
            (d < 0.0 ? plan.left : plan.right).delay_samples = n;
        }
    }
    // Matches by turning the louder side down, so matching uses no headroom. Left at -80 dB and
    // right at -83 dB give e = 3 and a left trim of -3 dB. Beyond 6 dB the levels are left as they
    // are, with a warning.
    if (in_l.level_db && in_r.level_db) {
        const double e = *in_l.level_db - *in_r.level_db;
        if (std::fabs(e) > 6.0) {
            list_b.push_back(fmt::format(
                "channel levels differ by {:.1f} dB, beyond the {} dB matching limit — check the measurement",
                std::fabs(e), 6));
        } else if (e > 0.0) {
            plan.left.trim_db = -e;
        } else {
            plan.right.trim_db = e;
        }
    }

    const std::uint64_t longest_delay = std::max(plan.left.delay_samples, plan.right.delay_samples);
    // Covers the longer of the two matching delays, plus the FIR pre-delay in linear-phase mode:
    // 48 + 8192 = 8240 samples with the high budget.
    plan.latency_samples = params.linear_phase ? longest_delay + params.fir_predelay : longest_delay;

    // Largest boost over both sides. Starting from 0 means that a correction made only of cuts
    // yields no makeup gain above unity.
    double peak = 0.0;
    for (const ChannelDesign* d : {&plan.left, &plan.right}) {
        for (const double v : d->correction_db) {
            if (v > peak) peak = v;  // a value that is not a number never compares greater
        }
    }

    // Both channel designs were given the same list, so one note can appear twice. The first
    // occurrence is kept, which preserves the order.
    std::vector<std::string> deduplicated;
    for (std::string& note : list_b) {
        if (std::find(deduplicated.begin(), deduplicated.end(), note) == deduplicated.end()) {
            deduplicated.push_back(std::move(note));
        }
    }

    const TargetCurve target_curve = translation_target_curve(target);
    // With amount 0 both members keep their defaults, crossfeed disabled and mono 0, so the
    // translation target changes nothing in the signal path.
    if (params.amount > 0.0) {
        plan.mono_amount = params.amount * std::clamp(target_curve.mono_amount, 0.0, 1.0);
        plan.crossfeed = crossfeed_of(target_curve, params.amount, fs);
    }

    MonitorCorrectionReport& report = plan.report;
    report.warnings = std::move(list_a);
    report.warnings.insert(report.warnings.end(), std::make_move_iterator(deduplicated.begin()),
                           std::make_move_iterator(deduplicated.end()));

    const std::array<double, kDisplayPoints> grid = display_grid();
    // Needs the finished designs, since each side is measured with its own design's reference
    // level.
    plan.measured_l = measure_monitor_response(ir_l, plan.windowed_l, schroeder, plan.left.reference_db, grid);
    plan.measured_r = measure_monitor_response(ir_r, plan.windowed_r, schroeder, plan.right.reference_db, grid);
    std::array<double, kDisplayPoints> correction_l{};
    std::array<double, kDisplayPoints> correction_r{};
    std::array<double, kDisplayPoints> target_db{};
    for (std::size_t k = 0; k < kDisplayPoints; ++k) {
        correction_l[k] = correction_response_db(plan.left, grid[k], fs);
        correction_r[k] = correction_response_db(plan.right, grid[k], fs);
        // The user's house curve and the translation target are both in dB, so adding them
        // multiplies their gains.
        target_db[k] = target_curve_db(params.house, grid[k]) + target_curve_db(target_curve, grid[k]);
    }

    // Built from the designs only now, once delay and trim are in place; a later change to
    // plan.left or plan.right would not reach these sets.
    plan.left_set = build_channel_filter_set(plan.left, fs);
    plan.right_set = build_channel_filter_set(plan.right, fs);
    // One attenuation for both sides, taken from the shared peak, keeps the left-right balance: a
    // 6 dB peak scales both gains by about 0.5.
    const auto makeup = static_cast<float>(std::pow(10.0, -peak / 20.0));
    plan.left_set.gain *= makeup;
    plan.right_set.gain *= makeup;

    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Covers planning up to this point; building the audio-side object is not included.
    report.design_ms = std::chrono::duration<double>(elapsed).count() * 1000.0;

    report.target = std::string(translation_target_name(target));
    report.hz = to_display(grid);
    report.measured_l = to_display(plan.measured_l);
    report.measured_r = to_display(plan.measured_r);
    report.correction_l = to_display(correction_l);
    report.correction_r = to_display(correction_r);
    report.target_curve = to_display(target_db);
    report.peak_boost_db = peak;
    report.makeup_db = -peak;
    report.schroeder_hz = schroeder;
    report.biquads_l = plan.left_set.sections.size();
    report.biquads_r = plan.right_set.sections.size();
    report.fir_taps = plan.left_set.fir_taps.size();
    report.mono_amount = plan.mono_amount;
    report.excursion_l = excursion_report_of(plan.left);
    report.excursion_r = excursion_report_of(plan.right);
    // Saturates instead of wrapping when the 64-bit count does not fit the report's 32-bit field.
    report.latency_samples = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(plan.latency_samples, std::numeric_limits<std::uint32_t>::max()));
    report.crossfeed = plan.crossfeed.enabled;
    report.meter = !plan.left_set.second_sections.empty() || !plan.right_set.second_sections.empty();
    return plan;
}

// Narrows the plan to floats. Crossfeed coefficients that do not survive the conversion become a
// pass-through, and gains are limited to 0..1.
dsp::MonitorProcessor build_monitor_processor(const MonitorCorrectionPlan& plan) {
    dsp::MonitorProcessor p;
    p.left = dsp::design_correction_kernel(plan.left_set);
    p.right = dsp::design_correction_kernel(plan.right_set);
    p.crossfeed.enabled = plan.crossfeed.enabled ? 1U : 0U;
    p.crossfeed.direct = finite_or_identity(plan.crossfeed.direct);
    p.crossfeed.cross = finite_or_identity(plan.crossfeed.cross);
    p.crossfeed.cross_gain = unit_or_zero(plan.crossfeed.cross_gain);
    p.crossfeed.states.fill(0.0f);
    p.mono_amount = unit_or_zero(plan.mono_amount);
    // Read from the report, which holds the saturated 32-bit value, so the report must be filled
    // in before this call.
    p.latency_samples = plan.report.latency_samples;
    return p;
}

std::expected<MonitorCorrection, std::string> design_monitor_correction(const core::MonitorSettings& settings,
                                                                        const core::RoomProfile& profile,
                                                                        double engine_sample_rate) {
    auto plan = plan_monitor_correction(settings, profile, engine_sample_rate);
    if (!plan) return std::unexpected(std::move(plan.error()));
    // Braced initialisers are evaluated left to right, so the processor is built while the report
    // is still intact; moving the report first would break that order.
    MonitorCorrection out{build_monitor_processor(*plan), std::move(plan->report)};
    return out;
}

}  // namespace kv::acoustics
