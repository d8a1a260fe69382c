// The analog oscillator: band-limited saw, pulse and triangle with sub
// oscillator, hard sync, drift and vintage wander; sample by sample and as
// unison lanes.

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
using detail::same_bits;

}  // namespace

namespace detail {

// The waveform is read at the phase from before this sample's step. The phase then moves on or
// restarts under sync, and the sub, vintage gain and low-pass act on the finished value. Sine and
// saw leave tri_state alone, as only the triangle integrates.
float render_analog(AnalogOsc& a, float sr) noexcept {
  float factor = 1.0F;
  if (a.drift >= 0.001F) {
    // A leaky random walk: each sample adds at most drift · 5e-4, and the 0.9995 factor pulls it
    // back toward zero. The clamp holds the detune within 3 %, so 440 Hz stays between 426.8 and
    // 453.2 Hz.
    a.drift_walk = std::clamp((a.drift * bipolar24(lcg_next(a.drift_rng)) * 5e-4F + a.drift_walk) * 0.9995F, -0.03F, 0.03F);
    factor = 1.0F + a.drift_walk;
  }
  // Cycles per sample, e.g. 440 Hz at 48000 gives 0.00917, or 0.0183 with a sync ratio of 2. The
  // cap of half a cycle means a phase below 1 passes 1 at most once per step.
  const float dt = std::clamp(factor * a.freq_hz * (a.sync != 0 ? a.sync_ratio : 1.0F) / sr, 0.0F, 0.5F);
  const float v = a.phase;
  float y = 0.0F;
  switch (a.waveform) {
    case 0: y = std::sin(kOscillatorTwoPi * v); break;
    case 1: {
      const float sq = pulse_value(v, 0.5F, dt);
      // The triangle is the square summed up: half a cycle lasts 0.5 / dt samples of 4 · dt each,
      // a travel of 2, from −1 to 1. The leak of dt / 2 scales with pitch, so an offset fades over
      // the same number of cycles at any frequency.
      a.tri_state = (1.0F - dt / 2.0F) * (sq * 4.0F * dt + a.tri_state);
      y = std::clamp(a.tri_state, -1.0F, 1.0F);
      break;
    }
    case 2: y = 2.0F * v - 1.0F - poly_blep(v, dt); break;
    // Width and offset are each limited when set, but their sum is not: 0.95 + 0.45 = 1.4 comes
    // back to 0.95 here, which keeps both edges inside the cycle.
    case 3: y = pulse_value(v, std::clamp(a.pulse_width + a.pwm_offset, 0.05F, 0.95F), dt); break;
    default: y = bipolar24(lcg_next(a.noise_rng)); break;
  }
  float sub = 0.0F;
  if (a.sub_mode != 0 && a.sub_level >= 0.001F) {
    // The sub follows the played frequency without drift or sync ratio: at 440 Hz, mode 3 runs at
    // 110 Hz and the others at 220 Hz. Its phase advances before it is read, and stands still
    // while the sub is off.
    const float sdt = std::clamp(a.freq_hz * (a.sub_mode == 3 ? 0.25F : 0.5F) / sr, 0.0F, 0.5F);
    a.sub_phase = wrap01(a.sub_phase + sdt);
    sub = (a.sub_mode == 2 ? pulse_value(a.sub_phase, 0.5F, sdt) : std::sin(kOscillatorTwoPi * a.sub_phase)) * a.sub_level;
  }
  bool restarted = false;
  if (a.sync != 0) {
    const float inc = std::clamp(a.sync_master_hz / sr, 0.0F, 0.5F);
    a.sync_phase += inc;
    if (a.sync_phase >= 1.0F) {
      a.sync_phase -= 1.0F;
      // sync_phase / inc is the part of this sample that lies after the master's wrap, so the
      // phase lands where a restart at that instant would have put it. With inc 0.01 and
      // sync_phase going from 0.997 to 1.007, 0.007 is left, 0.7 of a sample; a dt of 0.025 then
      // gives 0.0175.
      a.phase = inc > 0.0F ? dt * (a.sync_phase / inc) : 0.0F;
      a.tri_state = 0.0F;
      restarted = true;
    }
  }
  // A restarted phase already holds its share of this sample; adding dt as well would put it up to
  // a whole step ahead.
  if (!restarted) a.phase = wrap01(a.phase + dt);
  float out = y + sub;
  if (a.vintage >= 0.001F) out *= 1.0F + a.vintage * bipolar24(lcg_next(a.vintage_rng)) * 0.015F;
  if (a.brightness < 0.999F) {
    // The power and exponential are only worked out again when brightness or sample rate changes.
    // Brightness 0, 0.5 and 1 map to cutoffs of 200, 2000 and 20000 Hz.
    if (!(a.brightness == a.lowpass_key && sr == a.lowpass_rate)) {
      a.lowpass_key = a.brightness;
      a.lowpass_rate = sr;
      const float cutoff = 200.0F * std::pow(100.0F, a.brightness);
      a.lowpass_coeff = 1.0F - std::exp(-kOscillatorTwoPi * cutoff / sr);
    }
    out = (out - a.lowpass_state) * a.lowpass_coeff + a.lowpass_state;
  }
  // Stored even when the filter is bypassed, and before the clamp, so that turning brightness down
  // picks up from the latest sample instead of an old one.
  a.lowpass_state = out;
  return std::clamp(out, -1.0F, 1.0F);
}

// Under sync the master keeps the played pitch while sync_ratio speeds up only the synced phase,
// so both frequencies have to be set together.
void set_analog_frequency(AnalogOsc& a, float hz) noexcept { a.freq_hz = a.sync_master_hz = std::max(hz, 0.0F); }

void render_analog_block(AnalogOsc& a, const float* hz, std::size_t n, float sample_rate, float* out) noexcept {
  for (std::size_t j = 0; j < n; ++j) {
    set_analog_frequency(a, hz[j]);
    out[j] = render_analog(a, sample_rate);
  }
}

// An unknown name changes nothing. Out-of-range choices differ: a waveform byte of 7 becomes 4
// (noise), while a sub_mode byte of 7 becomes 0 (off). The filter coefficient needs no flag here,
// as the renderers compare its key.
void set_analog(AnalogOsc& a, std::string_view n, float x) noexcept {
  if (n == "sync") a.sync = x > 0.5F ? 1 : 0;
  else if (n == "drift") a.drift = c01(x);
  else if (n == "vintage") a.vintage = c01(x);
  else if (n == "waveform") a.waveform = static_cast<std::uint8_t>(std::min<std::uint32_t>(byte_of(x), 4));
  else if (n == "sub_mode") a.sub_mode = static_cast<std::uint8_t>(byte_of(x) < 4 ? byte_of(x) : 0);
  else if (n == "sub_level") a.sub_level = c01(x);
  else if (n == "pwm_amount") a.pwm_offset = std::isnan(x) ? 0.0F : std::clamp(x, -0.45F, 0.45F);
  else if (n == "brightness") a.brightness = c01(x);
  else if (n == "sync_ratio") a.sync_ratio = std::isnan(x) ? 1.0F : std::clamp(x, 1.0F, 16.0F);
  else if (n == "pulse_width") a.pulse_width = std::isnan(x) ? 0.5F : std::clamp(x, 0.05F, 0.95F);
  else if (n == "start_phase") a.start_phase = fracf(x);
}

}  // namespace detail

