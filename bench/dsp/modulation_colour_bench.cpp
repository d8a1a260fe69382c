// The colour, modulation and pitch-correction kinds over stereo 128-frame
// blocks at 48 kHz. "rt_percent" is the wall time per block as a percentage
// of the block's real-time budget (128 / 48000 s = 2.667 ms) on one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/colour/colour_kinds.hpp"
#include "dsp/modulation/lfo_kinds.hpp"
#include "dsp/modulation/rotary.hpp"
#include "dsp/modulation/sweep_kinds.hpp"
#include "dsp/pitch/pitch_fix.hpp"

namespace {

// Measures audio effects, some chained and some alone, on a looped synthetic tone. A benchmark
// creates its effect state first, then hands run_blocks a lambda that sets the parameters once per
// block and processes the two channel buffers in place, sample by sample. The lambda captures the
// state by reference, so delay lines, filters and oscillators run on across blocks as in a
// continuous stream. run_blocks supplies fresh input for every iteration and finally has
// set_counters turn the timing into a percentage.
constexpr double kRate = 48000.0;
constexpr std::size_t kFrames = 128;

void set_counters(benchmark::State& state) {
  // The value is audio seconds divided by 100; kIsRate divides it by the elapsed time and kInvert
  // flips the result, leaving 100 * elapsed / audio. For example, 1000 blocks in 0.1 s give
  // 0.02667 / 0.1 = 0.2667, inverted to 3.75 percent.
  state.counters["rt_percent"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames / kRate / 100.0,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Two seconds of a voice-like tone gliding between 200 and 400 Hz.
std::vector<float> material() {
  // 96000 samples are exactly 750 blocks, so no tail is left over when the material loops.
  std::vector<float> v(static_cast<std::size_t>(2.0 * kRate));
  double phase = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The 0.5 Hz glide completes one cycle in the two seconds: 300 Hz at the start, 400 at 0.5 s,
    // 200 at 1.5 s and 300 again at the end.
    const double f = 300.0 + 100.0 * std::sin(2.0 * std::numbers::pi * 0.5 * static_cast<double>(i) / kRate);
    // Phase is summed in cycles because the frequency changes from sample to sample; computing it
    // as f * i / kRate would distort the glide. The average of 300 Hz gives 600 whole cycles, so
    // the loop point has no jump.
    phase += f / kRate;
    // Keeping only the fraction holds the phase in [0, 1) and changes neither sine, since both
    // repeat after a whole cycle.
    phase -= std::floor(phase);
    // A fundamental plus its octave at a quarter of the level; the sum cannot exceed 0.5 in
    // magnitude.
    v[i] = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * phase) +
                              0.1 * std::sin(4.0 * std::numbers::pi * phase));
  }
  return v;
}

// Runs `op(l, r)` over consecutive 128-frame blocks of the material.
template <class Op>
void run_blocks(benchmark::State& state, Op&& op) {
  const std::vector<float> in = material();
  std::vector<float> l(kFrames), r(kFrames);
  std::size_t at = 0;
  for (auto _ : state) {
    // Checked before the copy so that the read stays inside the material: after block 750, at is
    // 96000 and returns to 0.
    if (at + kFrames > in.size()) at = 0;
    for (std::size_t i = 0; i < kFrames; ++i) {
      // Refilled on every pass because op overwrites both buffers; otherwise an effect would
      // process its own earlier output. This copy is inside the timed loop and counts towards the
      // result.
      l[i] = in[at + i];
      // Inverted and slightly quieter, so the channels differ and their sum is small but not zero.
      r[i] = -0.8F * in[at + i];
    }
    at += kFrames;
    op(l, r);
    benchmark::DoNotOptimize(l.data());
    benchmark::DoNotOptimize(r.data());
  }
  set_counters(state);
}

// The five effects run in series, each taking the previous one's output, so the figure is the cost
// of the whole chain, including five parameter updates per block, and cannot be split by effect.
void BM_SmallColourKindsTogether(benchmark::State& state) {
  using namespace kv::dsp;
  Lofi lofi = new_lofi(kRate);
  Autofilter af = new_autofilter(kRate);
  Exciter ex = new_exciter(kRate);
  Bitcrush bc;
  Imager im = new_imager(kRate);
  run_blocks(state, [&](std::vector<float>& l, std::vector<float>& r) {
    // The chain's per-block refresh, then the five kinds per sample.
    set_lofi_params(lofi, 10.0, 3500.0, 1.0);
    set_autofilter_params(af, 800.0, 1.0, 0.6, 6.0);
    set_exciter_params(ex, 3000.0, 0.5);
    set_bitcrush_params(bc, 8.0, 2.5, 1.0);
    set_imager_params(im, 1.4, 0.0, 1.0, 120.0);
    for (std::size_t i = 0; i < kFrames; ++i) {
      StereoSample y{l[i], r[i]};
      y = process_lofi_sample(lofi, y.left, y.right);
      y = process_autofilter_sample(af, y.left, y.right);
      y = process_exciter_sample(ex, y.left, y.right);
      y = process_bitcrush_sample(bc, y.left, y.right);
      y = process_imager_sample(im, y.left, y.right);
      l[i] = y.left;
      r[i] = y.right;
    }
  });
}
BENCHMARK(BM_SmallColourKindsTogether);

