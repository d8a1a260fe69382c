/*
 * Renders a stereo delay one sample at a time around two recirculating lines. The setter turns the
 * user's values into coefficients, depths and mode flags, and the sample step only reads those, so
 * a mode is just a combination of flags and amounts. Each step reads the lines and splits the
 * result in two: a loop signal that is filtered, saturated, crossed and written back, and a heard
 * signal that goes to the output mix. Construction must come first, since the setter scales by the
 * stored sample rate. Later time changes glide, while a reset jumps to the target.
 */
#include "dsp/delay/pro_delay.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kv::dsp {

namespace {

constexpr double kProDelayTwoPi = 2.0 * std::numbers::pi;
// Maps a 32-bit draw to [0, 2), so subtracting 1 gives noise in [-1, 1): a draw of 0 gives -1 and
// 2147483648 gives 0.
constexpr double kInv2p31 = 1.0 / 2147483648.0;

// NaN takes the lower limit.
double lim(double v, double lo, double hi) noexcept { return std::isnan(v) ? lo : std::clamp(v, lo, hi); }
double clamp01(double v) noexcept { return lim(v, 0.0, 1.0); }

double frac(double v) noexcept { return v - std::floor(v); }

// One-pole coefficient for a corner at f Hz. A result of 0 doubles as "stage off": the sample step
// skips the second lowpass on it.
double lowpass_coeff(double f, double sr) noexcept { return f >= 20000.0 ? 0.0 : std::exp(-kProDelayTwoPi * f / sr); }

// Undoes the level lost when white noise runs through a one-pole lowpass with coefficient c, whose
// variance shrinks by (1 - c) / (1 + c). For c = 0.98 the factor is about 9.95. c must stay below
// 1.
double noise_scale(double c) noexcept { return std::sqrt((1.0 + c) / (1.0 - c)); }

// Unsigned overflow supplies the modulus 2^32, so a given seed repeats the same sequence.
std::uint32_t lcg(std::uint32_t x) noexcept { return x * 1664525U + 1013904223U; }

// One subtraction is enough only while inc stays between 0 and a full turn.
void wrap_phase(double& p, double inc) noexcept {
  p += inc;
  if (p > kProDelayTwoPi) p -= kProDelayTwoPi;
}

// Spreads the taps evenly up to the full delay, weighted 1/k and normalised. Three taps sit at
// 1/3, 2/3 and 1 of base with shares 6/11, 3/11 and 2/11. The offset shifts each tap by the same
// amount. taps must be at least 1, as zero would divide 0 by 0; the setter limits it to 1..4.
double multi_tap(const CircularLine& line, double base, double offset, std::uint64_t taps) noexcept {
  double sum = 0.0;
  double weights = 0.0;
  const auto n = static_cast<double>(taps);
  for (std::uint64_t k = 1; k <= taps; ++k) {
    const double kd = static_cast<double>(k);
    const double w = 1.0 / kd;
    sum += w * cubic_tap_read(line, base * kd / n + offset);
    weights += w;
  }
  return sum / weights;
}

}  // namespace

ProDelayMode delay_mode_from_type(int type, double taps) noexcept {
  switch (type) {
    case 0:
    // Compared before rounding: 1.2 taps selects MultiTap, though the setter then rounds it to a
    // single tap, which reads like a plain delay. A NaN fails the comparison and also gives
    // MultiTap.
    case 2: return taps <= 1.0 ? ProDelayMode::Clean : ProDelayMode::MultiTap;
    case 1: return ProDelayMode::PingPong;
    case 3:
    case 4: return ProDelayMode::Tape;
    case 5: return ProDelayMode::LoFi;
    case 6: return ProDelayMode::Reverse;
    case 7: return ProDelayMode::Diffused;
    case 8: return ProDelayMode::Ducking;
    // An unknown type becomes Clean here, whereas an unknown mode number in the setter becomes
    // Tape.
    default: return ProDelayMode::Clean;
  }
}

