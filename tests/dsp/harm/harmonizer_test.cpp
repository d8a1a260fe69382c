// The harmonizer on tones of known pitch: voice notes from the settings'
// key, a harmony map and held MIDI notes, snap, tuning, the jump guard, the
// ceiling, bad settings and the allocation rule.
#include "dsp/harm/harmonizer.hpp"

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

namespace hs = harm_setting;
constexpr float kHarmonizerRate = 48000.0F;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// The settings are one flat array in which each voice has a run of kHarmVoiceSettings values. The
// returned reference lets callers assign to a field directly.
float& voice(Harmonizer& h, std::size_t v, std::size_t field) { return h.settings[hs::voices + v * kHarmVoiceSettings + field]; }

// The acceptance settings: one voice at 0 dB, no dry, no formant.
Harmonizer one_voice(float key_source, float amount) {
    Harmonizer h = new_harmonizer(kHarmonizerRate);
    h.settings[hs::enabled] = 1.0F;
    h.settings[hs::key_source] = key_source;
    h.settings[hs::scale_mask] = 4095.0F;
    h.settings[hs::dry] = 0.0F;
    h.settings[hs::mix] = 1.0F;
    h.settings[hs::formant] = 0.0F;
    voice(h, 0, hs::amount) = amount;
    voice(h, 0, hs::level) = 0.0F;
    return h;
}

std::vector<float> render(Harmonizer& h, double freq, double seconds, const HarmonyMap* map = nullptr) {
    // The tone's phase starts at 0 on each call, while the harmonizer keeps its state from earlier
    // calls.
    std::vector<float> out(static_cast<std::size_t>(seconds * kHarmonizerRate));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto x = static_cast<float>(0.4 * std::sin(kTwoPi * freq * static_cast<double>(i) / kHarmonizerRate));
        const StereoSample y = process_harm_sample(h, x, x, map);
        out[i] = (y.left + y.right) / 2.0F;
    }
    return out;
}

// Measures one frequency from index a to the end by correlating with a complex tone under a Hann
// window, which keeps other components from leaking in. Dividing by the window's sum and doubling
// makes a sine of amplitude 0.4 read as about 0.4.
double amplitude_at(const std::vector<float>& x, double freq, std::size_t a) {
    std::complex<double> acc{};
    double wsum = 0.0;
    const std::size_t b = x.size();
    for (std::size_t i = a; i < b; ++i) {
        const double w = 0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(i - a) / static_cast<double>(b - a));
        acc += w * static_cast<double>(x[i]) * std::polar(1.0, -kTwoPi * freq * static_cast<double>(i) / kHarmonizerRate);
        wsum += w;
    }
    return 2.0 * std::abs(acc) / wsum;
}

// The strongest component over the last second, searched 100..600 Hz.
double strongest(const std::vector<float>& x) {
    // Skips the start, where pitch detection and glides are still settling. The signal must last
    // at least one second, or this unsigned subtraction wraps.
    const std::size_t a = x.size() - static_cast<std::size_t>(kHarmonizerRate);
    double best = 0.0;
    double best_a = -1.0;
    // A one-second Hann window responds up to 2 Hz either side of a tone, so steps of 2 Hz cannot
    // pass over a peak; the second loop refines the result in steps of 0.05 Hz.
    for (double f = 100.0; f <= 600.0; f += 2.0) {
        const double v = amplitude_at(x, f, a);
        if (v > best_a) {
            best_a = v;
            best = f;
        }
    }
    for (double f = best - 2.0; f <= best + 2.0; f += 0.05) {
        const double v = amplitude_at(x, f, a);
        if (v > best_a) {
            best_a = v;
            best = f;
        }
    }
    return best;
}

// from must be below the size, otherwise the mean divides by zero.
double rms(const std::vector<float>& x, std::size_t from) {
    double s = 0.0;
    for (std::size_t i = from; i < x.size(); ++i) s += static_cast<double>(x[i]) * x[i];
    return std::sqrt(s / static_cast<double>(x.size() - from));
}

