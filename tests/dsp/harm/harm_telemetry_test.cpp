// The harmonizer's telemetry record: pitch and note of the input, voices,
// the capture rings in place, and zeros where the record says "unless
// enabled".
#include "dsp/harm/harm_telemetry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace kv::dsp {
namespace {

namespace hs = harm_setting;
constexpr float kHarmRate = 48000.0F;
// Twelve general values come first, then four per voice: note, level, latency and whether it is
// active.
constexpr std::size_t kRings = 12 + 4 * kHarmVoices;  // where the rings start

std::vector<float> telemetry_after(Harmonizer& h, double freq, double seconds) {
    const auto n = static_cast<std::size_t>(seconds * kHarmRate);
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * freq * i / kHarmRate));
        (void)process_harm_sample(h, x, x, nullptr);
    }
    // The fill of -1 tells an entry that was never written from one reported as 0.
    std::vector<float> v(kHarmTelemetryValues, -1.0F);
    harm_telemetry(h, v);
    return v;
}

TEST(HarmTelemetry, AnEnabledHarmonizerReportsThePitchItsVoiceAndTheRings) {
    Harmonizer h = new_harmonizer(kHarmRate);
    h.settings[hs::enabled] = 1.0F;
    h.settings[hs::key_source] = 0.0F;
    // 4095 has all twelve low bits set, one for each semitone, so the voice's amount of 3 counts
    // semitones.
    h.settings[hs::scale_mask] = 4095.0F;
    h.settings[hs::voices + hs::amount] = 3.0F;
    h.settings[hs::voices + hs::level] = 0.0F;
    const std::vector<float> v = telemetry_after(h, 220.0, 1.0);
    EXPECT_NEAR(v[0], 220.0F, 1.0F);
    // 220 Hz is an octave below 440 Hz, note 69, so the input is note 57 and the voice three above
    // it is 60.
    EXPECT_NEAR(v[1], 57.0F, 0.1F);
    EXPECT_EQ(v[3], 1.0F);
    EXPECT_EQ(v[5], static_cast<float>(h.viz.write));
    EXPECT_EQ(v[6], 0.0F);  // the key source as stored
    EXPECT_EQ(v[8], 4095.0F);
    // Voice 1 sounds three semitones up; it is active with its latency.
    EXPECT_NEAR(v[12], 60.0F, 0.2F);
    EXPECT_GT(v[13], 1e-4F);
    EXPECT_EQ(v[14], h.voices[0].latency);
    EXPECT_EQ(v[15], 1.0F);
    for (std::size_t i = 0; i < kHarmVizRing; ++i) {
        // The rings are copied in storage order, not rotated to start at the oldest entry; v[5]
        // gives the write position a reader needs to order them.
        ASSERT_EQ(v[kRings + i], h.viz.input_notes[i]);
        ASSERT_EQ(v[kRings + kHarmVizRing + i], h.viz.confidences[i]);
        ASSERT_EQ(v[kRings + 2 * kHarmVizRing + i], h.viz.voice_notes[0][i]);
        // The voice rings begin two ring lengths in and the peaks ten in; single values follow
        // after eleven.
        ASSERT_EQ(v[kRings + 10 * kHarmVizRing + i], h.viz.peaks[i]);
    }
    EXPECT_EQ(v[kRings + 11 * kHarmVizRing], h.input_peak);
    // No vocoder runs: every band level is 0.
    for (std::size_t i = kHarmTelemetryValues - kVocoderMaxBands; i < kHarmTelemetryValues; ++i) ASSERT_EQ(v[i], 0.0F);
}

TEST(HarmTelemetry, ADisabledHarmonizerReportsNoPitchVoicesOrPeaks) {
    // The settings stay as built, which leaves the harmonizer off although a tone is fed in.
    Harmonizer h = new_harmonizer(kHarmRate);
    const std::vector<float> v = telemetry_after(h, 220.0, 0.3);
    EXPECT_EQ(v[0], 0.0F);
    EXPECT_EQ(v[2], 0.0F);
    EXPECT_EQ(v[3], 0.0F);
    EXPECT_EQ(v[11], 0.0F);
    for (std::size_t i = 12; i < kRings; ++i) ASSERT_EQ(v[i], 0.0F);
    EXPECT_EQ(v[kRings + 11 * kHarmVizRing], 0.0F);
    EXPECT_EQ(v[kRings + 11 * kHarmVizRing + 1], 0.0F);
}

TEST(HarmTelemetry, TheBandVocoderReportsOneLevelPerBand) {
    Harmonizer h = new_harmonizer(kHarmRate);
    h.settings[hs::enabled] = 1.0F;
    h.settings[hs::voc_on] = 1.0F;
    h.settings[hs::voc_level] = 0.0F;
    h.settings[hs::voc_bands] = 8.0F;
    const std::vector<float> v = telemetry_after(h, 220.0, 0.5);
    // The band levels fill the end of the record, so their start is counted back from its size.
    const std::size_t bands = kHarmTelemetryValues - kVocoderMaxBands;
    float sum = 0.0F;
    // Only the sum is tested, since a single 220 Hz tone need not reach each of the eight bands.
    for (std::size_t i = 0; i < 8; ++i) sum += v[bands + i];
    EXPECT_GT(sum, 0.0F);
    for (std::size_t i = 8; i < kVocoderMaxBands; ++i) ASSERT_EQ(v[bands + i], 0.0F);
}

}  // namespace
}  // namespace kv::dsp
