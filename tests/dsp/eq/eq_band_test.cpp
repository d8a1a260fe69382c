#include "dsp/eq/eq_band.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "../support/convolution_reference.hpp"
#include "../support/low_cut_cases.hpp"

namespace kv::dsp {
namespace {

constexpr float kEqBandRate = 48000.0f;

EqBandParams band(EqType type, float freq, float gain, float q, float slope = 12.0f) {
    EqBandParams p;
    p.type = static_cast<std::uint8_t>(type);
    p.freq = freq;
    p.gain = gain;
    p.q = q;
    p.slope = slope;
    p.enabled = 1;
    return p;
}

// Magnitude in dB of the band as it runs, from its impulse response once the
// on-level has settled.
std::vector<double> measured_response_db(const EqBandParams& p, const std::vector<float>& freqs) {
    EqBandState st;
    for (int i = 0; i < 48000; ++i) (void)process_eq_band(st, 0.0f, p, kEqBandRate);
    constexpr int kLen = 1 << 15;
    std::vector<float> h(kLen);
    for (int i = 0; i < kLen; ++i) h[i] = process_eq_band(st, i == 0 ? 1.0f : 0.0f, p, kEqBandRate);
    std::vector<double> out;
    for (float f : freqs) {
        const double w = 2.0 * std::numbers::pi * f / kEqBandRate;
        std::complex<double> acc{0.0, 0.0};
        for (int n = 0; n < kLen; ++n) acc += static_cast<double>(h[n]) * std::polar(1.0, -w * n);
        out.push_back(20.0 * std::log10(std::abs(acc)));
    }
    return out;
}

std::vector<float> log_spaced(int count, float lo, float hi) {
    std::vector<float> f;
    for (int i = 0; i < count; ++i) {
        f.push_back(static_cast<float>(lo * std::pow(hi / lo, i / double(count - 1))));
    }
    return f;
}

struct TypeCase {
    const char* name;
    EqBandParams params;
};

// The points span 63 Hz to 16 kHz and the cut corners keep every point
// within about 40 dB of unity: below about 50 Hz the single-precision
// response formula of a high-pass loses ~0.1 dB to cancellation (1 - cos w is
// a few ulps), and far down in a stop band the running filter's rounding
// exceeds the tolerance.
TEST(EqBand, EveryTypeMatchesItsResponseFunction) {
    const std::vector<TypeCase> cases = {
        {"bell", band(EqType::bell, 1000.0f, 9.0f, 1.5f)},
        {"lowshelf", band(EqType::low_shelf, 300.0f, -6.0f, 0.7f)},
        {"highshelf", band(EqType::high_shelf, 4000.0f, 6.0f, 0.7f)},
        {"lowcut", band(EqType::low_cut, 150.0f, 0.0f, 1.414f, 24.0f)},
        {"highcut", band(EqType::high_cut, 9000.0f, 0.0f, 0.5f, 36.0f)},
        {"notch", band(EqType::notch, 2000.0f, 0.0f, 4.0f)},
        {"bandpass", band(EqType::band_pass, 1500.0f, 0.0f, 0.7f)},
        {"tiltshelf", band(EqType::tilt_shelf, 1000.0f, 6.0f, 0.7f)},
        {"allpass", band(EqType::all_pass, 800.0f, 0.0f, 1.0f)},
    };
    const auto freqs = log_spaced(20, 63.0f, 16000.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto measured = measured_response_db(c.params, freqs);
        for (std::size_t i = 0; i < freqs.size(); ++i) {
            const float expected = eq_response_db(std::span(&c.params, 1), 1, freqs[i], kEqBandRate);
            EXPECT_NEAR(measured[i], expected, 0.05) << "at " << freqs[i] << " Hz";
        }
    }
}

TEST(EqBand, ResponseOfKnownPoints) {
    // A bell peaks at its gain; a shelf reaches its gain far from the corner;
    // an all-pass is flat; a cut cascade is the product of its sections.
    const EqBandParams bell = band(EqType::bell, 1000.0f, 9.0f, 1.0f);
    EXPECT_NEAR(eq_response_db(std::span(&bell, 1), 1, 1000.0f, kEqBandRate), 9.0f, 1e-3f);
    const EqBandParams shelf = band(EqType::low_shelf, 1000.0f, -6.0f, 0.7f);
    EXPECT_NEAR(eq_response_db(std::span(&shelf, 1), 1, 10.0f, kEqBandRate), -6.0f, 0.01f);
    const EqBandParams ap = band(EqType::all_pass, 500.0f, 0.0f, 7.0f);
    for (float f : {30.0f, 500.0f, 9000.0f}) {
        EXPECT_NEAR(eq_response_db(std::span(&ap, 1), 1, f, kEqBandRate), 0.0f, 1e-4f);
    }
    // Butterworth cut: -3 dB at the corner whatever the order.
    for (float slope : {12.0f, 48.0f, 96.0f}) {
        const EqBandParams cut = band(EqType::low_cut, 1000.0f, 0.0f, 0.5f, slope);
        EXPECT_NEAR(eq_response_db(std::span(&cut, 1), 1, 1000.0f, kEqBandRate), -3.01f, 0.02f);
    }
}

TEST(EqBand, ResponseSumsEnabledBandsOnly) {
    std::vector<EqBandParams> bands = {band(EqType::bell, 1000.0f, 6.0f, 1.0f),
                                       band(EqType::bell, 1000.0f, 3.0f, 1.0f),
                                       band(EqType::bell, 1000.0f, 12.0f, 1.0f)};
    bands[2].enabled = 2;  // only exactly 1 counts
    EXPECT_NEAR(eq_response_db(bands, 8, 1000.0f, kEqBandRate), 9.0f, 1e-3f);
    EXPECT_NEAR(eq_response_db(bands, 1, 1000.0f, kEqBandRate), 6.0f, 1e-3f);
    EXPECT_EQ(eq_response_db({}, 8, 1000.0f, kEqBandRate), 0.0f);
    bands[0].enabled = 0;
    bands[1].enabled = 0;
    EXPECT_EQ(eq_response_db(bands, 8, 1000.0f, kEqBandRate), 0.0f);
}

TEST(EqBand, CutCascadeIsTheProductOfItsSections) {
    EqBandDesign d;
    ASSERT_TRUE(design_eq_band(static_cast<std::uint8_t>(EqType::high_cut), 2000.0f, 0.0f, 2.0f,
                               48.0f, kEqBandRate, d));
    ASSERT_EQ(d.count, 4u);
    const EqBandParams whole = band(EqType::high_cut, 2000.0f, 0.0f, 2.0f, 48.0f);
    for (float f : {100.0f, 1900.0f, 2100.0f, 5000.0f}) {
        const double w = 2.0 * std::numbers::pi * f / kEqBandRate;
        const std::complex<double> z1 = std::polar(1.0, -w);
        double db = 0.0;
        for (std::size_t k = 0; k < d.count; ++k) {
            const auto& c = d.sections[k];
            const auto num = double(c.b0) + double(c.b1) * z1 + double(c.b2) * z1 * z1;
            const auto den = 1.0 + double(c.a1) * z1 + double(c.a2) * z1 * z1;
            db += 20.0 * std::log10(std::abs(num / den));
        }
        EXPECT_NEAR(eq_response_db(std::span(&whole, 1), 1, f, kEqBandRate), db, 0.01) << f;
    }
}

TEST(EqBand, CutSectionCountFollowsSlope) {
    const struct {
        float slope;
        std::size_t sections;
    } cases[] = {{0.0f, 1},   {-24.0f, 1}, {6.0f, 1},    {18.0f, 2}, {24.0f, 2},
                 {30.0f, 3},  {96.0f, 8},  {200.0f, 8},  {1e30f, 8}, {std::nanf(""), 1}};
    for (const auto& c : cases) {
        EqBandDesign d;
        ASSERT_TRUE(design_eq_band(static_cast<std::uint8_t>(EqType::low_cut), 500.0f, 0.0f, 0.7f,
                                   c.slope, kEqBandRate, d));
        EXPECT_EQ(d.count, c.sections) << "slope " << c.slope;
    }
}

TEST(EqBand, ResonanceRaisesOnlyTheLastSectionsQ) {
    EqBandDesign plain;
    EqBandDesign resonant;
    EqBandDesign at_limit;
    constexpr auto kCut = static_cast<std::uint8_t>(EqType::low_cut);
    ASSERT_TRUE(design_eq_band(kCut, 1000.0f, 0.0f, 0.5f, 36.0f, kEqBandRate, plain));
    ASSERT_TRUE(design_eq_band(kCut, 1000.0f, 0.0f, 1.414f, 36.0f, kEqBandRate, resonant));
    ASSERT_TRUE(design_eq_band(kCut, 1000.0f, 0.0f, 0.707f, 36.0f, kEqBandRate, at_limit));
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(plain.sections[k].a1, at_limit.sections[k].a1);
        EXPECT_EQ(plain.sections[k].a2, at_limit.sections[k].a2);
    }
    EXPECT_EQ(plain.sections[0].a2, resonant.sections[0].a2);
    EXPECT_EQ(plain.sections[1].a2, resonant.sections[1].a2);
    // Doubling Q halves alpha: a2 = (1 - alpha) / (1 + alpha).
    const float w0 = 6.2831855f * 1000.0f / kEqBandRate;
    const float qk = 1.0f / (2.0f * std::cos(5.0f * 3.1415927f / 12.0f));
    const float alpha = std::sin(w0) / (2.0f * (qk * 1.414f / 0.707f));
    EXPECT_NEAR(resonant.sections[2].a2, (1.0f - alpha) / (1.0f + alpha), 1e-6f);
}

TEST(EqBand, ZeroGainBellShelfAndTiltPassTheSignal) {
    for (EqType t : {EqType::bell, EqType::low_shelf, EqType::high_shelf, EqType::tilt_shelf}) {
        const EqBandParams p = band(t, 700.0f, 0.0f, 2.0f);
        EqBandState st;
        for (int i = 0; i < 2000; ++i) {
            const float x = std::sin(0.05f * static_cast<float>(i));
            EXPECT_NEAR(process_eq_band(st, x, p, kEqBandRate), x, 1e-5f) << int(t) << " sample " << i;
        }
    }
}

TEST(EqBand, EnableFadesInAndDisableFadesOutThenPassesExactly) {
    EqBandParams p = band(EqType::bell, 1000.0f, 12.0f, 1.0f);
    EqBandState st;
    (void)process_eq_band(st, 0.5f, p, kEqBandRate);
    // Settings are taken at once, the on-level glides from 0 with 6 ms.
    EXPECT_EQ(st.smoothed_freq, 1000.0f);
    EXPECT_EQ(st.smoothed_gain, 12.0f);
    const float a = 1.0f - std::exp(-1.0f / (0.006f * kEqBandRate));
    EXPECT_FLOAT_EQ(st.smoothed_on, a);
    EXPECT_EQ(st.section_count, 1u);
    for (int i = 0; i < 4800; ++i) (void)process_eq_band(st, 0.0f, p, kEqBandRate);
    EXPECT_GT(st.smoothed_on, 0.999f);

    p.enabled = 0;
    int faded_after = -1;
    for (int i = 0; i < 4800; ++i) {
        const float x = std::sin(0.1f * static_cast<float>(i));
        const float y = process_eq_band(st, x, p, kEqBandRate);
        if (st.smoothed_on < 1e-4f && faded_after < 0) faded_after = i;
        if (faded_after >= 0 && i > faded_after) {
            EXPECT_EQ(y, x);
            EXPECT_EQ(st.initialised, 0);
            EXPECT_EQ(st.envelope, 0.0f);
            EXPECT_EQ(st.dynamic_gain, 0.0f);
        }
    }
    // 6 ms time constant: below 1e-4 after about 9.2 time constants (55 ms).
    EXPECT_GT(faded_after, 2500);
    EXPECT_LT(faded_after, 2800);
}

// Coefficients change only on the redesign schedule: every 128 samples, or
// every 16 while the band's dynamics act.
TEST(EqBand, SettingMovesReachTheFilterOnTheRefreshSchedule) {
    struct Case {
        std::uint8_t dyn;
        float range;
        int period;
    } cases[] = {{0, 0.0f, 128}, {1, 0.0f, 128}, {1, -6.0f, 16}};
    for (const auto& c : cases) {
        EqBandParams p = band(EqType::bell, 1000.0f, 6.0f, 1.0f);
        p.dyn = c.dyn;
        p.dyn_range = c.range;
        p.dyn_threshold = 100.0f;  // never over: the dynamic gain stays 0
        EqBandState st;
        (void)process_eq_band(st, 0.0f, p, kEqBandRate);
        const float b0 = st.section_coeffs[0].b0;
        p.gain = -6.0f;
        int changed_at = -1;
        for (int i = 1; i <= 200 && changed_at < 0; ++i) {
            (void)process_eq_band(st, 0.0f, p, kEqBandRate);
            if (st.section_coeffs[0].b0 != b0) changed_at = i;
        }
        EXPECT_EQ(changed_at, c.period) << "dyn " << int(c.dyn) << " range " << c.range;
    }
}

TEST(EqBand, DynamicsDownMoveTowardsRangeWithTheReleaseTime) {
    // A tone at the band's frequency whose detected level is about -12 dB
    // (mean |sin| of amplitude 0.394 is 0.251): 12 dB over the -24 dB
    // threshold, so the amount is 1 and the target is the range (-6 dB),
    // below the current dynamic gain: the release time applies.
    auto run = [](float attack_ms, float release_ms) {
        EqBandParams p = band(EqType::bell, 1000.0f, 0.0f, 1.0f);
        p.dyn = 1;
        p.dyn_threshold = -24.0f;
        p.dyn_range = -6.0f;
        p.dyn_attack = attack_ms;
        p.dyn_release = release_ms;
        EqBandState st;
        const int n = static_cast<int>(0.05f * kEqBandRate);  // 50 ms
        for (int i = 0; i < n; ++i) {
            const float x = 0.394f * std::sin(6.2831855f * 1000.0f * static_cast<float>(i) / kEqBandRate);
            (void)process_eq_band(st, x, p, kEqBandRate);
        }
        EXPECT_NEAR(20.0f * std::log10(st.envelope), -12.0f, 0.5f);
        return st.dynamic_gain;
    };
    const float slow_release = run(1.0f, 50.0f);
    EXPECT_LT(slow_release, -3.0f);
    EXPECT_GT(slow_release, -4.5f);  // about 1 - 1/e of the way after one release time
    EXPECT_NEAR(run(50.0f, 1.0f), -6.0f, 0.05f);
}

TEST(EqBand, DynamicsUpAndZeroRange) {
    EqBandParams p = band(EqType::high_shelf, 3000.0f, 0.0f, 0.7f);
    p.dyn = 2;  // up: acts when the level is below the threshold
    p.dyn_threshold = 0.0f;
    p.dyn_range = 4.0f;
    p.dyn_attack = 1.0f;
    p.dyn_release = 1.0f;
    EqBandState st;
    for (int i = 0; i < 4800; ++i) (void)process_eq_band(st, 0.0f, p, kEqBandRate);
    EXPECT_NEAR(st.dynamic_gain, 4.0f, 1e-3f);

    p.dyn_range = 0.0f;  // never runs, whatever the mode says
    EqBandState quiet;
    for (int i = 0; i < 4800; ++i) (void)process_eq_band(quiet, 0.7f, p, kEqBandRate);
    EXPECT_EQ(quiet.envelope, 0.0f);
    EXPECT_EQ(quiet.dynamic_gain, 0.0f);
}

// Outside settings never put NaN or infinity into the audio.
TEST(EqBand, UnusableSettingsKeepTheAudioFinite) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        EqBandParams p;
    } cases[] = {
        {"30 kHz bell", band(EqType::bell, 30000.0f, 6.0f, 1.0f)},
        {"30 kHz low cut", band(EqType::low_cut, 30000.0f, 0.0f, 0.7f, 48.0f)},
        {"Nyquist high shelf", band(EqType::high_shelf, 24000.0f, 12.0f, 1.0f)},
        {"negative frequency", band(EqType::notch, -100.0f, 0.0f, 1.0f)},
        {"NaN frequency", band(EqType::bell, nan, 6.0f, 1.0f)},
        {"huge gain", band(EqType::bell, 1000.0f, 2000.0f, 1.0f)},
        {"large finite gain", band(EqType::low_shelf, 1000.0f, 600.0f, 1.0f)},
        {"infinite gain", band(EqType::tilt_shelf, 1000.0f, inf, 1.0f)},
        {"NaN Q", band(EqType::all_pass, 1000.0f, 0.0f, nan)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EqBandState st;
        for (int i = 0; i < 4800; ++i) {
            const float x = 0.9f * std::sin(0.07f * static_cast<float>(i));
            const float y = process_eq_band(st, x, c.p, kEqBandRate);
            ASSERT_TRUE(std::isfinite(y)) << "sample " << i;
        }
        for (const auto& s : st.section_states) {
            EXPECT_TRUE(std::isfinite(s.s1) && std::isfinite(s.s2));
        }
    }
}

