/*
 * Moves voice envelopes and LFOs forward, a sample at a time or, for envelopes, many samples in
 * one call. A trigger fixes the note's time scale, velocity gain and curve exponents; ticks then
 * run time from 0 to 1 inside each stage, and the level follows from it. Release jumps to stage 5
 * from whatever level was reached. The timing-only variants move stage and time but leave the
 * level alone. Single-tick and batched versions hold the same stage rules twice, so a change to
 * one must be made in the other.
 */
#include "synth/voice/envelope.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kv::synth {

namespace {

constexpr std::array<std::uint32_t, 8> kEnvSeeds = {0x51ED2701u, 0xF024A0B3u, 0x8E5C1A63u, 0x2C939415u,
                                                     0xCACB0DC5u, 0x69028777u, 0x073A0127u, 0xA5717AD9u};
constexpr std::array<std::uint32_t, 3> kLfoSeeds = {0x1A2B3C41u, 0x1A2B5B2Fu, 0x1A2B7A1Fu};

// Xorshift step on the caller's state. A state of 0 maps to itself, so seeds must be non-zero.
std::uint32_t xs(std::uint32_t& x) noexcept {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// One stage step of setting T (seconds).
void advance(VoiceEnvelope& e, float t) noexcept {
  // The 0.0002 s floor keeps the step finite for a setting of 0: at 48000 Hz it adds 1 / 9.6, so a
  // stage takes at least 10 ticks.
  e.time += 1.0F / (std::max(t * e.time_scale, 0.0002F) * e.sample_rate);
}

// Settings under 8 ms are bent into a smoothstep, which flattens both ends of a very short ramp.
// The test uses the raw setting, not its length after time_scale.
float shaped(float time, float setting) noexcept {
  float x = std::max(time, 0.0F);
  if (setting < 0.008F) x = x * x * (3.0F - 2.0F * x);
  return std::min(x, 1.0F);
}

float loop_time(const VoiceEnvelope& e) noexcept { return (1.0F - e.loop_amount) * 4.0F + 0.05F; }

}  // namespace

VoiceEnvelope new_voice_envelope(std::size_t index, float sample_rate) noexcept {
  VoiceEnvelope e;
  e.sample_rate = std::max(sample_rate, 1.0F);
  e.random_state = kEnvSeeds[index % 8];
  // Equals what update_envelope_curves gives for sustain_fade 0 and time_scale 1.
  e.fade_coeff = std::exp(-1.0F / (30.05F * e.sample_rate));
  return e;
}

VoiceLfo new_voice_lfo(std::size_t index) noexcept {
  VoiceLfo l;
  l.random_state = kLfoSeeds[index % 3];
  // Even entries 0.2·sin(2πk/8), odd entries sin(2π(k + 0.5)/8), then the
  // same eight negated.
  for (std::size_t k = 0; k < 4; ++k) {
    // For k = 1 the pair is 0.2·sin(45°) ≈ 0.141 and sin(67.5°) ≈ 0.924. LFO shape 5 interpolates
    // between such neighbours.
    l.table[2 * k] = static_cast<float>(0.2 * std::sin(2.0 * std::numbers::pi * static_cast<double>(k) / 8.0));
    l.table[2 * k + 1] = static_cast<float>(std::sin(2.0 * std::numbers::pi * (static_cast<double>(k) + 0.5) / 8.0));
  }
  for (std::size_t i = 0; i < 8; ++i) l.table[8 + i] = -l.table[i];
  return l;
}

void update_envelope_curves(VoiceEnvelope& e) noexcept {
  e.attack_curve = std::pow(8.0F, 2.0F * (std::clamp(1.0F - e.attack_shape, 0.0F, 1.0F) - 0.5F));
  e.decay_curve = std::pow(8.0F, 2.0F * (e.decay_shape - 0.5F));
  e.release_curve = std::pow(8.0F, 2.0F * (e.release_shape - 0.5F));
  e.fade_coeff = std::exp(-1.0F / (((1.0F - e.sustain_fade) * 30.0F + 0.05F) * e.time_scale * e.sample_rate));
}

void trigger_voice_envelope(VoiceEnvelope& e, float velocity, float note) noexcept {
  // A retrigger during a running stage climbs from the present level, which avoids a jump to 0.
  e.start_level = e.stage != 0 ? e.level : 0.0F;
  e.stage = 1;
  e.time = 0.0F;
  e.fade_gain = 1.0F;
  const float u = static_cast<float>(xs(e.random_state)) * 0x1p-32F;
  // Randomness 0.15 varies the times by up to 4.5 percent either way.
  e.time_random = (u - 0.5F) * e.time_randomness * 0.6F + 1.0F;
  // Tracking 0.5 makes this 1 for every note. At tracking 1, note 72 gives 2^-1, so its stages run
  // in half the time; at 0 it gives 2.
  const float key = std::exp2((2.0F * e.key_tracking - 1.0F) * (60.0F - note) / 12.0F);
  const float stretch = std::pow(4.0F, (0.5F - e.time_stretch) * 2.0F);
  e.time_scale = std::clamp(stretch * key * e.time_random, 0.05F, 20.0F);
  // Velocity 0.5 with amount 0.6 gives 1 - 0.5 · 0.6 = 0.7.
  e.velocity_scale = 1.0F - (1.0F - std::clamp(velocity, 0.0F, 1.0F)) * e.velocity_amount;
  // Comes last because the fade coefficient depends on the time_scale set above.
  update_envelope_curves(e);
}

// The release ramp starts at the level held now, whatever the stage. An idle envelope stays idle,
// and a second call restarts the ramp from the level reached so far.
void release_voice_envelope(VoiceEnvelope& e) noexcept {
  if (e.stage == 0) return;
  e.release_level = e.level;
  e.stage = 5;
  e.time = 0.0F;
}

// Velocity scales only the returned value; e.level stays unscaled because the start and release
// levels are taken from it.
float tick_voice_envelope(VoiceEnvelope& e) noexcept {
  switch (e.stage) {
    case 1:
      advance(e, e.attack);
      if (e.time >= 1.0F) {
        e.time = 0.0F;
        e.level = 1.0F;
        e.stage = 2;
      } else {
        e.level = e.start_level + (1.0F - e.start_level) * std::pow(shaped(e.time, e.attack), e.attack_curve);
      }
      break;
    case 2:
      e.level = 1.0F;
      advance(e, e.hold);
      if (e.time >= 1.0F) {
        e.time = 0.0F;
        e.stage = 3;
      }
      break;
    case 3:
      advance(e, e.decay);
      if (e.time >= 1.0F) {
        e.time = 0.0F;
        e.level = e.sustain;
        e.stage = 4;
      } else {
        e.level = 1.0F + (e.sustain - 1.0F) * std::pow(std::max(e.time, 0.0F), e.decay_curve);
      }
      break;
    case 4:
      if (e.sustain_fade > 0.001F) e.fade_gain *= e.fade_coeff;
      e.level = e.sustain * e.fade_gain;
      if (e.loop_amount > 0.02F) {
        advance(e, loop_time(e));
        if (e.time >= 1.0F) {
          e.time = 0.0F;
          e.stage = 1;
          // The next attack begins at the faded sustain level, so the loop makes no step.
          e.start_level = e.level;
          e.fade_gain = 1.0F;
        }
      }
      break;
    case 5:
      advance(e, e.release);
      if (e.time >= 1.0F) {
        e.stage = 0;
        e.level = 0.0F;
      } else {
        e.level = (1.0F - std::pow(shaped(e.time, e.release), e.release_curve)) * e.release_level;
      }
      break;
    default: e.level = 0.0F; break;
  }
  return e.level * e.velocity_scale;
}

// Leaves level, start_level and the sustain fade coefficient's work undone, so only stage and time
// are current afterwards.
void advance_envelope_timing(VoiceEnvelope& e) noexcept {
  switch (e.stage) {
    case 1:
      advance(e, e.attack);
      if (e.time >= 1.0F) { e.time = 0.0F; e.stage = 2; }
      break;
    case 2:
      advance(e, e.hold);
      if (e.time >= 1.0F) { e.time = 0.0F; e.stage = 3; }
      break;
    case 3:
      advance(e, e.decay);
      if (e.time >= 1.0F) { e.time = 0.0F; e.stage = 4; }
      break;
    case 4:
      if (e.loop_amount > 0.02F) {
        advance(e, loop_time(e));
        if (e.time >= 1.0F) { e.time = 0.0F; e.stage = 1; e.fade_gain = 1.0F; }
      }
      break;
    case 5:
      advance(e, e.release);
      if (e.time >= 1.0F) e.stage = 0;
      break;
    default: break;
  }
}

namespace {

// The step advance() adds for setting `t`, the same float every tick.
float step_of(const VoiceEnvelope& e, float t) noexcept {
  return 1.0F / (std::max(t * e.time_scale, 0.0002F) * e.sample_rate);
}

// Moves e.time by `inc` for up to `n` ticks; true when it reached 1 (the
// tick that did is counted).
bool run_stage(VoiceEnvelope& e, float inc, std::uint32_t& n) noexcept {
  // Adds one step at a time: n * inc would round differently and could end the stage on another
  // tick. The ticks left in n go to the next stage.
  while (n > 0) {
    --n;
    e.time += inc;
    if (e.time >= 1.0F) return true;
  }
  return false;
}

}  // namespace

// Each pass spends ticks on one stage until it ends or n runs out. With 10 ticks of attack left
// and n = 64, the other 54 go to hold. Levels inside a ramp are skipped, since nothing later
// depends on them.
void tick_voice_envelope_times(VoiceEnvelope& e, std::uint32_t n) noexcept {
  // Set when the last tick left a level that tick_voice_envelope would have
  // computed from the time (stages 1, 3 and 5 between their ends).
  bool level_due = false;
  while (n > 0) {
    switch (e.stage) {
      case 1:
        level_due = !run_stage(e, step_of(e, e.attack), n);
        if (!level_due) {
          e.time = 0.0F;
          e.level = 1.0F;
          e.stage = 2;
        }
        break;
      case 2:
        e.level = 1.0F;
        level_due = false;
        if (run_stage(e, step_of(e, e.hold), n)) {
          e.time = 0.0F;
          e.stage = 3;
        }
        break;
      case 3:
        level_due = !run_stage(e, step_of(e, e.decay), n);
        if (!level_due) {
          e.time = 0.0F;
          e.level = e.sustain;
          e.stage = 4;
        }
        break;
      case 4:
        level_due = false;
        if (!(e.loop_amount > 0.02F)) {
          if (e.sustain_fade > 0.001F) {
            // Multiplied tick by tick to keep the rounding of single ticks.
            for (; n > 0; --n) e.fade_gain *= e.fade_coeff;
          } else {
            n = 0;
          }
          e.level = e.sustain * e.fade_gain;
          break;
        }
        {
          const float inc = step_of(e, loop_time(e));
          while (n > 0) {
            --n;
            if (e.sustain_fade > 0.001F) e.fade_gain *= e.fade_coeff;
            e.level = e.sustain * e.fade_gain;
            e.time += inc;
            if (e.time >= 1.0F) {
              e.time = 0.0F;
              e.stage = 1;
              e.start_level = e.level;
              e.fade_gain = 1.0F;
              break;
            }
          }
        }
        break;
      case 5:
        level_due = !run_stage(e, step_of(e, e.release), n);
        if (!level_due) {
          e.stage = 0;
          e.level = 0.0F;
        }
        break;
      default:
        e.level = 0.0F;
        level_due = false;
        n = 0;
        break;
    }
  }
  if (!level_due) return;
  // Only stages 1, 3 and 5 can arrive here, so the default is the release.
  switch (e.stage) {
    case 1:
      e.level = e.start_level + (1.0F - e.start_level) * std::pow(shaped(e.time, e.attack), e.attack_curve);
      break;
    case 3: e.level = 1.0F + (e.sustain - 1.0F) * std::pow(std::max(e.time, 0.0F), e.decay_curve); break;
    default: e.level = (1.0F - std::pow(shaped(e.time, e.release), e.release_curve)) * e.release_level; break;
  }
}

void advance_envelope_timing_times(VoiceEnvelope& e, std::uint32_t n) noexcept {
  while (n > 0) {
    switch (e.stage) {
      case 1:
        if (run_stage(e, step_of(e, e.attack), n)) {
          e.time = 0.0F;
          e.stage = 2;
        }
        break;
      case 2:
        if (run_stage(e, step_of(e, e.hold), n)) {
          e.time = 0.0F;
          e.stage = 3;
        }
        break;
      case 3:
        if (run_stage(e, step_of(e, e.decay), n)) {
          e.time = 0.0F;
          e.stage = 4;
        }
        break;
      case 4:
        if (!(e.loop_amount > 0.02F)) {
          // Without the loop, sustain has no end of its own, so the remaining ticks change
          // nothing.
          n = 0;
        } else if (run_stage(e, step_of(e, loop_time(e)), n)) {
          e.time = 0.0F;
          e.stage = 1;
          e.fade_gain = 1.0F;
        }
        break;
      case 5:
        if (run_stage(e, step_of(e, e.release), n)) e.stage = 0;
        break;
      default: n = 0; break;
    }
  }
}

float envelope_display_position(const VoiceEnvelope& e) noexcept {
  if (e.stage == 0) return 0.0F;
  // Logarithmic segment width: 0.5 ms or less gets the minimum 0.06, 0.05 s about 0.47, and 10 s
  // or more gets 1.
  const auto w = [](float t) {
    if (t <= 0.0005F) return 0.06F;
    return std::max(0.06F, std::clamp(std::log(t / 0.0005F) / std::log(20000.0F), 0.0F, 1.0F));
  };
  const float wa = w(e.attack), wh = w(e.hold), wd = w(e.decay), wr = w(e.release);
  const float p = std::clamp(e.time, 0.0F, 1.0F);
  const float total = wa + wh + wd + 0.9F + wr;
  float pos = 0.0F;
  switch (e.stage) {
    case 1: pos = wa * p; break;
    case 2: pos = wa + wh * p; break;
    case 3: pos = wa + wh + wd * p; break;
    // Sustain shows no progress; the marker rests in the middle of its fixed 0.9 width.
    case 4: pos = wa + wh + wd + 0.45F; break;
    default: pos = wa + wh + wd + 0.9F + wr * p; break;
  }
  return std::clamp(pos / total, 0.0F, 1.0F);
}

float tick_voice_lfo(VoiceLfo& l, float sr) noexcept {
  l.phase += l.rate / std::max(sr, 1.0F);
  // Subtracting the floor also wraps a rate above the sample rate, where one step passes several
  // cycles.
  if (l.phase >= 1.0F) l.phase -= std::floor(l.phase);
  float r = 0.0F;
  switch (l.shape) {
    case 1: r = 2.0F * std::fabs(2.0F * l.phase - 1.0F) - 1.0F; break;
    case 2: r = 1.0F - 2.0F * l.phase; break;
    case 3:
    case 4: {
      const auto s = static_cast<std::int32_t>(8.0F * l.phase);
      // A new value is taken only when one of the 8 steps per cycle is entered; step -1 forces one
      // on the first tick. Shape 3 repeats the same pattern each cycle, shape 4 draws at random.
      if (s != l.step) {
        l.step = s;
        l.held = l.shape == 3 ? std::sin(77.3F * static_cast<float>(s))
                              : 2.0F * (static_cast<float>(xs(l.random_state)) * 0x1p-32F) - 1.0F;
      }
      r = l.held;
      break;
    }
    case 5: {
      const float x = 16.0F * l.phase;
      const float fl = std::floor(x);
      const auto i = static_cast<std::size_t>(static_cast<std::int64_t>(fl) & 15);
      r = l.table[i] + (l.table[(i + 1) % 16] - l.table[i]) * (x - fl);
      break;
    }
    default: r = std::sin(2.0F * std::numbers::pi_v<float> * l.phase); break;
  }
  // The coefficient is cached by rate alone, so a change of smoothing takes effect only once
  // smooth_rate differs from sr again.
  if (sr != l.smooth_rate) {
    l.smooth_rate = sr;
    l.smooth_coeff = l.smoothing <= 0.0001F
                         ? 1.0F
                         : std::clamp(1.0F - std::exp(-1.0F / (std::max(sr, 1.0F) *
                                                               (0.35F * l.smoothing * l.smoothing + 0.0005F))),
                                      0.0F, 1.0F);
  }
  const float before = l.output;
  l.output += l.smooth_coeff * (r - l.output);
  return before;
}

}  // namespace kv::synth
