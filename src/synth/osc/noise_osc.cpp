// The noise oscillator: white, pink and looped noise per channel, filtered,
// tilted, sample-held, gated and bursting, in stereo; sample by sample.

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

// Rounding to float turns states of 0xFFFFFF80 and above into 2^32, so the result runs from 0 to 1
// with both ends included.
float uni32(std::uint32_t x) noexcept { return static_cast<float>(x) * 0x1p-32F; }

// ---- noise ---------------------------------------------------------------

void reseed_noise(NoiseOsc& o, float x) noexcept {
  const std::uint32_t d = (static_cast<std::uint32_t>(255.0F * c01(x)) * 0x85EBCA6Bu) & ~1u;
  const std::uint32_t e = d ^ 0x9E3779B8u;
  // An unchanged seed step ends here, so sending the same seed again does not restart generators
  // that are running.
  if (e == o.seed_hash) return;
  o.seed_hash = e;
  // The low bit is set because a xorshift state of zero never leaves zero. The pink rows and
  // pink_sum must be cleared together, since the sum is only kept up by differences.
  o.ch[0].rng = e | 1u;
  o.ch[0].pink_rows = {};
  o.ch[0].pink_sum = 0.0F;
  o.ch[0].pink_counter = 0;
  o.ch[1].rng = d ^ 0xB9E39297u;
  if (o.ch[1].rng == 0) o.ch[1].rng = 1;
  o.ch[1].pink_rows = {};
  o.ch[1].pink_sum = 0.0F;
  o.ch[1].pink_counter = 0;
}

float noise_bipolar(std::uint32_t& x) noexcept {
  return uni32(xorshift_next(x)) * 2.0F - 1.0F;
}

float noise_channel(NoiseOsc& o, NoiseChannel& c) noexcept {
  const auto& loop = shared_tables().noise_loop;
  // The step runs from 0.0005 (rate and density 0, a new value about every 2000 samples) to 2.0
  // (both 1, a new value each sample). As it can exceed 1, the wrap subtracts the floor and not
  // just 1.
  c.hold_phase += (o.rate * 1.75F + 0.25F) * (o.density * o.density * 0.998F + 0.002F);
  if (c.hold_phase >= 1.0F) {
    c.hold_phase -= std::floor(c.hold_phase);
    float v = 0.0F;
    const auto pink_step = [&]() {
      c.pink_counter += 1;
      // Trailing zeros of the counter pick the row to renew: 12 is binary 1100 and renews row 2.
      // Row 0 thus changes every second step and row 6 every 128th; multiples of 128 renew no row.
      const int row = c.pink_counter == 0 ? 32 : std::countr_zero(c.pink_counter);
      float w = 0.0F;
      if (row <= 6) {
        w = noise_bipolar(c.rng);
        c.pink_sum += w - c.pink_rows[static_cast<std::size_t>(row)];
        c.pink_rows[static_cast<std::size_t>(row)] = w;
      } else {
        w = uni32(c.rng) * 2.0F - 1.0F;
      }
      return w;
    };
    const auto read_loop = [&]() {
      const float s = loop[c.table_pos % 2048];
      c.table_pos += 1;
      // Past its end the loop is entered again at a random place, so it has no fixed period.
      if (c.table_pos > 2047) c.table_pos = xorshift_next(c.rng) & 2047u;
      return s;
    };
    switch (o.color) {
      case 0: v = noise_bipolar(c.rng); break;
      case 1: {
        const float w = pink_step();
        v = 0.375F * (w + c.pink_sum);
        break;
      }
      case 2:
        c.brown_state = std::clamp(c.brown_state + 0.05F * noise_bipolar(c.rng), -1.0F, 1.0F);
        v = 3.0F * c.brown_state;
        break;
      case 3: {
        const float w = pink_step();
        v = 0.12F * noise_bipolar(c.rng) + 0.7F * 0.375F * (w + c.pink_sum);
        break;
      }
      default: v = read_loop(); break;
    }
    if (o.smp > 0.001F) v += read_loop() * o.smp * 1.2F;
    c.held = v;
  }
  float x = c.held;
  if (o.crackle > 1e-4F) {
    // Crackle runs per sample, outside the hold. At crackle 1 a burst starts with chance 0.004
    // and, if not struck again, ends after 62 samples, when 0.86^62 falls below 1e-4.
    if (0.004F * o.crackle > uni32(xorshift_next(c.rng))) c.crackle_env = 1.0F;
    if (c.crackle_env > 0.0F) {
      x += noise_bipolar(c.rng) * c.crackle_env * 2.5F * o.crackle;
      c.crackle_env *= 0.86F;
      if (c.crackle_env < 1e-4F) c.crackle_env = 0.0F;
    }
  }
  // hp_state follows the low part of x, so x - hp_state is the high part. band_state smooths that
  // using the hp_state just updated, so these lines must keep their order.
  c.hp_state += o.hp_coeff * (x - c.hp_state);
  c.band_state += o.lp_coeff * ((x - c.hp_state) - c.band_state);
  c.tilt_state += o.tilt_coeff * (c.band_state - c.tilt_state);
  float v = c.band_state;
  // Tilt 0.5 leaves the band as it is, 1 adds 1.5 times the part above tilt_state, and 0 leaves
  // tilt_state alone.
  const float t = (o.tilt - 0.5F) * 2.0F;
  if (t >= 0.0F) v += t * (v - c.tilt_state) * 1.5F;
  else v += -t * (c.tilt_state - v);
  if (o.gate > 1e-4F && std::fabs(v) < 0.6F * o.gate) v *= 1.0F - o.gate;
  return v;
}

}  // namespace

