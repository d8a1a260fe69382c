/*
 * Turns a stereo input into a reverb tail using eight delay lines that feed back into each other
 * through an energy-preserving matrix. The input is summed to mono, pre-delayed and diffused
 * before it enters the lines, while the early reflections are tapped from the pre-delayed signal
 * and join only the output. Settings are converted once into coefficients and delays in samples,
 * which the per-sample function then reads together with the running state. The buffers are
 * allocated for one sample rate at construction, so a new rate needs a new object.
 */
#include "dsp/reverb/pro_reverb.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kv::dsp {

namespace {

constexpr double kProReverbTwoPi = 2.0 * std::numbers::pi;

// NaN takes the lower limit.
double lim(double v, double lo, double hi) noexcept { return std::isnan(v) ? lo : std::clamp(v, lo, hi); }
double clamp01(double v) noexcept { return lim(v, 0.0, 1.0); }
float flush_f(double v) noexcept { return static_cast<float>(flush_state(v)); }

using Table = std::array<double, 8>;
// Delay times of the eight lines in milliseconds, one row per character, before the size scaling.
// A longer entry or a larger size range needs a longer buffer in new_pro_reverb.
constexpr std::array<Table, 6> kTables{{
    {23.13, 29.27, 31.41, 37.49, 41.23, 43.97, 47.56, 53.81},  // A
    {10.79, 13.91, 15.33, 17.81, 19.13, 21.31, 23.99, 26.07},  // B
    {47.3, 56.1, 67.9, 78.7, 91.3, 103.7, 113.9, 127.1},       // C
    {12.91, 16.13, 18.77, 21.31, 24.19, 27.73, 30.29, 33.91},  // D
    {17.33, 21.71, 24.97, 28.31, 31.91, 35.33, 38.87, 42.71},  // E
    {8.31, 10.73, 12.91, 14.33, 16.79, 18.91, 20.33, 22.97},   // F
}};

// One reverb character. Here c sets how far size stretches the lines, gn is the nested allpass
// gain with 0 turning that stage off, e scales the decay time, d the modulation depth and f the
// diffuser gain, and b is the number of diffusers in use.
struct Preset {
  std::uint8_t table;
  double c, gn, e, d, f;
  std::uint64_t b;
  bool householder, early, gate, dispersion, noise_mod, wide;
};

constexpr std::array<Preset, 10> kPresets{{
    {0, 1.5, 0.5, 1.0, 1.0, 0.62, 4, false, true, false, false, false, false},
    {1, 1.5, 0.6, 0.7, 0.35, 0.72, 4, true, true, false, false, false, false},
    {0, 1.5, 0.0, 1.0, 0.25, 0.68, 4, false, true, true, false, false, false},
    {1, 1.1, 0.3, 0.85, 0.5, 0.55, 2, true, true, false, true, false, false},
    {0, 1.5, 0.55, 1.1, 1.4, 0.62, 4, false, false, false, false, true, false},
    {2, 2.0, 0.5, 1.6, 1.6, 0.6, 3, true, false, false, false, false, true},
    {0, 1.7, 0.6, 1.3, 0.6, 0.7, 4, true, false, false, false, false, false},
    {3, 1.0, 0.35, 0.5, 0.4, 0.7, 3, false, true, false, false, false, false},
    {4, 1.3, 0.55, 0.8, 0.5, 0.74, 4, true, true, false, false, false, false},
    {5, 0.8, 0.25, 0.35, 0.5, 0.66, 3, false, true, false, false, false, false},
}};

// Each line gets its own rate, so the delays drift apart instead of swaying together.
constexpr Table kLineRates{0.7, 0.8, 0.9, 1.0, 1.1, 1.2, 1.3, 1.4};
constexpr std::array<double, 4> kDiffuserMs{4.771, 6.133, 8.317, 11.971};
constexpr std::array<double, 4> kDiffuserRates{0.5, 0.675, 0.85, 1.025};
constexpr Table kOuterMs{3.13, 3.97, 4.61, 5.23, 5.87, 6.53, 7.19, 7.83};
constexpr Table kInnerMs{1.07, 1.39, 1.61, 1.93, 2.11, 2.39, 2.71, 2.99};
constexpr Table kNestedRates{0.4, 0.475, 0.55, 0.625, 0.7, 0.775, 0.85, 0.925};
constexpr Table kEarlyMs{7.0, 11.3, 17.1, 23.5, 29.9, 37.3, 45.2, 53.8};
constexpr std::array<float, 8> kEarlyLeft{0.7988875F, 0.2755321F, 0.5627425F, 0.1353983F,
                                          0.4938442F, 0.2586255F, 0.3450944F, 0.0988854F};
constexpr std::array<float, 8> kEarlyRight{0.2595743F, 0.6651933F, 0.3448491F, 0.5639746F,
                                           0.0782172F, 0.3559675F, 0.1590907F, 0.3043381F};

std::size_t length_of(double seconds, double sr, double extra) {
  return static_cast<std::size_t>(std::ceil(seconds * sr) + extra);
}

// One subtraction is enough only while inc stays below a full turn. The fastest line oscillator
// here runs at about 15 Hz, far below that.
void advance(double& phase, double inc) noexcept {
  phase += inc;
  if (phase > kProReverbTwoPi) phase -= kProReverbTwoPi;
}

}  // namespace