// Low corners at high rates: a full-scale input stays bounded, whether the
// band holds the corner's design or finds it unusable and passes the audio.
TEST(EqBand, LowCutsAtHighRatesStayBounded) {
    const std::vector<float> x = test::random_signal(1 << 16, 11);
    for (const auto& c : test::low_cut_cases()) {
        for (float q : {0.707f, 2.0f}) {
            SCOPED_TRACE(testing::Message() << c.freq << " Hz at " << c.rate << " Hz, slope "
                                            << c.slope << ", Q " << q);
            const EqBandParams p = band(EqType::low_cut, c.freq, 0.0f, q, c.slope);
            EqBandState st;
            float peak = 0.0f;
            for (float s : x) peak = std::fmax(peak, std::fabs(process_eq_band(st, s, p, c.rate)));
            ASSERT_LT(peak, 10.0f);
            for (std::size_t i = 0; i < st.section_count; ++i) {
                EXPECT_TRUE(is_stable(st.section_coeffs[i])) << "section " << i;
            }
        }
    }
}

TEST(EqBand, DesignRejectsSectionsThatSinglePrecisionCannotHoldStable) {
    EqBandDesign d;
    // 4 Hz at 384 kHz: the poles lie within about 1e-4 of z = 1.
    if (design_eq_band(static_cast<std::uint8_t>(EqType::low_cut), 4.0f, 0.0f, 0.707f, 96.0f,
                       384000.0f, d)) {
        for (std::size_t i = 0; i < d.count; ++i) EXPECT_TRUE(is_stable(d.sections[i]));
    }
    // Ordinary corners still design, at ordinary and oversampled rates.
    for (float rate : {48000.0f, 192000.0f}) {
        ASSERT_TRUE(design_eq_band(static_cast<std::uint8_t>(EqType::low_cut), 30.0f, 0.0f, 0.707f,
                                   48.0f, rate, d));
        EXPECT_EQ(d.count, 4u);
    }
    // A section with a pole on the unit circle is not stable.
    EXPECT_FALSE(is_stable(BiquadCoeffs{1.0f, -2.0f, 1.0f, -2.0f, 1.0f}));
    EXPECT_FALSE(is_stable(BiquadCoeffs{1.0f, 0.0f, 0.0f, 0.0f, 1.0f}));
    EXPECT_FALSE(is_stable(BiquadCoeffs{1.0f, 0.0f, 0.0f, -1.9f, 1.5f}));
    EXPECT_TRUE(is_stable(BiquadCoeffs{1.0f, 0.0f, 0.0f, -1.9f, 0.95f}));
    EXPECT_TRUE(is_stable(kPassThroughBiquad));
}