namespace detail {

float render_noise(NoiseOsc& o, float sr) noexcept {
  float kt = 0.0F;
  // With keytrack 1, an octave above 261.626 Hz adds 0.1003433; 1000^0.1003433 is 2, so the
  // cutoffs double with the pitch.
  if (o.keytrack > 0.0F) kt = o.keytrack * std::log2(std::max(o.freq_hz / 261.626F, 1e-4F)) * 0.1003433F;
  const float hp = std::clamp(o.hp + kt, 0.0F, 1.0F);
  const float lp = std::clamp(o.lp + kt, 0.0F, 1.0F);
  // A NaN in slot 0 equals nothing, which forces the coefficients to be computed on a new
  // oscillator's first sample.
  if (!(hp == o.cached_inputs[0]) || lp != o.cached_inputs[1] || o.burst != o.cached_inputs[2] || sr != o.cached_inputs[3]) {
    o.cached_inputs = {hp, lp, o.burst, sr};
    o.hp_coeff = std::clamp(1.0F - std::exp(-kOscillatorTwoPi * 20.0F * std::pow(1000.0F, hp) / sr), 0.0F, 1.0F);
    o.lp_coeff = std::clamp(1.0F - std::exp(-kOscillatorTwoPi * 20.0F * std::pow(1000.0F, lp) / sr), 0.0F, 1.0F);
    o.tilt_coeff = std::clamp(1.0F - std::exp(-kOscillatorTwoPi * 900.0F / sr), 0.0F, 1.0F);
    o.burst_decay = std::exp(-1.0F / ((o.burst * 0.5F + 0.002F) * sr));
  }
  const float l = noise_channel(o, o.ch[0]);
  const float r = noise_channel(o, o.ch[1]);
  float env = 1.0F;
  if (o.loop == 0) {
    // Rendering only lowers burst_env; the note reset puts it back to 1.
    o.burst_env *= o.burst_decay;
    env = o.burst_env;
  }
  o.drift_lfo_phase = wrap01(o.drift_lfo_phase + 0.37F / sr);
  const float wobble = 1.0F + std::sin(kOscillatorTwoPi * o.drift_lfo_phase) * o.drift * 0.25F;
  // decorr 0 makes the right side equal the left, and 1 uses the second channel alone.
  o.right_out = (r * o.decorr + l * (1.0F - o.decorr)) * env * wobble;
  return l * env * wobble;
}

void set_noise_frequency(NoiseOsc& o, float hz) noexcept { o.freq_hz = hz; }

void render_noise_block(NoiseOsc& o, const float* hz, std::size_t n, float sample_rate, float* out,
                        float* right) noexcept {
  for (std::size_t j = 0; j < n; ++j) {
    set_noise_frequency(o, hz[j]);
    out[j] = render_noise(o, sample_rate);
    if (right != nullptr) right[j] = o.right_out;
  }
}

void set_noise(NoiseOsc& o, std::string_view n, float x) noexcept {
  if (n == "hp") o.hp = c01(x);
  else if (n == "lp") o.lp = c01(x);
  else if (n == "smp") o.smp = c01(x);
  else if (n == "tilt") o.tilt = c01(x);
  else if (n == "gate") o.gate = c01(x);
  else if (n == "rate") o.rate = c01(x);
  else if (n == "drift") o.drift = c01(x);
  else if (n == "burst") o.burst = c01(x);
  else if (n == "decorr") o.decorr = c01(x);
  else if (n == "density") o.density = c01(x);
  else if (n == "crackle") o.crackle = c01(x);
  else if (n == "keytrack") o.keytrack = c01(x);
  else if (n == "loop") o.loop = c01(x) >= 0.5F ? 1 : 0;
  else if (n == "color") {
    // The range is checked before the cast, because converting a float that does not fit is
    // undefined: 2.9 gives 2, while 7, -1 and NaN give 0.
    const float t = std::isnan(x) ? 0.0F : std::trunc(x);
    o.color = (t >= 0.0F && t < 5.0F) ? static_cast<std::uint8_t>(t) : 0;
  } else if (n == "seed") reseed_noise(o, x);
}

}  // namespace detail

}  // namespace kv::synth
