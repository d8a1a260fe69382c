/*
 * Synthesizes a kick drum one sample at a time from a falling pitch sweep, an envelope with punch
 * and click, noise and saturation. A trigger fixes the hit's level, drive and pitch offset and
 * zeroes the running state; rendering then advances that state until the sound has faded and
 * clears `active`. Other parameters are read again at every sample, so changing them alters a hit
 * that is already sounding.
 */
#include "audio/instruments/kick_voice.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kv::audio {

namespace {

constexpr float kTwoPi = 2.0F * std::numbers::pi_v<float>;

// Advances the caller's state in place. The state must not be zero, because zero maps to itself
// and the sequence would stay there.
std::uint32_t xorshift32(std::uint32_t& x) noexcept {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// Uniform in [-1, 1).
float bipolar(std::uint32_t x) noexcept {
  return static_cast<float>(2.0 * static_cast<double>(x) / 4294967296.0 - 1.0);
}

float body_wave(std::uint8_t waveform, float theta) noexcept {
  switch (waveform) {
    case 1: {
      // Expects theta within one turn. The triangle starts at -1, crosses 0 at a quarter turn and
      // peaks at 1 halfway.
      const float x = theta / kTwoPi;
      return x < 0.5F ? 4.0F * x - 1.0F : 3.0F - 4.0F * x;
    }
    case 2: {
      const float s = std::sin(theta);
      return s > 0.0F ? 1.0F : (s < 0.0F ? -1.0F : 0.0F);
    }
    case 3:
      // The tanh flattens the sine's peaks, which reach about 0.978.
      return std::tanh(2.25F * std::sin(theta));
    default:
      return std::sin(theta);
  }
}

float saturate(std::uint8_t type, float x, float drive) noexcept {
  // Drive 0..1 gives a factor of 1..13.
  const float k = 1.0F + 12.0F * drive;
  switch (type) {
    case 1: {
      const float sign = x > 0.0F ? 1.0F : (x < 0.0F ? -1.0F : 0.0F);
      return std::clamp(sign * (1.0F - std::exp(-k * std::abs(x))) + 0.08F * std::sin(2.0F * k * x), -1.2F, 1.2F);
    }
    case 2: {
      // Rounds to steps of 1/q: q is 128 at no drive and 1 at full drive, where 0.6 becomes 1 and
      // 0.3 becomes 0.
      const float q = 1.0F + 127.0F * (1.0F - drive);
      return std::round(x * q) / q;
    }
    case 3:
      return std::tanh(k * x) + 0.1F * std::sin(3.0F * k * x);
    default:
      // This curve ignores drive: an input of 1 always gives 0.5.
      return x / (std::abs(x) + 1.0F);
  }
}

// Phases only move forward, so only the upper end is tested; fmod also handles a step of more than
// one turn.
float wrap_phase(float phase) noexcept { return phase >= kTwoPi ? std::fmod(phase, kTwoPi) : phase; }

}  // namespace

// Parameters and sample rate are saved because the assignment resets everything, including the
// random state, so noise and drift start their sequence over.
void rest_kick_voice_rt(KickVoice& kick) noexcept {
  const KickParams params = kick.params;
  const float sample_rate = kick.sample_rate;
  kick = KickVoice{};
  kick.params = params;
  kick.sample_rate = sample_rate;
}

// Stops at once without a fade; leftover state does no harm because the next trigger clears it.
void silence_kick_voice_rt(KickVoice& kick) noexcept { kick.active = false; }

void trigger_kick_voice_rt(KickVoice& kick, float v) noexcept {
  const KickParams& p = kick.params;
  // Expects v in 0..1. With the default gain of 0.8 and velocity_to_gain of 0.5, v = 1 gives 0.8,
  // v = 0.5 gives 0.6 and v = 0 still gives 0.4.
  kick.level = (1.0F - (1.0F - v) * p.velocity_to_gain) * p.gain;
  kick.drive_amount = std::clamp(p.drive + v * p.velocity_to_drive, 0.0F, 1.0F);
  // Time and all phases restart at zero, even if the previous hit still sounds.
  kick.running = {};
  if (p.drift_amount > 0.0F) {
    // One random offset per hit, up to 10 Hz either way at full drift.
    kick.drift = p.drift_amount * bipolar(xorshift32(kick.random_state)) * 10.0F;
  } else {
    kick.drift = 0.0F;
  }
  kick.active = true;
}

float render_kick_sample_rt(KickVoice& kick) noexcept {
  if (!kick.active) return 0.0F;
  const KickParams& p = kick.params;
  const float sr = kick.sample_rate;
  // The four running values are seconds since the trigger and the phases of body, sub and drift.
  // They are references, so the updates below persist to the next sample.
  float& t = kick.running[0];
  float& theta = kick.running[1];
  float& sub = kick.running[2];
  float& drift_phase = kick.running[3];
  // Each stage lasts at least 0.5 ms, which keeps the envelope's divisions away from zero.
  const float a_len = std::max(p.attack, 0.0005F);
  const float d_len = std::max(p.decay, 0.0005F);
  const float r_len = std::max(p.release, 0.0005F);

  // Pitch sweep with its slow drift wobble.
  const float s0 = p.start_pitch + kick.drift;
  // Halfway through the default 0.06 s the curve of 2 gives 0.25, so the pitch is 200 - 150 * 0.25
  // = 162.5 Hz. pitch_decay has no floor here and must be above zero.
  const float sweep = std::pow(std::clamp(t / p.pitch_decay, 0.0F, 1.0F), p.pitch_curve);
  const float f = s0 + (p.end_pitch - s0) * sweep;
  const float f_drift =
      std::max(20.0F, f + 4.0F * (p.drift_rate + 0.3F) * p.drift_amount * std::sin(drift_phase));
  drift_phase = wrap_phase(drift_phase + kTwoPi * (0.05F + 1.95F * p.drift_rate) / sr);

  // Envelope with punch, and the click transient.
  float e = 0.0F;
  if (t < a_len) {
    e = t / a_len;
  } else if (t < a_len + d_len) {
    e = 1.0F + (p.sustain - 1.0F) * (t - a_len) / d_len;
  } else {
    // Release follows decay directly, as there is no held stage; with a sustain of 0 this part is
    // silent.
    e = p.sustain * std::max(0.0F, 1.0F - (t - a_len - d_len) / r_len);
  }
  // Punch is loudest at the start and down to about 5% after 50 ms.
  const float amp = std::clamp(e + p.punch * std::exp(-60.0F * t), 0.0F, 1.8F);
  // The click is dropped after seven decay times, where its exponential is already negligible.
  const float click = t <= 7.0F * p.click_decay ? p.click_level * std::exp(-6.0F * t / p.click_decay) : 0.0F;

  const float body = body_wave(p.waveform, theta);
  const float noise = bipolar(xorshift32(kick.random_state));
  // The sub runs at half the body's frequency and is scaled by amp twice, so it fades faster than
  // the body.
  float x = amp * (p.sub_level * body + 0.5F * p.sub_harmonic * amp * std::sin(sub)) + click +
            0.2F * p.noise * amp * noise;
  theta = wrap_phase(theta + kTwoPi * f_drift / sr);
  sub = wrap_phase(sub + kTwoPi * f_drift * 0.5F / sr);

  // Without this test the default curve would still halve a full-scale sample at zero drive.
  if (kick.drive_amount > 1e-4F) x = saturate(p.sat_type, x, kick.drive_amount);
  float out = x * kick.level;
  if (p.limiter_enabled) out = std::clamp(out, -0.99F, 0.99F);

  t += 1.0F / sr;
  // The time test keeps a hit without punch or click from ending on its first sample, where the
  // attack is still at zero. With the default parameters the voice ends after about 0.402 s.
  if (t > a_len + d_len && amp <= 5e-5F && click <= 5e-5F) kick.active = false;
  return out;
}

void sound_kick_frame_rt(KickVoice& kick, std::int32_t owner_strip, std::size_t fallback_row,
                         const StripInputs& strips, std::size_t frame) noexcept {
  if (!kick.active) return;
  const float sample = render_kick_sample_rt(kick);
  if (sample == 0.0F) return;
  const std::size_t row = owner_strip >= 0 ? static_cast<std::size_t>(owner_strip) : fallback_row;
  const StripInput in = strip_input_rt(strips, row);
  if (frame < in.left.size()) in.left[frame] += sample;
  if (frame < in.right.size()) in.right[frame] += sample;
}

// Clamps a known key's value into its range; an unknown key returns false and changes nothing.
bool set_drum_voice_param(KickParams& p, std::string_view key, double value) noexcept {
  const auto v = static_cast<float>(value);
  struct Range {
    std::string_view key;
    float KickParams::*member;
    float lo;
    float hi;
  };
  // Member pointers let one loop serve all float parameters. The times have a low end above zero
  // because rendering divides by them.
  static constexpr Range kRanges[] = {
      {"startPitch", &KickParams::start_pitch, 20.0F, 1000.0F},
      {"endPitch", &KickParams::end_pitch, 20.0F, 500.0F},
      {"pitchDecay", &KickParams::pitch_decay, 0.001F, 2.0F},
      {"pitchCurve", &KickParams::pitch_curve, 0.1F, 10.0F},
      {"attack", &KickParams::attack, 0.001F, 2.0F},
      {"decay", &KickParams::decay, 0.001F, 4.0F},
      {"sustain", &KickParams::sustain, 0.0F, 1.0F},
      {"release", &KickParams::release, 0.001F, 4.0F},
      {"punch", &KickParams::punch, 0.0F, 1.0F},
      {"clickLevel", &KickParams::click_level, 0.0F, 1.0F},
      {"clickDecay", &KickParams::click_decay, 0.001F, 0.2F},
      {"drive", &KickParams::drive, 0.0F, 1.0F},
      {"noise", &KickParams::noise, 0.0F, 1.0F},
      {"subLevel", &KickParams::sub_level, 0.0F, 1.2F},
      {"subHarmonic", &KickParams::sub_harmonic, 0.0F, 1.0F},
      {"driftAmount", &KickParams::drift_amount, 0.0F, 1.0F},
      {"driftRate", &KickParams::drift_rate, 0.0F, 1.0F},
      {"gain", &KickParams::gain, 0.0F, 1.2F},
      {"velocityToGain", &KickParams::velocity_to_gain, 0.0F, 1.0F},
      {"velocityToDrive", &KickParams::velocity_to_drive, 0.0F, 1.0F},
  };
  for (const Range& r : kRanges) {
    if (key == r.key) {
      // A NaN would survive a clamp; it takes the low end instead.
      p.*r.member = std::isnan(v) ? r.lo : std::clamp(v, r.lo, r.hi);
      return true;
    }
  }
  // Clamping comes before the cast, which drops the fraction: 2.9 selects 2.
  auto byte = [&](double lo, double hi) {
    const double c = std::isnan(value) ? lo : std::clamp(value, lo, hi);
    return static_cast<std::uint8_t>(c);
  };
  if (key == "waveform") {
    p.waveform = byte(0.0, 3.0);
    return true;
  }
  if (key == "satType") {
    p.sat_type = byte(0.0, 3.0);
    return true;
  }
  if (key == "limiterEnabled") {
    // A NaN compares false and switches the limiter off.
    p.limiter_enabled = value > 0.5;
    return true;
  }
  return false;
}

}  // namespace kv::audio
