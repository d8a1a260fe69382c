// Granular, analog, circuit and additive oscillators held to the bit against
// hashes of their output recorded before their renders were reworked for
// speed: every
// grain window, reversed and panned grains of random level and pitch, halved
// source levels, a recording and a source too short to interpolate, a grain
// limit, a gliding frequency; each analog and circuit waveform with sync, sub
// oscillators, drift, vintage and a dimmed brightness, with the brightness
// and the sample rate changed midway; additive partials crossfading, decaying
// and crossing Nyquist on a glide. Each case renders in engine-sized
// blocks and a twin one sample at a time: both must give the recorded
// samples (left and right) and end at the same state.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "synth/osc/oscillator.hpp"
#include "synth/tables/shared_tables.hpp"

namespace kv::synth {
namespace {

constexpr float kSr = 48000.0F;

struct Setting {
  const char* name;
  float value;
};

struct Case {
  std::string name;
  std::uint8_t kind;
  std::uint8_t sub_model;
  std::vector<Setting> settings;
  float hz_from;
  float hz_to;  // a linear glide over the render
  std::size_t samples;
  std::uint64_t expected;
  std::function<void(Oscillator&)> prepare = nullptr;
  // Settings applied after half of the samples (block boundaries there).
  std::vector<Setting> midway = {};
  float midway_rate = kSr;
};

std::uint64_t mix(std::uint64_t h, float x) {
  h ^= std::bit_cast<std::uint32_t>(x);
  return h * 0x100000001b3ULL;
}

std::vector<float> recording(std::size_t n) {
  std::vector<float> r(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto t = static_cast<float>(i);
    r[i] = 0.6F * std::sin(0.031F * t) + 0.3F * std::sin(0.27F * t + 1.0F) * std::cos(0.0013F * t);
  }
  return r;
}

// Recorded before the rework, in the order of the loops below.
constexpr std::uint64_t kWindowPrints[] = {0xb241091eab7bc438ULL, 0x61e8ae278110f259ULL, 0xdc50d02808444fe8ULL, 0xb72976279868b9a5ULL, 0x78777debbf651d60ULL};
constexpr std::uint64_t kAnalogPrints[] = {0x87d9cac2be1900a3ULL, 0x179b89bf97783634ULL, 0x4af20ca3a121ef89ULL, 0x72330c8157f2de65ULL, 0xd98e925020a065b8ULL};
constexpr std::uint64_t kCircuitPrints[] = {0xda9dc9f2753db6deULL, 0x1bb4d1bc2a9591d9ULL, 0x92a4c0e035e938e5ULL, 0x0aa24ab1aeb88327ULL, 0x677900826035574fULL};

std::vector<Case> cases() {
  std::vector<Case> c;
  const auto granular = [&](std::string name, std::vector<Setting> s, float from, float to, std::uint64_t expected) {
    c.push_back({std::move(name), 4, 0, std::move(s), from, to, 24000, expected});
  };
  granular("granular defaults", {}, 220.0F, 220.0F, 0xc362fc21a8d338a5ULL);
  const char* windows[] = {"Hann", "Gaussian", "triangle", "trapezoid", "rectangle"};
  for (std::size_t w = 0; w < 5; ++w) {
    granular(std::string("granular ") + windows[w],
             {{"window", static_cast<float>(w)}, {"spray", 0.4F}, {"pitch_random", 0.5F}, {"pan_spread", 0.8F},
              {"level_random", 0.6F}, {"reverse", 0.5F}, {"jitter", 0.7F}, {"density", 90.0F},
              {"grain_size", 120.0F}, {"scan", -3.0F}, {"grain_limit", 64.0F}},
             180.0F + 40.0F * static_cast<float>(w), 260.0F, kWindowPrints[w]);
  }
  granular("granular fast grains, halved levels", {{"density", 70.0F}, {"grain_size", 300.0F}, {"grain_limit", 48.0F}},
           900.0F, 3500.0F, 0xf6f3d4f6698fcf39ULL);
  granular("granular slow grains, limit 8", {{"grain_limit", 8.0F}, {"grain_size", 500.0F}, {"density", 100.0F}},
           30.0F, 60.0F, 0x4e72f9cc5745b099ULL);
  c.push_back({"granular recording", 4, 0,
               {{"root_hz", 110.0F}, {"spray", 0.9F}, {"reverse", 0.3F}, {"scan", 1.5F}, {"density", 60.0F},
                {"pitch_random", 1.0F}, {"window", 1.0F}},
               90.0F, 1800.0F, 24000, 0xb46b639f2c9f354fULL,
               [](Oscillator& o) { ASSERT_TRUE(install_grain_source(o, build_grain_source(recording(30000), true))); }});
  c.push_back({"granular short source", 4, 0, {{"scan", 0.5F}, {"density", 80.0F}}, 200.0F, 200.0F, 6000, 0x5fdad28494ad185dULL,
               [](Oscillator& o) { ASSERT_TRUE(install_grain_source(o, build_grain_source(recording(6), true))); }});
  c.push_back({"granular, no source", 4, 0, {}, 200.0F, 200.0F, 300, 0xb5f258c150491005ULL,
               [](Oscillator& o) { set_grain_source(*granular_of(o), nullptr); }});
  for (std::size_t w = 0; w < 5; ++w) {
    c.push_back({"analog waveform " + std::to_string(w), 1, 0,
                 {{"waveform", static_cast<float>(w)}, {"brightness", 0.6F}, {"drift", 0.5F}, {"vintage", 0.7F},
                  {"sub_mode", static_cast<float>(w % 4)}, {"sub_level", 0.4F}, {"pwm_amount", 0.2F},
                  {"sync", w == 2 ? 1.0F : 0.0F}, {"sync_ratio", 2.3F}},
                 110.0F, 1400.0F, 9000, kAnalogPrints[w], nullptr, {{"brightness", 0.2F}}, 44100.0F});
  }
  c.push_back({"analog full brightness", 1, 0, {{"waveform", 2.0F}, {"brightness", 1.0F}}, 300.0F, 300.0F, 3000,
               0x722f3bfb977bfee9ULL, nullptr, {{"brightness", 0.5F}}});
  for (std::size_t w = 0; w < 5; ++w) {
    c.push_back({"circuit waveform " + std::to_string(w), 1, 1,
                 {{"waveform", static_cast<float>(w)}, {"brightness", 0.3F}, {"drift", 0.6F}, {"vintage", 0.5F},
                  {"sub_mode", static_cast<float>(w % 4)}, {"sub_level", 0.5F}, {"pwm_amount", -0.3F},
                  {"sync", w == 1 ? 1.0F : 0.0F}, {"sync_ratio", 1.7F}},
                 70.0F, 2600.0F, 9000, kCircuitPrints[w], nullptr, {{"brightness", 0.9F}}, 96000.0F});
  }
  c.push_back({"additive, crossfade and a glide across Nyquist", 2, 0,
               {{"harmonics", 24.0F}, {"morph", 0.45F}, {"stretch", 0.7F}, {"inharmonic", 0.3F}},
               90.0F, 4000.0F, 15000, 0xaeeba345a9d1ff5dULL, nullptr, {{"morph", 0.8F}}});
  c.push_back({"additive, decaying partials", 2, 0,
               {{"harmonics", 128.0F}, {"hf_decay", 0.6F}, {"phase_spread", 0.5F}, {"smear", 0.6F}},
               200.0F, 700.0F, 15000, 0x24c7b2c049adb714ULL, nullptr, {{"hf_decay", 0.2F}, {"harmonics", 40.0F}}, 44100.0F});
  c.push_back({"additive, past the crossfade", 2, 0, {{"harmonics", 7.0F}, {"tilt", 0.8F}, {"odd", 0.1F}},
               5000.0F, 300.0F, 26000, 0x0dd8ab9e8bfd14e3ULL});
  return c;
}

struct Render {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  std::vector<float> left, right;
};

Oscillator build(const Case& c) {
  Oscillator o = new_oscillator(c.kind, c.sub_model, 7);
  if (c.prepare) c.prepare(o);
  for (const Setting& s : c.settings) set_oscillator_param(o, s.name, s.value);
  reset_oscillator_for_note(o);
  return o;
}

float hz_at(const Case& c, std::size_t j) {
  return c.hz_from + (c.hz_to - c.hz_from) * static_cast<float>(j) / static_cast<float>(c.samples);
}

// In blocks of 64 (and an odd first block), as a voice renders.
Render render_blocks(const Case& c, Oscillator& o) {
  Render r;
  r.left.resize(c.samples);
  r.right.resize(c.samples);
  std::vector<float> hz(c.samples);
  for (std::size_t j = 0; j < c.samples; ++j) hz[j] = hz_at(c, j);
  const std::size_t half = c.samples / 2;
  float rate = kSr;
  for (std::size_t j = 0; j < c.samples;) {
    if (j == half) {
      for (const Setting& s : c.midway) set_oscillator_param(o, s.name, s.value);
      rate = c.midway_rate;
    }
    std::size_t n = j == 0 ? 37 : 64;
    n = std::min(n, (j < half ? half : c.samples) - j);
    render_oscillator_block(o, hz.data() + j, n, rate, r.left.data() + j, r.right.data() + j);
    j += n;
  }
  for (std::size_t j = 0; j < c.samples; ++j) {
    r.hash = mix(r.hash, r.left[j]);
    r.hash = mix(r.hash, r.right[j]);
  }
  return r;
}

Render render_samples(const Case& c, Oscillator& o) {
  Render r;
  float rate = kSr;
  for (std::size_t j = 0; j < c.samples; ++j) {
    if (j == c.samples / 2) {
      for (const Setting& s : c.midway) set_oscillator_param(o, s.name, s.value);
      rate = c.midway_rate;
    }
    set_oscillator_frequency(o, hz_at(c, j));
    r.left.push_back(render_oscillator_sample(o, rate));
    r.right.push_back(oscillator_right_out(o));
    r.hash = mix(r.hash, r.left.back());
    r.hash = mix(r.hash, r.right.back());
  }
  return r;
}

TEST(OscillatorFingerprint, BlocksAndSamplesRenderExactlyAsRecorded) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Oscillator a = build(c);
    Oscillator b = build(c);
    const Render blocks = render_blocks(c, a);
    const Render samples = render_samples(c, b);
    double energy = 0.0;
    for (float x : blocks.left) energy += static_cast<double>(x) * x;
    if (c.name != "granular, no source") {
      EXPECT_GT(energy, 0.0);
    }
    char got[32];
    std::snprintf(got, sizeof got, "0x%016llxULL", static_cast<unsigned long long>(blocks.hash));
    EXPECT_EQ(blocks.hash, c.expected) << got;
    EXPECT_EQ(samples.hash, c.expected);
    // The two end in the same state: the next samples agree.
    for (std::size_t j = 0; j < 500; ++j) {
      set_oscillator_frequency(a, 333.0F);
      set_oscillator_frequency(b, 333.0F);
      const float x = render_oscillator_sample(a, kSr);
      const float y = render_oscillator_sample(b, kSr);
      ASSERT_EQ(std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(y)) << "after, sample " << j;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(oscillator_right_out(a)), std::bit_cast<std::uint32_t>(oscillator_right_out(b)));
    }
  }
}

}  // namespace
}  // namespace kv::synth
