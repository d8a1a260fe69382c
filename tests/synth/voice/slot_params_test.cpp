// The per-block slot settings: on and audible (mute, solo), unison count
// under load, unison intervals, frame steps, the imported-table guard on
// "preset", the shared noise colour, and the exponential behind pitch and
// detune.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "synth/engine/hyper_engine.hpp"

namespace kv::synth {
namespace {

std::unique_ptr<HyperEngine> engine_with(std::initializer_list<std::pair<std::size_t, float>> values) {
  std::vector<float> doc(kHyperParamCount);
  for (std::size_t i = 0; i < doc.size(); ++i) doc[i] = hyper_param_default(i);
  for (auto [i, v] : values) doc[i] = v;
  return new_hyper_engine("t", 48000.0F, 256, doc).engine;
}

const WavetableOsc& wavetable(const OscillatorSlot& s) { return std::get<WavetableOsc>(*s.oscillator.state); }

TEST(PushSlotParams, SlotOffTakesNoSettings) {
  auto e = engine_with({{15, 0.2F}, {18, 0.0F}});  // no frame steps
  HyperVoice& v = e->voices[0];
  push_slot_params(v, 0, e->params, 0);
  ASSERT_EQ(v.slots[0].enabled, 1);
  EXPECT_FLOAT_EQ(wavetable(v.slots[0]).frame_position, 0.2F);
  // Offset 2 read off (as the structure would have it) with a new position.
  e->params.values[2] = 0.0F;
  e->params.values[15] = 0.9F;
  push_slot_params(v, 0, e->params, 0);
  EXPECT_EQ(v.slots[0].enabled, 0);
  EXPECT_EQ(v.slots[0].level, 0.0F);
  EXPECT_FLOAT_EQ(wavetable(v.slots[0]).frame_position, 0.2F);
}

TEST(PushSlotParams, MuteAndSolo) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, float>> flags;
    bool slot0;
    bool slot1;
  };
  const Case cases[] = {
      {"none", {}, true, true},
      {"slot 1 soloed", {{969 + 6, 1.0F}}, false, true},
      {"slot 0 muted, slot 1 soloed", {{968, 1.0F}, {969 + 6, 1.0F}}, false, true},
      {"slot 0 soloed and muted", {{968, 1.0F}, {969, 1.0F}}, false, false},
      {"both soloed", {{969, 1.0F}, {969 + 6, 1.0F}}, true, true},
      {"solo on an off slot", {{969 + 12, 1.0F}}, false, false},
  };
  for (const Case& c : cases) {
    auto e = engine_with({{121 + 1, 0.0F}, {121 + 2, 1.0F}});
    for (auto [i, x] : c.flags) e->params.values[i] = x;
    HyperVoice& v = e->voices[0];
    push_slot_params(v, 0, e->params, 0);
    push_slot_params(v, 1, e->params, 0);
    EXPECT_EQ(v.slots[0].enabled != 0, c.slot0) << c.name;
    EXPECT_EQ(v.slots[1].enabled != 0, c.slot1) << c.name;
    EXPECT_EQ(v.slots[0].level > 0.0F, c.slot0) << c.name;
  }
}

TEST(PushSlotParams, UnisonCountUnderLoad) {
  struct Case { float offset9; std::uint8_t quality; std::uint64_t count; };
  const Case cases[] = {
      {1.0F, 0, 8}, {1.0F, 1, 1}, {1.0F, 2, 1}, {0.0F, 0, 1}, {2.0F / 15.0F, 0, 3},
      {std::numeric_limits<float>::quiet_NaN(), 0, 1},
  };
  for (const Case& c : cases) {
    auto e = engine_with({{9, 1.0F}});
    e->params.values[9] = c.offset9;
    HyperVoice& v = e->voices[0];
    push_slot_params(v, 0, e->params, c.quality);
    EXPECT_EQ(v.slots[0].unison_count, c.count) << c.offset9 << " q" << int(c.quality);
  }
}