ProDelay new_pro_delay(double sample_rate) {
  ProDelay d;
  const double sr = sample_rate;
  d.sample_rate = sr;
  const auto n = static_cast<std::size_t>(std::ceil(2.5 * sr) + std::ceil(0.01 * sr) + 8.0);
  d.left_line = new_circular_line(n);
  d.right_line = new_circular_line(n);
  d.shifter = new_pitch_shifter(sr, 90.0);
  // The longest diffuser centre set later is 0.0251 x 1.03 s, about 1241 samples at 48 kHz,
  // against 1448 here, which leaves room for its modulation.
  const auto dn = static_cast<std::size_t>(std::ceil(0.03 * sr) + 8.0);
  for (std::size_t k = 0; k < 4; ++k) {
    d.left_diffusers[k] = new_modulated_delay(dn, 0.6, 1.0);
    d.right_diffusers[k] = new_modulated_delay(dn, 0.6, 1.0);
  }
  // Time constants in seconds: after 45 ms (2160 samples at 48 kHz) about 37% of a delay time
  // change is still to go.
  d.time_coeff = std::exp(-1.0 / (0.045 * sr));
  d.duck_attack = std::exp(-1.0 / (0.008 * sr));
  d.duck_release = std::exp(-1.0 / (0.3 * sr));
  d.dc_coeff = std::exp(-kProDelayTwoPi * 18.0 / sr);
  d.hp_coeff = std::exp(-kProDelayTwoPi * 220.0 / sr);
  d.wow_noise_coeff = std::exp(-kProDelayTwoPi * 0.35 / sr);
  d.flutter_noise_coeff = std::exp(-kProDelayTwoPi * 11.0 / sr);
  // Derived from the two coefficients above, so it has to follow them.
  d.wow_noise_scale = noise_scale(d.wow_noise_coeff);
  d.flutter_noise_scale = noise_scale(d.flutter_noise_coeff);
  d.rng = 1831565813U;
  // Leaves the delay playable with default values and marks it initialised, so a caller's next
  // time setting glides from 0.3 s unless a reset comes between.
  set_pro_delay_params(d, ProDelayParams{});
  return d;
}

