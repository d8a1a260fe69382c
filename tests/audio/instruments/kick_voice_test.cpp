/*
 * Checks a synthesized kick voice from its trigger to its last sample. A trigger turns velocity
 * and the parameters into level, drive and drift and starts the voice; rendering then yields one
 * sample per call until the voice goes inactive. The frame function puts that sample on both
 * channels of a strip chosen by index. Parameters can also be set by text key, which clamps the
 * number to the field's range.
 */
#include "audio/instruments/kick_voice.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/engine/rt_guard.hpp"
#include "../mixer/clips/clip_test_support.hpp"

namespace kv::audio {
namespace {

TEST(KickVoice, VelocitySetsLevelAndDrive) {
  KickVoice k;
  k.params.gain = 0.8F;
  k.params.velocity_to_gain = 0.5F;
  k.params.drive = 0.3F;
  k.params.velocity_to_drive = 0.9F;
  trigger_kick_voice_rt(k, 1.0F);
  // Velocity 1 gives the full gain of 0.8. Drive would be 0.3 + 0.9 = 1.2 and is held at 1.0.
  EXPECT_FLOAT_EQ(k.level, 0.8F);
  EXPECT_FLOAT_EQ(k.drive_amount, 1.0F);
  trigger_kick_voice_rt(k, 0.0F);
  // At velocity 0, half of the gain depends on velocity and is lost: 0.8 * (1 - 0.5) = 0.4. Drive
  // falls back to its base of 0.3.
  EXPECT_FLOAT_EQ(k.level, 0.4F);
  EXPECT_FLOAT_EQ(k.drive_amount, 0.3F);
  EXPECT_TRUE(k.active);
}

TEST(KickVoice, DriftIsZeroWithoutAmountAndVariesWithIt) {
  KickVoice k;
  trigger_kick_voice_rt(k, 1.0F);
  EXPECT_EQ(k.drift, 0.0F);
  k.params.drift_amount = 1.0F;
  std::vector<float> drifts;
  for (int i = 0; i < 4; ++i) {
    trigger_kick_voice_rt(k, 1.0F);
    EXPECT_LE(std::abs(k.drift), 10.0F);
    drifts.push_back(k.drift);
  }
  EXPECT_NE(drifts[0], drifts[1]);
  KickVoice again;
  again.params.drift_amount = 1.0F;
  trigger_kick_voice_rt(again, 1.0F);
  // The first voice had already been hit once with no drift amount, yet its first drifting hit
  // matches a fresh voice's first hit. A hit without drift must therefore not advance the drift
  // sequence.
  EXPECT_EQ(again.drift, drifts[0]);  // the sequence is fixed by the random state
}

TEST(KickVoice, SoundsThenDiesAwayWithinTheLimiter) {
  for (std::uint8_t waveform = 0; waveform < 4; ++waveform) {
    for (std::uint8_t sat = 0; sat < 4; ++sat) {
      KickVoice k;
      k.params.waveform = waveform;
      k.params.sat_type = sat;
      k.params.gain = 1.2F;
      trigger_kick_voice_rt(k, 1.0F);
      float peak = 0.0F;
      int samples = 0;
      {
        const RtGuardScope rt;
        // The cap of 240000 samples lets a voice that never ends fail the check below instead of
        // hanging the test.
        while (k.active && samples < 48000 * 5) {
          const float s = render_kick_sample_rt(k);
          ASSERT_TRUE(std::isfinite(s));
          peak = std::max(peak, std::abs(s));
          ++samples;
        }
      }
      EXPECT_FALSE(k.active) << int(waveform) << "/" << int(sat);
      EXPECT_GT(peak, 0.05F);
      EXPECT_LE(peak, 0.99F);
      EXPECT_EQ(render_kick_sample_rt(k), 0.0F);
    }
  }
}

TEST(KickVoice, SoundsIntoItsOwnerStripOrTheFallback) {
  testing::TestStrips strips(3, 64);
  KickVoice k;
  trigger_kick_voice_rt(k, 1.0F);
  for (std::size_t f = 0; f < 64; ++f) sound_kick_frame_rt(k, 2, 0, strips.view(), f);
  // The voice is hit again so that both runs cover the same first 64 frames and their energies can
  // be compared.
  trigger_kick_voice_rt(k, 1.0F);
  // An owner of -1 selects the fallback row, here 0.
  for (std::size_t f = 0; f < 64; ++f) sound_kick_frame_rt(k, -1, 0, strips.view(), f);
  float energy2 = 0.0F, energy0 = 0.0F;
  for (std::size_t f = 0; f < 64; ++f) {
    EXPECT_EQ(strips.left[2][f], strips.right[2][f]);
    EXPECT_EQ(strips.left[1][f], 0.0F);
    energy2 += std::abs(strips.left[2][f]);
    energy0 += std::abs(strips.left[0][f]);
  }
  EXPECT_GT(energy2, 0.0F);
  EXPECT_NEAR(energy0, energy2, 0.05F * energy2);  // the same hit again (its noise differs)
  sound_kick_frame_rt(k, 9, 0, strips.view(), 0);  // no such strip: nothing, no fault
}

TEST(KickVoice, ParameterKeysClamp) {
  KickParams p;
  EXPECT_TRUE(set_drum_voice_param(p, "startPitch", 5000.0));
  EXPECT_EQ(p.start_pitch, 1000.0F);
  EXPECT_TRUE(set_drum_voice_param(p, "clickDecay", 0.0));
  EXPECT_EQ(p.click_decay, 0.001F);
  EXPECT_TRUE(set_drum_voice_param(p, "waveform", 2.9));
  // The number is truncated, not rounded: 2.9 gives 2.
  EXPECT_EQ(p.waveform, 2);
  EXPECT_TRUE(set_drum_voice_param(p, "satType", 7.0));
  EXPECT_EQ(p.sat_type, 3);
  EXPECT_TRUE(set_drum_voice_param(p, "limiterEnabled", 0.5));
  // The switch turns on strictly above 0.5, so 0.5 itself is off.
  EXPECT_FALSE(p.limiter_enabled);
  EXPECT_TRUE(set_drum_voice_param(p, "limiterEnabled", 0.51));
  EXPECT_TRUE(p.limiter_enabled);
  // Non-finite values: NaN takes the low end, an infinity its own end.
  EXPECT_TRUE(set_drum_voice_param(p, "gain", 1e39));
  // 1e39 is finite as a double but too large for a float, so it counts as infinity and ends at the
  // upper limit.
  EXPECT_EQ(p.gain, 1.2F);
  EXPECT_TRUE(set_drum_voice_param(p, "endPitch", std::nan("")));
  EXPECT_EQ(p.end_pitch, 20.0F);
  EXPECT_TRUE(set_drum_voice_param(p, "waveform", -1e39));
  EXPECT_EQ(p.waveform, 0);
  const KickParams before = p;
  EXPECT_FALSE(set_drum_voice_param(p, "unknown", 1.0));
  EXPECT_EQ(p.gain, before.gain);
}

}  // namespace
}  // namespace kv::audio
