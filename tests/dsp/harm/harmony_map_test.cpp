// Harmony maps, held notes, scale steps and the LPC lattices.
#include "dsp/harm/harmony_map.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "dsp/harm/harmonizer.hpp"
#include "dsp/harm/lpc.hpp"
#include "dsp/harm/vocoder.hpp"

namespace kv::dsp {
namespace {

TEST(HarmonyMap, LoadsWholeRowsWithRoundedClampedValues) {
    HarmonyMap map = new_harmony_map();
    // One row takes six values, in the order of the fields checked below: 14.2 clamps to 11, -3 to
    // 0 and 5000 to 4095, while 145.6 rounds to 146.
    const std::vector<float> values = {0.0F, 14.2F, 2741.0F, -3.0F, 5000.0F, 145.6F};
    load_harmony_map(map, values);
    ASSERT_EQ(map.count, 1U);
    const HarmonyRow& r = map.rows[0];
    EXPECT_EQ(r.beat, 0.0F);
    EXPECT_EQ(r.root, 11);
    EXPECT_EQ(r.scale_mask, 2741);
    EXPECT_EQ(r.second_root, 0);
    EXPECT_EQ(r.second_scale_mask, 4095);
    EXPECT_EQ(r.chord_mask, 146);
    EXPECT_EQ(map.rows[1].scale_mask, 0x0AB5) << "rows past the count keep the defaults";

    constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
    // NaN in a row loads as zero instead of dropping the row, so the row after it keeps its place.
    load_harmony_map(map, std::vector<float>{kNan, kNan, kNan, kNan, kNan, kNan, 4.0F, 1.0F, 1.0F, 1.0F, 1.0F, 1.0F, 9.0F});
    EXPECT_EQ(map.count, 2U) << "13 values: two rows, the last value ignored";
    EXPECT_EQ(map.rows[0].beat, 0.0F);
    EXPECT_EQ(map.rows[0].scale_mask, 0);
    EXPECT_EQ(map.rows[1].beat, 4.0F);
    // Five values are less than one row, and the two rows loaded before no longer count: a load
    // replaces the map, it does not append.
    load_harmony_map(map, std::vector<float>(5, 1.0F));
    EXPECT_EQ(map.count, 0U);
    // More rows than a map holds: 2048 of them.
    load_harmony_map(map, std::vector<float>(6 * 3000, 1.0F));
    EXPECT_EQ(map.count, kHarmonyMapRows);
}

TEST(HarmonyMap, RowSelectionByBeat) {
    HarmonyMap map = new_harmony_map();
    // Three rows starting at beats 0, 4 and 8. A row applies from its own beat, inclusive, until
    // the next row's beat, and the last one has no end.
    load_harmony_map(map, std::vector<float>{0, 0, 1, 0, 1, 1, 4, 0, 2, 0, 2, 2, 8, 0, 4, 0, 4, 4});
    EXPECT_EQ(harmony_row_at(map, 3.9), 0U);
    EXPECT_EQ(harmony_row_at(map, 4.0), 1U);
    EXPECT_EQ(harmony_row_at(map, 7.99), 1U);
    EXPECT_EQ(harmony_row_at(map, 100.0), 2U);
    EXPECT_EQ(harmony_row_at(map, -5.0), 0U);
    // With a single row starting at beat 16, earlier beats still select row 0, so a lookup before
    // the first row has a result.
    load_harmony_map(map, std::vector<float>{16, 0, 1, 0, 1, 1});
    EXPECT_EQ(harmony_row_at(map, 0.0), 0U);
    EXPECT_EQ(harmony_row_at(map, 50.0), 0U);
}

TEST(HeldNotes, AscendingListOfEight) {
    HeldNotes h;
    // The notes arrive out of order, so the ascending result comes from the insertion itself.
    for (const std::uint8_t n : {67, 60, 64}) harm_midi_note(h, n, true);
    ASSERT_EQ(h.count, 3U);
    EXPECT_EQ((std::vector<int>{h.notes[0], h.notes[1], h.notes[2]}), (std::vector<int>{60, 64, 67}));
    harm_midi_note(h, 64, false);
    EXPECT_EQ((std::vector<int>{h.notes[0], h.notes[1]}), (std::vector<int>{60, 67}));
    EXPECT_EQ(h.count, 2U);

    HeldNotes full;
    for (const std::uint8_t n : {60, 62, 64, 65, 67, 69, 71, 72}) harm_midi_note(full, n, true);
    // 74 lies above all eight held notes, so a full list ignores it. The 61 that follows fits
    // inside the range, takes its sorted place and pushes out the highest note, 72.
    harm_midi_note(full, 74, true);
    EXPECT_EQ(full.count, 8U);
    EXPECT_EQ(full.notes[7], 72);
    harm_midi_note(full, 61, true);
    EXPECT_EQ(full.count, 8U);
    EXPECT_EQ((std::vector<int>(full.notes.begin(), full.notes.end())),
              (std::vector<int>{60, 61, 62, 64, 65, 67, 69, 71}));

    HeldNotes twice;
    harm_midi_note(twice, 60, true);
    // A repeated note-on adds no second entry, so one note-off is enough to empty the list.
    harm_midi_note(twice, 60, true);
    harm_midi_note(twice, 60, false);
    EXPECT_EQ(twice.count, 0U);
    harm_midi_note(twice, 128, true);
    harm_midi_note(twice, 200, true);
    EXPECT_EQ(twice.count, 0U);
    // Releasing a note that is not held must leave the count at 0.
    harm_midi_note(twice, 50, false);
    EXPECT_EQ(twice.count, 0U);
}

TEST(HarmScale, StepsThroughTheMask) {
    // Bit n stands for the pitch class n semitones above C: 0x0AB5 sets bits 0, 2, 4, 5, 7, 9 and
    // 11.
    constexpr std::uint16_t kCMajor = 0x0AB5;
    struct Case {
        std::int32_t held;
        std::int32_t amount;
        std::uint16_t mask;
        std::int32_t want;
    };
    // An empty mask counts plain semitones, so 60 plus 3 gives 63. Otherwise each step moves to
    // the next set bit: 60 down two goes 59, 57, and 57 up two crosses the octave to 60. 61 is
    // outside the scale and lands on 62 even with amount 0. Held note -1 checks that a negative
    // note still maps to a pitch class, B, whose next step is 0.
    for (const Case c : {Case{60, 3, 0, 63}, Case{61, 0, kCMajor, 62}, Case{60, 2, kCMajor, 64},
                         Case{60, -2, kCMajor, 57}, Case{57, 2, kCMajor, 60}, Case{59, 1, kCMajor, 60},
                         Case{64, 1, 0x0091, 67}, Case{-1, 1, kCMajor, 0}, Case{60, 7, kCMajor, 72}}) {
        EXPECT_EQ(harm_scale_note(c.held, c.amount, c.mask), c.want) << c.held << " " << c.amount;
    }
}

TEST(Lpc, SilenceGivesZeroCoefficientsAndWhiteningPasses) {
    LpcAnalyzer a = new_lpc_analyzer();
    for (int i = 0; i < 2048; ++i) push_lpc_sample(a, 0.0F);
    // The coefficients in use start at index 1 and run through kLpcOrder inclusive.
    for (std::size_t m = 1; m <= kLpcOrder; ++m) EXPECT_EQ(a.k[m], 0.0F);
    EXPECT_EQ(a.gain, 0.0F);
    LatticeState s{};
    // With every coefficient zero the lattice adds nothing to its input, hence the exact
    // comparison.
    for (const float x : {0.3F, -0.2F, 0.9F}) EXPECT_EQ(whiten_sample(s, a.k, x), x);
}

TEST(Lpc, SynthesisUndoesWhitening) {
    LpcAnalyzer a = new_lpc_analyzer();
    std::mt19937 rng(5);
    std::normal_distribution<float> n(0.0F, 0.1F);
    float y1 = 0.0F;
    std::vector<float> x(4096);
    for (float& v : x) {
        y1 = 0.9F * y1 + n(rng);  // a coloured signal
        v = y1;
    }
    // The whole signal is analysed first, so the coefficients stay fixed while the round trip
    // below runs.
    for (const float v : x) push_lpc_sample(a, v);
    // Neighbouring samples correlate at about 0.9, so the first coefficient must be large. This
    // keeps the round trip from passing trivially with zero coefficients.
    EXPECT_GT(std::fabs(a.k[1]), 0.5F);
    EXPECT_GT(a.gain, 0.0F);
    LatticeState w{}, s{};
    // Each direction needs its own state, but both must use the same coefficients for the input to
    // come back.
    for (const float v : x) EXPECT_NEAR(lattice_synthesize(s, a.k, whiten_sample(w, a.k, v)), v, 1e-4F);
}

TEST(Vocoder, BandCentresAndCounts) {
    EXPECT_NEAR(vocoder_band_centre(20, 0, 48000.0F), 101.0, 0.05);
    EXPECT_NEAR(vocoder_band_centre(20, 19, 48000.0F), 8021.0, 1.0);
    // At 16 kHz the top centre stops at 0.45 of the sample rate, 7200 Hz, below the 8021 Hz it
    // reaches at 48 kHz.
    EXPECT_EQ(vocoder_band_centre(20, 19, 16000.0F), 7200.0);
    HarmonizerVocoder v = new_harmonizer_vocoder(48000.0F);
    EXPECT_EQ(v.band_count, 16U);
    // Fractions are cut off, not rounded (4.9 gives 4), 33 is held to 32, and NaN falls to 4.
    for (const auto& [bands, want] : std::vector<std::pair<float, std::uint64_t>>{
             {4.9F, 4}, {33.0F, 32}, {20.0F, 20}, {std::numeric_limits<float>::quiet_NaN(), 4}}) {
        update_vocoder(v, VocoderSettings{.on = 1.0F, .bands = bands}, 1.0F, 0.0F);
        EXPECT_EQ(v.band_count, want) << bands;
    }
    // Note 45 is 110 Hz when no pitch is tracked in carrier mode 1.
    update_vocoder(v, VocoderSettings{.carrier = 1.0F, .note = 45.0F}, 1.0F, 0.0F);
    // The step is in cycles per sample, here about 0.00229.
    EXPECT_FLOAT_EQ(v.step[0], 110.0F / 48000.0F);
}

TEST(Vocoder, FadesOutWhenSwitchedOff) {
    HarmonizerVocoder v = new_harmonizer_vocoder(48000.0F);
    update_vocoder(v, VocoderSettings{.on = 1.0F}, 1.0F, 0.0F);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-0.5F, 0.5F);
    for (int i = 0; i < 20000; ++i) (void)vocoder_sample(v, u(rng), 0.0F);
    EXPECT_GT(v.fade, 0.99F);
    update_vocoder(v, VocoderSettings{.on = 0.0F}, 1.0F, 0.0F);
    int steps = 0;
    // The fade only advances as samples are processed; the step cap makes a fade that never falls
    // fail the test instead of hanging it.
    while (v.fade >= 1e-5F && steps < 100000) {
        (void)vocoder_sample(v, u(rng), 0.0F);
        ++steps;
    }
    // Decaying from 1 to 1e-5 takes ln(1e5), about 11.5 time constants, or roughly 23026 samples.
    EXPECT_NEAR(steps, 2000.0 * std::log(1e5), 300.0);  // time constant 2000 samples
    // Below that threshold the output is exactly zero even for a non-zero input.
    EXPECT_EQ(vocoder_sample(v, 0.5F, 0.0F), 0.0F);
}

}  // namespace
}  // namespace kv::dsp