void set_pro_delay_params(ProDelay& d, const ProDelayParams& p) noexcept {
  const double sr = d.sample_rate;
  d.params = p;
  const double t = lim(p.time, 0.001, 2.5);
  d.target_left = sr * t;
  // Spread lengthens only the right side, by up to 18%: 0.5 s at full spread is 24000 samples left
  // and 28320 right at 48 kHz.
  d.target_right = (1.0 + 0.18 * clamp01(p.spread)) * t * sr;
  // The first setting after a reset takes effect at once; later ones only move the targets.
  if (!d.initialised) {
    d.current_left = d.target_left;
    d.current_right = d.target_right;
    d.initialised = true;
  }
  d.freeze = p.hold;
  d.feedback = lim(p.feedback, 0.0, 1.2);
  d.tone_coeff = std::exp(-kProDelayTwoPi * lim(p.tone, 200.0, 20000.0) / sr);

  const double s = clamp01(p.saturation);
  // Clears what a previous mode may have switched on, since each case sets only what it needs.
  // drive is missing here because every case assigns it.
  d.cross = 0.0;
  d.duck_amount = 0.0;
  d.tape_bias = 0.0;
  d.multi_tap = d.mono_input = d.reverse = d.diffused = d.lfo = d.lofi = d.tape = false;
  d.lp2_coeff = 0.0;
  d.active_diffusers = 0;

  switch (static_cast<ProDelayMode>(p.mode)) {
    case ProDelayMode::Clean: d.drive = 1.0 + 3.0 * s; break;
    case ProDelayMode::LoFi:
      d.lofi = true;
      // Fraction of a hold period per sample. At 48 kHz it runs from about 0.79 down to 0.46 at
      // full saturation, so values are held longer.
      d.hold_increment = (38000.0 - 16000.0 * s) / sr;
      d.hold_noise = 0.0006 + 0.0012 * s;
      d.drive = 1.0 + 5.0 * s;
      d.lp2_coeff = lowpass_coeff(6500.0 - 2500.0 * s, sr);
      break;
    case ProDelayMode::PingPong:
      // At least half of each side crosses over. Without that the right line would stay empty at
      // width 0, because mono input enters only the left line.
      d.cross = std::max(0.5, clamp01(p.width));
      d.mono_input = true;
      d.drive = 1.0 + 3.0 * s;
      break;
    case ProDelayMode::MultiTap:
      d.multi_tap = true;
      d.drive = 1.0 + 3.0 * s;
      break;
    case ProDelayMode::Reverse:
      d.reverse = true;
      d.cross = clamp01(p.width);
      d.drive = 1.0 + 2.0 * s;
      d.lp2_coeff = lowpass_coeff(9000.0 - 2000.0 * s, sr);
      // Half the delay time, kept within 20 to 180 ms: 0.3 s gives 7200 samples at 48 kHz. The
      // lower limit also keeps the division by the period valid.
      d.reverse_period = std::max(0.02 * sr, std::min(0.18 * sr, 0.5 * t * sr));
      // The read distance grows by two samples per sample while the write point advances by one,
      // so the head moves backwards at normal speed.
      d.reverse_range = 2.0 * d.reverse_period;
      set_pitch_shifter_params(d.shifter, std::isnan(p.pitch) ? 12.0 : p.pitch, 1.0, 80.0);
      break;
    case ProDelayMode::Diffused: {
      d.diffused = true;
      d.drive = 1.0 + 3.0 * s;
      d.lp2_coeff = lowpass_coeff(7000.0 - 2000.0 * s, sr);
      d.active_diffusers = 4;
      constexpr double centres[4] = {0.0107, 0.0149, 0.0193, 0.0251};
      constexpr double left_hz[4] = {0.7, 0.83, 0.96, 1.09};
      constexpr double right_hz[4] = {0.62, 0.73, 0.84, 0.95};
      for (std::size_t k = 0; k < 4; ++k) {
        ModulatedDelay& l = d.left_diffusers[k];
        ModulatedDelay& r = d.right_diffusers[k];
        l.g = r.g = 0.62;
        l.depth = r.depth = 1.5;
        l.center = centres[k] * sr;
        // Slightly longer centres and slower rates on the right keep the two sides from smearing
        // alike: the first stage sits at 513.6 samples left and 529.0 right at 48 kHz.
        r.center = centres[k] * sr * 1.03;
        l.increment = kProDelayTwoPi * left_hz[k] / sr;
        r.increment = kProDelayTwoPi * right_hz[k] / sr;
      }
      break;
    }
    case ProDelayMode::Ducking:
      d.lfo = true;
      d.cross = std::max(0.85, clamp01(p.width));
      d.duck_amount = clamp01(p.duck);
      d.mono_input = true;
      d.drive = 1.0 + 3.0 * s;
      break;
    case ProDelayMode::Tape:
    default:
      d.tape = true;
      d.tape_bias = 0.12 + 0.25 * s;
      d.drive = 1.0 + 4.0 * s;
      d.lp2_coeff = lowpass_coeff(12000.0 - 4000.0 * s, sr);
      break;
  }

  if (d.lfo) {
    d.lfo_increment = kProDelayTwoPi * 0.35 / sr;
    d.lfo_depth = (0.0006 + 0.002 * clamp01(p.spread)) * sr;
  } else {
    d.lfo_depth = 0.0;
  }
  // Depths are in samples: at 48 kHz full wow is 168 and full flutter 43.2.
  d.wow_depth = clamp01(p.wow) * 0.0035 * sr;
  d.flutter_depth = clamp01(p.flutter) * 0.0009 * sr;
  d.wow_increment = kProDelayTwoPi * 0.6 / sr;
  d.flutter_increment = kProDelayTwoPi * 7.5 / sr;
  // NaN becomes 1 before the cast, which would be undefined for it. 2.5 rounds to 3 taps.
  d.taps = static_cast<std::uint64_t>(lim(std::round(p.taps), 1.0, 4.0));
  const double mix = clamp01(p.mix);
  d.dry = std::cos(mix * std::numbers::pi / 2.0);
  d.wet = std::sin(mix * std::numbers::pi / 2.0);
}

