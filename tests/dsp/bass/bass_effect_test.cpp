// The bass effect end to end on synthetic bass lines.
#include "dsp/bass/bass_effect.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "core/channel/alloc_probe.hpp"

namespace kv::dsp {
namespace {

// Feeds synthetic sines, noise and silence through the whole bass effect one sample at a time,
// then checks the output and the state left behind. A test builds a state and parameters and
// mostly passes a whole vector through run, which keeps the state between calls, so a second run
// continues where the first stopped. Output is judged sample by sample or with amplitude_at, a
// single-frequency probe that peak_frequency sweeps over a range. Other checks read the pitch,
// level, note and history fields straight from the state, and the last ones cover resets,
// finiteness and heap use.
constexpr float kBassEffectRate = 48000.0F;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Leaves the stages at their defaults; the bit-for-bit test below relies on those being neutral.
BassParams bass_on() {
    BassParams p;
    p.on = 1;
    return p;
}

std::vector<float> sine(double freq, double amplitude, double seconds) {
    // The length is truncated to whole samples: 0.1 s gives 4800.
    std::vector<float> x(static_cast<std::size_t>(seconds * kBassEffectRate));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(amplitude * std::sin(kTwoPi * freq * i / kBassEffectRate));
    return x;
}

// Amplitude of the component at `freq` over [from, to) s, Hann-windowed.
double amplitude_at(const std::vector<float>& x, double freq, double from, double to) {
    const auto a = static_cast<std::size_t>(from * kBassEffectRate);
    // The end is clamped to the signal, but the start is not: `from` must lie inside it, since an
    // empty window would end in 0/0.
    const auto b = std::min(static_cast<std::size_t>(to * kBassEffectRate), x.size());
    std::complex<double> acc{};
    double wsum = 0.0;
    for (std::size_t i = a; i < b; ++i) {
        const double w = 0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(i - a) / static_cast<double>(b - a));
        // Correlates the signal with a complex exponential at `freq`. Counting the phase from i
        // rather than i - a merely rotates the sum, which std::abs ignores.
        acc += w * static_cast<double>(x[i]) * std::polar(1.0, -kTwoPi * freq * static_cast<double>(i) / kBassEffectRate);
        wsum += w;
    }
    // Dividing by the window's sum cancels its gain. The factor 2 is there because a real sine
    // puts half its amplitude at +freq and half at -freq.
    return 2.0 * std::abs(acc) / wsum;
}

// The strongest component between lo and hi, in 0.05 Hz steps.
double peak_frequency(const std::vector<float>& x, double lo, double hi, double from, double to) {
    double best = lo;
    // Starts below any real amplitude so that the first step is taken; with the strict comparison,
    // a tie keeps the lower frequency.
    double best_a = -1.0;
    for (double f = lo; f <= hi; f += 0.05) {
        const double a = amplitude_at(x, f, from, to);
        if (a > best_a) {
            best_a = a;
            best = f;
        }
    }
    return best;
}

// Sends the same sample to both channels, so the two outputs must match exactly and the left one
// can stand for both.
std::vector<float> run(BassEffectState& s, const std::vector<float>& in, const BassParams& p) {
    std::vector<float> out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const StereoSample y = process_bass_effect(s, in[i], in[i], p, kBassEffectRate);
        EXPECT_EQ(y.left, y.right);
        out[i] = y.left;
    }
    return out;
}

TEST(BassEffect, SubOctaveAtHalfTheTrackedPitch) {
    BassEffectState s = new_bass_effect(kBassEffectRate);
    BassParams p = bass_on();
    // 0 dB switches the sub-octave sine on; the other stages stay at their defaults.
    p.sub = 0.0F;
    const std::vector<float> in = sine(110.0, std::pow(10.0, -12.0 / 20.0), 3.0);
    const std::vector<float> out = run(s, in, p);
    // The first second is left out so that tracking can lock on. The search range of 50 to 60 Hz
    // holds 110 / 2 = 55 and excludes the 110 Hz input itself.
    const double f = peak_frequency(out, 50.0, 60.0, 1.0, 2.5);
    EXPECT_NEAR(f, 55.0, 0.3);
    const double sub = amplitude_at(out, f, 1.0, 2.5);
    const double fundamental = amplitude_at(out, 110.0, 1.0, 2.5);
    // The sub must reach more than a tenth of the fundamental's amplitude, since -20 dB is a ratio
    // of 0.1.
    EXPECT_GT(20.0 * std::log10(sub / fundamental), -20.0);
    for (const float v : out) ASSERT_TRUE(std::isfinite(v));
}

TEST(BassEffect, EveryStageAtZeroLeavesTheInputBitForBit) {
    BassEffectState s = new_bass_effect(kBassEffectRate);
    const std::vector<float> in = sine(110.0, 0.25, 1.0);
    const std::vector<float> out = run(s, in, bass_on());
    ASSERT_EQ(out.size(), in.size());
    // Exact equality on purpose: even a multiplication that rounds in the last bit would fail
    // here.
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], in[i]) << i;
    // Nothing between 40 and 80 Hz either.
    EXPECT_LT(20.0 * std::log10(amplitude_at(out, 55.0, 0.5, 1.0) / 0.25 + 1e-12), -80.0);
}