// The guard resets on magnitude, not only on non-finite values: a runaway
// section is cleared long before it reaches infinity.
TEST(EqBand, RunawaySectionIsClearedAtTheOutputBound) {
    const EqBandParams p = band(EqType::bell, 1000.0f, 6.0f, 1.0f);
    EqBandState st;
    (void)process_eq_band(st, 0.0f, p, kEqBandRate);
    st.section_coeffs[0] = BiquadCoeffs{1.0f, 0.0f, 0.0f, -2.2f, 1.21f};  // double pole at 1.1
    st.smoothed_on = 1.0f;
    float peak = 0.0f;
    int passed = 0;
    for (int i = 1; i < 128; ++i) {  // before the next redesign replaces the section
        const float y = process_eq_band(st, 0.5f, p, kEqBandRate);
        peak = std::fmax(peak, std::fabs(y));
        if (y == 0.5f) ++passed;
    }
    EXPECT_LE(peak, kFilterOutputBound * 1.001f);
    EXPECT_GT(passed, 0);  // the guard fired and passed the input
}

TEST(EqBand, FrequencyAboveNyquistPassesWhenNeverDesigned) {
    const EqBandParams p = band(EqType::bell, 30000.0f, 6.0f, 1.0f);
    EqBandState st;
    for (int i = 0; i < 1000; ++i) {
        const float x = std::sin(0.3f * static_cast<float>(i));
        EXPECT_EQ(process_eq_band(st, x, p, kEqBandRate), x);
    }
    EXPECT_EQ(st.section_count, 0u);
    EXPECT_EQ(eq_response_db(std::span(&p, 1), 1, 1000.0f, kEqBandRate), 0.0f);
}

