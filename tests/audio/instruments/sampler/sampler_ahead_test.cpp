// A voice's window (its frames read, stepped and filtered ahead) against
// the frame-by-frame forms written out below: every frame's read is the
// pair read at the position the steps reach, crossfaded as the loop says,
// every step is the frame-by-frame step, to the bit, and the window ends on
// the frame whose step ends the voice. The windows are filled here with the
// cubic (no table) and with a sinc table of the test's own, whatever the
// process-wide table is.
#include "audio/instruments/sampler/sampler_ahead.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "audio/instruments/sampler/sampler_build.hpp"
#include "audio/instruments/sampler/sampler_play.hpp"
#include "audio/instruments/sampler/sampler_sinc.hpp"
#include "sampler_reference.hpp"

namespace kv::audio {
namespace {

// One frame's step, frame by frame; true when it ends the voice.
bool reference_step(const SamplerVoice& v, double& position, std::int8_t& direction) {
  const double speed = v.ratio;
  bool done = false;
  if (v.reverse) {
    position -= speed;
    if (position < static_cast<double>(v.region_start)) done = true;
  } else if (v.loop_end > v.loop_start) {
    const auto le = static_cast<double>(v.loop_end);
    const auto ls = static_cast<double>(v.loop_start);
    if (v.pingpong) {
      position += speed * static_cast<double>(direction);
      if (position >= le) {
        position = std::max(2.0 * le - position, ls);
        direction = -1;
      }
      if (direction < 0 && position <= ls) {
        position = std::min(2.0 * ls - position, le);
        direction = 1;
      }
    } else {
      position += speed;
      if (position >= le) position = ls + std::fmod(position - ls, le - ls);
    }
  } else {
    position += speed;
    if (position >= static_cast<double>(v.region_end)) done = true;
  }
  return done || !std::isfinite(position);
}

// One frame's read at `position`, crossfaded near a forward loop's end.
StereoRead reference_read(const SamplerVoice& v, double position, const float* table) {
  StereoRead read = read_sample_pair(*v.sample, position, v.ratio, table);
  const std::uint64_t xf = v.loop_xfade_frames;
  if (xf > 0 && v.loop_end > v.loop_start && !v.pingpong && position > static_cast<double>(v.loop_end - xf)) {
    const auto t = static_cast<float>((position - static_cast<double>(v.loop_end - xf)) / static_cast<double>(xf));
    const StereoRead from =
        read_sample_pair(*v.sample, position - static_cast<double>(v.loop_end - v.loop_start), v.ratio, table);
    const float half_pi = std::numbers::pi_v<float> / 2.0F;
    const float c = std::cos(t * half_pi);
    const float sn = std::sin(t * half_pi);
    read.left = read.left * c + from.left * sn;
    read.right = read.right * c + from.right * sn;
  }
  return read;
}

enum class Loop { None, Forward, PingPong, Reverse, Crossfade };

struct WindowCase {
  std::uint16_t channels;
  Loop loop;
  float tune_cents;
  double start;  // the voice's position as the window starts
};

Owned<SamplerInstrument> voice_of(const WindowCase& c, const SharedDecodedAudio& audio) {
  SamplerPatchData p;
  SamplerZone z;
  z.sample = audio;
  z.region_start = 2;
  z.region_end = 1900;
  z.root_note = 60;
  z.high_note = 127;
  if (c.loop == Loop::Forward || c.loop == Loop::PingPong || c.loop == Loop::Crossfade) {
    z.loop_start = 300;
    z.loop_end = 340;
    z.pingpong = c.loop == Loop::PingPong;
    z.loop_xfade_frames = c.loop == Loop::Crossfade ? 25 : 0;
  }
  z.reverse = c.loop == Loop::Reverse;
  p.zones.push_back(z);
  p.tune_cents = c.tune_cents;
  auto built = build_sampler_instrument("t", std::make_shared<const SamplerPatchData>(std::move(p)));
  EXPECT_TRUE(built);
  sampler_note_on_rt(**built, 60, 100, 48000.0F, nullptr, SampleRetirer{});
  EXPECT_EQ((*built)->active, 1U);
  (*built)->voices[0].position = c.start;
  return std::move(*built);
}

SharedDecodedAudio window_sample(std::uint16_t channels) {
  // 2000 frames, the record claiming 1950 of them.
  std::vector<float> src(2000 * channels);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = 0.6F * std::sin(0.23F * static_cast<float>(i)) - 0.05F;
  auto audio = std::make_shared<DecodedAudio>(*make_decoded_audio(src, 48000, channels));
  audio->frames = 1950;
  return audio;
}

// Mono, stereo and three-channel samples; every way a position steps; at
// whole and fractional speeds; from the region's start, a loop, and the
// last frames of the sample, where reads meet its edge and the voice ends.
TEST(SamplerAhead, WindowFramesAreTheFrameByFrameReadsAndSteps) {
  const std::vector<float> table = build_sinc_table();
  std::vector<WindowCase> cases;
  for (std::uint16_t channels : {1, 2, 3}) {
    for (Loop loop : {Loop::None, Loop::Forward, Loop::PingPong, Loop::Reverse, Loop::Crossfade}) {
      for (float cents : {-182.0F, 0.0F, 2356.0F}) {
        for (double start : {2.0, 1.0 + 1e-9, 318.6, 1893.25, 1946.5}) cases.push_back({channels, loop, cents, start});
      }
    }
  }
  for (const WindowCase& c : cases) {
    const SharedDecodedAudio audio = window_sample(c.channels);
    for (const float* t : {static_cast<const float*>(nullptr), table.data()}) {
      SCOPED_TRACE(::testing::Message() << c.channels << " channels, loop " << int(c.loop) << ", " << c.tune_cents
                                        << " cents, from " << c.start << (t ? ", sinc" : ", cubic"));
      auto inst = voice_of(c, audio);
      SamplerVoice& v = inst->voices[0];
      double position = v.position;
      std::int8_t direction = v.direction;
      fill_sampler_windows_rt(&v, 1, t);
      const SamplerAhead& w = v.ahead;
      std::size_t k = 0;
      bool ended = false;
      for (; k < kSamplerAheadFrames && !ended; ++k) {
        const StereoRead r = reference_read(v, position, t);
        ASSERT_TRUE(sampler_bits_equal(w.left[k], r.left)) << k;
        ASSERT_TRUE(sampler_bits_equal(w.right[k], r.right)) << k;
        ended = reference_step(v, position, direction);
        ASSERT_TRUE(sampler_bits_equal(w.position[k], position)) << k;
        ASSERT_EQ(w.direction[k], direction) << k;
      }
      ASSERT_EQ(w.last, ended ? k - 1 : kSamplerAheadFrames);
    }
  }
}

// The sinc table becoming ready within a window: the frames before it keep
// the cubic's reads, the frames from it read with the table, and the filter
// runs on from the window's first frame over both, as the frame-by-frame
// render would have. A voice that starts within a window gets its frames
// from its first.
TEST(SamplerAhead, ATableWithinTheWindowReadsFromItsFrameOn) {
  const std::vector<float> table = build_sinc_table();
  for (std::uint16_t channels : {1, 2}) {
    SCOPED_TRACE(channels);
    const SharedDecodedAudio audio = window_sample(channels);
    SamplerPatchData p;
    SamplerZone z;
    z.sample = audio;
    z.region_end = 1900;
    z.root_note = 60;
    z.high_note = 127;
    p.zones.push_back(z);
    p.tune_cents = -182.0F;
    p.filter = {3000.0F, 2.0F, 0.0F, 0.0F, SamplerFilterType::LowPass};
    auto built = build_sampler_instrument("t", std::make_shared<const SamplerPatchData>(std::move(p)));
    ASSERT_TRUE(built);
    SamplerInstrument& inst = **built;
    sampler_note_on_rt(inst, 60, 100, 48000.0F, nullptr, SampleRetirer{});
    SamplerVoice& v = inst.voices[0];
    const SamplerVoice start = v;
    fill_sampler_windows_rt(&v, 1, nullptr);
    const std::size_t at = 21;
    refresh_sampler_window_rt(v, at, table.data());
    ReferenceSvfState fl{start.filter_l.ic1, start.filter_l.ic2};
    ReferenceSvfState fr{start.filter_r.ic1, start.filter_r.ic2};
    double position = start.position;
    std::int8_t direction = start.direction;
    for (std::size_t k = 0; k < kSamplerAheadFrames; ++k) {
      const StereoRead r = reference_read(start, position, k < at ? nullptr : table.data());
      const float l = reference_svf_step(fl, start.filter_l, r.left, SamplerFilterType::LowPass);
      const float rr = channels == 2 ? reference_svf_step(fr, start.filter_r, r.right, SamplerFilterType::LowPass) : l;
      ASSERT_TRUE(sampler_bits_equal(v.ahead.left[k], l)) << k;
      ASSERT_TRUE(sampler_bits_equal(v.ahead.right[k], rr)) << k;
      (void)reference_step(start, position, direction);
      ASSERT_TRUE(sampler_bits_equal(v.ahead.position[k], position)) << k;
    }
    EXPECT_EQ(v.ahead.read, sampler_window_read(table.data()));

    // A voice that starts at frame `at` of the window.
    SamplerVoice late = start;
    late.ahead = SamplerAhead{};
    refresh_sampler_window_rt(late, at, table.data());
    EXPECT_EQ(late.ahead.first, at);
    position = start.position;
    direction = start.direction;
    fl = {start.filter_l.ic1, start.filter_l.ic2};
    fr = {start.filter_r.ic1, start.filter_r.ic2};
    for (std::size_t k = at; k < kSamplerAheadFrames; ++k) {
      const StereoRead r = reference_read(start, position, table.data());
      const float l = reference_svf_step(fl, start.filter_l, r.left, SamplerFilterType::LowPass);
      const float rr = channels == 2 ? reference_svf_step(fr, start.filter_r, r.right, SamplerFilterType::LowPass) : l;
      ASSERT_TRUE(sampler_bits_equal(late.ahead.left[k], l)) << k;
      ASSERT_TRUE(sampler_bits_equal(late.ahead.right[k], rr)) << k;
      (void)reference_step(start, position, direction);
      ASSERT_TRUE(sampler_bits_equal(late.ahead.position[k], position)) << k;
    }
  }
}

}  // namespace
}  // namespace kv::audio