TEST(BassEffect, MixZeroReturnsTheInputOnceSettled) {
    BassEffectState s = new_bass_effect(kBassEffectRate);
    BassParams p = bass_on();
    p.sub = 0.0F;
    p.sat = 1.0F;
    p.comp = ChannelCompParams{.mix = 1.0F, .on = 1};
    const std::vector<float> in = sine(82.4, 0.3, 0.5);
    (void)run(s, in, p);
    // The same state goes on with its sub, saturator and compressor still running, so this checks
    // the change to dry in mid-signal rather than a fresh start.
    p.mix = 0.0F;
    const std::vector<float> out = run(s, in, p);
    // The first 0.1 s, 4800 samples, may still carry the change of mix and is not compared.
    for (std::size_t i = static_cast<std::size_t>(0.1 * kBassEffectRate); i < in.size(); ++i) {
        ASSERT_NEAR(out[i], in[i], 1e-6F) << i;
    }
}

TEST(BassEffect, OffPassesThroughAndWritesSilentHistory) {
    BassEffectState s = new_bass_effect(kBassEffectRate);
    // 7 marks entries that have not been written, so the checks below can tell a silent entry from
    // an untouched one.
    s.pitch_history.fill(7.0F);
    s.level_history.fill(7.0F);
    const std::vector<float> in = sine(110.0, 0.25, 0.1);
    BassParams off;  // on = 0
    const std::vector<float> out = run(s, in, off);
    EXPECT_EQ(out, in);
    // One history entry is due per kBassHistoryStep samples, even while the effect is off.
    const std::size_t entries = in.size() / kBassHistoryStep;
    ASSERT_GT(entries, 1u);
    for (std::size_t i = 0; i < entries; ++i) {
        EXPECT_EQ(s.pitch_history[i], 0.0F);
        EXPECT_EQ(s.confidence_history[i], 0.0F);
        EXPECT_EQ(s.gain_history[i], 0.0F);
        EXPECT_EQ(s.level_history[i], -120.0F);
    }
    // The first entry past the expected count still holds the marker, so nothing was written too
    // far.
    EXPECT_EQ(s.pitch_history[entries], 7.0F);
    EXPECT_EQ(s.history_write, entries);
}

TEST(BassEffect, NoteTableRecordsVoicedNotes) {
    BassEffectState s = new_bass_effect(kBassEffectRate);
    std::vector<float> in = sine(110.0, 0.25, 0.6);
    // The 0.3 s of silence ends the note, so that its entry is complete when the table is read.
    in.resize(in.size() + static_cast<std::size_t>(0.3 * kBassEffectRate), 0.0F);
    (void)run(s, in, bass_on());
    ASSERT_GE(s.note_write, 1u);
    const auto& e = s.notes[0];
    EXPECT_NEAR(e[0], 110.0F, 3.0F);
    // The note lasts until the estimator unvoices, a little into the silence.
    EXPECT_NEAR(e[1], 20.0F * std::log10(0.25F / std::sqrt(2.0F)), 1.0F);
    EXPECT_NEAR(e[3], 0.0F, 1e-3F);
    // The history holds the tracked pitch while voiced.
    bool seen = false;
    for (std::size_t i = 0; i < s.history_write; ++i) seen = seen || std::fabs(s.pitch_history[i] - 110.0F) < 2.0F;
    EXPECT_TRUE(seen);
}

TEST(BassEffect, ReenableResetKeepsWhatWasLearned) {
    BassEffectState s = new_bass_effect(kBassEffectRate);
    BassParams p = bass_on();
    p.sustain = 1.0F;
    (void)run(s, sine(110.0, 0.25, 0.6), p);
    // Planted by hand after the run, so the exact comparisons below cannot be met by values the
    // run happened to learn.
    s.level.learned[3] = -17.0F;
    s.level.counts[3] = 4;
    s.sustain.decay_estimate = 9.5F;
    reset_bass_effect(s);
    EXPECT_EQ(s.level.learned[3], -17.0F);
    EXPECT_EQ(s.level.counts[3], 4);
    EXPECT_EQ(s.sustain.decay_estimate, 9.5F);
    EXPECT_EQ(s.yin.spare_counter, 0u);
    EXPECT_EQ(yin_median(s.yin), 0.0F);
    // After a reset the ring counts as full, not empty.
    EXPECT_EQ(s.yin.fill, kDecimatedRingSize);
    // The pitch restarts at 60 Hz rather than 0; the confidence of 0 beside it shows that this is
    // no detected pitch.
    EXPECT_EQ(s.seed.pitch, 60.0F);
    EXPECT_EQ(s.seed.confidence, 0.0F);
    EXPECT_EQ(s.history_write, 0u);
    EXPECT_EQ(s.note_write, 0u);
    for (const float v : s.pitch_history) EXPECT_EQ(v, 0.0F);
    // It tracks again from scratch.
    (void)run(s, sine(73.4, 0.25, 0.6), p);
    EXPECT_NEAR(s.seed.pitch, 73.4F, 1.0F);
}

