/*
 * Turns a stereo input into a mono sum, splits it into two bands and plays each through its own
 * moving delay, then blends the result with the separate dry channels. The setter only stores
 * targets and gains; process_rotary_sample glides the rotor speeds towards those targets and
 * advances the angles. One sine and one cutoff approximation serve the modulation, since several
 * of each are needed per sample. A state has to come from new_mod_delay_state, which sizes the
 * lines and derives the filter and glide coefficients from the sample rate.
 */
#include "dsp/modulation/rotary.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace kv::dsp {

namespace {

// The NaN test comes first because std::clamp would hand NaN back unchanged.
double clamp01(double v) noexcept { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }
double s(double x) noexcept { return rotary_fast_sine(static_cast<float>(x)); }

}  // namespace

// Rounding brings x into -0.5..0.5, then each outer quarter is mirrored about ±0.25, where the
// sine is symmetric. So 0.4 becomes 0.1 with the same sine, and the odd polynomial only has to fit
// -0.25..0.25.
float rotary_fast_sine(float x) noexcept {
  float r = x - std::round(x);
  if (r > 0.25F) r = 0.5F - r;
  if (r < -0.25F) r = -0.5F - r;
  const float r2 = r * r;
  return r * (6.2831855F + r2 * (-41.3417F + r2 * (81.60525F + r2 * (-76.70586F + r2 * 42.058693F))));
}

// Rewrites the exponential as 2^y, puts the whole part of y straight into the float's exponent
// field and uses a polynomial for the fraction. For 7000 Hz at 48 kHz y is about -1.322, so whole
// = -2 and f = 0.678; 0.25 · 1.6 = 0.4 gives 0.6. The clamp keeps the exponent field within normal
// numbers.
float rotary_fast_coefficient(float fc, float sample_rate) noexcept {
  const float y = std::clamp(static_cast<float>(-9.064720283654387 * fc / sample_rate), -126.0F, 126.0F);
  const float whole = std::floor(y);
  const float f = y - whole;
  const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(whole) + 127) << 23;
  const float p =
      1.0F + f * (0.6931472F + f * (0.2402265F + f * (0.05550411F + f * (0.009618129F +
                  f * (0.0013333558F + f * (0.0001540353F + f * 0.000015252734F))))));
  return 1.0F - std::bit_cast<float>(bits) * p;
}

RotaryState new_mod_delay_state(double sample_rate) {
  RotaryState st;
  // The longest delay at full depth is 2.9 ms (drum centre 2.2 plus sweep 0.7), well inside 6 ms.
  const auto n = static_cast<std::size_t>(std::max(std::ceil(0.006 * sample_rate) + 8.0, 8.0));
  st.horn_line = new_circular_line(n);
  st.drum_line = new_circular_line(n);
  st.sample_rate = sample_rate;
  st.horn_centre = 0.0018 * sample_rate;
  st.drum_centre = 0.0022 * sample_rate;
  st.horn_sweep = 0.00054 * sample_rate;
  st.drum_sweep = 0.00042 * sample_rate;
  // 1.97 is twice the default res_radius of 0.985, which the recursion squares; the two must
  // change together or the resonance shifts.
  st.res_coef = 1.97 * std::cos(2.0 * std::numbers::pi * 48.0 / sample_rate);
  st.inverse_rate = 1.0 / sample_rate;
  st.split_coef = 1.0 - std::exp(-2.0 * std::numbers::pi * 800.0 / sample_rate);
  st.horn_up = 1.0 - std::exp(-1.0 / (0.7 * sample_rate));
  st.horn_down = 1.0 - std::exp(-1.0 / sample_rate);
  st.drum_up = 1.0 - std::exp(-1.0 / (1.2 * sample_rate));
  st.drum_down = 1.0 - std::exp(-1.0 / (1.7 * sample_rate));
  return st;
}

void set_mod_delay_params(RotaryState& st, const RotaryParams& p) noexcept {
  if (p.brake > 0.5) {
    st.horn_target = st.drum_target = 0.0;
  } else {
    // A rate of 0.3 gives 2.54 Hz for the horn and 2.105 Hz for the drum.
    st.horn_target = 0.8 + 5.8 * clamp01(p.rate);
    st.drum_target = 0.65 + 4.85 * clamp01(p.rate);
  }
  st.mic = clamp01(p.mic_distance);
  const double d = clamp01(p.depth);
  st.horn_sweep = 0.9 * d * st.sample_rate / 1000.0;
  st.drum_sweep = 0.7 * d * st.sample_rate / 1000.0;
  st.horn_am = 0.35 * d;
  st.drum_am = 0.22 * d;
  st.offset = 0.5 * clamp01(p.width);
  const double b = clamp01(p.balance);
  // Square roots keep the summed power of the two gains constant: a balance of 0.5 gives both
  // about 0.919.
  st.horn_gain = 1.3 * std::sqrt(b);
  st.drum_gain = 1.3 * std::sqrt(1.0 - b);
  st.drive = clamp01(p.drive);
  // Scales the tanh stage so that an input of 1 still comes out as 1. The 3 · drive + 1 here must
  // match the one in process_rotary_sample.
  st.drive_norm = 1.0 / std::tanh(3.0 * st.drive + 1.0);
  st.mix = clamp01(p.mix);
}

