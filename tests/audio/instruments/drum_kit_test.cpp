#include "audio/instruments/drum_kit.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "dsp/drum/drum_voice_params.hpp"

namespace kv::audio {
namespace {

constexpr float kDrumKitRate = 48000.0F;

DrumKit new_kit() {
  DrumKit kit;
  init_drum_kit(kit, kDrumKitRate);
  return kit;
}

void hit(DrumKit& kit, std::size_t slot, float velocity = 1.0F, std::span<const DrumParamOverride> o = {}) {
  trigger_drum_slot_rt(kit, slot, velocity, o, 1.0F, kDrumNoDuration, 60, kDrumKitRate);
}

// Two strips of 256 frames each, row 0 and row 1.
struct FakeStrips {
  std::array<std::vector<float>, 4> buffers{std::vector<float>(256), std::vector<float>(256), std::vector<float>(256),
                                            std::vector<float>(256)};
  static StripInput input_of(const void* owner, std::size_t row) noexcept {
    auto* self = static_cast<FakeStrips*>(const_cast<void*>(owner));
    return {self->buffers[2 * row], self->buffers[2 * row + 1]};
  }
  StripInputs view() { return {this, 2, &input_of}; }
};

// Renders one frame and says which voices of `slot` restarted at the hit
// (tone time 0 right after it).
int restarted_voice(DrumKit& kit, std::size_t slot) {
  hit(kit, slot);
  int which = -1;
  for (int v = 0; v < 2; ++v) {
    if (kit.slots[slot].voices[v].active && kit.slots[slot].voices[v].tone_time == 0.0F) which = v;
  }
  FakeStrips strips;
  render_drum_kit_frame_rt(kit, strips.view(), -1, 0, 0);
  return which;
}

TEST(DrumKit, BusySlotsAlternateTheirVoices) {
  DrumKit kit = new_kit();
  std::vector<int> taken;
  for (int i = 0; i < 6; ++i) taken.push_back(restarted_voice(kit, 4));
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 1, 0, 1, 0}));
  // An idle voice 0 is taken before the alternation.
  kit.slots[4].voices[0].active = false;
  EXPECT_EQ(restarted_voice(kit, 4), 0);
}

TEST(DrumKit, ChokeGroupFadesTheOtherSlotsOverSixMilliseconds) {
  DrumKit kit = new_kit();
  for (std::size_t s : {1U, 2U, 3U}) kit.slots[s].choke_group = 3;
  kit.slots[5].choke_group = 0;
  hit(kit, 1);
  hit(kit, 1);  // both voices of slot 1 sound
  hit(kit, 3);
  hit(kit, 5);
  hit(kit, 2);  // chokes 1 and 3, not itself nor 5
  for (const auto& v : kit.slots[1].voices) EXPECT_FLOAT_EQ(v.fade_step, 1.0F / 288.0F);
  EXPECT_FLOAT_EQ(kit.slots[3].voices[0].fade_step, 1.0F / 288.0F);
  EXPECT_EQ(kit.slots[3].voices[1].fade_step, 0.0F);  // idle voices are left alone
  EXPECT_EQ(kit.slots[2].voices[0].fade_step, 0.0F);
  EXPECT_EQ(kit.slots[5].voices[0].fade_step, 0.0F);

  // A second hit does not restart a fade already running.
  FakeStrips strips;
  for (int f = 0; f < 10; ++f) render_drum_kit_frame_rt(kit, strips.view(), -1, 0, 0);
  const float level = kit.slots[1].voices[0].fade_level;
  hit(kit, 2);
  EXPECT_EQ(kit.slots[1].voices[0].fade_level, level);

  // The faded voice stops on the 289th sample of its fade.
  DrumKit fresh = new_kit();
  fresh.slots[7].choke_group = 9;
  fresh.slots[8].choke_group = 9;
  hit(fresh, 7);
  hit(fresh, 8);
  int samples = 0;
  while (fresh.slots[7].voices[0].active && samples < 1000) {
    render_drum_kit_frame_rt(fresh, strips.view(), -1, 0, 0);
    ++samples;
  }
  EXPECT_EQ(samples, 289);
  EXPECT_TRUE(fresh.slots[8].voices[0].active);

  // Group 0 chokes nothing.
  DrumKit open = new_kit();
  hit(open, 0);
  hit(open, 6);
  EXPECT_EQ(open.slots[0].voices[0].fade_step, 0.0F);
}

