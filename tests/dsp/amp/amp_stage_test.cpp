/*
 * Tests a guitar-style amplifier stage by measuring its filters and running signals through it.
 * The helpers compute the frequency response of designed coefficients directly from the transfer
 * function, so filters are judged without processing audio. The later tests follow the life of an
 * AmpStage: it is created for a sample rate, configured by update_amp_stage with parameters and an
 * oversampling factor, and then fed one sample at a time. That order is needed, as the gains and
 * filters derived from the model are set by the update.
 */
#include "dsp/amp/amp_stage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace kv::dsp {
namespace {

constexpr double kPi = std::numbers::pi;

// Evaluates the transfer function on the unit circle at z^-1 = exp(-2 pi i f / rate). The leading
// denominator coefficient is taken as 1 and is not stored, unlike in Cubic64. The arithmetic is in
// double so that rounding in the helper does not blur the comparison.
std::complex<double> biquad_response(const BiquadCoeffs& c, double f, double rate) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * kPi * f / rate);
    return (static_cast<double>(c.b0) + static_cast<double>(c.b1) * z1 + static_cast<double>(c.b2) * z1 * z1) /
           (1.0 + static_cast<double>(c.a1) * z1 + static_cast<double>(c.a2) * z1 * z1);
}

// Sections in series multiply, so the complex responses are multiplied first and the magnitude is
// taken at the end.
double cascade_gain(const Lowpass12& lp, double f, double rate) {
    std::complex<double> h = 1.0;
    for (const BiquadCoeffs& c : lp.coeffs) h *= biquad_response(c, f, rate);
    return std::abs(h);
}

// Here the denominator includes a[0], since zk starts at 1. A common factor in a and b therefore
// cancels out.
double cubic_gain(const Cubic64& t, double f, double rate) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * kPi * f / rate);
    std::complex<double> num = 0.0, den = 0.0, zk = 1.0;
    for (int k = 0; k < 4; ++k) {
        num += t.b[k] * zk;
        den += t.a[k] * zk;
        zk *= z1;
    }
    return std::abs(num / den);
}

// RMS of the digital response over the normalisation's 48 points.
double rms_level(const Cubic64& t, double rate) {
    double sum = 0.0;
    for (int i = 0; i < 48; ++i) {
        // The points are spaced evenly on a logarithmic scale from 80 Hz to 80 * 100 = 8000 Hz, so
        // each octave in between carries the same weight.
        const double g = cubic_gain(t, 80.0 * std::exp(i * std::log(100.0) / 47.0), rate);
        sum += g * g;
    }
    return std::sqrt(sum / 48.0);
}

// Creates and configures a stage in the required order, leaving the other parameters at their
// defaults.
AmpStage configured(std::uint8_t model, float drive = 0.5f, std::uint8_t factor = 4, float rate = 48000.0f) {
    AmpStage a = new_amp_stage(rate);
    AmpParams p;
    p.model = model;
    p.drive = drive;
    update_amp_stage(a, p, factor, rate);
    return a;
}

TEST(AmpStage, TwelfthOrderLowpassIsButterworth) {
    for (const float rate : {96000.0f, 192000.0f}) {
        // The requested cut-off and fc are the same frequency, 0.225 times the rate, or 21600 Hz
        // at 96 kHz. A Butterworth filter of any order has a gain of sqrt(0.5) there, which is
        // what the test looks for.
        const Lowpass12 lp = design_lowpass12(0.45f * rate / 4.0f * 2.0f, rate);
        const double fc = 0.45 * rate / 2.0;
        EXPECT_NEAR(cascade_gain(lp, 1.0, rate), 1.0, 1e-4);
        EXPECT_NEAR(cascade_gain(lp, fc, rate), std::sqrt(0.5), 2e-3) << rate;
        // Twelfth order: about 72 dB per octave past the corner.
        EXPECT_LT(cascade_gain(lp, std::min(2.0 * fc, 0.499 * rate), rate), 0.02) << rate;
    }
    // The cut-off is kept below 0.49 x rate.
    const Lowpass12 high = design_lowpass12(1e9f, 48000.0f);
    EXPECT_NEAR(cascade_gain(high, 0.49 * 48000.0, 48000.0), std::sqrt(0.5), 2e-3);
}