StereoSample process_rotary_sample(RotaryState& st, float left, float right) noexcept {
  if (st.mix <= 0.0) return {left, right};
  // The lines and filters have memory: a non-finite sample enters as silence.
  const double a = std::isfinite(left) ? left : 0.0;
  const double b = std::isfinite(right) ? right : 0.0;
  // The coefficient depends on whether the rotor is below or above its target, so spinning up and
  // slowing down take different times.
  st.horn_speed += (st.horn_speed < st.horn_target ? st.horn_up : st.horn_down) * (st.horn_target - st.horn_speed);
  st.drum_speed += (st.drum_speed < st.drum_target ? st.drum_up : st.drum_down) * (st.drum_target - st.drum_speed);
  st.horn_phase += st.horn_speed * st.inverse_rate;
  if (st.horn_phase > 1.0) st.horn_phase -= 1.0;
  // The drum angle runs backwards, so the rotors turn in opposite directions.
  st.drum_phase -= st.drum_speed * st.inverse_rate;
  if (st.drum_phase < 0.0) st.drum_phase += 1.0;

  const double x = (a + b) / 2.0;
  st.split1 += st.split_coef * (x - st.split1);
  st.split2 += st.split_coef * (st.split1 - st.split2);
  const double low = st.split2;
  // Taking the high band as the remainder makes the two bands add up to x exactly.
  const double high = x - low;
  line_push(st.horn_line, static_cast<float>(high));
  line_push(st.drum_line, static_cast<float>(low));

  const double h = st.horn_phase;
  const double o = st.offset;
  const double sh = s(h);
  const double sho = s(h + o);
  double horn_l = cubic_tap_read(st.horn_line, st.horn_centre + st.horn_sweep * sh);
  double horn_r = cubic_tap_read(st.horn_line, st.horn_centre + st.horn_sweep * sho);
  // The level lags the delay by a quarter cycle: it peaks at h = 0.5, as the delay falls through
  // its centre.
  horn_l *= 1.0 + st.horn_am * s(h - 0.25);
  horn_r *= 1.0 + st.horn_am * s(h + o - 0.25);
  const auto sr = static_cast<float>(st.sample_rate);
  // The cutoff swings between 2500 and 11500 Hz with the same sine as the delay.
  const double cl = rotary_fast_coefficient(static_cast<float>((0.5 * sh + 0.5) * 9000.0 + 2500.0), sr);
  const double cr = rotary_fast_coefficient(static_cast<float>((0.5 * sho + 0.5) * 9000.0 + 2500.0), sr);
  st.tone_left += cl * (horn_l - st.tone_left);
  st.tone_right += cr * (horn_r - st.tone_right);
  const double w = 0.25 + 0.7 * st.mic;
  horn_l = (1.0 - w) * horn_l + w * st.tone_left;
  horn_r = (1.0 - w) * horn_r + w * st.tone_right;

  const double g = st.drum_phase;
  double drum_l = cubic_tap_read(st.drum_line, st.drum_centre + st.drum_sweep * s(g));
  double drum_r = cubic_tap_read(st.drum_line, st.drum_centre + st.drum_sweep * s(g + o));
  drum_l *= 1.0 + st.drum_am * s(g - 0.25);
  drum_r *= 1.0 + st.drum_am * s(g + o - 0.25);

  double res = 0.0;
  if (st.mic > 0.01) {
    // Two-pole recursion with its poles inside the unit circle, so it rings and dies out.
    const double y = 0.02 * low + st.res_coef * st.res1 - st.res_radius * st.res_radius * st.res2;
    st.res2 = st.res1;
    st.res1 = flush_state(y);
    res = st.mic * (0.5 * s(g) + 0.5) * y;
  }

  double out_l = (drum_l + res) * st.drum_gain + horn_l * st.horn_gain;
  double out_r = (drum_r + res) * st.drum_gain + horn_r * st.horn_gain;
  if (st.drive > 0.0) {
    out_l = std::tanh(out_l * (3.0 * st.drive + 1.0)) * st.drive_norm;
    out_r = std::tanh(out_r * (3.0 * st.drive + 1.0)) * st.drive_norm;
  }
  return {static_cast<float>(out_l * st.mix + a * (1.0 - st.mix)),
          static_cast<float>(out_r * st.mix + b * (1.0 - st.mix))};
}

// Needs the wanted targets set beforehand, because the rotors start at full target speed instead
// of spinning up.
void reset_rotary(RotaryState& st) noexcept {
  clear_line(st.horn_line);
  clear_line(st.drum_line);
  st.horn_phase = st.drum_phase = 0.0;
  st.split1 = st.split2 = 0.0;
  st.tone_left = st.tone_right = 0.0;
  st.res1 = st.res2 = 0.0;
  st.horn_speed = st.horn_target;
  st.drum_speed = st.drum_target;
}

}  // namespace kv::dsp