// hl/hr carry the loop signal and ll/lr the heard one. The lines are read before this sample is
// pushed, and the modulation generators advance once per call in every mode.
DelayStereo process_delay_sample(ProDelay& d, double a, double b) noexcept {
  // A NaN or infinity written to a line would come back through the feedback, so it is stopped at
  // the entrance.
  if (!std::isfinite(a)) a = 0.0;
  if (!std::isfinite(b)) b = 0.0;

  // Gliding the read distance avoids the jump that a sudden time change would cause.
  d.current_left += (1.0 - d.time_coeff) * (d.target_left - d.current_left);
  d.current_right += (1.0 - d.time_coeff) * (d.target_right - d.current_right);

  wrap_phase(d.wow_phase, d.wow_increment);
  wrap_phase(d.flutter_phase, d.flutter_increment);

  const std::uint32_t q1 = lcg(d.rng);
  const std::uint32_t q2 = lcg(q1);
  d.rng = q2;
  d.wow_noise = (1.0 - d.wow_noise_coeff) * (q1 * kInv2p31 - 1.0) + d.wow_noise_coeff * d.wow_noise;
  d.flutter_noise = (1.0 - d.flutter_noise_coeff) * (q2 * kInv2p31 - 1.0) + d.flutter_noise_coeff * d.flutter_noise;
  // Both sides share this noise and differ only in their sine phases. The limit matters because
  // the rescaled noise can exceed 1; with weights 0.72 and 0.28 adding up to 1, the depth stays
  // the full swing.
  const double dw = std::clamp(d.wow_noise * d.wow_noise_scale, -1.0, 1.0);
  const double df = std::clamp(d.flutter_noise * d.flutter_noise_scale, -1.0, 1.0);

  double off_l = (0.72 * lfo_sin(d.flutter_phase) + 0.28 * df) * d.flutter_depth +
                 (0.72 * lfo_sin(d.wow_phase) + 0.28 * dw) * d.wow_depth;
  double off_r = (0.72 * lfo_sin(1.07 * d.flutter_phase + 1.3) + 0.28 * df) * d.flutter_depth +
                 (0.72 * lfo_sin(d.wow_phase + 0.6) + 0.28 * dw) * d.wow_depth;

  if (d.lfo) {
    wrap_phase(d.lfo_phase, d.lfo_increment);
    off_l += lfo_sin(d.lfo_phase) * d.lfo_depth;
    off_r += lfo_sin(d.lfo_phase + std::numbers::pi / 2.0) * d.lfo_depth;
  }

  const double dl = d.current_left;
  const double dr = d.current_right;
  double hl = 0.0, hr = 0.0, ll = 0.0, lr = 0.0;
  if (d.reverse) {
    // Two heads run half a period apart. Each window is zero where its head jumps back, and the
    // pair sums to about 1, which hides the jump: at phase 0.25 both weigh 0.5. Wow and flutter
    // offsets are not applied here.
    d.reverse_phase = frac(d.reverse_phase + 1.0 / d.reverse_period);
    const double ph = d.reverse_phase;
    const double q = frac(ph + 0.5);
    const double wp = 0.5 - 0.5 * lfo_cos(kProDelayTwoPi * ph);
    const double wq = 0.5 - 0.5 * lfo_cos(kProDelayTwoPi * q);
    const double rl = wp * cubic_tap_read(d.left_line, dl + ph * d.reverse_range) +
                      wq * cubic_tap_read(d.left_line, dl + q * d.reverse_range);
    const double rr = wp * cubic_tap_read(d.right_line, dr + ph * d.reverse_range) +
                      wq * cubic_tap_read(d.right_line, dr + q * d.reverse_range);
    const double m = d.shifter.mix;
    // The shifted signal is also what feeds back, so each repeat is shifted again.
    hl = m * pitch_shifter_process_sample(d.shifter.left, rl) + (1.0 - m) * rl;
    hr = m * pitch_shifter_process_sample(d.shifter.right, rr) + (1.0 - m) * rr;
    ll = hl;
    lr = hr;
  } else {
    hl = cubic_tap_read(d.left_line, dl + off_l);
    hr = cubic_tap_read(d.right_line, dr + off_r);
    // Taps and diffusion shape only the heard signal; the loop keeps the single read at full
    // delay, so they do not pile up with each repeat.
    if (d.multi_tap || d.diffused) {
      ll = multi_tap(d.left_line, dl, off_l, d.taps);
      lr = multi_tap(d.right_line, dr, off_r, d.taps);
      if (d.diffused) {
        // Every stage's read first (none depends on the input), then the
        // allpass writes in cascade order.
        const std::uint64_t stages = std::min<std::uint64_t>(d.active_diffusers, 4);
        std::array<double, 4> vl{};
        std::array<double, 4> vr{};
        for (std::uint64_t k = 0; k < stages; ++k) {
          vl[k] = modulated_delay_read(d.left_diffusers[k]);
          vr[k] = modulated_delay_read(d.right_diffusers[k]);
        }
        for (std::uint64_t k = 0; k < stages; ++k) {
          ll = modulated_delay_write(d.left_diffusers[k], ll, vl[k]);
          lr = modulated_delay_write(d.right_diffusers[k], lr, vr[k]);
        }
      }
    } else {
      ll = hl;
      lr = hr;
    }
  }

  if (d.lofi) {
    d.hold_phase += d.hold_increment;
    if (d.hold_phase >= 1.0) {
      // Keeping the remainder preserves the average rate. With a step of 0.792, the phase 0.792
      // holds, 1.583 captures and leaves 0.583, then 1.375 captures again.
      d.hold_phase -= 1.0;
      d.held_left = hl;
      d.held_right = hr;
    } else {
      hl = d.held_left;
      hr = d.held_right;
    }
    // Noise is added after the hold, so the held values stay free of it and it changes on every
    // sample.
    const std::uint32_t n1 = lcg(d.rng);
    const std::uint32_t n2 = lcg(n1);
    d.rng = n2;
    hl += d.hold_noise * (n1 * kInv2p31 - 1.0);
    hr += d.hold_noise * (n2 * kInv2p31 - 1.0);
  }

  // While frozen, the lowpasses are bypassed so that the loop does not darken with each pass.
  if (!d.freeze) {
    d.lp1_left = flush_state(d.lp1_left + (1.0 - d.tone_coeff) * (hl - d.lp1_left));
    d.lp1_right = flush_state(d.lp1_right + (1.0 - d.tone_coeff) * (hr - d.lp1_right));
    hl = d.lp1_left;
    hr = d.lp1_right;
    const double c2 = d.lp2_coeff;
    if (c2 > 0.0) {
      d.lp2_left = flush_state(d.lp2_left + (1.0 - c2) * (hl - d.lp2_left));
      d.lp2_right = flush_state(d.lp2_right + (1.0 - c2) * (hr - d.lp2_right));
      hl = d.lp2_left;
      hr = d.lp2_right;
    }
  }

  // LoFi is heard after hold, noise and filters, from the first repeat on. Other modes are heard
  // before this sample's filtering, so the loop's tone shows from the second repeat.
  double ol = d.lofi ? hl : ll;
  double orr = d.lofi ? hr : lr;

  double ml = hl;
  double mr = hr;
  if (d.tape) {
    const double yl = flush_state(d.hp_coeff * d.hp_out_left + (ml - d.hp_in_left));
    const double yr = flush_state(d.hp_coeff * d.hp_out_right + (mr - d.hp_in_right));
    // Stores the unblended input for the next difference, so it must precede the blend below,
    // which leaves lows at roughly 35% per pass.
    d.hp_in_left = ml;
    d.hp_in_right = mr;
    d.hp_out_left = yl;
    d.hp_out_right = yr;
    ml = 0.35 * ml + 0.65 * yl;
    mr = 0.35 * mr + 0.65 * yr;
  }
  {
    // A constant input gives a zero difference and the output decays, so an offset cannot build up
    // in the loop.
    const double yl = flush_state(d.dc_coeff * d.dc_out_left + (ml - d.dc_in_left));
    const double yr = flush_state(d.dc_coeff * d.dc_out_right + (mr - d.dc_in_right));
    d.dc_in_left = ml;
    d.dc_in_right = mr;
    d.dc_out_left = yl;
    d.dc_out_right = yr;
    ml = yl;
    mr = yr;
  }
  // Zero saturation gives a drive of 1 and skips the curve, keeping the loop linear here. Dividing
  // by the drive keeps quiet signals at unity gain and caps the peak at 1 / drive, 0.25 for a
  // drive of 4.
  if (d.drive > 1.0001) {
    if (d.tape) {
      // The bias makes the curve asymmetric. Subtracting its own tanh keeps silence at zero
      // instead of feeding a constant into the loop.
      const double base = std::tanh(d.tape_bias * d.drive);
      ml = (std::tanh((ml + d.tape_bias) * d.drive) - base) / d.drive;
      mr = (std::tanh((mr + d.tape_bias) * d.drive) - base) / d.drive;
    } else {
      ml = std::tanh(ml * d.drive) / d.drive;
      mr = std::tanh(mr * d.drive) / d.drive;
    }
  }

  // u0 goes to the right line and u1 to the left. With cross at 1 the sides swap on every pass, so
  // a mono input repeats left, right, left.
  double u0 = mr;
  double u1 = ml;
  if (d.cross > 0.0) {
    u0 = u0 * (1.0 - d.cross) + ml * d.cross;
    u1 = u1 * (1.0 - d.cross) + mr * d.cross;
  }

  double in_l = a;
  double in_r = b;
  double gain = d.feedback;
  // Hold mutes the input and ignores the feedback setting, so the stored sound keeps circulating
  // at unity gain.
  if (d.freeze) {
    in_l = in_r = 0.0;
    gain = 1.0;
  } else if (d.mono_input) {
    in_l = (a + b) / 2.0;
    in_r = 0.0;
  }
  line_push(d.left_line, static_cast<float>(flush_state(soft_limit_recirculating(in_l + u1 * gain))));
  line_push(d.right_line, static_cast<float>(flush_state(soft_limit_recirculating(in_r + u0 * gain))));

  // Follows the dry input and lowers only the heard repeats, since the lines are already written.
  // An envelope of 0.25 or more ducks fully; at 0.1 with amount 0.8 the gain is 1 - 0.8 x 0.4 =
  // 0.68.
  if (d.duck_amount > 0.0) {
    const double level = (std::fabs(a) + std::fabs(b)) / 2.0;
    const double c = level > d.duck_env ? d.duck_attack : d.duck_release;
    d.duck_env = (1.0 - c) * level + c * d.duck_env;
    const double g = 1.0 - d.duck_amount * std::min(4.0 * d.duck_env, 1.0);
    ol *= g;
    orr *= g;
  }
  return {ol * d.wet + a * d.dry, orr * d.wet + b * d.dry};
}

