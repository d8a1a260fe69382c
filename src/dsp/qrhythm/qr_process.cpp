// One stereo sample through the quantum-rhythm engine: crossover, lanes,
// voices (pass-through, granular, resonator), gate, repeat, crush and mix.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/util/convert.hpp"
#include "dsp/qrhythm/qr_engine.hpp"

namespace kv::dsp {

namespace {

// NaN is caught first because std::max would pass it through. Unlike std::clamp, the nested min
// and max stay defined when lo exceeds hi, and then give hi.
float qr_process_limited(float v, float lo, float hi) noexcept {
  if (std::isnan(v)) return lo;
  return std::min(std::max(v, lo), hi);
}

float qr_process_finite_or_zero(float v) noexcept { return std::isfinite(v) ? v : 0.0F; }

// Runs the same coefficients twice in series, each pass with its own state, which doubles the
// filter's slope.
float branch(const BiquadCoeffs& c, std::array<BiquadState, 2>& s, float x) noexcept {
  return process_biquad(c, s[1], process_biquad(c, s[0], x));
}

struct Bands {
  std::array<StereoSample, kQrVoices> band;
};

// Channel ch owns pairs ch, 2 + ch and 4 + ch, so the right channel uses 1, 3 and 5. The first
// pair separates low from upper, and the second divides upper into mid and high.
Bands split_bands(QrCrossover& c, float left, float right) noexcept {
  Bands b;
  const float in[2] = {left, right};
  float out[3][2];
  for (std::size_t ch = 0; ch < 2; ++ch) {
    QrBiquadPair& split_low = c.pairs[ch];
    QrBiquadPair& split_high = c.pairs[2 + ch];
    QrBiquadPair& allpass = c.pairs[4 + ch];
    const float low = branch(split_low.low, split_low.low_states, in[ch]);
    const float upper = branch(split_low.high, split_low.high_states, in[ch]);
    // The low band gets a low and a high branch of its own, summed again, so that it too passes a
    // second split stage like the other two bands.
    out[0][ch] = branch(allpass.low, allpass.low_states, low) + branch(allpass.high, allpass.high_states, low);
    out[1][ch] = branch(split_high.low, split_high.low_states, upper);
    out[2][ch] = branch(split_high.high, split_high.high_states, upper);
  }
  for (std::size_t v = 0; v < kQrVoices; ++v) b.band[v] = {out[v][0], out[v][1]};
  return b;
}

// Derives the step from the absolute beat instead of counting, so a jump in beat lands on the
// right step. With 4 steps per beat and length 8, beat 2.6 gives floor(10.4) = 10, which is step
// 2.
void advance_lane(QrLane& lane, double beat) noexcept {
  const QrLaneParams& p = lane.params;
  const double spb = p.steps_per_beat >= 0.01F ? static_cast<double>(p.steps_per_beat) : 0.01;
  const std::int64_t idx = core::saturate_cast<std::int64_t>(std::floor(beat * spb));
  // Within a step the output is held and only new_step drops. This keeps the random draw below to
  // one per step instead of one per sample.
  if (idx == lane.last_step) {
    lane.output.new_step = 0;
    return;
  }
  const std::int64_t n = std::clamp<std::int64_t>(p.length, 1, static_cast<std::int64_t>(kQrSteps));
  lane.last_step = idx;
  std::int64_t k = idx % n;
  // The remainder is negative for beats before zero: index -1 with length 8 becomes step 7.
  if (k < 0) k += n;
  const QrStep& step = p.steps[static_cast<std::size_t>(k)];
  std::uint8_t fired = 0;
  if (step.gate != 0) {
    // A certain step fires without a draw, so it leaves the lane's random sequence where it was.
    if (step.probability >= 1.0F) {
      fired = 1;
    } else {
      fired = step.probability > qr_random(lane.rng) ? 1 : 0;
    }
  }
  lane.output = QrLaneOutput{.value = step.value,
                             .crush = step.crush,
                             .level = step.level,
                             .repeat_division = step.repeat_division,
                             .fired = fired,
                             .new_step = 1,
                             .reverse = step.reverse};
}

// phi runs from 0 to 1 over a grain's life. Case 3 ramps over the first and last fifth; the
// default is a raised cosine, 0.5 at phi 0.25. Cases 1 and 4 do not reach zero at the ends.
float window_at(std::uint8_t window, float phi) noexcept {
  switch (window) {
    case 1: return std::exp(-18.0F * (phi - 0.5F) * (phi - 0.5F));
    case 2: return 1.0F - std::fabs(2.0F * phi - 1.0F);
    case 3: return std::min({5.0F * phi, 5.0F * (1.0F - phi), 1.0F});
    case 4: return 1.0F;
    default: return (1.0F - std::cos(2.0F * std::numbers::pi_v<float> * phi)) / 2.0F;
  }
}

// Writes the input to the ring, starts a grain when the countdown runs out, then sums the active
// grains and blends them with the input.
StereoSample granular_voice(QrGranular& g, StereoSample x, float t, std::uint8_t rv) noexcept {
  if (t != g.last_step_value || rv != g.last_step_reverse) {
    g.last_step_value = t;
    g.last_step_reverse = rv;
    // Semitones to speed ratio: a sum of 12 gives 2, -12 gives 0.5. It is recomputed only when the
    // step's value or direction changes.
    g.playback_rate = std::exp2(qr_process_limited(t + g.pitch, -24.0F, 24.0F) / 12.0F);
    // Two reversals cancel: a reversed step on a reversed voice plays forwards.
    if (g.reverse != rv) g.playback_rate = -g.playback_rate;
  }
  const std::uint64_t n = g.ring_length;
  g.left[g.write_position] = x.left;
  g.right[g.write_position] = x.right;
  if (g.write_position + 1 == n) {
    g.write_position = 0;
    g.wrapped = 1;
  } else {
    ++g.write_position;
  }

  g.countdown -= 1.0F;
  if (g.countdown <= 0.0F) {
    QrGrain* free_grain = nullptr;
    for (QrGrain& grain : g.grains) {
      if (grain.active == 0) {
        free_grain = &grain;
        break;
      }
    }
    // With all grains busy no grain starts, but the countdown below still restarts, so the next
    // attempt waits a full interval.
    if (free_grain != nullptr) {
      const float length = g.grain_length;
      const float rho = g.playback_rate;
      const auto nf = static_cast<float>(n);
      // span is the distance a grain travels in its life. At rate 2 and length 1000 it is 2000, so
      // in a 48000-sample ring the start lies 2064 to 45936 samples behind the write position. The
      // grain gains 1000 samples on the writer and still trails it.
      const float span = std::fabs(rho) * length;
      float lo = span + 64.0F;
      float hi = nf - span - 64.0F;
      if (hi <= lo) lo = hi = nf / 2.0F;
      float p = qr_process_limited(g.position, 0.0F, 1.0F);
      if (g.position_spread > 0.0F) {
        const float r1 = qr_random(g.rng);
        p = qr_process_limited(p + g.position_spread * (2.0F * r1 - 1.0F), 0.0F, 1.0F);
      }
      const float r2 = qr_random(g.rng);
      // o is the pan offset, and only the far side is lowered: 0.5 gives gains of 0.5 left and 1
      // right. The start computed next may be negative, which read_wrapped_cubic wraps.
      const float o = qr_process_limited(g.pan_spread, 0.0F, 1.0F) * (2.0F * r2 - 1.0F);
      float start = static_cast<float>(g.write_position) - (lo + p * (hi - lo));
      // A reversed grain starts at the far end of the same stretch and runs back over it.
      if (rho < 0.0F) start += span;
      *free_grain = QrGrain{.read_position = start,
                            .rate = rho,
                            .phase = 0.0F,
                            .phase_step = 1.0F / length,
                            .gain_l = 1.0F - std::max(o, 0.0F),
                            .gain_r = 1.0F + std::min(o, 0.0F),
                            .active = 1};
    }
    float f = 1.0F;
    if (g.jitter > 0.0F) {
      const float r3 = qr_random(g.rng);
      f = std::max(0.05F, 1.0F + 0.9F * std::min(g.jitter, 1.0F) * (2.0F * r3 - 1.0F));
    }
    g.countdown = g.grain_interval * f;
  }

  float sum_l = 0.0F;
  float sum_r = 0.0F;
  const std::span<const float> left(g.left);
  const std::span<const float> right(g.right);
  for (QrGrain& grain : g.grains) {
    if (grain.active == 0) continue;
    const float a = window_at(g.window, grain.phase) * g.normalisation;
    sum_l += grain.gain_l * read_wrapped_cubic(left, grain.read_position) * a;
    sum_r += grain.gain_r * read_wrapped_cubic(right, grain.read_position) * a;
    grain.read_position += grain.rate;
    grain.phase += grain.phase_step;
    if (grain.phase >= 1.0F) grain.active = 0;
  }
  const float m = qr_process_limited(g.mix, 0.0F, 1.0F);
  return {sum_l * m + x.left * (1.0F - m), sum_r * m + x.right * (1.0F - m)};
}

// Rational tanh approximation that reaches exactly 1 at z = 3 (3 * 36 / 108), hence the limits.
// Dividing by drive_gain undoes the drive for small signals and bounds the result to 1 /
// drive_gain, which must not be zero.
float soft_clip(float state, float feedback_gain, float drive_gain) noexcept {
  const float z = qr_process_limited(state * feedback_gain * drive_gain, -3.0F, 3.0F);
  return z * (z * z + 27.0F) / (9.0F * z * z + 27.0F) / drive_gain;
}

StereoSample resonator_voice(QrResonator& r, StereoSample x, float t) noexcept {
  if (t != r.last_step_value) {
    r.last_step_value = t;
    tune_qr_resonator(r);
  }
  const std::uint64_t c = std::min<std::uint64_t>(r.line_count, kQrLines);
  float sum_l = 0.0F;
  float sum_r = 0.0F;
  for (std::uint64_t j = 0; j < c; ++j) {
    QrResonatorLine& line = r.lines[j];
    const auto length = static_cast<float>(line.left.size());
    float d = line.delay;
    if (r.mod_depth > 0.0F) {
      const float mean = r.lines[j == 0 ? c - 1 : j - 1].last_mean;
      // The margin of 4 keeps the four points of the cubic read from straddling the write
      // position.
      d = qr_process_limited((mean * r.mod_depth * 0.25F + 1.0F) * d, 4.0F, length - 4.0F);
    }
    const float at = static_cast<float>(line.write) - d;
    const float read[2] = {read_wrapped_cubic(line.left, at), read_wrapped_cubic(line.right, at)};
    const float in[2] = {x.left, x.right};
    float y[2];
    for (std::size_t ch = 0; ch < 2; ++ch) {
      float& s = line.state[ch];
      s += (read[ch] - s) * (1.0F - r.damping_coeff);
      if (std::fabs(s) < 1e-15F) s = 0.0F;
      // Only the recirculated part is clipped; the input joins after it at full level.
      y[ch] = soft_clip(s, r.feedback_gain, r.drive_gain) + in[ch];
    }
    line.left[line.write] = std::fabs(y[0]) < 1e-15F ? 0.0F : y[0];
    line.right[line.write] = std::fabs(y[1]) < 1e-15F ? 0.0F : y[1];
    if (line.write + 1 == line.left.size()) {
      line.write = 0;
      line.wrapped = 1;
    } else {
      ++line.write;
    }
    line.last_mean = (y[0] + y[1]) / 2.0F;
    sum_l += line.gain_l * y[0];
    sum_r += line.gain_r * y[1];
  }
  return {r.wet * r.normalisation * sum_l + (1.0F - r.wet) * x.left,
          r.wet * r.normalisation * sum_r + (1.0F - r.wet) * x.right};
}

// A fired step with a division records a slice while the signal passes through, then loops that
// slice in place of the input. Only a new step on an active lane starts or stops this.
StereoSample repeat_stage(QrRepeatBuffer& b, StereoSample y, const QrLaneOutput& lane, bool active,
                          double sample_rate, double bpm) noexcept {
  const auto capture = [&] {
    b.left[b.write] = y.left;
    b.right[b.write] = y.right;
    ++b.write;
    b.used = std::max(b.used, b.write);
    if (b.write >= b.slice_length) {
      b.capturing = 0;
      b.read = 0;
    }
  };
  if (active && lane.new_step != 0) {
    if (lane.fired != 0 && lane.repeat_division != 0) {
      // The division is a fraction of four beats: 16 at 120 bpm is a quarter beat, 0.125 s or 6000
      // samples at 48 kHz.
      const double samples = sample_rate * (4.0 / static_cast<double>(lane.repeat_division) * 60.0 / bpm);
      b.slice_length = std::clamp<std::uint64_t>(core::saturate_cast<std::uint64_t>(samples), 16, b.capacity);
      b.write = b.read = 0;
      b.capturing = b.playing = 1;
      capture();
    } else {
      b.capturing = b.playing = 0;
    }
    return y;
  }
  if (b.playing == 0) return y;
  if (b.capturing != 0) {
    capture();
    return y;
  }
  const std::uint64_t j = b.read;
  const auto jf = static_cast<float>(j);
  // Ramps 32 samples at both ends to soften the loop seam. Slices under 64 samples do not reach
  // full level.
  const float fade = std::min({1.0F, jf / 32.0F, static_cast<float>(b.slice_length - j) / 32.0F});
  b.read = j + 1 >= b.slice_length ? 0 : j + 1;
  return {b.left[j] * fade, b.right[j] * fade};
}

// Sample-and-hold plus quantiser. At c = 1 a value is held for 32 samples and rounded to steps of
// 1/4; the negated test also lets NaN pass as no crush.
StereoSample crush_stage(QrCrushState& s, StereoSample y, float c) noexcept {
  if (!(c > 0.0F)) return y;
  const float c1 = std::min(c, 1.0F);
  s.counter += 1.0F;
  if (s.counter >= 31.0F * c1 + 1.0F) {
    s.counter = 0.0F;
    const float q = std::exp2(16.0F - 14.0F * c1);
    s.held_l = std::round(y.left * q) / q;
    s.held_r = std::round(y.right * q) / q;
  }
  return {s.held_l, s.held_r};
}

}  // namespace

float read_wrapped_cubic(std::span<const float> v, float position) noexcept {
  const std::size_t n = v.size();
  if (n == 0) return 0.0F;
  const auto nf = static_cast<float>(n);
  float p = std::fmod(position, nf);
  if (p < 0.0F) p += nf;
  // Adding nf to a tiny negative p can round to nf itself. The index then stays at n - 1 with t =
  // 1, which yields v[0], the right neighbour.
  const std::size_t i = std::min(core::saturate_cast<std::size_t>(p), n - 1);
  const float t = p - static_cast<float>(i);
  const float p0 = v[i == 0 ? n - 1 : i - 1];
  const float p1 = v[i];
  const float p2 = v[(i + 1) % n];
  const float p3 = v[(i + 2) % n];
  // Catmull-Rom coefficients: the curve passes through p1 at t = 0 and p2 at t = 1.
  const float a = 1.5F * p1 - 0.5F * p0 - 1.5F * p2 + 0.5F * p3;
  const float b = p0 - 2.5F * p1 + 2.0F * p2 - 0.5F * p3;
  const float c = 0.5F * (p2 - p0);
  return ((a * t + b) * t + c) * t + p1;
}

StereoSample process_qrhythm_sample(QrEngine& e, float left, float right) noexcept {
  // A non-finite input would stay in the filters, rings and lines for good.
  const Bands bands = split_bands(e.crossover, qr_process_finite_or_zero(left), qr_process_finite_or_zero(right));

  const bool playing = e.playing != 0;
  std::array<QrLaneOutput, kQrVoices> lanes{};
  if (playing) {
    for (std::size_t v = 0; v < kQrVoices; ++v) {
      QrLane& lane = e.sequencer.lanes[v];
      if (lane.params.enabled == 0) {
        // Forgetting the step makes the lane read its current step as new once it is enabled
        // again.
        lane.last_step = kQrNoStep;
        lane.output = QrLaneOutput{};
      } else {
        advance_lane(lane, e.beat);
      }
      lanes[v] = lane.output;
    }
  }

  float wet_l = 0.0F, wet_r = 0.0F, dry_l = 0.0F, dry_r = 0.0F;
  for (std::size_t v = 0; v < kQrVoices; ++v) {
    const StereoSample x = bands.band[v];
    const QrLaneOutput& lane = lanes[v];
    const bool active = playing && e.lane_active[v] != 0;
    const QrVoiceParams& vp = e.voices[v];
    StereoSample w = x;
    if (vp.mode == 1) {
      w = granular_voice(e.granular[v], x, lane.value, lane.reverse);
    } else if (vp.mode != 0) {
      w = resonator_voice(e.resonators[v], x, lane.value);
    }
    // An inactive lane leaves the voice fully on. On an active lane, a step that did not fire
    // closes the gate, which returns the plain band instead of silence, since the gate blends x
    // with w.
    const float target = !active ? 1.0F : (lane.fired != 0 ? lane.level : 0.0F);
    float& gate = e.gates[v];
    gate += (target - gate) * e.gate_coeff;
    StereoSample y{gate * (w.left - x.left) + x.left, gate * (w.right - x.right) + x.right};
    y = repeat_stage(e.repeats[v], y, lane, active, static_cast<double>(e.sample_rate), e.bpm);
    y = crush_stage(e.crush[v], y, active && lane.fired != 0 ? lane.crush : 0.0F);
    // The dry sum is built from the split bands, not the raw input, so dry and wet share the
    // crossover's phase shift when mixed.
    dry_l += x.left;
    dry_r += x.right;
    // Solo overrides mute. The skip comes after the stages, so a muted voice keeps its rings, gate
    // and repeat state moving.
    const bool contributes = e.any_solo != 0 ? vp.solo != 0 : vp.mute == 0;
    if (!contributes) continue;
    const QrVoiceOutput& out = e.outputs[v];
    if (out.width != 1.0F) {
      const float m = (y.left + y.right) / 2.0F;
      const float s = (y.left - y.right) / 2.0F * out.width;
      y = {m + s, m - s};
    }
    if (out.level != 1.0F || out.gain_l != 1.0F || out.gain_r != 1.0F) {
      y = {y.left * out.level * out.gain_l, y.right * out.level * out.gain_r};
    }
    wet_l += y.left;
    wet_r += y.right;
  }
  // Advances after the lanes have read the beat, and also while playback is stopped.
  e.beat += e.beats_per_sample;
  const float l = wet_l * e.mix + dry_l * (1.0F - e.mix);
  const float r = wet_r * e.mix + dry_r * (1.0F - e.mix);
  return {qr_process_finite_or_zero(l), qr_process_finite_or_zero(r)};
}

}  // namespace kv::dsp