TEST(BassEffect, PitchWeightAndNoteIndex) {
    EXPECT_EQ(bass_pitch_weight(30.0F), 0.35F);
    EXPECT_EQ(bass_pitch_weight(41.2F), 0.35F);
    EXPECT_EQ(bass_pitch_weight(110.0F), 1.0F);
    EXPECT_EQ(bass_pitch_weight(0.0F), 1.0F);
    // Between the flat ends the weight lies in between: 0.35 + 0.4588, about 0.809, at 82.4 Hz.
    EXPECT_NEAR(bass_pitch_weight(82.4F), 0.35F + 0.65F / 1.4167873F, 1e-5F);
    EXPECT_EQ(bass_note_index(30.87F), 0);    // B0
    EXPECT_EQ(bass_note_index(261.63F), 37);  // C4
    // The index is not limited to the profile, whose last entry is 37, so it needs a range check
    // before it is used there. A pitch of 0 gives -1.
    EXPECT_EQ(bass_note_index(277.18F), 38);  // past the profile
    EXPECT_EQ(bass_note_index(0.0F), -1);
}

// Moves the stages away from neutral together, so that the finiteness and allocation tests run
// through their processing instead of their bypasses.
BassParams every_stage() {
    BassParams p = bass_on();
    p.sub = -6.0F;
    p.fundamental = -6.0F;
    p.drive = 0.5F;
    p.hold = 0.5F;
    p.level = 1.0F;
    p.sustain = 1.0F;
    p.dyneq = 1.0F;
    p.sat = 0.8F;
    p.sat_balance = 0.5F;
    p.shape = TransientShaperParams{.attack_db = 6.0F, .sustain_db = -3.0F, .sensitivity = 0.5F, .mix = 1.0F, .on = 1};
    p.eq_on = 1;
    p.eq_hp_freq = 40.0F;
    p.eq_lo_gain = 3.0F;
    p.eq_m1_gain = -4.0F;
    p.eq_m2_gain = 2.0F;
    p.eq_hi_gain = -6.0F;
    p.comp = ChannelCompParams{.threshold_db = -30.0F, .ratio = 4.0F, .knee_db = 6.0F, .mix = 1.0F, .on = 1};
    // The flag has to be set by hand along with the profile, because make_bass_params, which
    // derives it, is not called here.
    p.profile_all_zero = 0;
    p.profile.fill(2.0F);
    return p;
}

TEST(BassEffect, NoiseSilenceAndNonFiniteInputStayFinite) {
    BassEffectState s = new_bass_effect(kBassEffectRate);
    const BassParams p = every_stage();
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0F, 1.0F);
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    for (int i = 0; i < 3 * 48000; ++i) {
        // One second each of noise, silence and a 55 Hz sine, so the state also has to survive the
        // moves between them.
        float x = i < 48000 ? u(rng) : (i < 96000 ? 0.0F : static_cast<float>(0.5 * std::sin(kTwoPi * 55.0 * i / kBassEffectRate)));
        if (i % 4099 == 5) x = kNan;
        // Comes after the NaN line and wins if both hit. 6007 is odd, so the sign alternates: -Inf
        // at sample 1, +Inf at 6008.
        if (i % 6007 == 1) x = i % 2 == 0 ? kInf : -kInf;
        // The right channel is the negated left, so finite samples cancel in a sum of the two
        // channels.
        const StereoSample y = process_bass_effect(s, x, -x, p, kBassEffectRate);
        ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right)) << i;
    }
    for (const float v : s.pitch_history) EXPECT_TRUE(std::isfinite(v));
    for (const float v : s.level_history) EXPECT_TRUE(std::isfinite(v));
    for (const auto& n : s.notes) {
        for (const float v : n) EXPECT_TRUE(std::isfinite(v));
    }
}

TEST(BassEffect, NeverAllocatesOrFrees) {
    BassEffectState s = new_bass_effect(kBassEffectRate);
    BassParams p = every_stage();
    const std::vector<float> in = sine(98.0, 0.4, 1.0);
    // Created after the state, parameters and input, whose own heap use must stay out of the
    // counts.
    kv::test::AllocProbe probe;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (i == in.size() / 2) {
            // Changes on the way re-derive in place.
            p.range = 1;
            p.live = 0;
            // A different permutation of the eight stages, switched at sample 24000 while they
            // hold signal.
            p.order = {7, 5, 4, 3, 2, 1, 0, 6};
            p.output = 3.0F;
            p.eq_hp_freq = 60.0F;
        }
        (void)process_bass_effect(s, in[i], in[i], p, kBassEffectRate);
    }
    // The reset and the switched-off path that follows are counted as well.
    reset_bass_effect(s);
    (void)process_bass_effect(s, 0.1F, 0.1F, BassParams{}, kBassEffectRate);
    EXPECT_EQ(probe.allocations(), 0u);
    EXPECT_EQ(probe.frees(), 0u);
}

}  // namespace
}  // namespace kv::dsp
