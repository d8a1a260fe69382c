// The board's sample processing: the input trim and gate, the mono stages
// and the stereo post stage, each pedal crossfaded by its on/off level and
// rung out over its tail; and the harmony link before each block.
#include "dsp/pedals/pedalboard.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace kv::dsp {

namespace {

// Carries audio through the board one sample at a time, with each pedal in a stage fed by the one
// before it. For every pedal advance_level first decides whether it runs and how loud its tail
// still is; run_mono or run_stereo then produces the wet sample, and the stage loop blends it with
// the dry path. Levels and tail counters move once per call, so each stage must be processed
// exactly once per sample. link_board_harmony_rt belongs before the block, since the harmonizer
// reads the map and beat it leaves behind.
StereoSample run_stereo(Pedal& p, float sr, float l, float r) noexcept {
  return std::visit(
      [&](auto& s) -> StereoSample {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, BoostPedal>) {
          return {static_cast<float>(s.gain * process_biquad64(s.left, l, 1e-18)),
                  static_cast<float>(s.gain * process_biquad64(s.right, r, 1e-18))};
        } else if constexpr (std::is_same_v<T, DrivePedal>) {
          return process_saturator_sample(s.sat, l, r, s.settings, sr);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<CircuitPedal>>) {
          // Without a second stage the circuit hears only the left input, and its output goes to
          // both channels.
          if (s->second) {
            const auto o = process_circuit_pedal_pair(s->first, *s->second, l, r);
            return {static_cast<float>(o[0]), static_cast<float>(o[1])};
          }
          const auto a = static_cast<float>(process_circuit_pedal_sample(s->first, l));
          return {a, a};
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ProComp>>) {
          const StereoPair64 o = process_comp_sample(*s, l, r, l, r);
          return {static_cast<float>(o.left), static_cast<float>(o.right)};
        } else if constexpr (std::is_same_v<T, GatePedal>) {
          return process_gate_sample(s.state, l, r, l, r, s.settings, sr);
        } else if constexpr (std::is_same_v<T, EqPedal>) {
          double a = l;
          double b = r;
          // The five bands run in series, each with its own memory per channel. The signal stays
          // in double between them and is rounded to float once at the end.
          for (std::size_t i = 0; i < 5; ++i) {
            a = process_biquad64(s.left[i], a, 1e-18);
            b = process_biquad64(s.right[i], b, 1e-18);
          }
          return {static_cast<float>(a), static_cast<float>(b)};
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ChorusState>>) {
          return process_chorus_sample(*s, l, r);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<FlangerState>>) {
          return process_flanger_sample(*s, l, r);
        } else if constexpr (std::is_same_v<T, PhaserState>) {
          return process_phaser_sample(s, l, r);
        } else if constexpr (std::is_same_v<T, TremoloState>) {
          return process_tremolo_sample(s, l, r);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<VibratoState>>) {
          return process_vibrato_sample(*s, l, r);
        } else if constexpr (std::is_same_v<T, AutowahPedal>) {
          const auto o = process_autowah_sample(s, l, r);
          return {static_cast<float>(o[0]), static_cast<float>(o[1])};
        } else if constexpr (std::is_same_v<T, WahPedal>) {
          return {static_cast<float>(process_wah_sample(s, 0, l)), static_cast<float>(process_wah_sample(s, 1, r))};
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ProDelay>>) {
          const DelayStereo o = process_delay_sample(*s, l, r);
          return {static_cast<float>(o.left), static_cast<float>(o.right)};
        } else if constexpr (std::is_same_v<T, std::unique_ptr<SpringPedal>>) {
          const auto o = process_spring_sample(*s, l, r);
          return {static_cast<float>(o[0]), static_cast<float>(o[1])};
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ProReverb>>) {
          const ReverbStereo o = process_reverb_sample(*s, l, r);
          return {static_cast<float>(o.left), static_cast<float>(o.right)};
        } else {
          // The only type left here is the harmonizer, which also needs the map linked before the
          // block.
          return process_harm_sample(*s, l, r, p.harmony_map);
        }
      },
      p.state);
}