TEST(Harmonizer, OffPassesAndCapturesZeros) {
    Harmonizer h = new_harmonizer(kHarmonizerRate);
    // The fill of 5 proves that the zeros checked below were really written while the harmonizer
    // was off.
    h.viz.input_notes.fill(5.0F);
    for (int i = 0; i < 2048; ++i) {
        const float x = 0.3F * std::sin(0.05F * static_cast<float>(i));
        const StereoSample y = process_harm_sample(h, x, -x, nullptr);
        ASSERT_EQ(y.left, x);
        ASSERT_EQ(y.right, -x);
    }
    // 2048 samples make four captures, one per 512 samples.
    EXPECT_EQ(h.viz.write, 4U);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(h.viz.input_notes[i], 0.0F);
}

TEST(Harmonizer, VoiceThreeSemitonesUpChromatic) {
    Harmonizer h = one_voice(0.0F, 3.0F);
    // Three semitones above 220 Hz is 220 * 2^(3/12) = 261.6 Hz.
    EXPECT_NEAR(strongest(render(h, 220.0, 2.0)), 261.6, 1.0);
}

TEST(Harmonizer, SnapPullsTheVoiceToTheHeldNote) {
    // 223.9 Hz is note 57.3: without snap the voice keeps the offset.
    struct Case {
        float snap;
        double want;
    };
    // Without snap the voice sounds note 57.3 + 3 = 60.3, or 266.3 Hz. With snap the offset counts
    // from the held note 57 and gives note 60, 261.6 Hz.
    for (const Case c : {Case{0.0F, 266.3}, Case{1.0F, 261.6}}) {
        Harmonizer h = one_voice(0.0F, 3.0F);
        h.settings[hs::snap] = c.snap;
        EXPECT_NEAR(strongest(render(h, 223.9, 2.0)), c.want, 1.0) << c.snap;
    }
}

TEST(Harmonizer, HeldMidiNotesSetTheVoices) {
    Harmonizer h = one_voice(3.0F, 3.0F);
    harm_midi_note(h.held_midi, 64, true);
    // Held note 64 is 329.6 Hz. The amount of 3 would have given 261.6 Hz, so this shows that the
    // held note decides.
    EXPECT_NEAR(strongest(render(h, 220.0, 2.0)), 329.6, 1.0);

    Harmonizer none = one_voice(3.0F, 3.0F);
    const std::vector<float> out = render(none, 220.0, 2.0);
    EXPECT_LT(rms(out, out.size() / 2), 1e-6) << "no held note: every voice is silent";
}

TEST(Harmonizer, HarmonyMapKeyOnTheBlockAndSamplePaths) {
    HarmonyMap map = new_harmony_map();
    // 2741 sets bits 0, 2, 4, 5, 7, 9 and 11, the major scale, and 145 sets bits 0, 4 and 7, the
    // major triad.
    load_harmony_map(map, std::vector<float>{0, 0, 2741, 0, 2741, 145});
    Harmonizer h = one_voice(1.0F, 2.0F);
    // Two scale steps up from A in C major go through B to C, 261.6 Hz. In the chromatic case
    // below, two steps are two semitones and end on B, 246.9 Hz.
    EXPECT_NEAR(strongest(render(h, 220.0, 2.0, &map)), 261.6, 1.0);
    EXPECT_TRUE(h.map_active);
    // Without a map the settings' key (chromatic here) applies.
    Harmonizer plain = one_voice(1.0F, 2.0F);
    EXPECT_NEAR(strongest(render(plain, 220.0, 2.0, nullptr)), 246.9, 1.0);
    EXPECT_FALSE(plain.map_active);
}

TEST(Harmonizer, MapRowWithoutScaleUsesTheSettingsScale) {
    HarmonyMap map = new_harmony_map();
    load_harmony_map(map, std::vector<float>{0, 2, 0, 0, 0, 0});
    Harmonizer h = one_voice(2.0F, 2.0F);
    h.settings[hs::scale_mask] = 2741.0F;
    // The control update is called directly, without audio. The row's scale of 0 falls back to the
    // settings' mask, while its root of 2 still applies and its empty chord stays 0.
    update_harmonizer_control(h, &map);
    EXPECT_EQ(h.scale, 2741);
    EXPECT_EQ(h.chord, 0);
    EXPECT_EQ(h.root, 2);
}

