/*
 * Generates the synth's sound one sample at a time. Each block first reads and advances the LFO
 * and computes the shared low-pass; each frame then takes the active voices through filter
 * envelope, amplitude envelope, timbre generator, biquad and optional waveshaper, in that order.
 * Phases, filter memories and cached powers live in the voice, so a frame continues where the last
 * one stopped. Non-finite values become 0 at the biquad states and voice outputs, as a NaN in a
 * feedback path would otherwise stay there.
 */
#include "audio/instruments/synth_render.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <span>

#include "audio/instruments/synth_tables.hpp"
#include "audio/instruments/synth_voice.hpp"

namespace kv::audio {

namespace {

constexpr float kSynthRenderTwoPi = 2.0F * std::numbers::pi_v<float>;

// floor without a library call (the voice loop takes several per sample);
// from 2^23 on every float is whole, and NaN and infinities pass through.
[[gnu::always_inline]] inline float floor_of(float x) noexcept {
  if (!(std::abs(x) < 8388608.0F)) return std::floor(x);
  const auto t = static_cast<float>(static_cast<std::int32_t>(x));
  return t > x ? t - 1.0F : t;
}

// Keeps the fractional part; a phase that is no longer finite restarts at 0
// (an increment of a cycle or more must not leave it above 1).
[[gnu::always_inline]] inline float synth_render_wrap_phase(float x) noexcept {
  // A phase that has just moved stays below 2: the same results as the
  // general form, without it.
  if (x >= 0.0F && x < 1.0F) return x;
  if (x >= 1.0F && x < 2.0F) return x - 1.0F;
  const float w = x - floor_of(x);
  return std::isfinite(w) ? w : 0.0F;
}

float finite_or_zero(float x) noexcept { return std::isfinite(x) ? x : 0.0F; }

// Reading a 2048-sample cycle at x cycles with linear interpolation: the
// table readers' arithmetic with masks in place of divisions, for the voice
// loop.
struct CyclePos {
  std::size_t i = 0;
  std::size_t j = 1;
  float frac = 0.0F;
};

[[gnu::always_inline]] inline CyclePos cycle_pos(float x) noexcept {
  // The usual phase is already within [0, 1): no floor to take, and the
  // table position, below the cycle length, rounds down by truncation.
  const float f = x >= 0.0F && x < 1.0F ? x : x - floor_of(x);
  if (!std::isfinite(f)) return {};
  const float u = f * static_cast<float>(kTimbreCycleLen);
  const auto whole = static_cast<std::int32_t>(u);
  const float fl = static_cast<float>(whole);
  // The mask needs a power-of-two length. It also folds 2048 back to 0, a position reached when a
  // tiny negative x makes x - floor(x) round up to 1.
  const auto i = static_cast<std::size_t>(whole) & (kTimbreCycleLen - 1);
  return {i, (i + 1) & (kTimbreCycleLen - 1), u - fl};
}

[[gnu::always_inline]] inline float sine_at(std::span<const float> sine, float x) noexcept {
  if (sine.size() < kSineTableLen) return 0.0F;
  const CyclePos p = cycle_pos(x);
  return sine[p.i] + p.frac * (sine[p.j] - sine[p.i]);
}

// The morphed, band-limited wave (as sample_timbre_table reads it).
struct MorphRows {
  const float* row0 = nullptr;
  const float* row1 = nullptr;
  float blend = 0.0F;
};

[[gnu::always_inline]] inline MorphRows morph_rows(std::span<const float> table, float morph,
                                                    std::uint8_t band) noexcept {
  if (table.size() < kTimbreRows * kTimbreColumns * kTimbreCycleLen) return {};
  // Morph 0 to 1 spans rows 0 to 7: 0.5 gives m = 3.5, so rows 3 and 4 are mixed half and half. At
  // 1 the blend is 0, and the cap on r1 keeps the second pointer inside the table.
  const float m = (std::isnan(morph) ? 0.0F : std::clamp(morph, 0.0F, 1.0F)) * 7.0F;
  const auto r0 = static_cast<std::size_t>(m);
  const std::size_t r1 = std::min<std::size_t>(r0 + 1, kTimbreRows - 1);
  const std::size_t c = std::min<std::size_t>(band, kTimbreColumns - 1);
  return {table.data() + (r0 * kTimbreColumns + c) * kTimbreCycleLen,
          table.data() + (r1 * kTimbreColumns + c) * kTimbreCycleLen, m - static_cast<float>(r0)};
}

[[gnu::always_inline]] inline float wave_at(const MorphRows& rows, float phase) noexcept {
  if (rows.row0 == nullptr) return 0.0F;
  const CyclePos p = cycle_pos(phase);
  const float a = rows.row0[p.i] + (rows.row0[p.j] - rows.row0[p.i]) * p.frac;
  const float b = rows.row1[p.i] + (rows.row1[p.j] - rows.row1[p.i]) * p.frac;
  return a + (b - a) * rows.blend;
}

// Values under 1e-15 are zeroed too: a decaying feedback state would otherwise sink into subnormal
// numbers, which many processors handle slowly.
float flushed_state(float x) noexcept { return std::isfinite(x) && std::abs(x) >= 1e-15F ? x : 0.0F; }

// The settings a voice sounds with: its own patch, or the global patch.
struct VoiceSettings {
  std::uint8_t wave1;
  std::int32_t octave1;
  float level1;
  std::uint8_t wave2;
  std::int32_t octave2;
  float detune2;
  float level2;
  float attack;
  float decay;
  float sustain;
  float release;
};

VoiceSettings settings_of(const SynthVoice& v, const SynthParams& g) noexcept {
  if (v.has_patch != 0) {
    const SynthPatch& p = v.patch;
    return {p.osc1_wave, p.osc1_octave, p.osc1_level, p.osc2_wave, p.osc2_octave, p.osc2_detune,
            p.osc2_level, p.attack,     p.decay,      p.sustain,   p.release};
  }
  return {g.osc1_wave,  g.osc1_octave, g.osc1_level,  g.osc2_wave,  g.osc2_octave, g.osc2_detune,
          g.osc2_level, g.amp_attack,  g.amp_decay,   g.amp_sustain, g.amp_release};
}

// 2^octave without a power function (two per voice and sample): the
// exponent bits for normal powers, ldexp for the rest; huge octaves give
// infinity.
float octave_factor(std::int32_t octave) noexcept {
  // Builds the float from its biased exponent: octave 1 gives 128 << 23, which is 2.0, and -1
  // gives 126 << 23, which is 0.5.
  if (octave >= -126 && octave <= 127) return std::bit_cast<float>(static_cast<std::uint32_t>(octave + 127) << 23);
  return std::ldexp(1.0F, std::clamp(octave, -200, 200));
}

// The amplitude envelope's step; the stage's multiplier is recomputed only
// when its key pair changes.
void step_envelope(SynthVoice& v, const VoiceSettings& s, float sr) noexcept {
  // Attack, decay and release multiply the level by a constant factor per sample. The factor is
  // base^(1/n) with n = seconds × sample rate, so n steps multiply the level by base. No case here
  // leads from sustain to release: stage 3 has to be set from outside, together with
  // release_start.
  auto coefficient = [&](float base, float secs) {
    if (!(v.key_a == base && v.key_b == secs)) {
      v.key_a = base;
      v.key_b = secs;
      v.stage_coefficient =
          std::pow(static_cast<double>(base), 1.0 / static_cast<double>(std::max(secs * sr, 1.0F)));
    }
    return v.stage_coefficient;
  };
  switch (v.envelope_stage) {
    case 0: {
      // With base 10000 the level climbs from 0.0001 to 1 in the attack time, 480 steps for 0.01 s
      // at 48000 Hz. Multiplying cannot lift a level of 0, so the stage has to be entered above
      // it.
      v.level = std::min(v.level * coefficient(10000.0F, s.attack), 1.0);
      if (v.level >= 1.0) {
        v.level = 1.0;
        v.envelope_stage = 1;
        v.key_a = v.key_b = kUncachedKey;
      }
      break;
    }
    case 1: {
      const float target = std::max(s.sustain, 0.0001F);
      v.level = std::max(v.level * coefficient(target, s.decay), static_cast<double>(target));
      if (v.level <= 1.0001 * static_cast<double>(target)) {
        v.level = target;
        v.envelope_stage = 2;
        v.key_a = v.key_b = kUncachedKey;
      }
      break;
    }
    case 2:
      v.level = std::max(s.sustain, 0.0001F);  // a change of the sustain applies at once
      break;
    case 3: {
      // The ratio from the level at release to 0.0001: a start of 0.5 gives 0.0002, so the fade
      // takes the release time whatever level it starts from.
      const auto b = static_cast<float>(0.0001 / std::max(v.release_start, 0.0001));
      v.level *= coefficient(b, s.release);
      if (!(v.level > 0.0001)) {
        v.level = 0.0;
        v.envelope_stage = kEnvelopeStageOff;
        v.key_a = v.key_b = kUncachedKey;
      }
      break;
    }
    default:
      v.level = 0.0;
      break;
  }
}

// The voice filter of an own-patch voice, following its envelope.
void update_voice_filter(SynthVoice& v, float sr) noexcept {
  // The envelope values are factors on the patch cutoff: 1000 Hz with start 0.5, peak 4 and
  // sustain 2 sweeps through 500, 4000 and 2000 Hz. After the sweep filter_env_off is set, and the
  // coefficients are then recomputed only if coefficients_valid has been cleared.
  const SynthPatch& p = v.patch;
  const float q = std::max(p.resonance, 0.01F);
  if (v.filter_env_off) {
    if (!v.coefficients_valid) {
      v.coefficients = synth_lowpass(std::min(0.45F * sr, std::max(20.0F, p.cutoff)), q, sr);
      v.coefficients_valid = true;
    }
    return;
  }
  auto envelope_cutoff = [&](float x) { return std::min(0.45F * sr, std::min(20000.0F, std::max(20.0F, x))); };
  const float sustain = p.cutoff * p.filter_env_sustain;
  if (v.filter_env_counter % 16 == 0) {
    const float t = static_cast<float>(v.filter_env_counter) / sr;
    const float start = p.cutoff * p.filter_env_start;
    const float peak = p.cutoff * p.filter_env_peak;
    const float fa = p.filter_attack;
    const float fd = p.filter_decay;
    float x = sustain;
    // The order of the tests keeps the divisions valid: t < fa with t above 0 means fa is not 0,
    // and the last branch is reached only when fd is above 0.
    if (t <= 0.0F) {
      x = start;
    } else if (t < fa) {
      x = start + (peak - start) * t / fa;
    } else if (t < fa + fd) {
      x = peak + (sustain - peak) * (t - fa) / fd;
    }
    v.coefficients = synth_lowpass(envelope_cutoff(x), q, sr);
    v.coefficients_valid = true;
  }
  ++v.filter_env_counter;
  if (static_cast<float>(v.filter_env_counter) >= (p.filter_attack + p.filter_decay) * sr) {
    v.coefficients = synth_lowpass(envelope_cutoff(sustain), q, sr);
    v.coefficients_valid = true;
    v.filter_env_off = true;
  }
}

float subtractive(SynthVoice& v, const VoiceSettings& s, std::span<const float> sine, float f1, float f2,
                  float sr) noexcept {
  const float o1 = polyblep_osc_step(v.osc_phase1, f1, s.wave1, sr) * s.level1;
  const float o2 = polyblep_osc_step(v.osc_phase2, f2, s.wave2, sr) * s.level2;
  float sub = 0.0F;
  if (v.has_patch != 0 && v.patch.sub_level > 0.001F) {
    sub = v.patch.sub_level * sine_at(sine, v.sub_phase);
    v.sub_phase = synth_render_wrap_phase(v.sub_phase + 0.5F * f1 / sr);
  }
  // Scales down only when the two levels sum to more than 1: 1 and 1 are halved, 0.8 and 0 stay as
  // they are. The sub level is not counted.
  return (o1 + o2 + sub) / std::max(s.level1 + s.level2, 1.0F);
}

float fm(SynthVoice& v, std::span<const float> sine, float f1, float l1, float sr) noexcept {
  const SynthPatch& p = v.patch;
  const float m = sine_at(sine, v.fm_modulator_phase + 0.5F * p.fm_feedback * v.fm_previous);
  v.fm_previous = m;
  // The index follows the amplitude envelope, from a quarter near silence to the full value at
  // level 1, so the tone dulls as the note fades. It is in radians, hence the division by 2π for a
  // table read in cycles.
  const float c = sine_at(sine, v.fm_carrier_phase + p.fm_index * (0.25F + 0.75F * static_cast<float>(v.level)) * m / kSynthRenderTwoPi);
  v.fm_carrier_phase = synth_render_wrap_phase(v.fm_carrier_phase + f1 / sr);
  v.fm_modulator_phase = synth_render_wrap_phase(v.fm_modulator_phase + f1 * p.fm_ratio / sr);
  return c * l1;
}

float wavetable(SynthVoice& v, std::span<const float> table, const VoiceSettings& s, float f1, float f2, float l1,
                float sr) noexcept {
  const SynthPatch& p = v.patch;
  const MorphRows rows1 = morph_rows(table, p.morph, v.band1);
  const float step = f1 / sr;
  float w = wave_at(rows1, v.unison_phases[0]);
  v.unison_phases[0] = synth_render_wrap_phase(v.unison_phases[0] + step);
  if (p.unison_detune > 0.01F) {
    // 0.5773503 is 1/√3, which keeps the power of three detuned copies near that of one. Phases 1
    // and 2 stand still while the detune is off.
    w = (w + wave_at(rows1, v.unison_phases[1]) + wave_at(rows1, v.unison_phases[2])) * 0.5773503F;
    v.unison_phases[1] = synth_render_wrap_phase(v.unison_phases[1] + step * v.unison_ratio);
    v.unison_phases[2] = synth_render_wrap_phase(v.unison_phases[2] + step / v.unison_ratio);
  }
  float c = w * l1;
  if (s.level2 > 0.001F) {
    c += s.level2 * wave_at(morph_rows(table, p.morph, v.band2), v.wavetable_phase2);
    v.wavetable_phase2 = synth_render_wrap_phase(v.wavetable_phase2 + f2 / sr);
  }
  return c;
}

// A string model: the line is read pluck_delay samples back, smoothed, optionally all-passed,
// scaled by the feedback and written in again, so the delay sets the pitch. l1 scales the returned
// sample and not what circulates.
float plucked(SynthVoice& v, float l1) noexcept {
  const std::size_t n = v.pluck_line.size();
  if (n < 4) return 0.0F;
  const SynthPatch& p = v.patch;
  const float d = v.pluck_delay;
  const float whole = floor_of(d);
  // The cap at n - 2 leaves room for the older neighbour used in the interpolation. With n = 100,
  // write position 10 and delay 30.25, r is 80 and x takes 0.75 of slot 80 and 0.25 of slot 79.
  const auto back = std::min(static_cast<std::size_t>(whole), n - 2);
  const std::size_t w = v.pluck_write % n;
  const std::size_t r = (w + n - back) % n;
  const float x = v.pluck_line[r] + (d - whole) * (v.pluck_line[(r + n - 1) % n] - v.pluck_line[r]);
  // Damping 0 gives a = 1, which passes x unchanged; damping 1 gives 0.1, a strong low-pass that
  // darkens the sound on each pass.
  const float a = std::clamp(1.0F - 0.9F * p.damping, 0.05F, 1.0F);
  v.loop_state = flushed_state(v.loop_state + a * (x - v.loop_state));
  float out = v.loop_state;
  if (p.stretch > 0.001F) {
    const float g = p.stretch * 0.5F;
    out = v.allpass_in - g * v.loop_state + g * v.allpass_out;
    v.allpass_in = v.loop_state;
    v.allpass_out = flushed_state(out);
  }
  v.pluck_line[w] = flushed_state(out * v.pluck_feedback);
  v.pluck_write = (w + 1) % n;
  return out * l1;
}

float draw(SynthVoice& v) noexcept {
  return static_cast<float>(synth_next_random(v.random_state)) * 0x1p-31F - 1.0F;
}

float granular(SynthVoice& v, std::span<const float> texture, float f1, float l1, float sr) noexcept {
  const std::size_t g_len = texture.size();
  if (g_len < 4) return 0.0F;
  const SynthPatch& p = v.patch;
  const auto g = static_cast<float>(g_len);
  v.grain_scan += p.grain_scan;
  if (v.grain_scan >= g) v.grain_scan -= g;
  if (v.grain_scan < 0.0F) v.grain_scan += g;
  if (!std::isfinite(v.grain_scan)) v.grain_scan = 0.0F;

  v.grain_countdown -= 1.0F;
  if (v.grain_countdown <= 0.0F) {
    const float ms = p.grain_ms;
    float len = std::max(2.0F, std::trunc(ms * 0.001F * sr));
    if (len < 3.0F) len = 2.0F;
    const auto length = static_cast<std::uint32_t>(std::min(len, 4.0e9F));
    // A density of 20 at 48000 Hz gives 2400 samples between grains. With 100 ms grains two
    // overlap on average, so norm is 1/√2, about 0.71, which holds the loudness steady as the
    // overlap grows.
    const float interval = std::max(sr / p.grain_density, 1.0F);
    const float norm = 1.0F / std::sqrt(std::max(ms * p.grain_density * 0.001F, 1.0F));
    const float pitch_ratio = v.grain_ratio * f1 / v.frequency;
    do {
      const float r1 = draw(v);
      // Added, not assigned, so a leftover fraction of a sample carries into the next interval.
      // This happens before the pool is checked: when the pool is full the grain is dropped, but
      // the countdown still moves on.
      v.grain_countdown += std::max(interval * std::clamp(1.0F + p.grain_scatter * r1, 0.05F, 4.0F), 1.0F);
      if (v.grain_count < kSynthGrains) {
        const float r2 = draw(v);
        float pos = std::fmod(g * p.grain_spray * r2 * 0.5F + v.grain_scan, g);
        if (pos < 0.0F) pos += g;
        const float r3 = draw(v);
        float inc = std::exp2((p.grain_spread * r3 + p.grain_pitch) / 12.0F) * pitch_ratio;
        const float r4 = draw(v);
        if ((r4 + 1.0F) / 2.0F < p.grain_reverse) inc = -inc;
        const float r5 = draw(v);
        const float gain = (1.0F - p.grain_level_rnd * (r5 + 1.0F) / 2.0F) * norm;
        v.grains[v.grain_count++] = SynthGrain{pos, inc, 0, length, 1.0F / static_cast<float>(length), gain};
      }
    } while (v.grain_countdown <= 0.0F);
  }

  // Maps window 0 to 1 to a peak at 0.06 to 0.94 of the grain's life, so that neither slope has
  // zero length; 0.5 gives a symmetric triangle.
  const float h = p.grain_window * 0.88F + 0.06F;
  const float h_rest = std::max(1.0F - h, 0.0001F);
  const float rise = 1.0F / h;
  const float fall = 1.0F / h_rest;
  float sum = 0.0F;
  std::uint32_t k = 0;
  while (k < v.grain_count) {
    SynthGrain& grain = v.grains[k];
    // The position within one texture length (a grain moves at most a few
    // samples per sample, so one subtraction is the usual case).
    float pos = grain.position;
    if (pos >= g) pos -= g;
    if (pos < 0.0F) pos += g;
    if (!(pos >= 0.0F && pos < g)) {
      pos = std::fmod(grain.position, g);
      if (pos < 0.0F) pos += g;
      if (!(pos >= 0.0F && pos < g)) pos = 0.0F;
    }
    // pos is in [0, g): its floor is the truncation.
    std::size_t i = static_cast<std::size_t>(pos);
    const float fl = static_cast<float>(i);
    // g is a float and can round above g_len for textures longer than 2^24 samples, so the index
    // may need bringing back.
    if (i >= g_len) i -= g_len;
    const std::size_t j = i + 1 == g_len ? 0 : i + 1;
    const float t = static_cast<float>(grain.age) * grain.inverse_length;
    // Both slopes, then a select: grains at every stage of their window
    // follow each other, which a branch mispredicts.
    const float up = t * rise;
    const float down = (1.0F - t) * fall;
    const float window = std::max(t < h ? up : down, 0.0F);
    sum += (texture[i] + (pos - fl) * (texture[j] - texture[i])) * window * grain.gain;
    grain.position += grain.increment;
    grain.age += 1;
    if (grain.age >= grain.length) {
      // The last grain fills the gap and k stays where it is, so the moved grain still sounds in
      // this frame.
      grain = v.grains[v.grain_count - 1];
      --v.grain_count;
    } else {
      ++k;
    }
  }
  return sum * l1;
}

// The antiderivative of tanh(k clamp(u, −1, 1)) / n.
double drive_antiderivative(double u, double k, double n) noexcept {
  // Uses ln cosh t in the form t + log1p(e^-2t) - ln 2, which does not overflow for large t as
  // cosh would. The part beyond |u| = 1 has slope 1, which continues the curve when n is tanh(k).
  const double t = k * std::min(std::abs(u), 1.0);
  return (t + std::log1p(std::exp(-2.0 * t)) - std::numbers::ln2) / (k * n) + std::max(std::abs(u) - 1.0, 0.0);
}

// Returns the mean of the curve between the previous input and this one, as the change of the
// antiderivative over the change of input; this lowers the aliasing a plain tanh would add. Call
// it only with drive_gain above 0, since the antiderivative divides by it.
float drive(SynthVoice& v, float y) noexcept {
  const double k = v.drive_gain;
  const double n = v.drive_norm;
  const double u = static_cast<double>(y) * v.drive_in;
  const double f = drive_antiderivative(u, k, n);
  double d;
  // Nearly equal inputs would divide rounding error by almost nothing, so the curve itself is
  // taken at their midpoint instead.
  if (std::abs(u - v.drive_u_prev) > 0.000001) {
    d = (f - v.drive_f_prev) / (u - v.drive_u_prev);
  } else {
    d = std::tanh(k * std::clamp((u + v.drive_u_prev) / 2.0, -1.0, 1.0)) / n;
  }
  v.drive_u_prev = std::isfinite(u) ? u : 0.0;
  v.drive_f_prev = std::isfinite(f) ? f : 0.0;
  return static_cast<float>(d) * static_cast<float>(v.drive_out);
}

}  // namespace

float synth_soft_clip(float x) noexcept {
  const float m = std::abs(x);
  if (m <= 0.7F) return x;
  const float a = (m - 0.7F) / 0.3F;
  return std::copysign(0.7F + 0.3F * a / (1.0F + a), x);
}

// Dividing by a0 leaves five coefficients and a gain of 1 at 0 Hz, as b0 + b1 + b2 equals 1 + a1 +
// a2. q must be above 0 and the cutoff below half the sample rate; the callers here limit both
// first.
std::array<float, 5> synth_lowpass(float cutoff, float q, float sample_rate) noexcept {
  const float w = kSynthRenderTwoPi * cutoff / sample_rate;
  const float alpha = std::sin(w) / (2.0F * q);
  const float a0 = 1.0F + alpha;
  const float cw = std::cos(w);
  const float b0 = (1.0F - cw) / 2.0F / a0;
  return {b0, (1.0F - cw) / a0, b0, -2.0F * cw / a0, (1.0F - alpha) / a0};
}

float polyblep_osc_step(float& phase, float frequency, std::uint8_t wave, float sample_rate) noexcept {
  const float dt = frequency / sample_rate;
  // Rounds off a jump within one sample on either side of the wrap: at 480 Hz and 48000 Hz dt is
  // 0.01, so phases below 0.01 or above 0.99 are corrected. It runs from 0 up to 1 before the wrap
  // and from -1 back to 0 after it.
  auto correction = [dt](float t) {
    if (t < dt) {
      const float x = t / dt;
      return 2.0F * x - x * x - 1.0F;
    }
    if (t > 1.0F - dt) {
      const float x = (t - 1.0F) / dt;
      return x * x + 2.0F * x + 1.0F;
    }
    return 0.0F;
  };
  const float p = phase;
  float out;
  if (wave == 0) {
    out = std::sin(kSynthRenderTwoPi * p);
  } else if (wave == 1) {
    out = 2.0F * p - 1.0F - correction(p);
  } else {
    float q = p + 0.5F;
    if (q >= 1.0F) q -= 1.0F;
    // The square rises at phase 0 and falls at 0.5, so the second correction uses the phase
    // shifted by half a cycle and the opposite sign.
    out = (p < 0.5F ? 1.0F : -1.0F) + correction(p) - correction(q);
  }
  phase = synth_render_wrap_phase(p + dt);
  return out;
}

SynthBlockState begin_synth_block(SynthInstrument& synth, const SynthParams& params, std::uint32_t frames) noexcept {
  const float sr = synth.sample_rate;
  SynthBlockState block;
  block.lfo_value = std::sin(kSynthRenderTwoPi * synth.lfo_phase);
  // The LFO moves by the block's length, so its speed does not depend on
  // the device block size.
  const double step = static_cast<double>(params.lfo_rate) * frames / static_cast<double>(sr);
  const double next = static_cast<double>(synth.lfo_phase) + step;
  synth.lfo_phase = static_cast<float>(std::isfinite(next) ? next - std::floor(next) : 0.0);
  // Rounding the double to float can give exactly 1, which is the same point as 0.
  if (synth.lfo_phase >= 1.0F) synth.lfo_phase = 0.0F;
  float fc = params.filter_cutoff;
  // At depth 1 a cutoff of 6000 Hz swings between 3000 and 9000 Hz. Voices with valid coefficients
  // of their own do not follow this sweep.
  if (params.lfo_dest == 0) fc *= 1.0F + 0.5F * params.lfo_depth * block.lfo_value;
  fc = std::min(0.45F * sr, std::max(20.0F, fc));
  block.filter = synth_lowpass(fc, std::max(params.filter_resonance, 0.01F), sr);
  return block;
}

SynthFrameSums render_synth_frame(SynthInstrument& synth, const SynthParams& params,
                                  const SynthBlockState& block) noexcept {
  const float sr = synth.sample_rate;
  const float d = params.lfo_depth * block.lfo_value;
  const float vibrato = params.lfo_dest == 1 ? std::exp2(2.0F * d / 12.0F) : 1.0F;
  const float tremolo = params.lfo_dest == 2 ? 1.0F + 0.5F * d : 1.0F;
  const std::span<const float> sine(synth.sine_table);
  const std::span<const float> table(synth.timbre_table);
  const std::span<const float> texture(synth.grain_source);

  float pre = 0.0F;
  float post = 0.0F;
  float bus = 0.0F;
  for (std::size_t i = 0; i < kSynthVoices; ++i) {
    // Cleared before the active test, so a voice that has ended does not leave its last sample to
    // be mixed again.
    synth.voice_outputs[i] = 0.0F;
    SynthVoice& v = synth.voices[i];
    if (!v.active) continue;
    const VoiceSettings s = settings_of(v, params);
    const float f = v.frequency * vibrato;
    const float f1 = f * octave_factor(s.octave1);
    if (v.has_patch != 0) update_voice_filter(v, sr);
    step_envelope(v, s, sr);
    if (!(s.detune2 == v.detune_key)) {
      v.detune_key = s.detune2;
      v.detune_ratio = std::exp2(s.detune2 / 1200.0F);
    }
    const float f2 = f * octave_factor(s.octave2) * v.detune_ratio;
    const float l1 = std::max(s.level1, 0.05F);

    float c;
    // A voice without a patch is subtractive, and so are timbre 5 and any value without a case.
    switch (v.has_patch != 0 ? v.patch.timbre : 0) {
      case 1: c = fm(v, sine, f1, l1, sr); break;
      case 2: c = wavetable(v, table, s, f1, f2, l1, sr); break;
      case 3: c = plucked(v, l1); break;
      case 4: c = granular(v, texture, f1, l1, sr); break;
      default: c = subtractive(v, s, sine, f1, f2, sr); break;
    }
    const float x = finite_or_zero(v.has_patch != 0 ? c * v.patch.level_ref : c);
    pre += x;

    const std::array<float, 5>& k = v.coefficients_valid ? v.coefficients : block.filter;
    float y = k[0] * x + v.filter_s1;
    // The first state takes the old second state, so these two lines must stay in this order.
    v.filter_s1 = flushed_state(k[1] * x - k[3] * y + v.filter_s2);
    v.filter_s2 = flushed_state(k[2] * x - k[4] * y);
    y = finite_or_zero(y);
    if (v.drive_gain > 0.0) y = finite_or_zero(drive(v, y));
    post += y;
    // The envelope has already set the level to 0 in this frame, so the voice adds silence now and
    // is skipped from the next frame on.
    if (v.envelope_stage == kEnvelopeStageOff) v.active = false;

    const float velocity = static_cast<float>(v.velocity) / 127.0F;
    // The scope sums above are taken before level, velocity and tremolo. The factor 0.25 lets four
    // voices at full level and velocity add up to 1.
    const float out = finite_or_zero(static_cast<float>(v.level) * y * tremolo * velocity * 0.25F);
    if (v.owner.row >= 0) {
      synth.voice_outputs[i] = out;
    } else {
      bus += out;
    }
  }
  return {synth_soft_clip(bus), synth_soft_clip(pre), synth_soft_clip(post)};
}

}  // namespace kv::audio