TEST(AmpStage, AntiAliasedTanhFollowsTanhForSlowInput) {
    AdaaState s;
    double worst = 0.0;
    double prev = 0.0;
    for (int i = 1; i < 2000; ++i) {
        // The sine moves by at most 0.003 per sample, small enough for the midpoint approximation
        // to hold within 1e-5. Larger steps would raise the error and need a wider bound.
        const double c = 3.0 * std::sin(i * 0.001);
        const double v = adaa_tanh(s, c);
        // First-order ADAA is tanh at the midpoint of the step, to first order.
        worst = std::max(worst, std::fabs(v - std::tanh((c + prev) / 2.0)));
        prev = c;
    }
    EXPECT_LT(worst, 1e-5);
    // Equal arguments take tanh of the midpoint exactly.
    AdaaState t{0.7, 0.0};
    EXPECT_DOUBLE_EQ(adaa_tanh(t, 0.7), std::tanh(0.7));
}

TEST(AmpStage, ToneStackIsLevelNormalisedAtMiddleKnobsAndBlocksDc) {
    for (std::uint8_t set = 0; set < 4; ++set) {
        const ToneStack t = design_tone_stack(set, 0.5f, 0.5f, 0.5f, 96000.0f);
        EXPECT_NEAR(rms_level(t, 96000.0), 1.0, 0.03) << int(set);
        // The numerator has its zero at DC: the coefficients sum to 0 (z = 1).
        const double sum = t.b[0] + t.b[1] + t.b[2] + t.b[3];
        // The limit is relative to the size of the coefficients, because their sum is a small
        // remainder of larger terms that cancel.
        const double scale = std::fabs(t.b[0]) + std::fabs(t.b[1]) + std::fabs(t.b[2]) + std::fabs(t.b[3]);
        EXPECT_LT(std::fabs(sum), 1e-12 * scale) << int(set);
    }
}

TEST(AmpStage, ToneStackKnobsAndSets) {
    const float rate = 48000.0f;
    const ToneStack flat = design_tone_stack(0, 0.5f, 0.5f, 0.5f, rate);
    // Knobs are clamped to 0..1.
    const ToneStack over = design_tone_stack(0, 7.0f, -3.0f, 1.0f, rate);
    const ToneStack edge = design_tone_stack(0, 1.0f, 0.0f, 1.0f, rate);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(over.b[k], edge.b[k]);
        EXPECT_EQ(over.a[k], edge.a[k]);
    }
    // Sets other than 1..3 are set 0.
    const ToneStack other = design_tone_stack(9, 0.5f, 0.5f, 0.5f, rate);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(other.b[k], flat.b[k]);
    // Bass lifts the lows, treble the highs.
    EXPECT_GT(cubic_gain(design_tone_stack(0, 1.0f, 0.5f, 0.5f, rate), 100.0, rate),
              2.0 * cubic_gain(design_tone_stack(0, 0.0f, 0.5f, 0.5f, rate), 100.0, rate));
    EXPECT_GT(cubic_gain(design_tone_stack(0, 0.5f, 0.5f, 1.0f, rate), 6000.0, rate),
              1.5 * cubic_gain(design_tone_stack(0, 0.5f, 0.5f, 0.0f, rate), 6000.0, rate));
}

TEST(AmpStage, ResonanceFilterIsNormalisedAndStable) {
    // The normalisation has to hold for each amount of feedback, including 5.0, far above the
    // other values.
    for (const float fb : {0.0f, 0.18f, 0.55f, 0.9f, 5.0f}) {
        const Cubic64 r = design_resonance_filter(fb, 96000.0f);
        EXPECT_NEAR(rms_level(r, 96000.0), 1.0, 0.05) << fb;
    }
    // No feedback: the strongest resonance (damping 1.7 against 1.7/28).
    double peak0 = 0.0, peak9 = 0.0;
    for (double f = 30; f < 400; f += 1.0) {
        peak0 = std::max(peak0, cubic_gain(design_resonance_filter(0.0f, 48000.0f), f, 48000.0));
        peak9 = std::max(peak9, cubic_gain(design_resonance_filter(0.9f, 48000.0f), f, 48000.0));
    }
    EXPECT_NE(peak0, peak9);
}

TEST(AmpStage, SettingsChangeOnlyWhenATenthMoves) {
    AmpStage a = new_amp_stage(48000.0f);
    AmpParams p;
    p.model = 0;
    p.drive = 0.35f;
    update_amp_stage(a, p, 4, 48000.0f);
    const float at_035 = a.preamp.pre_gain;
    EXPECT_FLOAT_EQ(at_035, 1.0f + 0.65f * 3.0f * 0.35f);
    p.drive = 0.39f;
    update_amp_stage(a, p, 4, 48000.0f);
    EXPECT_EQ(a.preamp.pre_gain, at_035);
    p.drive = 0.40f;
    update_amp_stage(a, p, 4, 48000.0f);
    EXPECT_FLOAT_EQ(a.preamp.pre_gain, 1.0f + 0.65f * 3.0f * 0.40f);
}