// Same series arrangement as the colour chain: changing the order or a parameter alters the signal
// that later effects receive.
void BM_ModulationKindsTogether(benchmark::State& state) {
  using namespace kv::dsp;
  TremoloState t = new_tremolo(kRate);
  AutopanState a = new_autopan(kRate);
  VibratoState v = new_vibrato(kRate);
  RingmodState rm = new_ringmod(kRate);
  ResonatorState rs = new_resonator(kRate);
  run_blocks(state, [&](std::vector<float>& l, std::vector<float>& r) {
    set_tremolo_params(t, 5.0, 0.7, 0.0);
    set_autopan_params(a, 1.0, 0.8, 1.0);
    set_vibrato_params(v, 5.0, 0.5, 1.0, 0.0);
    set_ringmod_params(rm, 200.0, 0.5, 0.0);
    set_resonator_params(rs, 220.0, 0.8, 0.5);
    for (std::size_t i = 0; i < kFrames; ++i) {
      StereoSample y{l[i], r[i]};
      y = process_tremolo_sample(t, y.left, y.right);
      y = process_autopan_sample(a, y.left, y.right);
      y = process_vibrato_sample(v, y.left, y.right);
      y = process_ringmod_sample(rm, y.left, y.right);
      y = process_resonator_sample(rs, y.left, y.right);
      l[i] = y.left;
      r[i] = y.right;
    }
  });
}
BENCHMARK(BM_ModulationKindsTogether);

void BM_Pitchfix(benchmark::State& state) {
  using namespace kv::dsp;
  PitchFix s = new_pitch_fix(kRate);
  run_blocks(state, [&](std::vector<float>& l, std::vector<float>& r) {
    // The setter is inside the lambda, so its cost is spread over the 128 samples of the block.
    set_pitch_fix_params(s, 25.0, 0.85, 0.0, 1.0, 1.0);
    for (std::size_t i = 0; i < kFrames; ++i) {
      const StereoSample y = process_pitchfix_sample(s, l[i], r[i]);
      l[i] = y.left;
      r[i] = y.right;
    }
  });
}
BENCHMARK(BM_Pitchfix);

void BM_ChorusFourVoices(benchmark::State& state) {
  using namespace kv::dsp;
  ChorusState s = new_bbd_pair(kRate);
  run_blocks(state, [&](std::vector<float>& l, std::vector<float>& r) {
    // Designated initializers must follow the struct's declaration order, so reordering its fields
    // breaks this call at compile time.
    set_chorus_params(s, {.rate = 1.5, .delay = 8.0, .depth = 0.6, .width = 1.0, .voices = 4.0, .feedback = 0.3,
                          .mix = 0.5, .mode = 0.0});
    for (std::size_t i = 0; i < kFrames; ++i) {
      const StereoSample y = process_chorus_sample(s, l[i], r[i]);
      l[i] = y.left;
      r[i] = y.right;
    }
  });
}
BENCHMARK(BM_ChorusFourVoices);

void BM_FlangerBucketBrigade(benchmark::State& state) {
  using namespace kv::dsp;
  FlangerState s = new_short_mod_delay(kRate);
  run_blocks(state, [&](std::vector<float>& l, std::vector<float>& r) {
    set_flanger_params(s, {.rate = 0.3, .manual = 0.4, .depth = 0.7, .feedback = 0.6, .width = 0.5, .mix = 0.5,
                           .mode = 1.0, .buckets = 2048.0});
    for (std::size_t i = 0; i < kFrames; ++i) {
      const StereoSample y = process_flanger_sample(s, l[i], r[i]);
      l[i] = y.left;
      r[i] = y.right;
    }
  });
}
BENCHMARK(BM_FlangerBucketBrigade);

void BM_Phaser12Stages(benchmark::State& state) {
  using namespace kv::dsp;
  PhaserState s = new_phaser(kRate);
  run_blocks(state, [&](std::vector<float>& l, std::vector<float>& r) {
    set_phaser_params(s, {.rate = 0.5, .depth = 0.8, .centre = 900.0, .feedback = 0.5, .stages = 12.0, .width = 0.5,
                          .mix = 0.5, .character = 0.5});
    for (std::size_t i = 0; i < kFrames; ++i) {
      const StereoSample y = process_phaser_sample(s, l[i], r[i]);
      l[i] = y.left;
      r[i] = y.right;
    }
  });
}
BENCHMARK(BM_Phaser12Stages);

void BM_Rotary(benchmark::State& state) {
  using namespace kv::dsp;
  RotaryState s = new_mod_delay_state(kRate);
  run_blocks(state, [&](std::vector<float>& l, std::vector<float>& r) {
    // Uses the struct's own defaults, so changing those changes what this benchmark measures.
    set_mod_delay_params(s, RotaryParams{});
    for (std::size_t i = 0; i < kFrames; ++i) {
      const StereoSample y = process_rotary_sample(s, l[i], r[i]);
      l[i] = y.left;
      r[i] = y.right;
    }
  });
}
BENCHMARK(BM_Rotary);

}  // namespace
