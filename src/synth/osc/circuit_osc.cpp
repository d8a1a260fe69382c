// The analog circuit oscillator: a capacitor ramp with its discharge, the
// components' tolerance spread, warm-up and drift; sample by sample.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>
#include <string_view>

#include "synth/detail/lanes.hpp"
#include "synth/detail/oscillator_families.hpp"
#include "synth/detail/oscillator_kernels.hpp"
#include "synth/osc/oscillator.hpp"
#include "synth/osc/param_values.hpp"

namespace kv::synth {

namespace {

using detail::F4;
using detail::I4;
using detail::splat4;
#if defined(__SSE2__)
using detail::abs4;
using detail::floor_small4;
using detail::fracf4;
using detail::trunc4;
#endif
using detail::kOscillatorTwoPi;
using detail::wrap01;
using detail::bipolar24;
using detail::pulse_value;

// Produces one oscillator voice a sample at a time from state held in a CircuitOsc. Seeding fixes
// the voice's tolerances and generator states, the setters store bounded settings, and
// render_circuit reads both. Each sample moves the warm-up and drift, turns them into a phase
// step, runs the ramp against a jittering threshold, shapes the waveform, adds the sub oscillator,
// then saturates and low-passes. The block form sets the frequency before each sample, so pitch
// can change at every one.
float bipolar23(std::uint32_t x) noexcept { return static_cast<float>(x >> 9) * 0x1p-23F - 1.0F; }
float centred16(std::uint32_t x) noexcept { return static_cast<float>(x >> 16) * 0x1p-16F - 0.5F; }

// ---- analog circuit ------------------------------------------------------

// The tolerance spread and the warm-up deviation are scaled down from the
// component figures so that together they stay within ±10 cents; the
// random drift walk is kept whole.
constexpr float kToleranceScale = 1.0F / 30.0F;
// At 30 degrees of warm-up the thermal factor is about 0.914, so this scale leaves 0.9973, or
// roughly 4.6 cents flat.
constexpr float kWarmupScale = 1.0F / 32.0F;

}  // namespace

namespace detail {

void seed_circuit(CircuitOsc& c, std::uint32_t a) noexcept {
  const float r1 = static_cast<float>((a * 0x661e465u + 0x42d0d7c4u) >> 8) * 0x1p-24F;
  const float r2 = static_cast<float>((a * 0xa1d5d721u + 0xe9260053u) >> 8) * 0x1p-24F;
  const float r3 = static_cast<float>((a * 0x6dcc12adu + 0x3f990996u) >> 8) * 0x1p-24F;
  c.tolerance_a = 1.0F + 0.05F * kToleranceScale * (2.0F * r1 - 1.0F);
  c.tolerance_b = 1.0F + 0.03F * kToleranceScale * (2.0F * r2 - 1.0F);
  c.threshold_tol = 1.0F + 0.01F * (2.0F * r3 - 1.0F);
  // The extremes are 1.001 / 0.99833, about 1.0027, so the spread reaches some 4.6 cents either
  // way.
  c.freq_scale = c.tolerance_b / c.tolerance_a;
  const std::uint32_t g = (a + 1u) * 0x9e3779b9u;
  // Separate generator states let one effect draw or stay idle without shifting the others'
  // sequences.
  c.drift_rng = g ^ 0xace1de97u;
  c.vintage_rng = g ^ 0xbeefcafeu;
  c.noise_rng = g ^ 0xdeadbeefu;
}

float render_circuit(CircuitOsc& c, float sr) noexcept {
  // Step of a one-pole follower with a time constant of 30 seconds at any sample rate.
  const float cc = 1.0F / (30.0F * sr);
  c.temperature += (c.temperature_target - c.temperature) * cc;
  c.temperature_target = std::min(c.temperature_target * (1.0F - cc / 2.0F) + 0.08F, 30.0F);
  float factor = 1.0F;
  if (c.drift >= 1e-4F) {
    c.drift_walk = std::clamp((c.drift * bipolar23(lcg_next(c.drift_rng)) * 4e-5F + c.drift_walk) * 0.9997F, -0.06F, 0.06F);
    // First-order form of 2^walk: the walk counts octaves, and its 0.06 limit is about 72 cents.
    factor = 1.0F + c.drift_walk * 0.6931472F;
  }
  const float thermal = 0.02585F / ((c.temperature + 298.15F) * 8.617333e-5F);
  const float warm = 1.0F + (thermal - 1.0F) * kWarmupScale;
  // The lower bound keeps dt above zero for the division by it below; the upper one keeps a step
  // under half a cycle.
  const float dt = std::clamp(factor * warm * c.freq_hz * c.freq_scale * (c.sync != 0 ? c.sync_ratio : 1.0F) / sr, 1e-6F, 0.499F);
  if (c.sync != 0) {
    c.sync_phase += std::clamp(c.sync_master_hz / sr, 1e-6F, 0.499F);
    if (c.sync_phase >= 1.0F) {
      c.sync_phase -= 1.0F;
      // The master's wrap restarts the ramp before this sample's step is added; the sub
      // oscillator's phase runs on.
      c.ramp = 0.0F;
      c.discharge = 0.0F;
      c.tri_state = 0.0F;
    }
  }
  // This draw happens on every sample and shares drift_rng with the walk, so turning drift on also
  // changes the threshold's sequence.
  const float K = std::clamp(1.0F + 0.001F * c.threshold_tol + centred16(lcg_next(c.drift_rng)) * 4e-4F, 0.98F, 1.02F);
  const float ramp_new = c.ramp + dt;
  float f = ramp_new;
  float peak = c.discharge;
  const bool reset = ramp_new >= K;
  if (reset) {
    f = ramp_new - K;
    c.tri_state = 0.0F;
    // Ramp level at the crossing: from 0.95 with dt 0.1 and K 1.0, f is 0.05 and the peak 1.0. The
    // clamp matters when K has jittered below the old ramp, which makes f exceed dt.
    peak = c.ramp + (1.0F - std::clamp(f / dt, 0.0F, 1.0F)) * dt;
  }
  c.ramp = f;
  // The exponentials are recomputed only when brightness or the sample rate changes.
  if (!(c.brightness == c.coeff_key && sr == c.coeff_rate)) {
    c.coeff_key = c.brightness;
    c.coeff_rate = sr;
    c.discharge_decay = std::exp(-1.0F / (3e-6F * sr));
    const float cutoff = 8000.0F + 32000.0F * c.brightness;
    // The exponential form keeps the coefficient below 1 even where the cutoff, up to 40 kHz, lies
    // above half the sample rate.
    c.lowpass_coeff = 1.0F - std::exp(-kOscillatorTwoPi * cutoff / sr);
  }
  c.discharge = peak * c.discharge_decay;
  float y = 0.0F;
  switch (c.waveform) {
    case 0:
      y = 2.0F * f - 1.0F;
      if (reset) y += -2.0F * poly_blep(f, dt) + 0.08F * c.discharge;
      break;
    case 1: y = pulse_value(f, std::clamp(c.pulse_width + c.pwm_offset, 0.05F, 0.95F), dt); break;
    case 2:
      c.tri_state = (1.0F - 0.4F * dt) * ((f < 0.5F ? dt : -dt) * 4.0F + c.tri_state);
      y = std::clamp(1.5F * c.tri_state, -1.0F, 1.0F);
      break;
    case 3: y = std::sin(kOscillatorTwoPi * f); break;
    default: y = bipolar24(lcg_next(c.noise_rng)); break;
  }
  float sub = 0.0F;
  if (c.sub_level >= 1e-4F && c.sub_octave != 0) {
    const float sdt = dt * (c.sub_octave == 2 ? 0.25F : 0.5F);
    c.sub_phase = wrap01(c.sub_phase + sdt);
    sub = (c.sub_square != 0 ? pulse_value(c.sub_phase, 0.5F, sdt) : std::sin(kOscillatorTwoPi * c.sub_phase)) * c.sub_level;
  }
  float x = std::clamp((y + sub) * 1.05F, -8.0F, 8.0F);
  float out = 0.952F * rational_tanh(x);
  // At full vintage the gain wavers by at most 0.6 percent.
  if (c.vintage > 1e-4F) out *= 1.0F + c.vintage * centred16(lcg_next(c.vintage_rng)) * 0.012F;
  c.lowpass_state += (out - c.lowpass_state) * c.lowpass_coeff;
  return c.lowpass_state;
}

// Also overwrites the master frequency, so a "sync_freq" value lasts only until the next call.
void set_circuit_frequency(CircuitOsc& c, float hz) noexcept { c.freq_hz = c.sync_master_hz = std::max(hz, 0.1F); }

void render_circuit_block(CircuitOsc& c, const float* hz, std::size_t n, float sample_rate, float* out) noexcept {
  for (std::size_t j = 0; j < n; ++j) {
    set_circuit_frequency(c, hz[j]);
    out[j] = render_circuit(c, sample_rate);
  }
}

void set_circuit(CircuitOsc& c, std::string_view n, float x) noexcept {
  if (n == "waveform") {
    // Parameter order is sine, triangle, saw, pulse; from 4 up it selects noise.
    constexpr std::array<std::uint8_t, 4> map = {3, 2, 0, 1};
    const std::uint32_t h = byte_of(x);
    c.waveform = h < 4 ? map[h] : 4;
  } else if (n == "sub_mode") {
    switch (byte_of(x)) {
      case 1: c.sub_octave = 1; c.sub_square = 0; break;
      case 2: c.sub_octave = 1; c.sub_square = 1; break;
      case 3: c.sub_octave = 2; c.sub_square = 0; break;
      default: c.sub_octave = 0; c.sub_square = 0; break;
    }
  } else if (n == "pwm_mod" || n == "pwm_amount") {
    // NaN is replaced first because std::clamp would let it through.
    c.pwm_offset = std::isnan(x) ? 0.0F : std::clamp(x, -0.45F, 0.45F);
  } else if (n == "sync_freq") {
    c.sync_master_hz = std::max(std::isnan(x) ? 0.1F : x, 0.1F);
  } else if (n == "sub_octave") {
    c.sub_octave = static_cast<std::uint8_t>(std::min<std::uint32_t>(byte_of(x), 2));
    // Always picks the square sub, so whichever of "sub_mode" and "sub_octave" is set last decides
    // the shape.
    c.sub_square = 1;
  } else if (n == "sync") c.sync = x > 0.5F ? 1 : 0;
  else if (n == "drift") c.drift = c01(x);
  else if (n == "vintage") c.vintage = c01(x);
  else if (n == "sub_level") c.sub_level = c01(x);
  else if (n == "brightness") c.brightness = c01(x);
  else if (n == "sync_ratio") c.sync_ratio = std::isnan(x) ? 1.0F : std::clamp(x, 1.0F, 16.0F);
  else if (n == "pulse_width") c.pulse_width = std::isnan(x) ? 0.5F : std::clamp(x, 0.05F, 0.95F);
  else if (n == "start_phase") c.start_phase = fracf(x);
}

}  // namespace detail

}  // namespace kv::synth
