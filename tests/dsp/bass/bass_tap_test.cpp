// The bass tap's readouts: their order, the unvoiced pitch forced to 0, the
// level in dB, the write indices as numbers and the series in place.
#include "dsp/bass/bass_tap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace kv::dsp {
namespace {

// Runs the bass effect on a sine or on silence, reads it out through bass_tap_values and compares
// the flat float array with the state it came from. The helper takes the state by reference, so a
// test can check the slots against the fields as they stood at the readout.
constexpr float kTapRate = 48000.0F;

std::vector<float> values_after(BassEffectState& s, double freq, double amplitude, double seconds) {
    BassParams p;
    p.on = 1;
    const auto n = static_cast<std::size_t>(seconds * kTapRate);
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * i / kTapRate));
        (void)process_bass_effect(s, x, x, p, kTapRate);
    }
    // Filled with -1, so a slot left unwritten does not pass for a zero.
    std::vector<float> v(kBassTapValues, -1.0F);
    bass_tap_values(s, v);
    return v;
}

TEST(BassTap, ATrackedLineGivesItsPitchVoicedAndItsLevelInDb) {
    BassEffectState s = new_bass_effect(kTapRate);
    const std::vector<float> v = values_after(s, 110.0, 0.25, 1.5);
    EXPECT_NEAR(v[0], 110.0F, 1.0F);
    EXPECT_EQ(v[1], s.seed.confidence);
    EXPECT_EQ(v[2], 1.0F);
    EXPECT_EQ(v[3], s.seed.magnitude);
    EXPECT_FLOAT_EQ(v[4], 20.0F * std::log10(s.seed.level));
    EXPECT_EQ(v[21], s.last_live != 0 ? 1.0F : 0.0F);
    EXPECT_EQ(v[22], static_cast<float>(s.last_mode));
    EXPECT_EQ(v[23], static_cast<float>(s.history_write));
    EXPECT_EQ(v[24], static_cast<float>(s.note_write));
    // From slot 25 on come blocks of kBassHistory values: pitch is the first, level the fourth.
    for (std::size_t i = 0; i < kBassHistory; ++i) {
        ASSERT_EQ(v[25 + i], s.pitch_history[i]);
        ASSERT_EQ(v[25 + 3 * kBassHistory + i], s.level_history[i]);
        // Notes are laid out flat, four values each: i = 6 reads notes[1][2].
        ASSERT_EQ(v[25 + 4 * kBassHistory + i], s.notes[i / 4][i % 4]);
    }
}

TEST(BassTap, SilenceIsUnvoicedWithPitchZeroAndTheLevelFloor) {
    BassEffectState s = new_bass_effect(kTapRate);
    const std::vector<float> v = values_after(s, 110.0, 0.0, 0.5);
    EXPECT_EQ(v[0], 0.0F);
    EXPECT_EQ(v[2], 0.0F);
    EXPECT_FLOAT_EQ(v[4], -180.0F);  // 20 log10(1e-9)
    for (float x : v) ASSERT_TRUE(std::isfinite(x));
}

TEST(BassTap, AShortSpanIsLeftAlone) {
    const BassEffectState s = new_bass_effect(kTapRate);
    // One value too few must stop the readout before its first write, not cut it short.
    std::vector<float> v(kBassTapValues - 1, 7.0F);
    bass_tap_values(s, v);
    for (float x : v) ASSERT_EQ(x, 7.0F);
}

}  // namespace
}  // namespace kv::dsp