TEST(EqBand, FrequencyMovedAboveNyquistKeepsThePreviousFilter) {
    EqBandParams p = band(EqType::bell, 1000.0f, 6.0f, 1.0f);
    EqBandState st;
    for (int i = 0; i < 2000; ++i) (void)process_eq_band(st, 0.0f, p, kEqBandRate);
    const BiquadCoeffs before = st.section_coeffs[0];
    p.freq = 30000.0f;  // the glide passes 24 kHz within a few ms
    for (int i = 0; i < 48000; ++i) {
        ASSERT_TRUE(std::isfinite(process_eq_band(st, std::sin(0.01f * i), p, kEqBandRate)));
    }
    EXPECT_GT(st.smoothed_freq, 24000.0f);
    // Some design below Nyquist was installed on the way, then kept.
    EXPECT_NE(st.section_coeffs[0].b0, before.b0);
    EXPECT_TRUE(is_finite(st.section_coeffs[0]));
}

TEST(EqBand, NonFiniteInputClearsStateAndRecovers) {
    const EqBandParams p = band(EqType::bell, 1000.0f, 6.0f, 1.0f);
    EqBandState st;
    for (int i = 0; i < 500; ++i) (void)process_eq_band(st, std::sin(0.1f * i), p, kEqBandRate);
    (void)process_eq_band(st, std::numeric_limits<float>::quiet_NaN(), p, kEqBandRate);
    EXPECT_EQ(st.section_states[0].s1, 0.0f);
    EXPECT_EQ(st.section_states[0].s2, 0.0f);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(std::isfinite(process_eq_band(st, 0.5f, p, kEqBandRate)));
}