namespace {

#if defined(__SSE2__)
using detail::wrap01_4;

// ---- analog unison side by side ------------------------------------------
//
// Up to four analog oscillators of one setting in the lanes of a vector, each
// lane the scalar render's operations in its order (std::clamp's and
// std::max's comparisons as written, so NaN passes where it passes there);
// the sines are taken lane by lane with std::sin.

using U4 = std::uint32_t __attribute__((vector_size(16)));

// Both comparisons are false for NaN, so v comes through unchanged; a form such as v >= lo ? v :
// lo would turn it into a bound.
F4 oscillator_clamp4(F4 v, F4 lo, F4 hi) noexcept { return v < lo ? lo : (hi < v ? hi : v); }
// The shift leaves 24 bits, which a float holds exactly and which read the same as signed. The
// result lies in [−1, 1): 0x80000000 gives 0.
F4 bipolar24_4(U4 x) noexcept {
  return __builtin_convertvector(reinterpret_cast<I4>(x >> 8), F4) * splat4(0x1p-24F) * splat4(2.0F) - splat4(1.0F);
}
U4 lcg4(U4& x) noexcept {
  x = x * 1664525u + 1013904223u;
  return x;
}

// Smooths an upward step at phase 0 over one sample on either side. With dt 0.01, x = 0.995 gives
// 0.25 and x = 0.005 gives −0.25. Both quotients are computed in every lane; at dt 0 neither
// window matches a phase in [0, 1), so the selection drops them.
F4 poly_blep4(F4 x, F4 dt) noexcept {
  const F4 one = splat4(1.0F);
  const F4 u = x / dt;
  const F4 below = splat4(2.0F) * u - u * u - one;
  const F4 v = (x - one) / dt;
  const F4 above = v * v + splat4(2.0F) * v + one;
  return x < dt ? below : (x > one - dt ? above : splat4(0.0F));
}

// The rise at phase 0 adds a correction and the fall at w subtracts one, measured from w and
// wrapped: v = 0.1 and w = 0.25 give u = 0.85.
F4 pulse_value4(F4 v, F4 w, F4 dt) noexcept {
  const F4 y = (v < w ? splat4(1.0F) : splat4(-1.0F)) + poly_blep4(v, dt);
  F4 u = v - w;
  u = u < splat4(0.0F) ? u + splat4(1.0F) : u;
  return y - poly_blep4(u, dt);
}

F4 sin_turns4(F4 v) noexcept {
  F4 y;
  for (std::size_t l = 0; l < 4; ++l) y[l] = std::sin(kOscillatorTwoPi * v[l]);
  return y;
}

// Covers the settings that run_analog_lanes reads from the first oscillator on behalf of all
// lanes. A setting added to the render must be compared here too, or the copies would play with
// the main one's value. Phases, random states and frequencies may differ, as they are loaded per
// lane.
bool same_analog_setting(const AnalogOsc& a, const AnalogOsc& b) noexcept {
  return a.waveform == b.waveform && a.sub_mode == b.sub_mode && a.sync == b.sync && same_bits(a.drift, b.drift) &&
         same_bits(a.vintage, b.vintage) && same_bits(a.brightness, b.brightness) &&
         same_bits(a.pulse_width, b.pulse_width) && same_bits(a.pwm_offset, b.pwm_offset) &&
         same_bits(a.sub_level, b.sub_level) && same_bits(a.sync_ratio, b.sync_ratio);
}

// One group of lanes over n samples, as render_analog after each sample's
// frequency; lanes past `count` repeat lane 0 and are not written back.
void run_analog_lanes(std::span<AnalogOsc* const> osc, std::span<const float* const> hz, std::size_t n, float sr,
                      std::span<float* const> out) noexcept {
  const std::size_t count = osc.size();
  const auto lane = [&](std::size_t l) { return l < count ? l : 0; };
  F4 phase, tri, drift_walk, lowpass, sub_phase, sync_phase;
  U4 noise_rng, drift_rng, vintage_rng;
  for (std::size_t l = 0; l < 4; ++l) {
    const AnalogOsc& a = *osc[lane(l)];
    phase[l] = a.phase;
    tri[l] = a.tri_state;
    drift_walk[l] = a.drift_walk;
    lowpass[l] = a.lowpass_state;
    sub_phase[l] = a.sub_phase;
    sync_phase[l] = a.sync_phase;
    noise_rng[l] = a.noise_rng;
    drift_rng[l] = a.drift_rng;
    vintage_rng[l] = a.vintage_rng;
  }
  AnalogOsc& s = *osc[0];
  const F4 zero = splat4(0.0F);
  const F4 one = splat4(1.0F);
  const F4 vsr = splat4(sr);
  const bool drifting = s.drift >= 0.001F;
  const bool sub_on = s.sub_mode != 0 && s.sub_level >= 0.001F;
  const bool vintage = s.vintage >= 0.001F;
  const bool dim = s.brightness < 0.999F;
  // Done once ahead of the loop, since brightness and rate hold for the block.
  if (dim && !(s.brightness == s.lowpass_key && sr == s.lowpass_rate)) {
    s.lowpass_key = s.brightness;
    s.lowpass_rate = sr;
    const float cutoff = 200.0F * std::pow(100.0F, s.brightness);
    s.lowpass_coeff = 1.0F - std::exp(-kOscillatorTwoPi * cutoff / sr);
  }
  const F4 ratio = splat4(s.sync != 0 ? s.sync_ratio : 1.0F);
  const F4 width = splat4(std::clamp(s.pulse_width + s.pwm_offset, 0.05F, 0.95F));
  const F4 sub_ratio = splat4(s.sub_mode == 3 ? 0.25F : 0.5F);
  // Declared outside the loop because the last sample's frequency is written back afterwards.
  F4 freq = zero;
  for (std::size_t j = 0; j < n; ++j) {
    F4 f;
    for (std::size_t l = 0; l < 4; ++l) f[l] = hz[lane(l)][j];
    freq = f < zero ? zero : f;
    F4 factor = one;
    if (drifting) {
      drift_walk = oscillator_clamp4((splat4(s.drift) * bipolar24_4(lcg4(drift_rng)) * splat4(5e-4F) + drift_walk) * splat4(0.9995F),
                          splat4(-0.03F), splat4(0.03F));
      factor = one + drift_walk;
    }
    const F4 dt = oscillator_clamp4(factor * freq * ratio / vsr, zero, splat4(0.5F));
    const F4 v = phase;
    F4 y;
    switch (s.waveform) {
      case 0: y = sin_turns4(v); break;
      case 1: {
        const F4 sq = pulse_value4(v, splat4(0.5F), dt);
        tri = (one - dt / splat4(2.0F)) * (sq * splat4(4.0F) * dt + tri);
        y = oscillator_clamp4(tri, splat4(-1.0F), one);
        break;
      }
      case 2: y = splat4(2.0F) * v - one - poly_blep4(v, dt); break;
      case 3: y = pulse_value4(v, width, dt); break;
      default: y = bipolar24_4(lcg4(noise_rng)); break;
    }
    F4 sub = zero;
    if (sub_on) {
      const F4 sdt = oscillator_clamp4(freq * sub_ratio / vsr, zero, splat4(0.5F));
      sub_phase = wrap01_4(sub_phase + sdt);
      sub = (s.sub_mode == 2 ? pulse_value4(sub_phase, splat4(0.5F), sdt) : sin_turns4(sub_phase)) * splat4(s.sub_level);
    }
    I4 restarted = I4{0, 0, 0, 0};
    if (s.sync != 0) {
      // The master runs at the lane's own frequency, matching what set_analog_frequency stores for
      // the scalar render.
      const F4 inc = oscillator_clamp4(freq / vsr, zero, splat4(0.5F));
      sync_phase += inc;
      restarted = sync_phase >= one;
      sync_phase = restarted ? sync_phase - one : sync_phase;
      // Computed for every lane, though only those that wrapped take it.
      const F4 restart_at = inc > zero ? dt * (sync_phase / inc) : zero;
      phase = restarted ? restart_at : phase;
      tri = restarted ? zero : tri;
    }
    phase = restarted ? phase : wrap01_4(phase + dt);
    F4 o = y + sub;
    if (vintage) o *= one + splat4(s.vintage) * bipolar24_4(lcg4(vintage_rng)) * splat4(0.015F);
    if (dim) o = (o - lowpass) * splat4(s.lowpass_coeff) + lowpass;
    lowpass = o;
    const F4 r = oscillator_clamp4(o, splat4(-1.0F), one);
    for (std::size_t l = 0; l < count; ++l) out[l][j] = r[l];
  }
  for (std::size_t l = 0; l < count; ++l) {
    AnalogOsc& a = *osc[l];
    a.phase = phase[l];
    a.tri_state = tri[l];
    a.drift_walk = drift_walk[l];
    a.lowpass_state = lowpass[l];
    a.sub_phase = sub_phase[l];
    a.sync_phase = sync_phase[l];
    a.noise_rng = noise_rng[l];
    a.drift_rng = drift_rng[l];
    a.vintage_rng = vintage_rng[l];
    if (n > 0) a.freq_hz = a.sync_master_hz = freq[l];
    // The copies get the coefficient with its key, so a later scalar render of one of them need
    // not work it out again.
    if (dim) {
      a.lowpass_key = s.lowpass_key;
      a.lowpass_rate = s.lowpass_rate;
      a.lowpass_coeff = s.lowpass_coeff;
    }
  }
}
#endif

}  // namespace

bool render_analog_unison_block(Oscillator& main, std::span<Oscillator> copies, const float* hz,
                                const float* const* copy_hz, std::size_t n, float sample_rate, float* out,
                                float* const* copy_out) noexcept {
#if defined(__SSE2__)
  return detail::run_unison_lanes<AnalogOsc>(main, copies, hz, copy_hz, n, sample_rate, out, copy_out, same_analog_setting,
                                     run_analog_lanes);
#else
  (void)main, (void)copies, (void)hz, (void)copy_hz, (void)n, (void)sample_rate, (void)out, (void)copy_out;
  // Nothing has been rendered and no state has moved, so the caller still has to produce the block
  // another way.
  return false;
#endif
}

}  // namespace kv::synth
