// Sections, responses, smoothing, resampling and target curves.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "acoustics/correction/biquad_sections.hpp"
#include "acoustics/correction/response.hpp"
#include "acoustics/correction/target_curve.hpp"

namespace kv::acoustics {
namespace {

// Checks filter sections, impulse responses, smoothing, resampling and target curves against
// values that can be worked out by hand. Each test builds its own inputs and shares only
// constants, so their order does not matter. Exact comparison is used where two calls should reach
// the same clamped setting or where data should pass through unchanged; computed levels get a
// tolerance.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(BiquadSections, ButterworthCascadeAndCornerClamp) {
    // The second argument counts second-order sections, so zero asks for an empty cascade.
    EXPECT_TRUE(butterworth_highpass_sections(100.0, 0, 48000.0).empty());
    const auto one = butterworth_highpass_sections(12000.0, 1, 48000.0);
    ASSERT_EQ(one.size(), 1U);
    std::vector<double> impulse(4, 0.0);
    impulse[0] = 1.0;
    const auto y = filter_through_sections(one, impulse);
    // The first impulse output is b0. At a quarter of the sample rate the cosine term vanishes,
    // leaving 0.5 / (1 + alpha) with alpha = 1 / (2 * 0.7071).
    EXPECT_NEAR(y[0], 0.5 / (1.0 + 1.0 / (2.0 * 0.7071067811865476)), 1e-12);  // about 0.2929
    EXPECT_NEAR(y[0], 0.2929, 1e-4);
    // Corners beyond the usable band are designed at its edges.
    const auto high = butterworth_highpass_sections(30000.0, 2, 48000.0);
    // The edges are fractions of the sample rate: 23995.2 Hz above and 4.8 Hz below at 48 kHz.
    const auto edge = butterworth_highpass_sections(0.4999 * 48000.0, 2, 48000.0);
    const auto low = butterworth_highpass_sections(-5.0, 2, 48000.0);
    const auto floor = butterworth_highpass_sections(1e-4 * 48000.0, 2, 48000.0);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(high[i].a1, edge[i].a1);
        EXPECT_EQ(high[i].a2, edge[i].a2);
        EXPECT_EQ(low[i].a1, floor[i].a1);
        EXPECT_EQ(low[i].b0, floor[i].b0);
    }
    // A fourth-order Butterworth is 3 dB down at its corner.
    double gain = 0.0;
    // Decibels of cascaded sections add. Two sections that both had a Q of 0.7071 would total
    // -6.02 dB here, so the sum also checks that each section gets its own Q.
    for (const auto& s : butterworth_highpass_sections(100.0, 2, 48000.0)) gain += section_response_db(s, 100.0, 48000.0);
    EXPECT_NEAR(gain, -3.0103, 1e-3);
}

TEST(BiquadSections, PeakingAndIdentityGains) {
    const BiquadSection flat = design_peaking_section({1000.0, 0.0, 2.0}, 48000.0);
    const BiquadSection boost = design_peaking_section({1000.0, 6.0, 2.0}, 48000.0);
    // A negative Q and a very small one are expected to end in the same design, which the equal
    // denominators below confirm.
    const BiquadSection no_q = design_peaking_section({1000.0, 6.0, -1.0}, 48000.0);
    const BiquadSection tiny_q = design_peaking_section({1000.0, 6.0, 1e-4}, 48000.0);
    for (const double f : {20.0, 1000.0, 15000.0}) {
        EXPECT_NEAR(section_response_db(flat, f, 48000.0), 0.0, 1e-9);
        EXPECT_NEAR(section_response_db(kIdentitySection, f, 48000.0), 0.0, 1e-12);
    }
    EXPECT_NEAR(section_response_db(boost, 1000.0, 48000.0), 6.0, 1e-9);
    EXPECT_EQ(no_q.a1, tiny_q.a1);
    EXPECT_EQ(no_q.a2, tiny_q.a2);
    const std::vector<double> x{1.0, -2.0, 3.0};
    // An empty cascade hands the signal back untouched.
    EXPECT_EQ(filter_through_sections({}, x), x);
}