// Translates an outer type number to a row of kPresets: type 1 gives row 7, and numbers outside 0
// to 9 give row 0.
std::uint8_t reverb_preset_from_type(int type) noexcept {
  constexpr std::array<std::uint8_t, 10> map{0, 7, 1, 8, 3, 9, 6, 2, 4, 5};
  return type >= 0 && type <= 9 ? map[static_cast<std::size_t>(type)] : 0;
}

ProReverb new_pro_reverb(double sample_rate) {
  ProReverb r;
  const double sr = sample_rate;
  r.sample_rate = sr;
  for (std::size_t j = 0; j < kReverbLines; ++j) {
    // The longest table entry, 127.1 ms, times the largest size factor of its preset, 2.5, is
    // 317.75 ms. The 28 extra samples leave room for modulation, at most 14 * 1.6 = 22.4, and for
    // the cubic read.
    r.lines[j] = new_circular_line(length_of(0.31775, sr, 28.0));
    r.nested[j].outer = new_circular_line(length_of(0.00783, sr, 28.0));
    r.nested[j].inner = new_circular_line(length_of(0.00299, sr, 4.0));
  }
  for (ModulatedDelay& d : r.diffusers) d = new_modulated_delay(length_of(0.011971, sr, 28.0), 0.0, 1.0);
  r.predelay_line = new_circular_line(length_of(0.25, sr, 4.0));
  // 53.8 ms times 2, the largest size factor among the presets with early reflections.
  r.early_line = new_circular_line(length_of(0.1076, sr, 8.0));
  r.shimmer_shifter = new_pitch_shifter(sr, 90.0);
  r.shimmer_coeff = std::exp(-kProReverbTwoPi * 6000.0 / sr);
  r.low_coeff = std::exp(-kProReverbTwoPi * 200.0 / sr);
  // One-pole smoothing with a time constant of 8 ms, or 384 samples at 48 kHz; the next three
  // follow the same form.
  r.duck_attack = std::exp(-1.0 / (0.008 * sr));
  r.duck_release = std::exp(-1.0 / (0.32 * sr));
  r.gate_attack = std::exp(-1.0 / (0.003 * sr));
  r.gate_release = std::exp(-1.0 / (0.06 * sr));
  // Has to come last, because it reads the sample rate and configures the pitch shifter.
  set_pro_reverb_params(r, ProReverbParams{});
  return r;
}