TEST(Harmonizer, TunedVoiceTargetsTheNearestScaleNote) {
    struct Case {
        float live;
        float want;
    };
    // C major: 61.4 goes to 62; 61.5 lies midway between... no: C# is out,
    // so 61.0 lies midway between 60 and 62 and goes to the higher.
    for (const Case c : {Case{61.4F, 62.0F}, Case{61.0F, 62.0F}, Case{59.8F, 60.0F}, Case{64.2F, 64.0F}}) {
        Harmonizer h = new_harmonizer(kHarmonizerRate);
        h.settings[hs::enabled] = 1.0F;
        h.settings[hs::key_source] = 0.0F;
        h.settings[hs::scale_mask] = 2741.0F;
        h.settings[hs::tune] = 1.0F;
        // The pitch estimate is written by hand, so the control step can be tested on exact notes
        // without running the detector.
        h.estimator.voiced = 1;
        h.estimator.confidence = 1.0F;
        h.estimator.pitch = 440.0F * std::exp2((c.live - 69.0F) / 12.0F);
        update_harmonizer_control(h, nullptr);
        // 12 * log2 of the ratio is the shift in semitones: a live note of 61.4 needs +0.6 to
        // reach 62, and 64.2 needs -0.2 to reach 64.
        EXPECT_NEAR(12.0F * std::log2(h.tuned.ratio_target), c.want - c.live, 1e-3F) << c.live;
    }
}

TEST(Harmonizer, SevenSemitoneJumpWaitsFor3072Samples) {
    Harmonizer h = new_harmonizer(kHarmonizerRate);
    const float p = 220.0F;
    const float c = 220.0F * std::exp2(7.0F / 12.0F);
    int passed_at = -1;
    for (int i = 0; i < 4000 && passed_at < 0; ++i) {
        // The guard returns 0 while it holds a jump back and the candidate once it accepts it.
        // Calls 0 to 3071 are held, and the loop's limit of 4000 ends the test if none passes.
        if (harm_jump_guard(h, c, p) > 0.0F) passed_at = i;
    }
    EXPECT_EQ(passed_at, 3072);
    // Within six semitones it passes at once and clears the count.
    EXPECT_EQ(harm_jump_guard(h, 240.0F, p), 240.0F);
    EXPECT_EQ(h.pending_count, 0U);
    // A candidate that wanders by a semitone or more restarts the wait.
    Harmonizer w = new_harmonizer(kHarmonizerRate);
    // 3000 calls stop 72 short of acceptance, so the wait is nearly over when the candidate moves
    // by 1.5 semitones.
    for (int i = 0; i < 3000; ++i) (void)harm_jump_guard(w, c, p);
    EXPECT_EQ(harm_jump_guard(w, c * std::exp2(1.5F / 12.0F), p), 0.0F);
    EXPECT_EQ(w.pending_count, 0U);
}

TEST(Harmonizer, CeilingCurve) {
    EXPECT_EQ(harm_ceiling(0.5F), 0.5F);
    // Up to 0.966 a sample passes unchanged; above it the curve bends toward 1, so an input of 1
    // already comes out lower.
    EXPECT_EQ(harm_ceiling(0.966F), 0.966F);
    EXPECT_NEAR(harm_ceiling(10.0F), 1.0F, 1e-6F);
    EXPECT_NEAR(harm_ceiling(-10.0F), -1.0F, 1e-6F);
    EXPECT_LT(harm_ceiling(1.0F), 1.0F);
}

// Every voice, the tuned voice, formant and both vocoder modes.
Harmonizer everything(float voc_mode) {
    Harmonizer h = new_harmonizer(kHarmonizerRate);
    h.settings[hs::enabled] = 1.0F;
    h.settings[hs::key_source] = 0.0F;
    h.settings[hs::formant] = 1.0F;
    h.settings[hs::tune] = 0.5F;
    h.settings[hs::ceiling] = 1.0F;
    for (std::size_t v = 0; v < kHarmVoices; ++v) {
        voice(h, v, hs::amount) = static_cast<float>(v) - 3.0F;
        voice(h, v, hs::level) = -6.0F;
        voice(h, v, hs::pan) = 0.2F * static_cast<float>(v) - 0.7F;
        voice(h, v, hs::delay) = static_cast<float>(v);
        voice(h, v, hs::lfo_depth) = 0.5F;
        voice(h, v, hs::lfo_rate) = 5.0F;
        // The voices take LFO targets 0, 1 and 2 in turn, so all three are in use at once.
        voice(h, v, hs::lfo_target) = static_cast<float>(v % 3);
    }
    h.settings[hs::voc_on] = 1.0F;
    h.settings[hs::voc_mode] = voc_mode;
    h.settings[hs::voc_bands] = 32.0F;
    h.settings[hs::voc_shift] = 3.0F;
    return h;
}

