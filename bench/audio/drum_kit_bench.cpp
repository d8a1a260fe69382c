// The drum kit with all 32 voices sounding (16 slots x 2), one 128-frame
// block at 48 kHz per iteration. Argument 0: the default parameters (tone
// layer only); 1: every layer and all five chain stages on. The block's
// budget is 2.667 ms.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "audio/instruments/drum_kit.hpp"
#include "dsp/drum/drum_voice_params.hpp"

namespace {

using namespace kv::audio;

constexpr float kRate = 48000.0F;
constexpr std::size_t kBlock = 128;

struct Strip {
  std::vector<float> left = std::vector<float>(kBlock);
  std::vector<float> right = std::vector<float>(kBlock);
  static StripInput input_of(const void* owner, std::size_t) noexcept {
    auto* s = static_cast<Strip*>(const_cast<void*>(owner));
    return {s->left, s->right};
  }
};

kv::dsp::DrumVoiceParams everything_on() {
  auto list = kv::dsp::flatten_drum_voice_params(kv::dsp::default_drum_voice_params());
  const std::pair<std::size_t, float> on[] = {{11, 0.6F}, {24, 0.5F}, {29, 1.0F}, {26, 2.0F}, {30, 1}, {31, 6},
                                              {35, 1},    {40, 1},    {41, -40},  {48, 1},    {51, 6}, {59, 1},
                                              {62, -3},   {9, 2.0F},  {18, 1.0F}, {17, 0.5F}};
  for (const auto& [i, v] : on) list[i] = v;
  return kv::dsp::build_drum_voice_params(list);
}

void hit_idle_voices(DrumKit& kit) {
  for (std::size_t s = 0; s < kit.slots.size(); ++s) {
    for (int n = 0; n < 2; ++n) {
      if (!kit.slots[s].voices[0].active || !kit.slots[s].voices[1].active) {
        trigger_drum_slot_rt(kit, s, 1.0F, {}, 1.0F, kDrumNoDuration, 60, kRate);
      }
    }
  }
}

void BM_DrumKitBlock(benchmark::State& state) {
  DrumKit kit;
  init_drum_kit(kit, kRate);
  if (state.range(0) == 1) {
    for (DrumSlot& s : kit.slots) s.params = everything_on();
  }
  Strip strip;
  const StripInputs strips{&strip, 1, &Strip::input_of};
  hit_idle_voices(kit);
  for (auto _ : state) {
    hit_idle_voices(kit);  // keeps all 32 sounding (cheap: only idle ones restart)
    for (std::size_t f = 0; f < kBlock; ++f) render_drum_kit_frame_rt(kit, strips, 0, 0, f);
    benchmark::DoNotOptimize(strip.left.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DrumKitBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