// Recomputes all derived values from p. Delay lengths take their new value at once, without a
// glide, and the oscillator phases are left running.
void set_pro_reverb_params(ProReverb& r, const ProReverbParams& p) noexcept {
  const double sr = r.sample_rate;
  const double m = sr / 1000.0;
  r.params = p;
  const Preset& row = kPresets[p.type <= 9 ? p.type : 0];
  const double size = std::isnan(p.size) ? 0.0 : p.size;
  // Size is limited to 0 to 1, with NaN as 0. The line factor t runs from 0.5 to c + 0.5, and the
  // allpass factor o from 0.7 to 1.3; size 0.5 with c = 1.5 gives t = 1.25.
  const double t = size < 0.0 ? 0.5 : size > 1.0 ? row.c + 0.5 : row.c * size + 0.5;
  const double o = size < 0.0 ? 0.7 : size > 1.0 ? 1.3 : 0.6 * size + 0.7;

  r.noise_mod = row.noise_mod;
  r.wide = row.wide;
  r.gate = row.gate;
  r.householder = row.householder;
  r.dispersion = row.dispersion;
  if (row.dispersion) r.dispersion_coeff = 0.62;

  const Table& table = kTables[row.table];
  double mean = 0.0;
  for (std::size_t j = 0; j < kReverbLines; ++j) {
    r.base_delay[j] = table[j] * m * t;
    mean += r.base_delay[j];
  }
  mean /= 8.0;
  // Exponential decay control: 0.2 s at 0 and 12 s at 1, times the preset's scale.
  const double t60 = row.e * 0.2 * std::pow(60.0, clamp01(p.decay));
  // Gain per pass that loses 60 dB in t60. A mean delay of 50 ms with t60 of 1.5 s gives 10^-0.1,
  // about 0.794, or 2 dB on each of 30 passes. One gain serves all lines, so it rests on their
  // mean length, and the cap keeps it below 1.
  r.g = std::min(std::pow(10.0, -3.0 * (mean / sr) / t60), 0.9995);

  r.damp_coeff = 0.85 * clamp01(p.damp);
  r.hp_coeff = std::exp(-kProReverbTwoPi * (10.0 + 390.0 * clamp01(p.low_cut)) / sr);

  const double rate = lim(p.mod_rate, 0.1, 8.0);
  const double ds = row.d * clamp01(p.mod_depth);
  r.mod_depth = 14.0 * ds;
  for (std::size_t j = 0; j < kReverbLines; ++j) {
    r.inc1[j] = kLineRates[j] * rate * kProReverbTwoPi / sr;
    r.inc2[j] = 1.37 * r.inc1[j];
  }
  r.noise_coeff = std::exp(-kProReverbTwoPi * (0.25 * rate + 0.3) / sr);
  // Smoothing white noise shrinks its variance by (1 - a) / (1 + a); this factor restores it. For
  // a = 0.8 it is 3.
  r.noise_scale = std::sqrt((1.0 + r.noise_coeff) / (1.0 - r.noise_coeff));

  r.active_diffusers = row.b;
  r.diffusion = clamp01(p.diffusion);
  for (std::size_t k = 0; k < 4; ++k) {
    ModulatedDelay& d = r.diffusers[k];
    d.center = kDiffuserMs[k] * m * o;
    // Even at zero diffusion the allpasses keep 55% of their gain; process_reverb_sample also
    // blends their output by the same setting.
    d.g = row.f * (0.55 + 0.45 * r.diffusion);
    d.increment = kDiffuserRates[k] * rate * kProReverbTwoPi / sr;
    d.depth = 6.0 * ds;
  }

  r.nested_coeff = row.gn;
  if (row.gn > 0.0) {
    for (std::size_t j = 0; j < kReverbLines; ++j) {
      NestedAllpass& n = r.nested[j];
      n.ga = row.gn;
      n.gb = 0.7 * row.gn;
      n.outer_delay = kOuterMs[j] * m * o;
      n.inner_delay = kInnerMs[j] * m * o;
      n.increment = kNestedRates[j] * rate * kProReverbTwoPi / sr;
      n.depth = 3.0 * ds;
    }
  }

  r.predelay_samples = std::max(std::floor(sr * lim(p.predelay, 0.0, 0.25)), 0.0);

  r.shimmer_amount = clamp01(p.shimmer);
  set_pitch_shifter_params(r.shimmer_shifter, p.shimmer_semitones, 1.0, 80.0);

  // Extra gain for the low part of the feedback, so that lows circulate with g * bass_mult, capped
  // at 0.9999. With g = 0.8 and a multiplier of 1.1 it is 0.88 / 0.8 - 1 = 0.1. A tiny g is
  // skipped because it is the divisor.
  r.low_extra = r.g <= 1e-6 ? 0.0 : std::min(std::max(std::isnan(p.bass_mult) ? 0.01 : p.bass_mult, 0.01) * r.g,
                                             0.9999) / r.g - 1.0;

  r.early_level = row.early ? clamp01(p.early) : 0.0;
  for (std::size_t i = 0; i < 8; ++i) r.early_delay[i] = static_cast<float>(kEarlyMs[i] * m * t);
  r.early_left = kEarlyLeft;
  r.early_right = kEarlyRight;

  r.duck_amount = clamp01(p.duck);
  r.bloom_amount = clamp01(p.bloom);
  // At least 1, since the bloom gain divides by it.
  r.bloom_length = std::max(1.0, std::floor((0.1 + 1.2 * r.bloom_amount) * sr));
  r.gate_hold = lim(p.gate_time, 0.02, 2.0) * sr;

  const double mix = clamp01(p.mix);
  // Equal-power crossfade: both gains are about 0.707 at a mix of 0.5.
  r.dry = std::cos(mix * std::numbers::pi / 2.0);
  r.wet = std::sin(mix * std::numbers::pi / 2.0);
}

