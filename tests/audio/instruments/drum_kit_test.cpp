#include "audio/instruments/drum_kit.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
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

// A busy kit: every layer and chain stage across the slots, EQ bands that
// glide (hits override their frequency and gain) and act dynamically, hits
// and chokes at uneven frames, blocks of uneven lengths, voices ending and
// restarting. Returns an FNV-1a hash of every output sample's bits and of
// the sounding-voice count after each block.
std::uint64_t busy_kit_hash() {
  using kv::dsp::DrumVoiceParams;
  auto params = [](std::initializer_list<std::pair<std::size_t, float>> changes) {
    auto list = kv::dsp::flatten_drum_voice_params(kv::dsp::default_drum_voice_params());
    for (const auto& [i, v] : changes) list[i] = v;
    return kv::dsp::build_drum_voice_params(list);
  };
  const std::initializer_list<std::pair<std::size_t, float>> kAllOn = {
      {11, 0.6F}, {24, 0.5F}, {29, 1.0F}, {26, 2.0F}, {30, 1}, {31, 6},  {35, 1},   {40, 1}, {41, -40},
      {48, 1},    {51, 6},    {59, 1},    {62, -3},   {9, 2.0F}, {18, 1.0F}, {17, 0.5F}};
  const std::array<DrumVoiceParams, 10> kinds{
      params(kAllOn),
      // Triangle with FM, band-passed noise, asymmetric saturator, driven
      // compressor with a knee, a dynamic low shelf and a steep high cut.
      params({{1, 1},   {6, 0.4F}, {7, 2.3F}, {10, 2.5F}, {11, 0.5F}, {12, 0.8F}, {15, 1},   {13, 2500},
              {24, 0.6F}, {29, 0.6F}, {30, 1}, {31, 12},  {32, -6},  {35, 1},    {36, 0.8F}, {37, 0},
              {40, 1},  {41, -30}, {42, 10},  {46, 12},   {47, 4},   {45, 6},    {48, 1},    {49, 1},
              {51, 9},  {54, 1},   {55, -30}, {56, -9},   {59, 1},   {60, 4},    {53, 24},   {61, 3000}}),
      // Square, exponential drive, sine saturator, character-2 compressor,
      // a notch and a boosting dynamic bell.
      params({{1, 2},   {19, 0.7F}, {20, 1},   {11, 0.4F}, {12, 0.1F}, {15, 2},  {17, 0.05F}, {24, 0.4F},
              {35, 1},  {36, 0.5F}, {37, 5},   {40, 1},    {41, -50},  {47, 2},  {48, 1},     {49, 5},
              {59, 1},  {65, 2},    {66, -40}, {67, 6},    {62, 4}}),
      // Tanh wave and drive, arctangent saturator, tilt and all-pass bands.
      params({{1, 3},  {6, 0.2F}, {10, 4},   {19, 1},  {20, 3},   {24, 0.4F}, {25, 310}, {27, 0.9F},
              {28, 0.1F}, {35, 1}, {36, 5},  {37, 2},  {48, 1},   {49, 7},    {51, -5},  {59, 1},
              {60, 8},  {30, 1},  {31, -6},  {32, 9},  {33, 1},   {34, 0.5F}}),
      // Quantising drive, hard-clip and folding saturators, low cut.
      params({{19, 0.3F}, {20, 2}, {11, 0.3F}, {35, 1}, {37, 3}, {36, 0.9F}, {39, 0.7F}, {48, 1}, {49, 3},
              {53, 36}, {50, 80}}),
      params({{35, 1}, {37, 4}, {36, 0.6F}, {24, 0.8F}, {25, 90}, {29, 0.3F}, {40, 1}, {47, 1}, {46, 6}}),
      // Band-pass EQ and a high shelf, compressor characters 3.
      params({{0, 0.5F}, {11, 0.9F}, {40, 1}, {47, 3}, {42, 2}, {59, 1}, {60, 6}, {63, 4}, {48, 1},
              {49, 2}, {51, -8}, {54, 2}, {55, -20}, {56, 6}}),
      params({}),
      params({{0, 0}, {11, 1}, {12, 0.8F}, {15, 1}, {13, 2500}, {14, 4}}),
      params({{0, 0}, {24, 1}, {25, 310}, {27, 0.9F}, {28, 0.1F}, {29, 0.6F}, {23, 0}}),
  };
  DrumKit kit;
  init_drum_kit(kit, 48000.0F);
  for (std::size_t s = 0; s < kit.slots.size(); ++s) kit.slots[s].params = kinds[s % kinds.size()];
  for (std::size_t s : {4U, 5U, 13U}) kit.slots[s].choke_group = 1;
  for (std::size_t s : {6U, 7U}) kit.slots[s].choke_group = 2;

  std::uint64_t hash = 1469598103934665603ULL;
  auto mix = [&hash](std::uint32_t bits) {
    for (int b = 0; b < 4; ++b) {
      hash ^= (bits >> (8 * b)) & 0xFFU;
      hash *= 1099511628211ULL;
    }
  };
  std::uint32_t rng = 12345U;
  auto next = [&rng] {
    rng = rng * 1664525U + 1013904223U;
    return rng >> 8;
  };
  struct Strips {
    std::array<std::vector<float>, 4> buffers;
    static StripInput input_of(const void* owner, std::size_t row) noexcept {
      auto* self = static_cast<Strips*>(const_cast<void*>(owner));
      return {self->buffers[2 * row], self->buffers[2 * row + 1]};
    }
  } strips;
  const StripInputs view{&strips, 2, &Strips::input_of};
  const std::size_t kBlocks[] = {128, 37, 1, 200, 64, 3, 255, 90};
  std::size_t frames_done = 0;
  for (std::size_t b = 0; frames_done < 72000; ++b) {
    const std::size_t n = kBlocks[b % std::size(kBlocks)];
    for (auto& buffer : strips.buffers) buffer.assign(n, 0.0F);
    const std::int32_t output = b % 3 == 0 ? -1 : 1;
    for (std::size_t f = 0; f < n; ++f) {
      // About one hit every 40 frames; a third with overrides that move
      // the EQ bands (which then glide) and the tone.
      while (next() % 40 == 0) {
        const std::size_t slot = next() % 16;
        const float velocity = static_cast<float>(next() % 1000) / 999.0F;
        std::array<DrumParamOverride, 4> o{{{50, static_cast<float>(60 + next() % 4000)},
                                            {51, static_cast<float>(next() % 25) - 12.0F},
                                            {61, static_cast<float>(200 + next() % 9000)},
                                            {2, static_cast<float>(100 + next() % 400)}}};
        const std::size_t count = next() % 3 == 0 ? o.size() : 0;
        trigger_drum_slot_rt(kit, slot, velocity, std::span(o.data(), count), 1.0F, kDrumNoDuration, 60, 48000.0F);
      }
      render_drum_kit_frame_rt(kit, view, output, 0, f);
    }
    for (const auto& buffer : strips.buffers) {
      for (float x : buffer) mix(std::bit_cast<std::uint32_t>(x));
    }
    std::uint32_t sounding = 0;
    for (const DrumSlot& s : kit.slots) {
      for (const auto& v : s.voices) sounding += v.active ? 1U : 0U;
    }
    mix(sounding);
    frames_done += n;
  }
  return hash;
}

// The kit's rendering is held to the bit: the hash was recorded from the
// voice before its per-sample work was reduced (stages' settings hoisted to
// the hit, idle chains skipped), so any change of a single sample, of a
// voice's length or of a choke's fade shows here.
TEST(DrumKit, BusyKitRendersExactlyAsRecorded) { EXPECT_EQ(busy_kit_hash(), 0x80867233e27fa989ULL); }

}  // namespace
}  // namespace kv::audio
