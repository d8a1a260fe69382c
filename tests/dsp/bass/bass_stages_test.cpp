// The bass effect's parameter preparation and its pitch-driven stages, each
// against its formula.
#include "dsp/bass/bass_stages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/fxparams/fx_params.hpp"
#include "dsp/bass/bass_params.hpp"

namespace kv::dsp {
namespace {

// Checks the bass effect's parameter preparation and its separate stages against numbers worked
// out by hand. The parameter tests turn raw FxParams into BassParams with make_bass_params and
// look at the order, limits and profile. The stage tests skip the pitch tracker: they fill in a
// BassPitch themselves, mostly through steady, and hand it to one stage with that stage's own
// state. Many also plant learned levels, decay estimates or envelopes in the state, so that a few
// calls reach the case in question.
constexpr float kBassStagesRate = 48000.0F;

// Needs a gain above 0; a zero would give minus infinity.
float db(float gain) { return 20.0F * std::log10(gain); }

TEST(BassOrder, NormalisesNamesToEightStages) {
    struct Case {
        std::vector<std::string> names;
        BassStageOrder want;
    };
    // Recognised names come first, without repeats, and the stages not named follow in the default
    // order of the first case. With eq, eq, comp and bogus, that is 7 and 4, then 0, 1, 2, 6, 3,
    // 5. In the last case the unknown x uses up no place, while the eight sat entries fill all
    // eight, so level is not read and 0 returns to its default position.
    const std::vector<Case> cases = {
        {{}, {0, 1, 2, 6, 7, 3, 4, 5}},
        {{"eq", "eq", "comp", "bogus"}, {7, 4, 0, 1, 2, 6, 3, 5}},
        {{"sat", "shape", "dyneq", "sustain", "sub", "level", "comp", "eq"}, {5, 6, 3, 2, 1, 0, 4, 7}},
        // Only the first eight recognised names count.
        {{"x", "sat", "sat", "sat", "sat", "sat", "sat", "sat", "sat", "level"}, {5, 0, 1, 2, 6, 7, 3, 4}},
    };
    for (const Case& c : cases) {
        core::FxParams p;
        p.bass_order = c.names;
        BassParams b;
        make_bass_params(b, p);
        // Normalising is a step of its own after make_bass_params, so b.order should not be taken
        // as a complete permutation before it.
        EXPECT_EQ(normalise_bass_order(b.order), c.want);
    }
}

TEST(BassParams, NonFiniteAndOutOfRangeValuesAreClamped) {
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // Float's largest magnitude stands in for 1e39, which a float cannot hold.
    constexpr float kHuge = std::numeric_limits<float>::max();
    // The first three values are not finite, the next two are finite extremes, and 1e6 is an
    // ordinary float that lies outside the ranges checked below.
    for (const float bad : {kNan, kInf, -kInf, kHuge, -kHuge, 1e6F}) {
        core::FxParams p;
        p.bass_on = 1;
        p.bass_sub = p.bass_fundamental = p.bass_drive = p.bass_env = p.bass_hold = bad;
        p.bass_mix = p.bass_output = p.bass_auto = p.bass_level = p.bass_levelRange = bad;
        p.bass_sustain = p.bass_sustainCeiling = p.bass_dyneq = p.bass_dyneqThreshold = bad;
        p.bass_dyneqRange = p.bass_dyneqQ = p.bass_eq = p.bass_eqHpFreq = p.bass_eqM1Q = bad;
        p.bass_shape = p.bass_shapeAttack = p.bass_comp = p.bass_compRatio = p.bass_compAttack = bad;
        p.bass_sat = p.bass_satDrive = p.bass_satTone = p.bass_satBalance = p.bass_profileAmount = bad;
        // 50 entries are more than the 38 the profile takes, so the surplus is bad data as well.
        p.bass_profile.assign(50, bad);
        BassParams b;
        make_bass_params(b, p);
        for (const float v : {b.sub, b.fundamental, b.drive, b.env, b.hold, b.mix, b.output, b.auto_amount, b.level,
                              b.level_range, b.sustain, b.sustain_ceiling, b.dyneq, b.dyneq_threshold, b.dyneq_range,
                              b.dyneq_q, b.eq_hp_freq, b.eq_m1_q, b.shape.mix, b.shape.attack_db, b.comp.mix,
                              b.comp.ratio, b.comp.attack, b.sat, b.sat_drive, b.sat_tone, b.sat_balance,
                              b.profile_amount}) {
            EXPECT_TRUE(std::isfinite(v)) << bad;
        }
        EXPECT_GE(b.sub, -120.0F);
        EXPECT_LE(b.sub, 12.0F);
        // These lower limits matter because a Q or an attack time of zero is a natural divisor in
        // filter and envelope formulas.
        EXPECT_GE(b.dyneq_q, 0.3F);
        EXPECT_GE(b.comp.attack, 0.0001F);
        // A NaN would fail both comparisons, so this also covers finiteness for the profile.
        for (const float v : b.profile) {
            EXPECT_GE(v, -6.0F);
            EXPECT_LE(v, 12.0F);
        }
    }
}

TEST(BassParams, ProfileTakesThirtyEightClampedValues) {
    core::FxParams p;
    p.bass_profile = {1.0F, -9.0F, 20.0F, std::numeric_limits<float>::quiet_NaN()};
    BassParams b;
    make_bass_params(b, p);
    // An in-range value is kept, -9 rises to -6, 20 falls to 12, and NaN becomes 0 instead of a
    // limit.
    EXPECT_EQ(b.profile[0], 1.0F);
    EXPECT_EQ(b.profile[1], -6.0F);
    EXPECT_EQ(b.profile[2], 12.0F);
    EXPECT_EQ(b.profile[3], 0.0F);
    // Entries beyond the four supplied read as 0.
    EXPECT_EQ(b.profile[37], 0.0F);
    EXPECT_EQ(b.profile_all_zero, 0);
    p.bass_profile.assign(60, 0.0F);
    p.bass_profile[45] = 5.0F;  // past the 38th: ignored
    // Reuses b with the earlier profile still in it: the flag can be 1 just if the old values no
    // longer count.
    make_bass_params(b, p);
    EXPECT_EQ(b.profile_all_zero, 1);
}

// Note level: a semitone learned at -20 dB among neighbours at -26..-23 dB.
TEST(NoteLevel, CorrectionTowardsTheNeighboursMedian) {
    struct Case {
        float amount;
        float range;
        std::vector<int> neighbours;  // offsets learned twice
        std::uint16_t own_count;
        float want_db;
    };
    // The median of -26, -25, -24 and -23 is -24.5, which is 4.5 dB below the note's -20, hence
    // -4.5. A range of 3 limits that to -3, and the amount is applied after the limit: 0.5 gives
    // -1.5, not -2.25. With three neighbours the median is the middle value, -25, which gives -5.
    const std::vector<Case> cases = {
        {1.0F, 6.0F, {-2, -1, 1, 2}, 2, -4.5F},
        {1.0F, 3.0F, {-2, -1, 1, 2}, 2, -3.0F},
        {0.5F, 3.0F, {-2, -1, 1, 2}, 2, -1.5F},
        {1.0F, 6.0F, {-1, 1}, 2, 0.0F},            // fewer than three neighbours
        {1.0F, 6.0F, {-2, -1, 1, 2}, 1, 0.0F},     // the note itself learned once
        {1.0F, 6.0F, {-2, -1, 1}, 2, -5.0F},       // odd count: middle value
    };
    const std::array<float, 4> levels = {-26.0F, -25.0F, -24.0F, -23.0F};
    for (const Case& c : cases) {
        NoteLevelState s = new_note_level(kBassStagesRate);
        const int n = 10;
        s.learned[n] = -20.0F;
        s.counts[n] = c.own_count;
        std::size_t li = 0;
        for (const int off : {-2, -1, 1, 2}) {
            // The index advances before the skip below, so an offset keeps its level whichever
            // neighbours are left out: -2 has -26 dB and 2 has -23 dB.
            const float v = levels[li++];
            if (std::find(c.neighbours.begin(), c.neighbours.end(), off) == c.neighbours.end()) continue;
            s.learned[static_cast<std::size_t>(n + off)] = v;
            s.counts[static_cast<std::size_t>(n + off)] = 2;
        }
        BassPitch pitch;
        // The onset brings in the correction; with an input of 1.0, the output of this one call is
        // the gain itself.
        pitch.onset = true;
        const StereoSample y = process_note_level(s, 1.0F, 1.0F, pitch, n, true, c.amount, c.range, kBassStagesRate);
        EXPECT_NEAR(db(y.left), c.want_db, 1e-4F) << c.amount << " " << c.range;
        EXPECT_EQ(y.left, y.right);
    }
}

TEST(NoteLevel, FirstMeasurementSetsLaterOnesMoveAQuarter) {
    NoteLevelState s = new_note_level(kBassStagesRate);
    BassPitch voiced;
    voiced.voiced = true;
    // Plays one whole note: an onset, 0.3 s of voiced signal, then an unvoiced sample to end it.
    // The 14400 samples cover the 280 ms, or 13440 samples, needed for a measurement. The input is
    // constant, so its level is simply the amplitude in dB.
    const auto note = [&](float amplitude) {
        BassPitch onset = voiced;
        onset.onset = true;
        (void)process_note_level(s, amplitude, amplitude, onset, 5, true, 1.0F, 6.0F, kBassStagesRate);
        // 30 ms skip, then 250 ms measured.
        for (int i = 0; i < static_cast<int>(0.3F * kBassStagesRate); ++i) {
            (void)process_note_level(s, amplitude, amplitude, voiced, 5, true, 1.0F, 6.0F, kBassStagesRate);
        }
        BassPitch unvoiced;
        (void)process_note_level(s, 0.0F, 0.0F, unvoiced, 5, true, 1.0F, 6.0F, kBassStagesRate);
    };
    note(0.1F);
    EXPECT_NEAR(s.learned[5], -20.0F, 1e-3F);
    EXPECT_EQ(s.counts[5], 1);
    note(0.01F);
    // The second note measures -40 dB, 20 below the stored -20, and a quarter of that distance
    // gives -25.
    EXPECT_NEAR(s.learned[5], -20.0F + 0.25F * (-40.0F + 20.0F), 1e-3F);
    EXPECT_EQ(s.counts[5], 2);
    // Switching the stage off keeps what was learned.
    (void)process_note_level(s, 0.5F, 0.5F, voiced, 5, true, 0.0F, 6.0F, kBassStagesRate);
    // The call with amount 0 must neither clear the count nor add to it.
    EXPECT_EQ(s.counts[5], 2);
}

// A voiced 110 Hz reading without an onset. Phase and phase step keep their defaults, so tests of
// the oscillators set them themselves.
BassPitch steady(float level, float confidence) {
    BassPitch p;
    p.pitch = 110.0F;
    p.confidence = confidence;
    p.magnitude = level;
    p.level = level;
    p.voiced = true;
    return p;
}

TEST(BassSynth, SilentWhenBothSinesAreOff) {
    BassSynth s = new_bass_synth(kBassStagesRate);
    BassParams p;  // sub and fundamental at -120 dB
    BassPitch pitch = steady(0.5F, 1.0F);
    for (int i = 0; i < 1000; ++i) {
        pitch.phase = 0.01F * static_cast<float>(i);
        pitch.phase_step = 0.01F;
        // The output has to be exactly 0 although the note is voiced and the fourth argument is 12
        // rather than 0.
        EXPECT_EQ(step_bass_synth(s, pitch, p, 12.0F, kBassStagesRate), 0.0F);
    }
    // The synth's own level has not followed the pitch's 0.5 while both sines are off.
    EXPECT_EQ(s.level, 0.0F);
    // -119 exactly is off as well; -118.9 is on.
    p.fundamental = -119.0F;
    EXPECT_EQ(step_bass_synth(s, pitch, p, 0.0F, kBassStagesRate), 0.0F);
    p.fundamental = -118.9F;
    float peak = 0.0F;
    for (int i = 0; i < 20000; ++i) {
        // The phase is wrapped to the range from -pi to pi. At 0.01 rad per sample, the 20000
        // samples cover about 32 cycles, enough for the level to settle and a crest to be met.
        pitch.phase = std::remainder(0.01F * static_cast<float>(i), 6.2831855F);
        peak = std::max(peak, std::fabs(step_bass_synth(s, pitch, p, 0.0F, kBassStagesRate)));
    }
    EXPECT_GT(peak, 0.0F);
    // Dividing by the note's level of 0.5 leaves the gain of the setting alone.
    EXPECT_NEAR(db(peak / 0.5F), -118.9F, 0.5F);
}

TEST(BassSynth, DriveCeilingIsOneThird) {
    BassSynth s = new_bass_synth(kBassStagesRate);
    BassParams p;
    p.fundamental = 12.0F;
    p.drive = 1.0F;
    // A level of 1.5 raised by 12 dB is close to 6, far above the ceiling, so the limit is certain
    // to be reached.
    BassPitch pitch = steady(1.5F, 1.0F);
    float peak = 0.0F;
    for (int i = 0; i < 48000; ++i) {
        pitch.phase = std::remainder(0.02F * static_cast<float>(i), 6.2831855F);
        pitch.phase_step = 0.02F;
        const float y = step_bass_synth(s, pitch, p, 0.0F, kBassStagesRate);
        // The margin of 1e-6 allows for float rounding. The check after the loop makes sure that
        // the ceiling is reached and not just respected.
        ASSERT_LE(std::fabs(y), 1.0F / 3.0F + 1e-6F);
        peak = std::max(peak, std::fabs(y));
    }
    EXPECT_NEAR(peak, 1.0F / 3.0F, 1e-4F);
}

TEST(BassSynth, SubRunsAtHalfTheTrackingPhaseAndRestartsAtOnsets) {
    BassSynth s = new_bass_synth(kBassStagesRate);
    BassParams p;
    p.sub = 0.0F;
    BassPitch pitch = steady(0.5F, 1.0F);
    pitch.onset = true;
    pitch.phase = 1.0F;
    pitch.phase_step = 0.3F;
    (void)step_bass_synth(s, pitch, p, 0.0F, kBassStagesRate);
    // The onset sets the sub's phase to half the tracking phase, 1.0 / 2 = 0.5, and the same call
    // then advances it by half the step, 0.15.
    EXPECT_FLOAT_EQ(s.sub_phase, 0.5F + 0.15F);
    pitch.onset = false;
    (void)step_bass_synth(s, pitch, p, 0.0F, kBassStagesRate);
    // Without an onset the phase runs on by another 0.15 to 0.8. The tracking phase is still 1.0,
    // so a restart here would show up as 0.65 again.
    EXPECT_FLOAT_EQ(s.sub_phase, 0.5F + 0.3F);
}

TEST(AutoFundamental, ProfileTargetFollowsTheNote) {
    AutoFundamental s = new_auto_fundamental(kBassStagesRate);
    BassParams p;
    p.profile_all_zero = 0;
    p.profile.fill(0.0F);
    // Entry 0 is MIDI note 23, so note 45 lands on entry 22.
    p.profile[45 - 23] = 6.0F;  // A2, 110 Hz
    BassPitch pitch = steady(0.1F, 0.5F);  // below 0.8: no ratio measurement
    float g = 0.0F;
    for (int i = 0; i < 48000; ++i) g = step_auto_fundamental(s, pitch, p, kBassStagesRate);
    EXPECT_FLOAT_EQ(s.target_db, 6.0F);
    // The 6 dB target is scaled by the confidence of 0.5. One second of calls lets the smoothed
    // gain arrive.
    EXPECT_NEAR(g, 3.0F, 1e-3F);  // target times confidence
    pitch.voiced = false;
    for (int i = 0; i < 48000; ++i) g = step_auto_fundamental(s, pitch, p, kBassStagesRate);
    // An unvoiced pitch sets the target back to 0 instead of holding the last note's value.
    EXPECT_EQ(s.target_db, 0.0F);
}

TEST(Sustain, AmountZeroIsUnityAndKeepsTheDecayEstimate) {
    SustainState s = new_sustain(kBassStagesRate);
    s.decay_estimate = 11.0F;
    BassPitch pitch = steady(0.3F, 1.0F);
    // Exactly 1, so the stage leaves the signal's bits alone when its amount is 0.
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(step_sustain(s, pitch, 0.0F, 9.0F, kBassStagesRate), 1.0F);
    EXPECT_EQ(s.decay_estimate, 11.0F);
    // Clearing drops the running state but must keep the learned decay estimate.
    clear_sustain(s);
    EXPECT_EQ(s.decay_estimate, 11.0F);
}

TEST(Sustain, DecayingNoteIsLiftedUpToTheCeiling) {
    // A note decaying at 12 dB/s with amount 1: the peak falls at 3 dB/s, so
    // the gain grows by about 9 dB per second, up to the ceiling.
    for (const float ceiling : {4.0F, 24.0F}) {
        SustainState s = new_sustain(kBassStagesRate);
        // Starts at the true decay rate, so the test sees the gain at work and not the time taken
        // to learn the rate.
        s.decay_estimate = 12.0F;
        BassPitch pitch = steady(0.5F, 1.0F);
        float gain = 1.0F;
        for (int i = 0; i < 48000; ++i) {
            // Just the magnitude falls, by 12 dB over the loop's one second; pitch.level stays at
            // 0.5.
            pitch.magnitude = 0.5F * std::pow(10.0F, -12.0F * (static_cast<float>(i) / kBassStagesRate) / 20.0F);
            gain = step_sustain(s, pitch, 1.0F, ceiling, kBassStagesRate);
        }
        EXPECT_NEAR(s.decay_estimate, 12.0F, 0.5F);
        // About 0.6 dB below 9 dB: the envelope and the gain each lag a
        // falling level by their smoothing times.
        EXPECT_NEAR(db(gain), ceiling < 9.0F ? ceiling : 8.4F, 0.3F) << ceiling;
    }
}

TEST(Dyneq, GainsFromThresholdRangeAndConfidence) {
    struct Case {
        float range;
        float level_db;
        float confidence;
        float want_db;
    };
    // The threshold is -30 dB. A negative range cuts above it: -27 is 3 dB over and gives -3,
    // while -20 is 10 dB over and stops at the range of -6. A positive range boosts below it in
    // the same way, so -33 gives 3 and -40 gives 6. In the last case a confidence of 0.5 halves
    // the full cut to -3.
    const std::vector<Case> cases = {
        {-6.0F, -20.0F, 1.0F, -6.0F}, {-6.0F, -27.0F, 1.0F, -3.0F}, {-6.0F, -35.0F, 1.0F, 0.0F},
        {6.0F, -40.0F, 1.0F, 6.0F},   {6.0F, -33.0F, 1.0F, 3.0F},   {6.0F, -20.0F, 1.0F, 0.0F},
        {-6.0F, -20.0F, 0.5F, -3.0F},
    };
    for (const Case& c : cases) {
        DyneqState s = new_dyneq(kBassStagesRate);
        BassParams p;
        p.dyneq = 1.0F;
        p.dyneq_threshold = -30.0F;
        p.dyneq_range = c.range;
        // Planting the envelopes puts the bands at the wanted level, so a single call on silent
        // input shows the resulting gain.
        for (DyneqBand& b : s.bands) b.envelope = std::pow(10.0F, c.level_db / 20.0F);
        (void)process_bass_dyneq(s, 0.0F, 0.0F, 110.0F, c.confidence, p, kBassStagesRate);
        for (const DyneqBand& b : s.bands) EXPECT_NEAR(b.gain_db, c.want_db, 1e-4F) << c.range << " " << c.level_db;
        // The largest gain is kept as a magnitude, so a cut of 6 dB reads as 6.
        EXPECT_NEAR(s.largest_db, std::fabs(c.want_db), 1e-4F);
    }
}

TEST(Dyneq, CentresSnapFoldAndStayInRange) {
    // In the two true cases the pitches lie exactly two octaves apart, so folding by octaves meets
    // the third argument. With false, that argument comes back as it is, even at 57 Hz.
    EXPECT_EQ(dyneq_fundamental(true, 220.0F, 55.0F), 55.0F);
    EXPECT_EQ(dyneq_fundamental(true, 27.5F, 110.0F), 110.0F);
    EXPECT_EQ(dyneq_fundamental(false, 220.0F, 57.0F), 57.0F);
    struct Case {
        float f0;
        std::array<float, 3> want;
    };
    // A grid of 144 steps per octave counted from 440 Hz. 55 and 110 Hz are on it, while 165 Hz
    // lies 203.77 steps below 440 and rounds to 204, which is about 164.81 Hz.
    const auto snap = [](float f) { return 440.0F * std::exp2(std::round(144.0F * std::log2(f / 440.0F)) / 144.0F); };
    // The centres are the fundamental and its next two multiples, limited first and then snapped.
    // From 5 Hz, the values 5, 10 and 15 rise to 20; from 9000 Hz, the third, 27000, falls to
    // 21600, which is 0.45 of the sample rate.
    for (const Case c : {Case{55.0F, {snap(55.0F), snap(110.0F), snap(165.0F)}},
                         Case{5.0F, {snap(20.0F), snap(20.0F), snap(20.0F)}},
                         Case{9000.0F, {snap(9000.0F), snap(18000.0F), snap(21600.0F)}}}) {
        DyneqState s = new_dyneq(kBassStagesRate);
        BassParams p;
        p.dyneq = 1.0F;
        (void)process_bass_dyneq(s, 0.0F, 0.0F, c.f0, 1.0F, p, kBassStagesRate);
        for (std::size_t k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(s.bands[k].centre, c.want[k]) << c.f0 << " " << k;
    }
    // A move of less than half a step keeps the design.
    DyneqState s = new_dyneq(kBassStagesRate);
    BassParams p;
    p.dyneq = 1.0F;
    (void)process_bass_dyneq(s, 0.0F, 0.0F, 110.0F, 1.0F, p, kBassStagesRate);
    const BiquadCoeffs before = s.bands[0].coeffs;
    // 0.002 octave is 0.288 of a step, which still rounds to the grid point at 110 Hz. Equal
    // coefficients afterwards show that the filter was not designed anew.
    for (int i = 0; i < 128; ++i) (void)process_bass_dyneq(s, 0.0F, 0.0F, 110.0F * std::exp2(0.002F), 1.0F, p, kBassStagesRate);
    EXPECT_EQ(s.bands[0].coeffs.b0, before.b0);
    EXPECT_EQ(s.bands[0].coeffs.a1, before.a1);
}

TEST(Dyneq, AmountZeroPassesUnchanged) {
    DyneqState s = new_dyneq(kBassStagesRate);
    BassParams p;
    p.dyneq = 0.0F;
    // The channels differ in size and sign, so a swap or a mono sum would be noticed.
    const StereoSample y = process_bass_dyneq(s, 0.25F, -0.5F, 110.0F, 1.0F, p, kBassStagesRate);
    EXPECT_EQ(y.left, 0.25F);
    EXPECT_EQ(y.right, -0.5F);
}

}  // namespace
}  // namespace kv::dsp