// Runs one sample from input to output. All lines are read before any is written, because the
// matrix needs every output to form each feedback value.
ReverbStereo process_reverb_sample(ProReverb& r, double a, double b) noexcept {
  if (!std::isfinite(a)) a = 0.0;
  if (!std::isfinite(b)) b = 0.0;
  const double x = (a + b) / 2.0;

  double c = x;
  if (r.predelay_samples > 0.0) {
    line_push(r.predelay_line, flush_f(x));
    c = cubic_tap_read(r.predelay_line, r.predelay_samples);
  }

  double el = 0.0;
  double er = 0.0;
  if (r.early_level > 0.0) {
    line_push(r.early_line, static_cast<float>(c));
    for (std::size_t i = 0; i < 8; ++i) {
      const double tap = cubic_tap_read(r.early_line, r.early_delay[i]);
      el += r.early_left[i] * tap;
      er += r.early_right[i] * tap;
    }
  }

  double e = c;
  {
    const std::uint64_t stages = std::min<std::uint64_t>(r.active_diffusers, 4);
    std::array<double, 4> v{};
    // The reads depend only on stored samples and can go first. The writes form a chain, each
    // stage taking the previous stage's output.
    for (std::uint64_t k = 0; k < stages; ++k) v[k] = modulated_delay_read(r.diffusers[k]);
    for (std::uint64_t k = 0; k < stages; ++k) e = modulated_delay_write(r.diffusers[k], e, v[k]);
  }
  double f = r.diffusion * e + (1.0 - r.diffusion) * c;

  if (r.dispersion) {
    const double k = r.dispersion_coeff;
    for (std::size_t i = 0; i < kDispersionStages; ++i) {
      // First-order allpass: it leaves the level of each frequency alone but delays them
      // differently, which smears transients over the stages.
      const double y = r.disp_out[i] * k + r.disp_in[i] - k * f;
      r.disp_in[i] = static_cast<float>(f);
      r.disp_out[i] = flush_f(y);
      f = y;
    }
  }

  // The modulation of every line first, in loops of their own: the
  // oscillators are independent of the signal and of each other, so these
  // run side by side instead of waiting behind each line's reads.
  std::array<double, kReverbLines> mod{};
  if (r.noise_mod) {
    for (std::size_t j = 0; j < kReverbLines; ++j) {
      r.noise_state[j] = r.noise_state[j] * 1664525U + 1013904223U;
      const double white = r.noise_state[j] * (1.0 / 2147483648.0) - 1.0;
      r.noise_filtered[j] =
          static_cast<float>((1.0 - r.noise_coeff) * white + r.noise_coeff * r.noise_filtered[j]);
      // The rescaled noise can pass 1, so it is clamped to keep the delay offset within mod_depth.
      mod[j] = std::clamp(r.noise_filtered[j] * r.noise_scale, -1.0, 1.0);
    }
  } else {
    for (std::size_t j = 0; j < kReverbLines; ++j) {
      advance(r.phase1[j], r.inc1[j]);
      advance(r.phase2[j], r.inc2[j]);
    }
    for (std::size_t j = 0; j < kReverbLines; ++j) mod[j] = 0.62 * lfo_sin(r.phase1[j]) + 0.38 * lfo_sin(r.phase2[j]);
  }
  const bool nested = r.nested_coeff > 0.0;
  std::array<double, kReverbLines> nested_mod{};
  if (nested) {
    for (std::size_t j = 0; j < kReverbLines; ++j) {
      NestedAllpass& n = r.nested[j];
      advance(n.phase, n.increment);
      nested_mod[j] = lfo_sin(n.phase) * n.depth;
    }
  }

  for (std::size_t j = 0; j < kReverbLines; ++j) {
    const double read = cubic_tap_read(r.lines[j], r.base_delay[j] + mod[j] * r.mod_depth);
    r.damp_state[j] = flush_state(r.damp_coeff * r.damp_state[j] + (1.0 - r.damp_coeff) * read);
    double h = r.damp_state[j];
    if (nested) {
      NestedAllpass& n = r.nested[j];
      // An allpass inside an allpass: the outer delay's output passes through the inner stage
      // before the outer gain is applied. Both taps are read before either line is pushed.
      const double oa = cubic_tap_read(n.outer, n.outer_delay + nested_mod[j]);
      const double ib = cubic_tap_read(n.inner, n.inner_delay);
      const double u = oa + n.gb * ib;
      line_push(n.inner, flush_f(u));
      const double inner_out = ib - n.gb * u;
      const double w = h + n.ga * inner_out;
      line_push(n.outer, flush_f(w));
      h = inner_out - n.ga * w;
    }
    r.outputs[j] = static_cast<float>(h);
  }

  const std::array<float, 8>& out = r.outputs;
  // Odd lines feed the right side and even lines the left, which is where the stereo image of the
  // mono-fed tail comes from.
  const double odd = (static_cast<double>(out[1]) + out[3] + out[5] + out[7]) / 4.0;
  const double even = (static_cast<double>(out[0]) + out[2] + out[4] + out[6]) / 4.0;
  // One-pole high-pass for the low cut. It acts on the output and the shimmer feed, while the
  // matrix below takes the unfiltered line outputs.
  const double he_y = flush_state(r.hp_coeff * r.hp_even_out + (even - r.hp_even_in));
  r.hp_even_in = even;
  r.hp_even_out = he_y;
  const double ho_y = flush_state(r.hp_coeff * r.hp_odd_out + (odd - r.hp_odd_in));
  r.hp_odd_in = odd;
  r.hp_odd_out = ho_y;
  double he = he_y;
  double ho = ho_y;

  const double kshim = r.shimmer_amount;
  double le = 0.0;
  double lo = 0.0;
  if (kshim > 0.0) {
    const double sm = r.shimmer_shifter.mix;
    const double se = sm * pitch_shifter_process_sample(r.shimmer_shifter.left, he) + (1.0 - sm) * he;
    const double so = sm * pitch_shifter_process_sample(r.shimmer_shifter.right, ho) + (1.0 - sm) * ho;
    // The shifted signal is low-passed and reaches the output only by way of the feedback, so it
    // climbs again on each pass.
    r.shimmer_lp_even = flush_state(r.shimmer_coeff * r.shimmer_lp_even + (1.0 - r.shimmer_coeff) * se);
    r.shimmer_lp_odd = flush_state(r.shimmer_coeff * r.shimmer_lp_odd + (1.0 - r.shimmer_coeff) * so);
    le = r.shimmer_lp_even;
    lo = r.shimmer_lp_odd;
  }

  // Added after the shimmer has taken its input, so early reflections do not recirculate.
  if (r.early_level > 0.0) {
    ho += er * r.early_level;
    he += el * r.early_level;
  }

  const double width = clamp01(r.params.width);
  // Wide presets map width to 0.4 to 2, so they keep some side signal even at zero. For the
  // others, zero is mono.
  const double w = r.wide ? 1.6 * width + 0.4 : width;
  const double mid = (he + ho) / 2.0;
  const double side = (he - ho) / 2.0 * w;
  double left = mid + side;
  double right = mid - side;

  std::array<double, 8> y{};
  if (r.householder) {
    double sum = 0.0;
    for (const float v : out) sum += v;
    // Householder reflection: subtracting a quarter of the sum, 2/8, keeps the total energy. Eight
    // ones have sum 8 and become eight values of -1.
    for (std::size_t i = 0; i < 8; ++i) y[i] = out[i] - 0.25 * sum;
  } else {
    for (std::size_t i = 0; i < 8; ++i) y[i] = out[i];
    // Fast Walsh-Hadamard transform: the same H8 with (-1)^popcount(i & k).
    for (std::size_t h = 1; h < 8; h <<= 1) {
      for (std::size_t i = 0; i < 8; i += h << 1) {
        for (std::size_t k = i; k < i + h; ++k) {
          const double p = y[k];
          const double q = y[k + h];
          y[k] = p + q;
          y[k + h] = p - q;
        }
      }
    }
    // 1 / sqrt(8) makes the transform energy-preserving, leaving the decay to the loop gain.
    for (double& v : y) v *= 0.35355339059327373;
  }

  // Freeze replaces the decay gain with a near-lossless one; new input f is still added to the
  // lines.
  const double loop = r.params.freeze > 0.5 ? 0.9999 : r.g;
  for (std::size_t k = 0; k < kReverbLines; ++k) {
    double fb = y[k];
    if (kshim > 0.0) fb = kshim * ((k & 1U) != 0 ? lo : le) + (1.0 - kshim) * y[k];
    r.low_state[k] = flush_f(r.low_coeff * r.low_state[k] + (1.0 - r.low_coeff) * fb);
    const double q = (r.low_extra != 0.0 ? fb + r.low_extra * r.low_state[k] : fb) * loop + f;
    line_push(r.lines[k], flush_f(soft_limit_recirculating(q)));
  }

  // Gate, ducking and bloom all follow the mono input level before the predelay, not the tail.
  const double level = std::fabs(x);
  if (r.gate) {
    bool check = true;
    if (level > r.gate_env) {
      r.gate_env = level;
    } else {
      // The envelope rises at once and falls slowly: from a peak of 1 it takes about 11,040
      // samples to reach 0.004. Until then the hold counter is refilled each sample, so the hold
      // time starts only after that.
      r.gate_env *= 0.9995;
      if (r.gate_env < 1e-15) {
        r.gate_env = 0.0;
        check = false;
      }
    }
    if (check && r.gate_env > 0.004) r.gate_counter = r.gate_hold;
    double target = 0.0;
    if (r.gate_counter > 0.0) {
      target = 1.0;
      r.gate_counter -= 1.0;
    }
    const double gc = target > r.gate_gain ? r.gate_attack : r.gate_release;
    r.gate_gain = (1.0 - gc) * target + gc * r.gate_gain;
    left *= r.gate_gain;
    right *= r.gate_gain;
  }

  if (r.duck_amount > 0.0) {
    const double dc = level > r.duck_env ? r.duck_attack : r.duck_release;
    r.duck_env = (1.0 - dc) * level + dc * r.duck_env;
    // Ducking reaches its full depth at an envelope of 0.25. With duck 0.5 and an envelope of 0.1,
    // the gain is 1 - 0.5 * 0.4 = 0.8.
    const double g = 1.0 - r.duck_amount * std::min(4.0 * r.duck_env, 1.0);
    left *= g;
    right *= g;
  }

  if (r.bloom_amount > 0.0) {
    // A jump to over 1.4 times the previous sample's level counts as an onset and restarts the
    // swell. The gain then climbs from about 1 - bloom_amount back to 1 over bloom_length samples.
    if (level > 0.02 && level > 1.4 * r.last_level) r.bloom_counter = 0.0;
    r.last_level = level;
    if (r.bloom_counter < r.bloom_length) r.bloom_counter += 1.0;
    const double g = (r.bloom_counter / r.bloom_length) * r.bloom_amount + (1.0 - r.bloom_amount);
    left *= g;
    right *= g;
  }

  return {left * r.wet + a * r.dry, right * r.wet + b * r.dry};
}