TEST(DrumKit, OverridesChangeOnlyTheHit) {
  DrumKit kit = new_kit();
  const std::array<DrumParamOverride, 4> o{{{2, 300.0F}, {70, 5.0F}, {21, 9.0F}, {2, 400.0F}}};
  hit(kit, 3, 1.0F, o);
  const dsp::DrumVoice& v = kit.slots[3].voices[0];
  EXPECT_EQ(dsp::drum_number<2>(v.params), 400.0F);  // later overrides win
  EXPECT_EQ(dsp::drum_number<21>(v.params), 1.5F);   // clamped
  EXPECT_FLOAT_EQ(v.hit_gain, 1.5F);
  // Index 70 touched nothing: everything else is the slot's record.
  auto want = dsp::flatten_drum_voice_params(kit.slots[3].params);
  want[2] = 400.0F;
  want[21] = 1.5F;
  EXPECT_EQ(dsp::flatten_drum_voice_params(v.params), want);
  EXPECT_EQ(dsp::drum_number<2>(kit.slots[3].params), 180.0F);  // the slot keeps its own
}

TEST(DrumKit, VelocityAndSlotBounds) {
  DrumKit kit = new_kit();
  struct Row {
    float velocity;
    float gain;
  };
  const Row rows[] = {{std::numeric_limits<float>::infinity(), 0.9F},
                      {std::numeric_limits<float>::quiet_NaN(), 0.4F * 0.9F},
                      {-3.0F, 0.4F * 0.9F},
                      {0.5F, 0.7F * 0.9F}};
  for (const Row& r : rows) {
    kit.slots[0].voices[0].active = false;
    hit(kit, 0, r.velocity);
    EXPECT_FLOAT_EQ(kit.slots[0].voices[0].hit_gain, r.gain) << r.velocity;
  }
  DrumKit quiet = new_kit();
  hit(quiet, 16);
  hit(quiet, 200);
  for (const DrumSlot& s : quiet.slots) EXPECT_FALSE(s.voices[0].active);
}

TEST(DrumKit, SumGoesToTheOutputStripOrTheFallback) {
  auto render = [](std::initializer_list<std::pair<std::size_t, float>> hits) {
    DrumKit kit = new_kit();
    for (const auto& [slot, v] : hits) hit(kit, slot, v);
    auto strips = std::make_unique<FakeStrips>();
    for (std::size_t f = 0; f < 256; ++f) render_drum_kit_frame_rt(kit, strips->view(), 1, 0, f);
    return strips;
  };
  const auto a = render({{0, 1.0F}});
  const auto b = render({{9, 0.5F}});
  const auto both = render({{0, 1.0F}, {9, 0.5F}});
  for (std::size_t f = 0; f < 256; ++f) {
    EXPECT_FLOAT_EQ(both->buffers[2][f], a->buffers[2][f] + b->buffers[2][f]);
    EXPECT_EQ(both->buffers[3][f], both->buffers[2][f]);
    EXPECT_EQ(both->buffers[0][f], 0.0F);  // only the output strip
  }
  EXPECT_GT(std::fabs(both->buffers[2][200]), 0.05F);

  DrumKit other = new_kit();
  hit(other, 0);
  FakeStrips fallback;
  for (std::size_t f = 0; f < 64; ++f) render_drum_kit_frame_rt(other, fallback.view(), -1, 0, f);
  EXPECT_GT(std::fabs(fallback.buffers[0][63]), 0.0F);
  // A frame past the strip's buffer, or a row past the strips, is skipped.
  render_drum_kit_frame_rt(other, fallback.view(), -1, 0, 256);
  render_drum_kit_frame_rt(other, fallback.view(), 7, 0, 0);
}

}  // namespace
}  // namespace kv::audio
