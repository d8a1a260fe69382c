// Decay analysis and the stages of one channel's correction.
#include <cmath>

#include <gtest/gtest.h>

#include "acoustics/correction/correction_stages.hpp"
#include "acoustics/correction/display_curves.hpp"
#include "acoustics/correction/filter_set.hpp"
#include "acoustics/correction/modal.hpp"

namespace kv::acoustics {
namespace {

// The exponent reaches -3 at i = t60 * fs, an amplitude of 0.001 or -60 dB. For 0.5 s at 48 kHz
// that is sample 24000.
std::vector<double> exponential_decay(double t60, std::size_t n, double fs) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = std::pow(10.0, -3.0 * static_cast<double>(i) / (t60 * fs));
    return x;
}

TEST(DecayEstimate, PureExponentialAndRefusals) {
    const auto fit = estimate_decay(exponential_decay(0.5, 48000, 48000.0), 0, 48000.0);
    // One second of signal covers 120 dB of decay. A pure exponential is a straight line in dB, so
    // both the slope and the quality of the fit must be almost exact.
    ASSERT_TRUE(fit);
    EXPECT_NEAR(fit->t60_s, 0.5, 1e-6);
    EXPECT_NEAR(fit->fit, 1.0, 1e-9);

    const std::vector<double> short_tail = exponential_decay(0.001, 100, 48000.0);
    EXPECT_FALSE(estimate_decay(short_tail, 37, 48000.0));  // 63 samples after the origin
    // Starting at 36 leaves 64 samples, the shortest accepted tail. The T60 of a pure exponential
    // does not depend on where the fit starts, so 0.001 s is still expected.
    const auto shortest = estimate_decay(short_tail, 36, 48000.0);
    ASSERT_TRUE(shortest);
    EXPECT_NEAR(shortest->t60_s, 0.001, 1e-6);
    // A zero rate and a silent response both yield an empty result instead of a number built on a
    // division by zero or the logarithm of zero.
    EXPECT_FALSE(estimate_decay(exponential_decay(0.5, 48000, 48000.0), 0, 0.0));
    EXPECT_FALSE(estimate_decay(std::vector<double>(4800, 0.0), 0, 48000.0));
}

TEST(RoomModes, DeclaredModesWinWhenOneIsValid) {
    IrRecord ir{exponential_decay(0.3, 4800, 48000.0), 0, 48000.0};
    // An entry counts when its frequency and its decay time are both positive, so the first and
    // third are dropped. The rest replace the analysis and are not sorted by frequency.
    std::vector<core::RoomMode> declared{{0.0, 0.5, 0, 0}, {45.0, 0.6, 0, 0}, {60.0, -1.0, 0, 0}, {30.0, 0.9, 0, 0}};
    const auto modes = find_room_modes(declared, ir);
    ASSERT_EQ(modes.size(), 2U);
    EXPECT_EQ(modes[0].freq_hz, 45.0);  // given order kept
    EXPECT_EQ(modes[1].freq_hz, 30.0);
    EXPECT_TRUE(modes[0].treatable && modes[1].treatable);
    // Every entry dropped: the analysis runs (and finds no peak in a plain decay).
    EXPECT_TRUE(find_room_modes(std::vector<core::RoomMode>{{0.0, 1.0, 0, 0}}, ir).empty());
    // With 63 samples there is too little to analyse, and the answer is an empty list.
    IrRecord short_ir{std::vector<double>(63, 1.0), 0, 48000.0};
    EXPECT_TRUE(find_room_modes(std::nullopt, short_ir).empty());
}

// The tests start from the default parameters and change single fields. Expected numbers such as
// the 6 dB boost limit or the budget of eight mode filters rest on those defaults, so changing one
// there moves results here.
DesignParams driver_params() { return DesignParams{}; }

TEST(ModeFilters, BudgetOrderAndDecayTargets) {
    DesignParams p = driver_params();
    std::vector<ModeEstimate> ten;
    // Decay times rise from 0.5 to 1.4 s along the list, so the modes that ring longest come last
    // and taking the first eight would be the wrong choice.
    for (int i = 0; i < 10; ++i) ten.push_back({30.0 + 10.0 * i, 0.5 + 0.1 * i, true});
    EXPECT_EQ(design_mode_filters(ten, p, 48000.0).size(), 8U);  // the two shortest miss out
    p.amount = 0.0;
    // At amount 0 the decay would stay as it is, so no sections are spent.
    EXPECT_TRUE(design_mode_filters(ten, p, 48000.0).empty());

    p = driver_params();
    // The entries probe the selection rules: the frequency limits, a mode that already decays in
    // 0.35 s, and one marked untreatable. Lowering the Schroeder limit to 100 Hz removes one more,
    // because 250 Hz passes at the default limit while 260 Hz does not.
    const std::vector<ModeEstimate> edges{{18.0, 1.0, true},   {250.0, 1.0, true}, {260.0, 1.0, true},
                                          {60.0, 0.35, true},  {70.0, 1.0, false}};
    EXPECT_EQ(design_mode_filters(edges, p, 48000.0).size(), 2U);
    p.schroeder_hz = 100.0;
    EXPECT_EQ(design_mode_filters(edges, p, 48000.0).size(), 1U);

    // T60 1 s goes to 0.35 s; the zeros sit on the measured poles.
    p = driver_params();
    const auto one = design_mode_filters(std::vector<ModeEstimate>{{50.0, 1.0, true}}, p, 48000.0);
    ASSERT_EQ(one.size(), 1U);
    // A pole of radius rho decays by 60 dB in T60 seconds when rho = exp(-ln(1000) / (T60 * fs)),
    // and 6.9078 is ln(1000). For a pole pair the last coefficient is rho squared: about 0.999712
    // for 1 s and 0.999178 for 0.35 s.
    const double rho_o = std::exp(-6.907755278982137 / (1.0 * 48000.0));
    const double rho_n = std::exp(-6.907755278982137 / (0.35 * 48000.0));
    EXPECT_NEAR(one[0].b2, rho_o * rho_o, 1e-15);
    EXPECT_NEAR(one[0].a2, rho_n * rho_n, 1e-15);
    EXPECT_LT(one[0].a2, one[0].b2);
    // 2 s goes to 0.5024 s; with amount 0.5, 1 s blends to about 0.5185 s; 8 s is cancelled as 5 s.
    const auto two = design_mode_filters(std::vector<ModeEstimate>{{50.0, 2.0, true}}, p, 48000.0);
    // This turns the relation round to read the T60 back from a2. The target is the measured time
    // times 10^-0.6 = 0.2512, but not below 0.35 s: 2 s gives 0.5024, while 1 s would give 0.2512
    // and is held at 0.35.
    EXPECT_NEAR(-6.907755278982137 / (std::log(std::sqrt(two[0].a2)) * 48000.0), 2.0 * std::pow(10.0, -0.6), 1e-9);
    p.amount = 0.5;
    const auto half = design_mode_filters(std::vector<ModeEstimate>{{50.0, 1.0, true}}, p, 48000.0);
    // The blend is made on decay rates, not on times: 1 / (0.5 / 1 + 0.5 / 0.35) = 0.5185 s.
    // Averaging the times would give 0.675.
    EXPECT_NEAR(-6.907755278982137 / (std::log(std::sqrt(half[0].a2)) * 48000.0), 0.5185, 1e-4);
    p.amount = 1.0;
    const auto long_mode = design_mode_filters(std::vector<ModeEstimate>{{50.0, 8.0, true}}, p, 48000.0);
    // The limit shows in b2, the zeros that cancel the measured pole, so the measured time itself
    // is capped before the filter is built.
    EXPECT_NEAR(-6.907755278982137 / (std::log(std::sqrt(long_mode[0].b2)) * 48000.0), 5.0, 1e-9);
}

TEST(EqFit, SmallCurvesNoBandsAndTheStageBudgetNote) {
    const DesignParams p = driver_params();
    std::vector<std::string> notes;
    // A 16384-point transform has 8193 bins from DC to Nyquist. An error of 0.4 dB is too small to
    // spend a band on, and it must not raise a note either.
    const std::vector<double> small(8193, 0.4);
    EXPECT_TRUE(fit_peaking_sections(small, 48000.0 / 16384.0, p, 48000.0, notes).empty());
    EXPECT_TRUE(notes.empty());

    std::vector<double> bump(8193, 0.0);
    // The bump is a Gaussian over log frequency with its top of 6 dB at 300 Hz. At 0.3 octave
    // away, near 369 Hz, it has fallen to 6 / e = 2.2 dB.
    for (std::size_t k = 0; k < bump.size(); ++k) {
        const double f = static_cast<double>(k) * 48000.0 / 16384.0;
        if (f > 0.0) bump[k] = 6.0 * std::exp(-std::pow(std::log2(f / 300.0) / 0.3, 2.0));
    }
    DesignParams none = p;
    // With no bands allowed the whole 6 dB remains, and the note reports that remainder.
    none.max_eq_bands = 0;
    EXPECT_TRUE(fit_peaking_sections(bump, 48000.0 / 16384.0, none, 48000.0, notes).empty());
    ASSERT_EQ(notes.size(), 1U);
    EXPECT_EQ(notes[0], "the zero-latency cascade ran out of stages with 6.0 dB still unrealised — raise the stage "
                        "budget, or use linear phase");
    notes.clear();
    const auto bands = fit_peaking_sections(bump, 48000.0 / 16384.0, p, 48000.0, notes);
    ASSERT_FALSE(bands.empty());
    // The first band is expected on the largest error, so it alone nearly reaches the full height
    // at 300 Hz.
    EXPECT_NEAR(section_response_db(bands[0], 300.0, 48000.0), 6.0, 0.2);
    EXPECT_TRUE(notes.empty());
}

// A unit impulse at sample 0 has a magnitude of 0 dB and zero phase in every bin, which makes it a
// neutral measurement.
FrequencyResponse flat_response(std::size_t fft) {
    IrRecord ir{std::vector<double>(fft, 0.0), 0, 48000.0};
    ir.samples[0] = 1.0;
    return frequency_response(ir, fft);
}

TEST(LinearPhaseFir, SizesDelayAndFades) {
    const FrequencyResponse flat = flat_response(16384);
    struct Case {
        std::uint64_t length;
        std::uint64_t predelay;
        std::size_t taps;
        std::size_t centre;
    };
    // The last two rows leave the allowed range: a pre-delay of 500 in 100 taps is held to the
    // last tap, 99, and a length of 10 is raised to 64.
    const Case cases[] = {{4096, 1024, 4096, 1024}, {16384, 4096, 16384, 4096}, {32768, 8192, 32768, 8192},
                          {100, 500, 100, 99},      {10, 4, 64, 4}};
    for (const Case& c : cases) {
        DesignParams p = driver_params();
        p.fir_length = c.length;
        p.fir_predelay = c.predelay;
        const std::vector<double> zero(flat.magnitude_db.size(), 0.0);
        const auto taps = design_linear_phase_fir(zero, flat.bin_hz, flat, p);
        ASSERT_EQ(taps.size(), c.taps);
        // When the centre is the last tap, the value is compared with itself and so not checked.
        // In the other cases a zero correction must give a single unit tap at the pre-delay.
        EXPECT_NEAR(taps[c.centre], c.centre == c.taps - 1 ? taps[c.centre] : 1.0, 1e-9);
        EXPECT_EQ(taps.front(), 0.0);  // the fades start from zero
        double rest = 0.0;
        for (std::size_t i = 0; i < taps.size(); ++i) {
            if (i != c.centre) rest += std::fabs(taps[i]);
        }
        EXPECT_LT(rest, 1e-9) << c.length;
    }
}

TEST(LinearPhaseFir, WithoutPhaseCorrectionTheTapsAreSymmetric) {
    IrRecord ir{std::vector<double>(16384, 0.0), 0, 48000.0};
    // More energy after the origin than at it: not minimum phase.
    ir.samples[0] = 0.3;
    ir.samples[20] = 1.0;
    ir.samples[200] = -0.3;
    const FrequencyResponse r = frequency_response(ir, 16384);
    std::vector<double> curve(r.magnitude_db.size());
    // The curve undoes half of the measured magnitude in dB, which gives the filter something to
    // do besides the phase.
    for (std::size_t k = 0; k < curve.size(); ++k) curve[k] = -0.5 * r.magnitude_db[k];
    DesignParams p = driver_params();
    p.phase_correction_allowed = false;
    const auto taps = design_linear_phase_fir(curve, r.bin_hz, r, p);
    // A spectrum without phase gives taps that mirror about the centre, tap 1024. The loop
    // compares taps 225 to 1823 and leaves out the outer ones, since the filter has 1024 taps
    // before the centre and 3071 after it and the fades do not mirror.
    for (std::size_t j = 1; j < 800; ++j) EXPECT_NEAR(taps[1024 + j], taps[1024 - j], 1e-12) << j;
    p.phase_correction_allowed = true;
    const auto phased = design_linear_phase_fir(curve, r.bin_hz, r, p);
    double asym = 0.0;
    for (std::size_t j = 1; j < 800; ++j) asym += std::fabs(phased[1024 + j] - phased[1024 - j]);
    // With phase correction allowed the taps must lose that symmetry, which shows that the flag
    // reaches the design.
    EXPECT_GT(asym, 1e-3);
}

TEST(Subsonic, DeclaredLimitsAndFallbacks) {
    const FrequencyResponse flat = flat_response(16384);
    struct Case {
        std::optional<double> usable;
        std::optional<double> rolloff;
        double corner;
        std::uint64_t sections;
        BoxAlignment alignment;
        SubsonicSource source;
        bool note;
    };
    // A declared rolloff of 24 dB per octave means a vented box and gets two sections, while 12
    // means sealed and gets three. Both add up to 48 dB per octave: 24 + 2 * 12 and 12 + 3 * 12. A
    // usable limit of 0 is raised to a 10 Hz corner.
    const Case cases[] = {
        {30.0, 24.0, 30.0, 2, BoxAlignment::Vented, SubsonicSource::Magnitude, false},
        {30.0, 12.0, 30.0, 3, BoxAlignment::Sealed, SubsonicSource::Magnitude, false},
        {0.0, 12.0, 10.0, 3, BoxAlignment::Sealed, SubsonicSource::Magnitude, false},
        // A flat response is above the threshold at the lowest bin: the fallback.
        {30.0, std::nullopt, 10.0, 3, BoxAlignment::Sealed, SubsonicSource::Fallback, true},
    };
    for (const Case& c : cases) {
        ChannelAnalysis a;
        a.usable_low_hz = c.usable;
        a.rolloff_db_per_oct = c.rolloff;
        // The design and the notes are filled in by the call, so they are created afresh for each
        // case and nothing carries over into the count.
        ChannelDesign d;
        std::vector<std::string> notes;
        const auto sections = design_subsonic_highpass(a, driver_params(), flat, 48000.0, d, notes);
        EXPECT_EQ(sections.size(), c.sections);
        EXPECT_DOUBLE_EQ(d.highpass_hz, c.corner);
        EXPECT_EQ(d.alignment, c.alignment);
        EXPECT_EQ(d.subsonic_source, c.source);
        EXPECT_EQ(notes.size(), c.note ? 1U : 0U);
    }
    ChannelAnalysis sealed;
    sealed.usable_low_hz = 40.0;
    sealed.rolloff_db_per_oct = 12.0;
    ChannelDesign d;
    std::vector<std::string> notes;
    (void)design_subsonic_highpass(sealed, driver_params(), flat, 48000.0, d, notes);
    // The tuning lies a factor of 9^0.25 = 1.732 above the usable limit, here 69.28 Hz.
    EXPECT_NEAR(d.box_tuning_hz, 40.0 * std::pow(9.0, 0.25), 1e-12);
}

TEST(Subsonic, DistortionCorner) {
    using P = std::vector<core::ThdPoint>;
    // No corner comes from a single point, from points that all lie above 100 Hz, or from
    // distortion that stays under the 10 % limit.
    EXPECT_FALSE(distortion_corner(P{{50.0, 20.0}}, 100.0, 10.0));
    EXPECT_FALSE(distortion_corner(P{{150.0, 20.0}, {200.0, 30.0}}, 100.0, 10.0));
    EXPECT_FALSE(distortion_corner(P{{20.0, 5.0}, {40.0, 3.0}}, 100.0, 10.0));
    // Distortion is still above the limit at the highest point, so there is no crossing and that
    // point's frequency is returned.
    EXPECT_EQ(distortion_corner(P{{20.0, 30.0}, {60.0, 12.0}}, 100.0, 10.0), 60.0);
    // 20 % at 20 Hz falling to 0 % at 80 Hz crosses 10 % half way (in log frequency).
    EXPECT_NEAR(*distortion_corner(P{{80.0, 0.0}, {20.0, 20.0}}, 100.0, 10.0), 40.0, 1e-9);
}

TEST(MagnitudeCurve, RegularisedInverseAgainstTheTarget) {
    // A flat response with one band pulled down by a known amount.
    FrequencyResponse r;
    r.bin_hz = 48000.0 / 16384.0;
    r.magnitude_db.assign(8193, 0.0);
    r.phase_rad.assign(8193, 0.0);
    DesignParams p = driver_params();
    const CorrectionCurve flat = magnitude_correction_curve(r, {}, p);
    EXPECT_DOUBLE_EQ(flat.reference_db, 0.0);
    for (const double v : flat.correction_db) EXPECT_NEAR(v, 0.0, 1e-9);

    // The regularised inverse at max boost 6 dB: x = 0.1 -> +2.31, x = 0.01 -> -16.58, x = 10 -> -18.
    const double g = std::pow(10.0, 6.0 / 20.0);
    // The gain x / (x^2 + eps^2), scaled to 0 dB at x = 1, is largest at x = eps, where it equals
    // (1 + eps^2) / (2 * eps). Setting that to g and solving for the smaller root gives this line.
    const double eps = g - std::sqrt(g * g - 1.0);
    EXPECT_NEAR(eps, 0.2687, 1e-4);
    const auto inverse = [&](double x) {
        return 20.0 * std::log10(x / (x * x + eps * eps)) - 20.0 * std::log10(1.0 / (1.0 + eps * eps));
    };
    EXPECT_NEAR(inverse(0.1), 2.31, 0.01);
    EXPECT_NEAR(inverse(eps), 6.0, 1e-9);
    // Past the peak at x = eps the curve turns down, so a very deep hole is not filled with boost.
    EXPECT_NEAR(inverse(0.01), -16.58, 0.01);
    // Everything from bin 50 (146 Hz) up sits at -20 dB: the reference.
    for (std::size_t k = 50; k < r.magnitude_db.size(); ++k) r.magnitude_db[k] = -20.0;
    const CorrectionCurve deep = magnitude_correction_curve(r, {}, p);
    EXPECT_NEAR(deep.reference_db, -20.0, 1e-9);
    // Below it the response is 20 dB above the reference: x = 10, cut limited to 18 dB.
    EXPECT_NEAR(deep.correction_db[20], -18.0, 1e-9);
    EXPECT_NEAR(deep.correction_db[3000], 0.0, 1e-9);
    EXPECT_EQ(deep.correction_db[6], 0.0);  // 17.6 Hz, below the band
    p.amount = 0.0;
    for (const double v : magnitude_correction_curve(r, {}, p).correction_db) EXPECT_EQ(v, 0.0);
    FrequencyResponse tiny;
    tiny.bin_hz = 10.0;
    // Three bins end at 20 Hz, too little to design from. The result keeps the input's length but
    // holds zeros, with a reference of 0.
    tiny.magnitude_db = {1.0, 2.0, 3.0};
    tiny.phase_rad = {0.0, 0.0, 0.0};
    const CorrectionCurve none = magnitude_correction_curve(tiny, {}, driver_params());
    EXPECT_EQ(none.correction_db, std::vector<double>(3, 0.0));
    EXPECT_EQ(none.reference_db, 0.0);
    // The result is an element of the list, the upper of the two middle values, and not their mean
    // of 2.5.
    EXPECT_EQ(upper_median(std::vector<double>{4.0, 1.0, 3.0, 2.0}, 0, 3), 3.0);
}

TEST(FilterSet, ExcursionModelsAndGain) {
    ChannelDesign d;
    d.alignment = BoxAlignment::None;
    d.trim_db = -3.0;
    const ChannelFilterSet none = build_channel_filter_set(d, 48000.0);
    EXPECT_TRUE(none.second_sections.empty());
    EXPECT_NEAR(none.gain, 0.7079f, 1e-4f);

    d.alignment = BoxAlignment::Sealed;
    d.sealed_q = 0.7071067811865476;
    d.box_tuning_hz = 50.0;
    const auto sealed = excursion_model_sections(d, 48000.0);
    ASSERT_EQ(sealed.size(), 1U);
    // The sealed model is a second-order low-pass describing cone travel: level far below the
    // tuning, then falling by 12 dB for each octave above it.
    EXPECT_NEAR(section_response_db(sealed[0], 1.0, 48000.0), 0.0, 0.01);
    EXPECT_NEAR(section_response_db(sealed[0], 400.0, 48000.0) - section_response_db(sealed[0], 800.0, 48000.0), 12.0,
                0.2);

    d.alignment = BoxAlignment::Vented;
    const auto vented = excursion_model_sections(d, 48000.0);
    ASSERT_EQ(vented.size(), 2U);
    // The vented model is a cascade, so the two responses add in dB. At the tuning the port does
    // the work and the cone hardly moves, which shows as a deep notch.
    const double at_tuning = section_response_db(vented[0], 50.0, 48000.0) + section_response_db(vented[1], 50.0, 48000.0);
    EXPECT_LT(at_tuning, -60.0);

    // Box tunings outside 0.0002 fs .. 0.1 fs are held to them.
    d.alignment = BoxAlignment::Sealed;
    // At 48 kHz the two limits are 9.6 Hz and 4800 Hz. Equal a1 values show that a tuning outside
    // them gives the same filter as the limit itself.
    d.box_tuning_hz = 5.0;
    const auto low = excursion_model_sections(d, 48000.0);
    d.box_tuning_hz = 9.6;
    EXPECT_EQ(low[0].a1, excursion_model_sections(d, 48000.0)[0].a1);
    d.box_tuning_hz = 10000.0;
    const auto high = excursion_model_sections(d, 48000.0);
    d.box_tuning_hz = 4800.0;
    EXPECT_EQ(high[0].a1, excursion_model_sections(d, 48000.0)[0].a1);
}

TEST(DisplayCurves, CorrectionResponseAndGrid) {
    ChannelDesign d;
    EXPECT_EQ(correction_response_db(d, 1000.0, 48000.0), 0.0);
    // A single tap of 0.5 has the same gain at all frequencies, 20 * log10(0.5) = -6.02 dB.
    d.fir_taps = {0.5};
    EXPECT_NEAR(correction_response_db(d, 1000.0, 48000.0), -6.0206, 1e-4);
    const auto grid = display_grid();
    EXPECT_DOUBLE_EQ(grid.front(), 20.0);
    EXPECT_NEAR(grid.back(), 20000.0, 1e-9);

    IrRecord ir{std::vector<double>(100, 0.0), 0, 48000.0};
    ir.samples[0] = 2.0;
    // 30 kHz is above the Nyquist frequency of 24 kHz, and the call must still return a finite
    // level. The impulse of 2 is flat at 6.02 dB, and taking off the reference of 1 dB leaves
    // 5.02.
    const std::vector<double> beyond{30000.0};
    const auto out = measure_monitor_response(ir, std::vector<double>(5, 0.0), 250.0, 1.0, beyond);
    EXPECT_NEAR(out[0], 20.0 * std::log10(2.0) - 1.0, 1e-9);  // the short windowed list is ignored
}

}  // namespace
}  // namespace kv::acoustics