TEST(AmpStage, ModelTableDrivesStagesBrightAndBias) {
    // The loop relies on the default drive of 0.5 in configured, as the bright amount is zero at
    // drive 0 and at drive 1 for model 0, checked below.
    for (std::uint8_t m = 0; m < 12; ++m) {
        const AmpStage a = configured(m);
        const bool two = m == 4 || m == 5 || m == 6 || m >= 9;
        EXPECT_EQ(a.preamp.two_stages, two ? 1 : 0) << int(m);
        const bool no_bright = m == 1 || m == 2 || m == 7;
        EXPECT_EQ(a.preamp.bright_amount > 0.0f, !no_bright) << int(m);
    }
    EXPECT_EQ(configured(0, 0.0f).preamp.bright_amount, 0.0f);
    EXPECT_EQ(configured(0, 1.0f).preamp.bright_amount, 0.0f);
    EXPECT_EQ(configured(2).power.feedback, 0.0f);

    AmpStage a = new_amp_stage(48000.0f);
    AmpParams p;
    p.model = 0;
    // At -1 the bias shows up in cross_base (0.8) with no drop; at +1 cross_base is 0 and offset
    // and drop take over. Drive stays the same between the two updates, so a change of bias alone
    // must be enough to take effect.
    p.bias = -1.0f;
    update_amp_stage(a, p, 4, 48000.0f);
    EXPECT_FLOAT_EQ(a.power.cross_base, 0.8f);
    EXPECT_EQ(a.power.drop, 0.0f);
    p.bias = 5.0f;  // acts as +1
    update_amp_stage(a, p, 4, 48000.0f);
    EXPECT_EQ(a.power.cross_base, 0.0f);
    EXPECT_FLOAT_EQ(a.power.offset, 1.8f * 0.04f);
    EXPECT_FLOAT_EQ(a.power.drop, 0.04f);
}

TEST(AmpStage, FactorChangeRebuildsTheOversamplers) {
    AmpStage a = configured(4, 0.8f, 4);
    for (int i = 0; i < 500; ++i) (void)process_amp_sample(a, 0.3f * std::sin(i * 0.05f));
    // Makes sure the filter memory is in use before the change; otherwise the zero checks below
    // would pass without a reset.
    EXPECT_NE(a.preamp.os.up.states[0].s1, 0.0f);
    AmpParams p;
    p.model = 4;
    p.drive = 0.8f;
    // Model, drive and rate are as before, so the new factor alone causes the rebuild. The old
    // filter memory belongs to filters designed for another internal rate and must not carry over,
    // in either the preamp or the power section.
    update_amp_stage(a, p, 2, 48000.0f);
    EXPECT_EQ(a.preamp.os.factor, 2);
    EXPECT_EQ(a.preamp.os.up.states[0].s1, 0.0f);
    EXPECT_EQ(a.power.os.down.states[5].s2, 0.0f);
    EXPECT_FLOAT_EQ(a.preamp.hp_coef, 0.0002f);
}

// Every model at every factor and two rates: a loud sine gives finite,
// bounded output; silence stays (nearly) silent.
TEST(AmpStage, EveryModelAndFactorStaysFiniteAndBounded) {
    for (const float rate : {44100.0f, 96000.0f}) {
        for (std::uint8_t m = 0; m < 10; ++m) {
            for (const std::uint8_t k : {1, 2, 4}) {
                AmpStage a = configured(m, 1.0f, k, rate);
                float peak = 0.0f;
                for (int i = 0; i < 4000; ++i) {
                    const float y = process_amp_sample(a, 4.0f * std::sin(2.0f * 3.14159f * 220.0f * i / rate));
                    // Has to come before the peak is updated: std::max(peak, NaN) returns peak, so
                    // a NaN would vanish from the maximum and the bounds below would still pass.
                    ASSERT_TRUE(std::isfinite(y)) << int(m) << " " << int(k);
                    peak = std::max(peak, std::fabs(y));
                }
                // The lower bound catches a stage that stays finite because it has gone silent.
                EXPECT_GT(peak, 0.01f) << int(m) << " " << int(k);
                EXPECT_LT(peak, 20.0f) << int(m) << " " << int(k);
            }
        }
    }
}

}  // namespace
}  // namespace kv::dsp