TEST(EqBand, NanSettingRecoversWhenTheSettingIsFiniteAgain) {
    EqBandParams p = band(EqType::bell, 1000.0f, 6.0f, 1.0f);
    EqBandState st;
    for (int i = 0; i < 300; ++i) (void)process_eq_band(st, 0.0f, p, kEqBandRate);
    p.gain = std::numeric_limits<float>::quiet_NaN();
    for (int i = 0; i < 300; ++i) (void)process_eq_band(st, 0.0f, p, kEqBandRate);
    p.gain = -3.0f;
    for (int i = 0; i < 4800; ++i) (void)process_eq_band(st, 0.0f, p, kEqBandRate);
    EXPECT_NEAR(st.smoothed_gain, -3.0f, 1e-4f);
}

// Once its glide stands still a band skips the glide and redesign and runs
// only its sections. Every user of the band (EQ effect, bass effect, synth
// rack, drum voice) must hear exactly what the full step gives: the
// reference here is a second state whose shortcut is withdrawn before every
// sample. Each case holds settings long enough to settle, then changes them.
TEST(EqBand, SettledBandMatchesTheFullStepToTheBit) {
    struct Segment {
        EqBandParams params;
        float rate;
        int samples;
    };
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        bool settles;  // the shortcut is reached at some point
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const EqBandParams bell = band(EqType::bell, 1000.0f, 6.0f, 1.0f);
    EqBandParams bell_cut = bell;
    bell_cut.gain = -9.0f;
    EqBandParams bell_moved = bell;
    bell_moved.freq = 2500.0f;
    bell_moved.q = 3.0f;
    EqBandParams bell_off = bell;
    bell_off.enabled = 0;
    EqBandParams bell_nan = bell;
    bell_nan.gain = nan;
    EqBandParams bell_high = bell;
    bell_high.freq = 30000.0f;  // no design above Nyquist: the last one stays
    EqBandParams dynamic = band(EqType::low_shelf, 200.0f, 3.0f, 0.7f);
    dynamic.dyn = 1;
    dynamic.dyn_range = -6.0f;
    dynamic.dyn_threshold = -30.0f;
    dynamic.dyn_attack = 5.0f;
    dynamic.dyn_release = 50.0f;
    EqBandParams dynamic_off = dynamic;
    dynamic_off.dyn_range = 0.0f;
    const EqBandParams low_cut = band(EqType::low_cut, 80.0f, 0.0f, 1.2f, 48.0f);
    EqBandParams low_cut_steeper = low_cut;
    low_cut_steeper.slope = 96.0f;
    const EqBandParams tilt = band(EqType::tilt_shelf, 700.0f, 4.0f, 1.0f);
    EqBandParams tilt_neg = tilt;
    tilt_neg.gain = -0.0f;  // a sign bit alone is a new setting
    const Case cases[] = {
        {"gain and frequency moves", {{bell, kEqBandRate, 9000}, {bell_cut, kEqBandRate, 9000}, {bell_moved, kEqBandRate, 9000}}, true},
        {"off, bypassed, on again", {{bell, kEqBandRate, 9000}, {bell_off, kEqBandRate, 9000}, {bell, kEqBandRate, 9000}}, true},
        {"rate change", {{bell, kEqBandRate, 9000}, {bell, 96000.0f, 12000}, {bell, 44100.0f, 9000}}, true},
        {"dynamics acting, then not", {{dynamic, kEqBandRate, 9000}, {dynamic_off, kEqBandRate, 48000}, {dynamic, kEqBandRate, 4000}}, true},
        {"NaN setting", {{bell, kEqBandRate, 9000}, {bell_nan, kEqBandRate, 3000}, {bell, kEqBandRate, 9000}}, true},
        {"design lost above Nyquist", {{bell, kEqBandRate, 9000}, {bell_high, kEqBandRate, 9000}, {bell, kEqBandRate, 9000}}, true},
        {"cut cascade slope", {{low_cut, kEqBandRate, 9000}, {low_cut_steeper, kEqBandRate, 9000}}, true},
        {"tilt, two sections", {{tilt, kEqBandRate, 9000}, {tilt_neg, kEqBandRate, 9000}}, true},
        {"invalid rate", {{bell, kEqBandRate, 9000}, {bell, 0.0f, 500}, {bell, nan, 500}, {bell, kEqBandRate, 9000}}, true},
    };
    for (const Case& c : cases) {
        EqBandState fast;
        EqBandState full;
        std::uint32_t noise = 22222u;
        int shortcut_samples = 0;
        int n = 0;
        for (const Segment& seg : c.segments) {
            for (int i = 0; i < seg.samples; ++i, ++n) {
                noise = noise * 1664525u + 1013904223u;
                float x = static_cast<float>(noise >> 8) * (1.0f / 8388608.0f) - 1.0f;
                if (n % 5000 == 4999) x = std::numeric_limits<float>::infinity();  // clears the sections
                if (n % 7000 == 6999) x = 3e30f;  // past the output bound
                if (fast.settled != 0) ++shortcut_samples;
                full.settled = 0;
                const float y_fast = process_eq_band(fast, x, seg.params, seg.rate);
                const float y_full = process_eq_band(full, x, seg.params, seg.rate);
                ASSERT_EQ(std::bit_cast<std::uint32_t>(y_fast), std::bit_cast<std::uint32_t>(y_full))
                    << c.name << " sample " << n;
            }
            // What the next segment starts from is the same too.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(fast.smoothed_on), std::bit_cast<std::uint32_t>(full.smoothed_on))
                << c.name;
            ASSERT_EQ(fast.section_count, full.section_count) << c.name;
            for (std::size_t k = 0; k < fast.section_count; ++k) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(fast.section_coeffs[k].b0),
                          std::bit_cast<std::uint32_t>(full.section_coeffs[k].b0))
                    << c.name;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(fast.section_coeffs[k].a1),
                          std::bit_cast<std::uint32_t>(full.section_coeffs[k].a1))
                    << c.name;
            }
            ASSERT_EQ(fast.refresh_counter, full.refresh_counter) << c.name;
        }
        if (c.settles) {
            EXPECT_GT(shortcut_samples, 1000) << c.name;
        }
    }
}

// A band whose dynamics act keeps moving its gain: it never takes the
// shortcut, however long its settings stay.
TEST(EqBand, ActingDynamicsNeverSettle) {
    EqBandParams p = band(EqType::bell, 1000.0f, 3.0f, 1.0f);
    p.dyn = 1;
    p.dyn_range = -6.0f;
    p.dyn_threshold = -40.0f;
    p.dyn_attack = 1.0f;
    p.dyn_release = 20.0f;
    EqBandState st;
    for (int i = 0; i < 48000; ++i) {
        (void)process_eq_band(st, 0.5f * std::sin(0.13f * static_cast<float>(i)), p, kEqBandRate);
        ASSERT_EQ(st.settled, 0) << i;
    }
}

}  // namespace
}  // namespace kv::dsp