TEST(FrequencyResponse, ImpulsesSilenceAndFolding) {
    IrRecord silent{std::vector<double>(100, 0.0), 0, 48000.0};
    const FrequencyResponse zero = frequency_response(silent, 16384);
    // A transform of 16384 points has 16384 / 2 + 1 = 8193 bins from zero up to half the sample
    // rate.
    ASSERT_EQ(zero.magnitude_db.size(), 8193U);
    // Silence reports a finite floor instead of minus infinity, and zero phase.
    EXPECT_DOUBLE_EQ(zero.magnitude_db[17], -300.0);
    EXPECT_DOUBLE_EQ(zero.phase_rad[17], 0.0);
    EXPECT_DOUBLE_EQ(zero.bin_hz, 48000.0 / 16384.0);

    IrRecord at_origin{std::vector<double>(50, 0.0), 10, 48000.0};
    // The impulse sits on the record's origin, index 10, so its phase is zero: phase is measured
    // from the origin, not from the first sample.
    at_origin.samples[10] = 1.0;
    const FrequencyResponse flat = frequency_response(at_origin, 16384);
    EXPECT_NEAR(flat.magnitude_db[4000], 0.0, 1e-9);
    EXPECT_NEAR(flat.phase_rad[4000], 0.0, 1e-9);

    IrRecord late = at_origin;
    late.samples[10] = 0.0;
    late.samples[11] = 1.0;
    const FrequencyResponse ramp = frequency_response(late, 16384);
    // One sample of delay turns the phase by -2 pi k / 16384. Bin 8192 is the edge case, where -pi
    // is expected rather than +pi.
    for (const std::size_t k : {1U, 100U, 5000U, 8192U}) {
        EXPECT_NEAR(ramp.phase_rad[k], -2.0 * kPi * static_cast<double>(k) / 16384.0, 1e-7) << k;
        EXPECT_NEAR(ramp.magnitude_db[k], 0.0, 1e-9);
    }

    // Samples past the FFT length add onto the start: 16384 + 5 lands on 5.
    IrRecord folded{std::vector<double>(20000, 0.0), 0, 48000.0};
    // The two halves fold onto the same place and add up to the single unit impulse built below.
    folded.samples[5] = 0.5;
    folded.samples[16384 + 5] = 0.5;
    IrRecord single{std::vector<double>(16384, 0.0), 0, 48000.0};
    single.samples[5] = 1.0;
    const FrequencyResponse a = frequency_response(folded, 16384);
    const FrequencyResponse b = frequency_response(single, 16384);
    EXPECT_NEAR(a.magnitude_db[300], b.magnitude_db[300], 1e-9);
    EXPECT_NEAR(a.phase_rad[300], b.phase_rad[300], 1e-9);

    // One value short of the 8193 bins, so the response comes back unchanged; the full-length
    // replacement swaps the magnitudes and keeps the phase.
    const FrequencyResponse same = replace_magnitude(flat, std::vector<double>(8192, 3.0));
    EXPECT_EQ(same.magnitude_db, flat.magnitude_db);
    const FrequencyResponse swapped = replace_magnitude(flat, std::vector<double>(8193, 3.0));
    EXPECT_EQ(swapped.magnitude_db[7], 3.0);
    EXPECT_EQ(swapped.phase_rad, flat.phase_rad);
}

TEST(Smoothing, SinglePeakOverThirdAndTwelfthOctave) {
    std::vector<double> v(200, 0.0);
    v[100] = 20.0;
    const auto third = smooth_fractional_octave(v, 3.0);
    // These levels fit a mean of power, not of decibels. At bin 100 the band edges 89.09 and
    // 112.25 widen to bins 89 to 113: one bin at power 100 and 24 at power 1 give 124 / 25 = 4.96,
    // or 6.9548 dB. Bin 89 averages 22 bins and bin 112 averages 28, so the peak spreads unevenly.
    EXPECT_NEAR(third[89], 7.4036, 1e-4);
    EXPECT_NEAR(third[100], 6.9548, 1e-4);
    EXPECT_NEAR(third[112], 6.5665, 1e-4);
    EXPECT_NEAR(third[80], 0.0, 1e-12);
    EXPECT_NEAR(third[126], 0.0, 1e-12);
    const auto twelfth = smooth_fractional_octave(v, 12.0);
    // The narrower band covers bins 97 to 103, so the mean is 106 / 7, or 11.8021 dB.
    EXPECT_NEAR(twelfth[100], 11.8021, 1e-4);
    EXPECT_NEAR(twelfth[95], 0.0, 1e-12);
}

TEST(Smoothing, ConstantsBinZeroAndDegenerateWidths) {
    std::vector<double> v(300, -7.5);
    v[0] = 40.0;
    const auto s = smooth_fractional_octave(v, 6.0);
    EXPECT_EQ(s[0], 40.0);
    // Bin 0 keeps its own value and must stay out of its neighbours' averages, or its 40 dB would
    // lift the lowest bins.
    for (std::size_t i = 1; i < s.size(); ++i) EXPECT_NEAR(s[i], -7.5, 1e-9);
    EXPECT_TRUE(smooth_fractional_octave({}, 3.0).empty());
    EXPECT_EQ(smooth_fractional_octave(v, 0.0), v);

    // The transition is kept within 20 .. 2000 Hz.
    FrequencyResponse r;
    r.bin_hz = 3.0;
    r.magnitude_db.resize(4000);
    // A ripple from bin to bin makes different smoothing widths give different results, so the
    // equalities below mean something.
    for (std::size_t i = 0; i < r.magnitude_db.size(); ++i) r.magnitude_db[i] = std::sin(0.37 * static_cast<double>(i)) * 6.0;
    r.phase_rad.assign(r.magnitude_db.size(), 0.0);
    EXPECT_EQ(smooth_variable_octave(r, 10.0), smooth_variable_octave(r, 20.0));
    EXPECT_EQ(smooth_variable_octave(r, 5000.0), smooth_variable_octave(r, 2000.0));
    const auto var = smooth_variable_octave(r, 100.0);
    // The two fixed widths that the variable smoothing should match at its ends: a twelfth of an
    // octave below the transition and a full octave from 1600 Hz, sixteen times 100 Hz.
    const auto s12 = smooth_fractional_octave(r.magnitude_db, 12.0);
    const auto s1 = smooth_fractional_octave(r.magnitude_db, 1.0);
    EXPECT_EQ(var[33], s12[33]);     // 99 Hz, below the transition
    EXPECT_EQ(var[1000], s1[1000]);  // 3000 Hz, past four octaves above
}