// Clears the signal history and keeps the settings. Restoring the noise seeds makes the modulation
// after a reset repeatable.
void reset_pro_reverb(ProReverb& r) noexcept {
  for (std::size_t j = 0; j < kReverbLines; ++j) {
    clear_line(r.lines[j]);
    clear_line(r.nested[j].outer);
    clear_line(r.nested[j].inner);
    r.nested[j].phase = 0.0;
  }
  for (ModulatedDelay& d : r.diffusers) reset_modulated_delay(d);
  clear_line(r.predelay_line);
  clear_line(r.early_line);
  reset_pitch_shifter(r.shimmer_shifter);
  r.disp_in.fill(0.0F);
  r.disp_out.fill(0.0F);
  r.outputs.fill(0.0F);
  r.damp_state.fill(0.0);
  r.phase1.fill(0.0);
  r.phase2.fill(0.0);
  r.noise_filtered.fill(0.0F);
  r.noise_state = kReverbNoiseSeeds;
  r.low_state.fill(0.0F);
  r.hp_even_out = r.hp_even_in = r.hp_odd_out = r.hp_odd_in = 0.0;
  r.shimmer_lp_even = r.shimmer_lp_odd = 0.0;
  r.duck_env = 0.0;
  r.gate_env = r.gate_gain = r.gate_counter = 0.0;
  r.bloom_counter = 0.0;
  r.last_level = 0.0;
}

// Clears the delay memory in slices under a shared budget and returns true once all lines are
// done. Each call walks the lines from the start again, so progress has to be kept in the lines
// themselves. Filter states, phases and envelopes are not touched.
bool clear_reverb_lines_part(ProReverb& r, std::size_t& budget) noexcept {
  for (std::size_t j = 0; j < kReverbLines; ++j) {
    for (CircularLine* line : {&r.lines[j], &r.nested[j].outer, &r.nested[j].inner}) {
      if (!clear_line_part(*line, budget)) return false;
    }
  }
  for (ModulatedDelay& d : r.diffusers) {
    if (!clear_line_part(d.line, budget)) return false;
  }
  for (CircularLine* line :
       {&r.predelay_line, &r.early_line, &r.shimmer_shifter.left.line, &r.shimmer_shifter.right.line}) {
    if (!clear_line_part(*line, budget)) return false;
  }
  return true;
}

}  // namespace kv::dsp
