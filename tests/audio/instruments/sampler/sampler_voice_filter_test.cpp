// The voice filter through the render: every frame of filtered voices is
// the sum, in voice order, of each voice's pair read at its position
// through the state-variable filter step taken one channel and one sample
// at a time (written out in sampler_reference.hpp), to the bit. Five voices, so that four of
// them share the lanes of a vector and the fifth runs alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "audio/instruments/sampler/sampler_build.hpp"
#include "audio/instruments/sampler/sampler_play.hpp"
#include "audio/instruments/sampler/sampler_sinc.hpp"
#include "sampler_reference.hpp"

namespace kv::audio {
namespace {

struct FilterStrip {
  float left = 0.0F;
  float right = 0.0F;
};

StripInputs filter_strip_inputs(FilterStrip& s) {
  return {&s, 1, [](const void* owner, std::size_t) noexcept {
            auto* p = static_cast<FilterStrip*>(const_cast<void*>(owner));
            return StripInput{std::span<float>(&p->left, 1), std::span<float>(&p->right, 1)};
          }};
}

// Mono and stereo samples through every filter type, with and without the
// filter's drive and with the amplitude envelope moving the cutoff at every
// control tick (through the attack, then steady). The notes start a few
// frames into a control period; after 1500 frames the sample is silent and
// the voices loop over silence, so the integrators decay to where they are
// flushed to 0.
TEST(SamplerVoiceFilter, FilteredVoiceFramesEqualThePerSampleReference) {
  struct Case {
    std::uint16_t channels;
    SamplerFilterType type;
    float cutoff;
    float resonance;
    float drive;
    float env_amount;
    int silent_frames;  // rendered before the notes start
  };
  const Case cases[] = {
      {1, SamplerFilterType::LowPass, 19912.0F, 0.707F, 0.0F, 0.0F, 0},
      {2, SamplerFilterType::LowPass, 19912.0F, 0.707F, 0.0F, 0.0F, 45},
      {1, SamplerFilterType::LowPass, 900.0F, 4.0F, 0.7F, 2.0F, 13},
      {2, SamplerFilterType::LowPass, 900.0F, 4.0F, 0.7F, 2.0F, 0},
      {1, SamplerFilterType::BandPass, 2500.0F, 2.0F, 0.0F, -1.5F, 100},
      {2, SamplerFilterType::BandPass, 2500.0F, 2.0F, 0.3F, -1.5F, 7},
      {1, SamplerFilterType::HighPass, 300.0F, 0.5F, 1.0F, 0.0F, 31},
      {2, SamplerFilterType::HighPass, 300.0F, 0.5F, 0.0F, 3.0F, 32},
      {1, SamplerFilterType::Notch, 4000.0F, 1.0F, 0.0F, 1.0F, 64},
      {2, SamplerFilterType::Notch, 4000.0F, 1.0F, 0.5F, 0.0F, 1},
      {1, SamplerFilterType::Peak, 1200.0F, 8.0F, 0.2F, 0.0F, 127},
      {2, SamplerFilterType::Peak, 1200.0F, 3.0F, 0.0F, 1.0F, 200},
  };
  const std::uint8_t notes[] = {60, 62, 65, 67, 70};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.channels << " channels, type " << int(c.type));
    const std::size_t frames = 12000;
    std::vector<float> src(frames * c.channels, 0.0F);
    for (std::size_t i = 0; i < 1500 * c.channels; ++i) {
      src[i] = 0.7F * std::sin(0.37F * static_cast<float>(i)) + 0.2F * std::sin(0.011F * static_cast<float>(i));
    }
    const SharedDecodedAudio audio = make_decoded_audio(src, 48000, c.channels);
    SamplerPatchData p;
    SamplerZone z;
    z.sample = audio;
    z.region_end = frames;
    z.loop_start = 2000;
    z.loop_end = 11000;
    z.root_note = 60;
    z.high_note = 127;
    p.zones.push_back(z);
    p.tune_cents = -182.4F;
    p.attack = 0.01F;
    p.filter = {c.cutoff, c.resonance, c.env_amount, c.drive, c.type};
    auto built = build_sampler_instrument("t", std::make_shared<const SamplerPatchData>(std::move(p)));
    ASSERT_TRUE(built);
    SamplerInstrument& s = **built;
    s.strip_index = 0;
    for (int f = 0; f < c.silent_frames; ++f) {
      FilterStrip out;
      render_sampler_rt(s, filter_strip_inputs(out), 0, 48000.0F, SampleRetirer{});
    }
    for (std::uint8_t note : notes) sampler_note_on_rt(s, note, 90, 48000.0F, nullptr, SampleRetirer{});
    ASSERT_EQ(s.active, 5U);
    ASSERT_EQ(s.voices[0].filter_stereo, c.channels == 2);
    std::map<std::uint8_t, ReferenceSvfState> left_state;
    std::map<std::uint8_t, ReferenceSvfState> right_state;
    std::size_t flushed = 0;
    for (int f = 0; f < 14000; ++f) {
      ASSERT_EQ(s.active, 5U);
      double pos[5];
      float ratio[5];
      for (std::size_t i = 0; i < 5; ++i) {
        pos[i] = s.voices[i].position;
        ratio[i] = s.voices[i].ratio;
      }
      FilterStrip out;
      render_sampler_rt(s, filter_strip_inputs(out), 0, 48000.0F, SampleRetirer{});
      // The frame's coefficients and gains, as its control tick left them.
      float want_left = 0.0F;
      float want_right = 0.0F;
      for (std::size_t i = 0; i < 5; ++i) {
        const SamplerVoice& v = s.voices[i];
        const float a = v.amp_env.level * v.amplitude * v.amp_mod;
        const StereoRead read = read_sample_pair(*audio, pos[i], ratio[i], sampler_sinc_table());
        ReferenceSvfState& ls = left_state[v.note];
        const float l = reference_svf_step(ls, v.filter_l, read.left, c.type);
        const float r = c.channels == 2 ? reference_svf_step(right_state[v.note], v.filter_r, read.right, c.type) : l;
        want_left += (l * a) * v.gain_left;
        want_right += (r * a) * v.gain_right;
        flushed += ls.ic1 == 0.0F && ls.ic2 == 0.0F && pos[i] > 2000.0 ? 1 : 0;
      }
      ASSERT_TRUE(sampler_bits_equal(out.left, 0.0F + want_left)) << f;
      ASSERT_TRUE(sampler_bits_equal(out.right, 0.0F + want_right)) << f;
    }
    // The silence reaches the flush on the way down.
    EXPECT_GT(flushed, 0U);
  }
}

}  // namespace
}  // namespace kv::audio