TEST(Harmonizer, BadSettingsAndInputStayFinite) {
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    constexpr float kHuge = std::numeric_limits<float>::max();
    for (const float bad : {kNan, kInf, -kInf, kHuge, -kHuge}) {
        Harmonizer h = everything(0.0F);
        // The loop starts at 1, so setting 0 keeps the value it got from everything() while the
        // rest take the bad one.
        for (std::size_t i = 1; i < kHarmSettings; ++i) h.settings[i] = bad;
        std::mt19937 rng(9);
        std::uniform_real_distribution<float> u(-1.0F, 1.0F);
        for (int i = 0; i < 24000; ++i) {
            float x = u(rng);
            // The input is bad too, at samples 0, 1001, 2002 and so on, with ordinary noise
            // between to show that the state recovers.
            if (i % 1001 == 0) x = bad;
            const StereoSample y = process_harm_sample(h, x, x, nullptr);
            ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right)) << bad << " at " << i;
        }
    }
    for (const float mode : {0.0F, 1.0F}) {
        Harmonizer h = everything(mode);
        std::mt19937 rng(2);
        std::uniform_real_distribution<float> u(-1.0F, 1.0F);
        for (int i = 0; i < 48000; ++i) {
            const float x = i < 24000 ? u(rng) : 0.0F;  // full-scale noise, then silence
            const StereoSample y = process_harm_sample(h, x, -x, nullptr);
            ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right)) << i;
        }
    }
}

TEST(Harmonizer, ResetKeepsVocoderAndGlidedTargets) {
    Harmonizer h = one_voice(0.0F, 3.0F);
    (void)render(h, 220.0, 0.5);
    harm_midi_note(h.held_midi, 60, true);
    h.voices[0].pan = 0.5F;
    const float glided = h.glided[0];
    // The value must be above 0 here, or the comparison after the reset would also hold for a
    // target that had been cleared.
    ASSERT_GT(glided, 0.0F);
    const float ratio_target = h.voices[0].ratio_target;
    reset_harmonizer(h);
    EXPECT_EQ(h.held_midi.count, 0U);
    EXPECT_FALSE(h.held_valid);
    EXPECT_EQ(h.write_count, 0U);
    // The reset puts the ratio straight on its target, so the voice does not glide there again,
    // while pan and the glided targets are kept.
    EXPECT_EQ(h.voices[0].ratio, ratio_target);
    EXPECT_EQ(h.voices[0].pan, 0.5F);
    EXPECT_FALSE(h.voices[0].started);
    EXPECT_EQ(h.glided[0], glided);
    EXPECT_EQ(yin_median(h.tracker), 0.0F);
}

TEST(Harmonizer, NeverAllocatesOrFrees) {
    for (const float mode : {0.0F, 1.0F}) {
        Harmonizer h = everything(mode);
        HarmonyMap map = new_harmony_map();
        load_harmony_map(map, std::vector<float>{0, 0, 2741, 0, 2741, 145, 2, 0, 1387, 0, 1387, 73});
        // The probe starts after the harmonizer and map are built, since their setup may allocate;
        // the processing and the reset are what it counts.
        kv::test::AllocProbe probe;
        for (int i = 0; i < 24000; ++i) {
            // Halfway through, the key source, band count, beat and held notes change, so the work
            // of adapting is counted as well. Beat 3 lies past the second map row, which begins at
            // 2.
            if (i == 12000) {
                h.settings[hs::key_source] = 2.0F;
                h.settings[hs::voc_bands] = 12.0F;
                h.beat = 3.0;
                harm_midi_note(h.held_midi, 64, true);
            }
            const auto x = static_cast<float>(0.4 * std::sin(kTwoPi * 196.0 * i / kHarmonizerRate));
            (void)process_harm_sample(h, x, x, &map);
        }
        reset_harmonizer(h);
        EXPECT_EQ(probe.allocations(), 0U);
        EXPECT_EQ(probe.frees(), 0U);
    }
}

}  // namespace
}  // namespace kv::dsp
