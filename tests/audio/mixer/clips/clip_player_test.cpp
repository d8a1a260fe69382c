/*
 * Tests clip playback from the bottom up: reading one source frame, computing the fade gain,
 * rendering a lone player into strips, and finally an installed player set driven block by block.
 * The sources are constants or ramps, so an output sample gives away either the gain applied or
 * the source position it came from. The lone-player tests hand over seconds directly, while the
 * last test goes through beats: install, then for every block convert the times, prepare, fill the
 * frame times and render. Render calls that run under RtGuardScope get their buffers built
 * beforehand.
 */
#include "audio/mixer/clips/clip_player.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "audio/engine/rt_guard.hpp"
#include "audio/mixer/clips/clip_playback.hpp"
#include "clip_test_support.hpp"

namespace kv::audio {
namespace {

using testing::ramp_source;
using testing::TestStrips;

DecodedAudio frames_of(std::uint16_t channels, std::vector<float> samples) {
  DecodedAudio a;
  a.channels = channels;
  // With zero channels the divisor becomes 1, which avoids a division by zero and counts one frame
  // per sample.
  a.frames = samples.size() / (channels == 0 ? 1 : channels);
  a.sample_rate = 48000;
  a.samples = std::move(samples);
  return a;
}

TEST(ReadClipFrame, ChannelsAndBounds) {
  const DecodedAudio mono = frames_of(1, {1, 2, 3, 4});
  EXPECT_FLOAT_EQ(read_clip_frame(mono, 1.0).left, 2.0F);
  EXPECT_FLOAT_EQ(read_clip_frame(mono, 1.0).right, 2.0F);
  EXPECT_FLOAT_EQ(read_clip_frame(mono, 1.5).left, 2.5F);  // a cubic through a line is the line

  // Two frames of six channels. The 9s fill channels 2 to 5, so a wrong stride or a mix-down of
  // the extra channels would show up; frame 1 starts at index 6 and holds 3 and 4.
  const DecodedAudio six = frames_of(6, {1, 2, 9, 9, 9, 9, 3, 4, 9, 9, 9, 9});
  EXPECT_FLOAT_EQ(read_clip_frame(six, 1.0).left, 3.0F);
  EXPECT_FLOAT_EQ(read_clip_frame(six, 1.0).right, 4.0F);

  // Valid positions run from 0 up to but not including the frame count, so 4.0 is already outside
  // a four-frame clip. NaN has to read as silence too.
  for (double x : {-0.001, 4.0, 100.0, std::nan("")}) {
    EXPECT_EQ(read_clip_frame(mono, x).left, 0.0F) << x;
    EXPECT_EQ(read_clip_frame(mono, x).right, 0.0F) << x;
  }
  // Half a frame before the end the repeated last frame pulls the curve flat.
  const float near_end = read_clip_frame(mono, 3.5).left;
  // A straight continuation of 1, 2, 3, 4 would read 4.5 here, so the upper bound proves the
  // flattening.
  EXPECT_GT(near_end, 4.0F);
  EXPECT_LT(near_end, 4.5F);
}

TEST(FadeGain, DeClickFloorAndBends) {
  AudioClipPlayer p;
  p.length_secs = 1.0;
  // A quarter of this clip is 250 ms, so the 3 ms limit wins. Halfway through the fade, at 1.5 ms,
  // the gain is sin(π/4), about 0.707.
  EXPECT_DOUBLE_EQ(effective_fade_in(p), 0.003);
  EXPECT_DOUBLE_EQ(effective_fade_out(p), 0.003);
  EXPECT_FLOAT_EQ(fade_gain(p, 0.0), 0.0F);
  EXPECT_FLOAT_EQ(fade_gain(p, 0.0015), static_cast<float>(std::sin(std::numbers::pi / 4)));
  EXPECT_FLOAT_EQ(fade_gain(p, 0.5), 1.0F);
  EXPECT_NEAR(fade_gain(p, 1.0 - 0.0015), std::sin(std::numbers::pi / 4), 1e-6);

  p.length_secs = 0.008;  // under 12 ms: a quarter of the length
  EXPECT_DOUBLE_EQ(effective_fade_in(p), 0.002);
  p.fade_in_secs = 5.0;  // never longer than the clip
  EXPECT_DOUBLE_EQ(effective_fade_in(p), 0.008);
  // A NaN fade counts as no fade set, so the result falls back to the 2 ms quarter instead of the
  // 8 ms cap.
  p.fade_in_secs = std::nan("");
  EXPECT_DOUBLE_EQ(effective_fade_in(p), 0.002);

  // Bend sets the exponent: +1 gives the cube root (0.5 becomes about 0.794), -1 gives the cube
  // (0.125), and a bend close to zero takes the quarter sine (about 0.707).
  EXPECT_DOUBLE_EQ(fade_shape(0.5, 1.0F), std::pow(0.5, 1.0 / 3.0));
  EXPECT_DOUBLE_EQ(fade_shape(0.5, -1.0F), 0.125);
  EXPECT_DOUBLE_EQ(fade_shape(0.5, 1e-10F), std::sin(0.5 * std::numbers::pi / 2));
  EXPECT_DOUBLE_EQ(fade_shape(0.5, 5.0F), std::pow(0.5, 1.0 / 3.0));  // clamped
  EXPECT_EQ(fade_shape(-1.0, 0.0F), 0.0);
  EXPECT_EQ(fade_shape(2.0, 0.0F), 1.0);
}

TEST(FadeGain, NormaliseRaisesFadesAndClampsBends) {
  AudioClipPlayer p;
  p.fade_in_secs = -1.0;
  p.fade_out_secs = std::nan("");
  p.fade_in_bend = 3.0F;
  // An infinite bend resets to 0, whereas the finite 3.0 above is clamped to 1.
  p.fade_out_bend = std::numeric_limits<float>::infinity();
  normalise_clip_player(p);
  EXPECT_EQ(p.fade_in_secs, 0.0);
  EXPECT_EQ(p.fade_out_secs, 0.0);
  EXPECT_EQ(p.fade_in_bend, 1.0F);
  EXPECT_EQ(p.fade_out_bend, 0.0F);
}

// Every clip starts and ends in silence and reaches full gain only after
// min(3 ms, a quarter of its length).
TEST(RenderTrackAudioClips, EveryClipIsFadedInAndOut) {
  for (double length : {0.004, 0.02, 1.0}) {
    AudioClipPlayer p;
    // Two seconds of constant 1.0 outlast the longest clip here, so the output equals the fade
    // gain itself.
    auto src = std::make_shared<DecodedAudio>(frames_of(1, std::vector<float>(96000, 1.0F)));
    p.source = src;
    p.strip_row = 0;
    p.length_secs = length;
    const auto n = static_cast<std::size_t>(length * 48000.0);
    TestStrips strips(1, n);
    std::vector<double> times(n);
    for (std::size_t i = 0; i < n; ++i) times[i] = static_cast<double>(i) / 48000.0;
    render_track_audio_clips_rt(p, strips.view(), times, n, true);
    const auto fade = static_cast<std::size_t>(std::min(0.003, length / 4) * 48000.0);
    const std::vector<float>& out = strips.left[0];
    EXPECT_EQ(out[0], 0.0F);
    for (std::size_t i = 1; i < fade; ++i) {
      EXPECT_LT(out[i], 1.0F) << length << " " << i;
      EXPECT_GE(out[i], out[i - 1]);
    }
    // The last frame lies one frame before the clip's end. With the shortest fade, 48 frames, its
    // gain is sin(π/96), about 0.033.
    EXPECT_LT(out[n - 1], 0.05F) << length;
    EXPECT_LT(out[n - fade + 1], 1.0F) << length;
  }
}

TEST(RenderTrackAudioClips, AscendingAndGeneralPathsAgree) {
  AudioClipPlayer p;
  p.source = ramp_source(30000, 44100);
  p.strip_row = 1;
  p.start_secs = 0.01;
  p.length_secs = 0.5;
  p.source_offset_secs = 0.002;
  p.rate = 1.1;
  p.gain = 0.5F;
  p.fade_in_secs = 0.05;
  p.fade_in_bend = 0.4F;
  p.fade_out_secs = 0.1;
  p.fade_out_bend = -0.7F;
  const std::size_t n = 4096;
  // The clip covers 0.01 to 0.51 s and a block lasts about 85 ms, so these starts cover the clip's
  // beginning, its fade-in, its end, and a block wholly after it.
  for (double t0 : {-0.05, 0.0, 0.03, 0.45, 0.6}) {
    std::vector<double> times(n);
    for (std::size_t i = 0; i < n; ++i) times[i] = t0 + static_cast<double>(i + 1) / 48000.0;
    TestStrips a(2, n);
    TestStrips b(2, n);
    {
      const RtGuardScope rt;
      render_track_audio_clips_rt(p, a.view(), times, n, true);
      render_track_audio_clips_rt(p, b.view(), times, n, false);
    }
    EXPECT_EQ(a.left[1], b.left[1]) << t0;
    EXPECT_EQ(a.right[1], b.right[1]) << t0;
    for (float v : a.left[0]) ASSERT_EQ(v, 0.0F);  // other strips untouched
  }
}

TEST(RenderTrackAudioClips, MissingStripOrEmptyBufferIsSilence) {
  AudioClipPlayer p;
  p.source = ramp_source(100, 48000);
  p.length_secs = 1.0;
  p.strip_row = 5;
  TestStrips strips(2, 16);
  std::vector<double> times(16, 0.5);
  render_track_audio_clips_rt(p, strips.view(), times, 16, false);
  for (const auto& row : strips.left) for (float v : row) EXPECT_EQ(v, 0.0F);
  p.strip_row = 0;
  TestStrips empty(1, 0);
  render_track_audio_clips_rt(p, empty.view(), times, 16, false);  // n = 0
}

// A ramp whose samples encode their own position, played through the
// frame clock of the render entry with random block splits and seeks: each
// frame must carry exactly the source position its time maps to.
TEST(ClipPlayback, RampRendersExpectedPositionsAcrossBlockSplitsAndSeeks) {
  constexpr float kRate = 48000.0F;
  const core::TempoMap map = core::build_tempo_map({}, 120.0);
  ClipPlayback pb;
  auto list = make_owned<ClipPlayerList>();
  AudioClipPlayer clip;
  clip.track_id = "t1";
  clip.source = ramp_source(24000, 8000);
  clip.start_beats = 2.0;   // 1 s
  clip.length_beats = 4.0;  // 2 s
  clip.source_offset_secs = 0.25;
  list->players.push_back(std::move(clip));
  // Built from the list before the install call moves the list away.
  auto storage = make_active_clip_storage(*list);
  (void)install_clip_players_rt(pb, std::move(list), std::move(storage), testing::test_resolver());
  const AudioClipPlayer& p = pb.players->players[0];
  ASSERT_EQ(p.strip_row, 1U);

  std::mt19937 rng(1234);
  std::uniform_int_distribution<std::size_t> block_len(1, 4096);
  std::uniform_real_distribution<double> seek_to(0.0, 3.5);
  TestStrips strips(2, 4096);
  std::vector<double> times(4096);
  double secs = 0.0;
  std::uint64_t samples = 0;
  std::size_t checked = 0;
  for (int block = 0; block < 400; ++block) {
    // Block 0 seeks as well, so the initial position of 0 is not used.
    if (block % 37 == 0) {
      secs = seek_to(rng);
      samples = static_cast<std::uint64_t>(std::llround(secs * kRate));
    }
    // Restarting from the whole sample count keeps the rounding of repeated additions from
    // building up across blocks.
    secs = static_cast<double>(samples) / kRate;
    const std::size_t n = block_len(rng);
    convert_clip_times_rt(pb, map);
    strips.clear();
    {
      const RtGuardScope rt;
      prepare_clip_players_rt(pb, {secs, n, kRate, true, false});
      for (std::size_t f = 0; f < n; ++f) {
        secs += 1.0 / kRate;
        times[f] = secs;
      }
      render_clip_players_rt(pb, strips.view(), times, n);
    }
    samples = static_cast<std::uint64_t>(std::llround(secs * kRate));
    for (std::size_t f = 0; f < n; ++f) {
      const double t = times[f] - 1.0;
      // At 1.5 s the clip is 0.5 s in, so the position is 8000 × 0.75 = 6000. The ramp holds 6001
      // there, hence the 1 subtracted below.
      const double pos = 8000.0 * (t + 0.25);
      const float out = strips.left[1][f];
      if (!(t >= 0.0 && t < 2.0)) {
        ASSERT_EQ(out, 0.0F) << "block " << block << " frame " << f;
        continue;
      }
      const float g = fade_gain(p, t);
      if (g < 0.05F) continue;  // decoding needs a readable level
      ASSERT_NEAR(out / g - 1.0F, pos, 0.02) << "block " << block << " frame " << f;
      ++checked;
    }
  }
  // Keeps the test from passing on silence alone, since seeks may land outside the clip's 1 to 3
  // s.
  EXPECT_GT(checked, 10000U);
}

}  // namespace
}  // namespace kv::audio