// Clears the sounding state but keeps the settings and what was derived from them. Reseeding the
// noise makes a render after a reset repeatable.
void reset_delay(ProDelay& d) noexcept {
  clear_line(d.left_line);
  clear_line(d.right_line);
  d.lp1_left = d.lp1_right = d.lp2_left = d.lp2_right = 0.0;
  d.dc_out_left = d.dc_in_left = d.dc_out_right = d.dc_in_right = 0.0;
  d.hp_in_left = d.hp_out_left = d.hp_in_right = d.hp_out_right = 0.0;
  d.wow_phase = d.flutter_phase = d.wow_noise = d.flutter_noise = 0.0;
  reset_pitch_shifter(d.shifter);
  for (std::size_t k = 0; k < 4; ++k) {
    reset_modulated_delay(d.left_diffusers[k]);
    reset_modulated_delay(d.right_diffusers[k]);
  }
  d.reverse_phase = d.lfo_phase = d.duck_env = d.hold_phase = 0.0;
  d.held_left = d.held_right = 0.0;
  d.rng = 1831565813U;
  // Lets the next setter call jump to its delay time; the two lines below do the same for the
  // settings already in place.
  d.initialised = false;
  d.current_left = d.target_left;
  d.current_right = d.target_right;
}

// The budget is shared across the lines, so a false return means calling again with a fresh one.
// Filters, phases and envelopes are left to reset_delay.
bool clear_delay_lines_part(ProDelay& d, std::size_t& budget) noexcept {
  for (CircularLine* line : {&d.left_line, &d.right_line, &d.shifter.left.line, &d.shifter.right.line}) {
    if (!clear_line_part(*line, budget)) return false;
  }
  for (std::size_t k = 0; k < 4; ++k) {
    if (!clear_line_part(d.left_diffusers[k].line, budget) || !clear_line_part(d.right_diffusers[k].line, budget)) {
      return false;
    }
  }
  return true;
}

}  // namespace kv::dsp