TEST(PushSlotParams, UnisonIntervalAboveTwoHundredths) {
  struct Case { float offset14; float semitones_per_step; };
  for (const Case c : {Case{0.0F, 0.0F}, Case{0.02F, 0.0F}, Case{1.0F, 7.0F}}) {
    auto e = engine_with({{9, 1.0F}, {10, 0.0F}, {14, c.offset14}});
    HyperVoice& v = e->voices[0];
    push_slot_params(v, 0, e->params, 0);
    for (std::size_t k = 0; k < kUnisonCopiesMax; ++k) {
      const double d = (k % 2 == 0 ? -1.0 : 1.0) * static_cast<double>((k + 2) / 2);
      const double want = std::pow(2.0, d * c.semitones_per_step / 12.0);
      EXPECT_NEAR(v.slots[0].detune_ratios[k] / want, 1.0, 1e-4) << c.offset14 << " copy " << k;
    }
  }
}

TEST(PushSlotParams, FrameStepsSnapThePosition) {
  struct Case { float offset18; float position; float expected; };
  const Case cases[] = {
      {0.0F, 0.37F, 0.37F},           // continuous
      {1.0F, 0.37F, 12.0F / 32.0F},   // 32 positions
      {0.02F, 0.37F, 0.37F},          // at the threshold: still continuous
      {0.15F, 0.37F, 3.0F / 7.0F},    // the default: round(6.5) = 7 positions
  };
  for (const Case& c : cases) {
    auto e = engine_with({{15, c.position}, {18, c.offset18}});
    push_slot_params(e->voices[0], 0, e->params, 0);
    EXPECT_FLOAT_EQ(wavetable(e->voices[0].slots[0]).frame_position, c.expected) << c.offset18;
  }
}

TEST(PushSlotParams, PresetIsNotSentWhileTheSlotHoldsItsOwnTable) {
  for (const float own : {0.0F, 1.0F}) {
    auto e = engine_with({});
    e->params.values[1343] = 0.75F;  // factory table 3
    e->params.values[1369] = own;
    push_slot_params(e->voices[0], 0, e->params, 0);
    EXPECT_EQ(wavetable(e->voices[0].slots[0]).preset, own != 0.0F ? 0 : 3) << own;
  }
}

TEST(PushSlotParams, NoiseSlotsShareOneColour) {
  auto e = engine_with({{1, 1.0F}, {121 + 1, 1.0F}, {121 + 2, 1.0F}, {1339, 0.75F}});
  HyperVoice& v = e->voices[0];
  push_slot_params(v, 0, e->params, 0);
  push_slot_params(v, 1, e->params, 0);
  EXPECT_EQ(std::get<NoiseOsc>(*v.slots[0].oscillator.state).color, 3);
  EXPECT_EQ(std::get<NoiseOsc>(*v.slots[1].oscillator.state).color, 3);
}

}  // namespace
}  // namespace kv::synth

namespace kv::synth {
namespace {

// The exponential behind every slot's pitch and the unison detune ratios:
// exact at whole octaves across the whole range (the power-of-two scaling at
// both ends of it), within two parts in a million (a few thousandths of a
// cent) elsewhere, and held at the range's ends beyond it.
TEST(FastExp2, WholeOctavesExactFractionsCloseEndsHeld) {
  for (int k = -126; k <= 126; ++k) {
    EXPECT_EQ(fast_exp2(static_cast<float>(k)), std::ldexp(1.0F, k)) << k;
  }
  for (float x : {-125.7F, -60.25F, -1.5F, -0.001F, 0.3F, 0.999F, 5.5F, 77.125F, 125.999F}) {
    const double want = std::exp2(static_cast<double>(x));
    EXPECT_NEAR(fast_exp2(x) / want, 1.0, 2e-6) << x;
  }
  EXPECT_EQ(fast_exp2(300.0F), std::ldexp(1.0F, 126));
  EXPECT_EQ(fast_exp2(-300.0F), std::ldexp(1.0F, -126));
  EXPECT_EQ(fast_exp2(std::numeric_limits<float>::quiet_NaN()), 1.0F);
}

}  // namespace
}  // namespace kv::synth
