// The quantum-rhythm kind inside the chain: the engine built with the chain
// when the switch is on, synchronised from every record that arrives, fed
// the transport each block, run only while switched on, and with the
// modulation and colour kinds never allocating on the audio thread.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/engine/rt_guard.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "chain_rig.hpp"

namespace kv::audio {
namespace {

using testing::kRate;
using testing::Stereo;

core::QrLaneState lane(bool enabled, float steps_per_beat, std::array<float, 7> every_step) {
  core::QrLaneState l;
  l.enabled = enabled;
  l.length = 4;
  l.steps_per_beat = steps_per_beat;
  for (std::size_t k = 0; k < 32; ++k) l.steps.insert(l.steps.end(), every_step.begin(), every_step.end());
  return l;
}

// A record whose three lanes crush every step fully.
core::FxParams crushing(bool on, std::uint32_t seed = 3) {
  core::FxParams p = testing::all_off();
  p.qr_on = on ? 1 : 0;
  p.qr_state.emplace();
  p.qr_state->seed = seed;
  for (int v = 0; v < 3; ++v) p.qr_state->lanes.push_back(lane(true, 4.0F, {1, 0, 1, 0, 0, 1, 1}));
  return p;
}

// The 125 values with every voice granular at the densest, longest grains
// (all 64 grains of each voice busy) or as a resonator of eight lines.
std::vector<float> worst_vector(float mode) {
  std::vector<float> x(125, 0.0F);
  x[0] = 200.0F;
  x[1] = 2000.0F;
  x[2] = 1.0F;
  for (std::size_t v = 0; v < 3; ++v) {
    float* b = x.data() + 3 + 26 * v;
    b[0] = 1.0F;
    b[2] = 1.5F;
    b[5] = mode;
    b[6] = 500.0F;
    b[7] = 200.0F;
    b[9] = 5.0F;
    b[10] = 0.5F;
    b[11] = 1.0F;
    b[12] = 1.0F;
    b[15] = 1.0F;
    b[16] = 110.0F;
    b[17] = 8.0F;
    b[20] = 0.9F;
    b[23] = 1.0F;
    b[24] = 1.0F;
    b[25] = 1.0F;
  }
  return x;
}

TEST(FxChainQrhythm, TheChainHasAnEngineOnlyWhenBuiltSwitchedOn) {
  struct Case {
    bool on;
    bool stored;
    bool engine;
    std::uint8_t lane_active;
  } const cases[] = {{true, true, true, 1}, {true, false, true, 0}, {false, true, false, 0}, {false, false, false, 0}};
  for (const Case& c : cases) {
    core::FxParams p = crushing(c.on);
    if (!c.stored) p.qr_state.reset();
    auto chain = build_fx_chain(kRate, clone_fx_params(p));
    ASSERT_EQ(static_cast<bool>(chain->qr_engine), c.engine) << c.on << c.stored;
    if (c.engine) {
      EXPECT_EQ(chain->qr_engine->lane_active[2], c.lane_active) << c.on << c.stored;
    }
  }
}

TEST(FxChainQrhythm, TheTransportReachesTheEngineBeforeEachBlock) {
  struct Case {
    double tempo;
    double bpm;
  } const cases[] = {{120.0, 120.0}, {0.0, 1.0}, {5000.0, 999.0}, {-3.0, 1.0}};
  for (const Case& c : cases) {
    auto chain = build_fx_chain(kRate, clone_fx_params(crushing(true)));
    chain->tempo = c.tempo;
    chain->song_position = 7.25;
    chain->playing = true;
    Stereo block = testing::tone(440.0F, 0.5F, 128.0 / kRate);
    testing::run_chain(*chain, block);
    const dsp::QrEngine& e = *chain->qr_engine;
    EXPECT_EQ(e.bpm, c.bpm) << c.tempo;
    EXPECT_EQ(e.playing, 1);
    EXPECT_DOUBLE_EQ(e.beats_per_sample, c.bpm / 60.0 / kRate);
    EXPECT_NEAR(e.beat, 7.25 + 128.0 * e.beats_per_sample, 1e-9) << c.tempo;
  }
}

TEST(FxChainQrhythm, RunsOnlyWhileSwitchedOnAndFollowsEachRecord) {
  auto chain = build_fx_chain(kRate, clone_fx_params(crushing(true)));
  chain->playing = true;
  const Stereo in = testing::tone(440.0F, 0.9F, 0.1);
  const Stereo crushed = testing::run_chain(*chain, in);
  for (std::size_t i = 0; i < crushed.l.size(); ++i) {
    ASSERT_EQ(crushed.l[i] * 4.0F, std::round(crushed.l[i] * 4.0F)) << i;
  }
  // Switched off: the engine stays but the signal passes untouched.
  auto off = make_owned<core::FxParams>(clone_fx_params(crushing(false)));
  install_fx_params_in_chain(*chain, off);
  ASSERT_TRUE(chain->qr_engine);
  const Stereo passed = testing::run_chain(*chain, in);
  EXPECT_EQ(passed.l, in.l);
  // On again with lanes that no longer crush: the record's patch is applied.
  core::FxParams plain = crushing(true);
  for (auto& l : plain.qr_state->lanes) l = lane(true, 4.0F, {1, 0, 1, 0, 0, 0, 1});
  auto next = make_owned<core::FxParams>(clone_fx_params(plain));
  install_fx_params_in_chain(*chain, next);
  // A lane keeps the step it is on until the next one starts.
  chain->song_position = 1.0;
  const Stereo clean = testing::run_chain(*chain, in);
  std::size_t off_grid = 0;
  for (const float v : clean.l) off_grid += v * 4.0F != std::round(v * 4.0F) ? 1 : 0;
  EXPECT_GT(off_grid, clean.l.size() / 2);
}

// Every modulation and colour kind, and the engine with all lanes on and
// every grain busy, through a parameter change, a record install with a new
// patch, a transport start and a seek: nothing allocates or frees.
TEST(FxChainQrhythm, EveryKindAndTheEngineRunWithoutAllocatingOnTheAudioThread) {
  if (!rt_guard_enabled()) GTEST_SKIP() << "built without KV_RT_GUARD";
  using Switch = std::uint8_t core::FxParams::*;
  struct Case {
    const char* name;
    std::vector<Switch> on;
    float mode;
  };
  const std::vector<Switch> kinds = {
      &core::FxParams::lofi_on,    &core::FxParams::autofilter_on, &core::FxParams::exciter_on,
      &core::FxParams::bitcrush_on, &core::FxParams::imager_on,    &core::FxParams::tremolo_on,
      &core::FxParams::autopan_on, &core::FxParams::vibrato_on,    &core::FxParams::ringmod_on,
      &core::FxParams::resonator_on, &core::FxParams::pitchfix_on, &core::FxParams::chorus_on,
      &core::FxParams::flanger_on, &core::FxParams::phaser_on,     &core::FxParams::rotary_on};
  const Case cases[] = {
      {"granular engine alone", {}, 1.0F},
      {"resonator engine alone", {}, 2.0F},
      {"every kind and the granular engine", kinds, 1.0F},
  };
  for (const Case& c : cases) {
    core::FxParams p = crushing(true);
    for (Switch s : c.on) p.*s = 1;
    p.qr_state->params = worst_vector(c.mode);
    for (auto& l : p.qr_state->lanes) l = lane(true, 4.0F, {1, 3, 0.5F, 8, 1, 0.5F, 1});
    auto chain = build_fx_chain(kRate, clone_fx_params(p));
    core::FxParams changed = p;
    changed.tremolo_depth = 0.9F;
    changed.qr_state->params[2] = 0.5F;
    auto change = make_owned<core::FxParams>(clone_fx_params(changed));
    core::FxParams repatched = changed;
    repatched.qr_state->seed = 99;
    for (auto& l : repatched.qr_state->lanes) l = lane(true, 2.0F, {1, -5, 1, 2, 0, 1, 0.5F});
    auto patch = make_owned<core::FxParams>(clone_fx_params(repatched));
    Stereo block = testing::tone(330.0F, 0.5F, 128.0 / kRate);
    {
      RtGuardScope guard;
      const auto blocks = [&](int n) {
        for (int i = 0; i < n; ++i) process_fx_chain(*chain, block.l, block.r, *chain->params, kRate);
      };
      blocks(200);
      install_fx_params_in_chain(*chain, change);
      blocks(10);
      install_fx_params_in_chain(*chain, patch);
      blocks(10);
      chain->playing = true;  // transport start
      blocks(20);
      chain->song_position = 37.5;  // seek
      blocks(20);
    }
    if (c.mode == 1.0F) {
      std::size_t busy = 0;
      for (const auto& g : chain->qr_engine->granular) {
        for (const auto& grain : g.grains) busy += grain.active;
      }
      // A grain that ends is replaced at the next grain start, so a voice
      // holds 64 busy grains, or one fewer for a moment.
      EXPECT_GE(busy, 189U) << c.name;
    }
    for (const float v : block.l) ASSERT_TRUE(std::isfinite(v)) << c.name;
  }
}

}  // namespace
}  // namespace kv::audio