TEST(Resample, LinearWithTheLastValueHeld) {
    const std::vector<double> v{0.0, 10.0, 20.0};
    // Input points lie 1.0 apart and output points 0.5 apart. The sixth output falls at 2.5, past
    // the last input at 2.0, and repeats 20.
    const auto out = resample_curve(v, 1.0, 0.5, 6);
    const std::vector<double> want{0.0, 5.0, 10.0, 15.0, 20.0, 20.0};
    EXPECT_EQ(out, want);
    // An empty curve or a zero input spacing yields zeros of the requested length.
    EXPECT_EQ(resample_curve({}, 1.0, 0.5, 4), std::vector<double>(4, 0.0));
    EXPECT_EQ(resample_curve(v, 0.0, 0.5, 4), std::vector<double>(4, 0.0));
}

TEST(TargetCurves, TranslationTargetsAtReferencePoints) {
    struct Case {
        TranslationTarget target;
        double hz;
        double db;
        // Allowed error per row, wider where the reference level has fewer decimals; the Flat
        // row's zero demands an exact result.
        double tolerance;
    };
    const Case cases[] = {
        {TranslationTarget::Tv, 1000.0, 1.8925, 1e-4},        {TranslationTarget::Club, 25.0, 5.2668, 1e-4},
        {TranslationTarget::Phone, 3000.0, 4.4680, 1e-4},     {TranslationTarget::Laptop, 10000.0, -3.6896, 1e-4},
        {TranslationTarget::Headphones, 1000.0, 0.1033, 1e-4}, {TranslationTarget::Headphones, 9000.0, -1.0307, 1e-4},
        {TranslationTarget::Car, 100.0, 2.2505, 1e-4},        {TranslationTarget::Car, 20.0, -2.16, 0.01},
        {TranslationTarget::Car, 16000.0, -11.01, 0.01},      {TranslationTarget::Headphones, 90.0, 2.106, 1e-3},
        {TranslationTarget::Flat, 1234.0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(target_curve_db(translation_target_curve(c.target), c.hz), c.db, c.tolerance)
            << translation_target_name(c.target) << " at " << c.hz;
    }
    const TargetCurve car = translation_target_curve(TranslationTarget::Car);
    // Zero, negative, infinite and NaN frequencies have no place on the curve and read as 0 dB.
    for (const double f : {0.0, -3.0, kInf, std::nan("")}) EXPECT_EQ(target_curve_db(car, f), 0.0);
    EXPECT_EQ(translation_target_curve(TranslationTarget::Tv).mono_amount, 1.0);
    EXPECT_EQ(translation_target_curve(TranslationTarget::Laptop).mono_amount, 0.7);
}

TEST(TargetCurves, PointCleaningShelvesAndNames) {
    // Three of the six points are unusable, for a zero frequency, an infinite one and a NaN level.
    // The other three remain and are sorted by frequency.
    const std::vector<CurvePoint> points{{1000.0, 3.0}, {0.0, 9.0}, {kInf, 9.0}, {100.0, std::nan("")}, {100.0, -3.0},
                                         {100.0, -1.0}};
    const TargetCurve c = target_curve_with_points(TargetCurve{}, points);
    ASSERT_EQ(c.points.size(), 3U);
    EXPECT_EQ(c.points[0].level_db, -3.0);  // equal frequencies keep their order
    EXPECT_EQ(c.points[1].level_db, -1.0);
    EXPECT_EQ(c.points[2].freq_hz, 1000.0);
    // Outside the points the nearest end's level is held; below the pair at 100 Hz that is the
    // first one, -3.
    EXPECT_NEAR(target_curve_db(c, 50.0), -3.0, 1e-12);
    EXPECT_NEAR(target_curve_db(c, 2000.0), 3.0, 1e-12);

    TargetCurve shelves;
    shelves.low_shelf_db = 6.0;
    shelves.low_shelf_hz = 0.0;
    shelves.high_shelf_db = -6.0;
    shelves.high_shelf_hz = 0.0;
    // With both corners at zero, 100 Hz lies far above them: the high shelf applies its full -6 dB
    // and the low shelf adds practically nothing.
    EXPECT_NEAR(target_curve_db(shelves, 100.0), -6.0, 1e-6);

    EXPECT_EQ(parse_translation_target("car"), TranslationTarget::Car);
    // Names are matched by exact case, and an unknown one gives an empty optional.
    EXPECT_FALSE(parse_translation_target("Car").has_value());
    EXPECT_EQ(translation_target_name(TranslationTarget::Headphones), "headphones");
}

}  // namespace
}  // namespace kv::acoustics