// The mono stages feed a pedal its sample on both channels and keep the
// left output; boost, eq and wah run only their left filters there.
float run_mono(Pedal& p, float sr, float x) noexcept {
  if (auto* b = std::get_if<BoostPedal>(&p.state)) return static_cast<float>(b->gain * process_biquad64(b->left, x, 1e-18));
  if (auto* e = std::get_if<EqPedal>(&p.state)) {
    double a = x;
    for (Biquad64& f : e->left) a = process_biquad64(f, a, 1e-18);
    return static_cast<float>(a);
  }
  if (auto* w = std::get_if<WahPedal>(&p.state)) return static_cast<float>(process_wah_sample(*w, 0, x));
  // Only the first stage runs, so a second one, if built, would be idle in a mono stage.
  if (auto* c = std::get_if<std::unique_ptr<CircuitPedal>>(&p.state))
    return static_cast<float>(process_circuit_pedal_sample((*c)->first, x));
  if (auto* h = std::get_if<std::unique_ptr<Harmonizer>>(&p.state)) {
    const StereoSample y = process_harm_sample(**h, x, x, p.harmony_map);
    // Averaging keeps what sits on either side, unlike the other pedals, where only the left
    // output is used: 0.4 and 0.2 give 0.3.
    return (y.left + y.right) / 2.0F;
  }
  return run_stereo(p, sr, x, x).left;
}

// The level ramp and tail bookkeeping of one pedal for one sample: false
// when the pedal is skipped; else `f` is the wet factor.
bool advance_level(Pedal& p, float& f) noexcept {
  f = 1.0F;
  if (p.on != 0) {
    // A one-pole approach that covers the same share of the remaining distance each sample, so the
    // level nears 1 without overshooting.
    p.level += (1.0F - p.level) * p.level_coef;
    return true;
  }
  // Both conditions are needed. The level falls to 1e-4 after about nine time constants, some 92
  // ms at 10 ms each, while a long echo may still be ringing; a short tail may instead end before
  // the dry signal has fully returned.
  if (p.level <= 1e-4F && p.tail_counter == 0) return false;
  p.level -= p.level * p.level_coef;
  if (p.tail_counter > 0) {
    --p.tail_counter;
    // The fade begins only near the end. With a step of 1/1440, f stays at 1 until 1440 samples
    // are left, is 0.5 at 720 and reaches 0 with the counter.
    f = std::min(1.0F, static_cast<float>(p.tail_counter) * p.ramp_step);
  } else {
    // With the tail used up the wet signal is muted, while the level goes on falling until the
    // skip test above passes.
    f = 0.0F;
  }
  return true;
}

}  // namespace

// A skipped pedal passes x on unchanged, so a bypassed pedal costs only the level check.
float process_pedal_stage_rt(Pedalboard& board, std::size_t stage, float x) noexcept {
  for (Pedal& p : board.stages[stage]) {
    float f = 1.0F;
    if (!advance_level(p, f)) continue;
    // The level scales the pedal's input, not its output, so a pedal switched off gets less and
    // less new signal while what it already holds can still ring.
    const float y = run_mono(p, board.sample_rate, x * p.level);
    // At level 0.25 the pedal gets a quarter of the signal and three quarters pass dry, so a pedal
    // that changes nothing sums back to x. The tail factor and output level touch only the wet
    // part.
    x = x * (1.0F - p.level) + static_cast<float>(static_cast<double>(y) * p.output_level) * f;
  }
  return x;
}

// Both channels share one level and one tail factor per sample, so the stereo image does not shift
// during a crossfade.
StereoSample process_post_stage_rt(Pedalboard& board, float left, float right) noexcept {
  for (Pedal& p : board.stages[2]) {
    float f = 1.0F;
    if (!advance_level(p, f)) continue;
    const StereoSample y = run_stereo(p, board.sample_rate, left * p.level, right * p.level);
    left = left * (1.0F - p.level) + static_cast<float>(static_cast<double>(y.left) * p.output_level) * f;
    right = right * (1.0F - p.level) + static_cast<float>(static_cast<double>(y.right) * p.output_level) * f;
  }
  return {left, right};
}

void link_board_harmony_rt(Pedalboard& board, const HarmonyMap* map, double beat) noexcept {
  const double b = std::isfinite(beat) ? beat : 0.0;
  for (auto& stage : board.stages) {
    for (Pedal& p : stage) {
      auto* h = std::get_if<std::unique_ptr<Harmonizer>>(&p.state);
      if (h == nullptr) continue;
      // Only the pointer is kept, so the map has to stay alive and in place until the next link.
      // Passing null clears it.
      p.harmony_map = map;
      (*h)->beat = b;
    }
  }
}

// The trim comes before the gate, so the threshold is judged on the trimmed signal: a +6 dB trim
// lifts a -58 dB input to -52, above the default threshold of -55.
float process_board_input_rt(Pedalboard& board, float x) noexcept {
  x *= board.trim_gain;
  // While the gate is off its state is not advanced and resumes from where it stopped.
  if (board.gate_settings.on != 0) x = process_gate_sample(board.gate_state, x, x, x, x, board.gate_settings, board.sample_rate).left;
  return process_pedal_stage_rt(board, 0, x);
}

}  // namespace kv::dsp
