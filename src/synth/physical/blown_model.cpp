// The blown model's voice: its controls every 32 samples (vibrato, growl,
// pitch, register), the excitation's valve and jet, the bore's step, and the
// output filters, sample by sample; notes and pitch.
#include "synth/physical/blown_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <string_view>

#include "synth/osc/oscillator.hpp"
#include "synth/physical/blown_shared.hpp"
#include "synth/physical/physical_shared.hpp"

namespace kv::synth {

namespace {

using detail::blown::one_pole_g;
using detail::blown::step;
using detail::blown::biquad;
using detail::blown::dc;
using detail::blown::set_bandpass;
using detail::blown::lcg_bipolar;
using detail::blown::frac_read;
using detail::blown::retune_check;

constexpr float kTwoPi = detail::blown::kBlownTwoPi;
using detail::blown::after_rebuild;

struct ControlRow {
  // The breath level x in control_update maps linearly from lo to hi as mouth pressure. bump is
  // extra pressure that acts only while the envelope is between 0 and 1.
  float lo, hi, bump, vibrato_hz;
};
constexpr std::array<ControlRow, 14> kControls = {{
    {0.5F, 0.92F, 0.15F, 5.0F},   {0.48F, 0.66F, 0.144F, 5.6F}, {0.72F, 0.95F, 0.216F, 5.4F},
    {0.44F, 0.62F, 0.132F, 5.0F}, {0.45F, 1.3F, 0.135F, 5.4F},  {0.45F, 1.3F, 0.135F, 4.6F},
    {0.45F, 1.3F, 0.135F, 4.8F},  {0.45F, 1.3F, 0.135F, 4.6F},  {0.45F, 0.9F, 0.135F, 5.5F},
    {0.45F, 0.9F, 0.135F, 5.5F},  {0.45F, 0.9F, 0.135F, 5.0F},  {0.45F, 0.9F, 0.135F, 5.0F},
    {0.45F, 0.9F, 0.135F, 4.6F},  {0.3F, 1.0F, 0.09F, 5.0F},
}};

// The instruments' intonation in cents at MIDI note m.
float intonation(std::uint8_t inst, float m, float pitch_hz) noexcept {
  // r is a ramp from 0 to 1 that starts at note a and spans b semitones; p keeps only positive
  // distances, so each bend starts at its break note without a step. For instrument 0 at m = 70,
  // r(64, 6) is 1 and the other ramps are 0, giving -20 cents.
  const auto r = [m](float a, float b) { return std::clamp((m - a) / b, 0.0F, 1.0F); };
  const auto p = [](float z) { return std::max(z, 0.0F); };
  switch (inst) {
    case 0: return -20.0F * r(64, 6) * (1.0F - r(83, 3)) + 6.0F * (m - 89.0F) * r(84, 3);
    case 1: {
      // This row follows frequency rather than note number: the square term crosses zero near 269
      // Hz and reaches about +225 cents at 1900 Hz.
      const float q = pitch_hz / 1900.0F;
      return 3.0F * p(51.0F - m) + 230.0F * (q * q - 0.02F);
    }
    case 2: return 2.0F * p(64.0F - m) - 10.0F * r(73, 4);
    case 3: return 2.9F * p(46.0F - m) - std::min(0.9F * p(m - 48.0F), 18.0F);
    case 4: return -0.6F * p(m - 60.0F);
    case 5: return -0.55F * (m - 46.0F) - 5.0F;
    case 6: {
      // A parabola above note 58: it peaks at +21.6 cents at note 70, returns to zero at note 82
      // and goes flat beyond.
      const float q = p(m - 58.0F);
      return 1.35F * p(48.0F - m) + q * (3.6F - 0.15F * q);
    }
    case 7: return 10.0F - 25.0F * r(29, 11) + 2.0F * p(m - 46.0F) + 2.5F * p(29.0F - m);
    case 8: return 1.35F * p(74.0F - m) - 3.0F * p(m - 76.0F);
    case 9: return 2.4F * p(82.0F - m) - 4.0F * p(m - 82.0F) + 9.0F * r(88, 4) * (1.0F - r(104, 4));
    case 10: return -1.75F * (m - 76.0F) - 12.0F * r(80, 3);
    case 11: return 2.0F * p(59.0F - m) - 2.7F * p(m - 64.0F) + 19.0F * r(81, 3);
    case 12: return -1.2F * p(m - 56.0F) - 16.7F * r(76, 2);
    default: return -0.45F * p(m - 76.0F);
  }
}

// The valve flow solver: (flow, valve pressure) for opening a and pressure
// difference dp.
std::pair<float, float> valve(float a, float dp) noexcept {
  // A closed valve, or a NaN opening, passes no flow and holds the whole pressure difference.
  if (!(a > 0.0F)) return {0.0F, dp};
  const float D = std::fabs(dp);
  // r is the positive root of r * r + a * r = D, so flow a * r and valve pressure r * r always add
  // up to dp. With a = 1 and dp = 2, r is 1, and flow and pressure are 1 each. The sign is put
  // back afterwards, so reverse flow is symmetric.
  const float r = (std::sqrt(a * a + 4.0F * D) - a) / 2.0F;
  const float s = dp < 0.0F ? -1.0F : 1.0F;
  return {s * (D - r * r), s * r * r};
}

// A smooth version of max(x, 0): at x = 0 it still leaves an opening of about 0.69 * curve. Beyond
// six curve widths it returns the asymptote, which differs by under 0.003 * curve and keeps exp
// from overflowing.
float soft_opening(float x, float curve) noexcept {
  if (!(curve > 0.0F)) return std::max(x, 0.0F);
  if (x > 6.0F * curve) return x;
  if (x < -6.0F * curve) return 0.0F;
  return curve * std::log1p(std::exp(x / curve));
}

// Turns the player's settings into core parameters. The breath level x is worked out first because
// pressure, excitation settings, gain and pitch pull all derive from it, and pitch comes last
// because it needs that pull.
void control_update(BlownModel& m, float sr) noexcept {
  BlownCore& c = m.core;
  const BlownSnapshot& sn = m.snapshot;
  // Caps the number, so a value past the range uses the last instrument's controls and intonation.
  const std::uint8_t inst = std::min<std::uint8_t>(m.instrument, kBlownInstruments - 1);
  const ControlRow& row = kControls[inst];
  // The mark is saved before it is cleared, because step f still has to know whether this call
  // came from a change.
  const bool was_dirty = m.dirty != 0;
  m.dirty = 0;
  const float t = static_cast<float>(m.sample_count) / sr;
  const float midi = 12.0F * std::log2(std::max(m.pitch_hz, 1.0F) / 440.0F) + 69.0F;

  // a: vibrato.
  const float ramp = std::min(t / 0.35F, 1.0F);
  // Vibrato fades in with the square of time: at 0.175 s it has a quarter of its depth, at 0.35 s
  // all of it. With no depth the phase stands still and s stays 0.
  const float amount = m.exsmp * ramp * ramp;
  float s = 0.0F;
  if (amount > 0.0F) {
    m.vibrato_phase += row.vibrato_hz * m.hum_vibrato_rate * 32.0F / sr;
    m.vibrato_phase -= std::floor(m.vibrato_phase);
    s = std::sin(kTwoPi * m.vibrato_phase);
  }
  float depth_breath = 0.06F;
  // Pitch depth is in semitones, so 0.12 swings 12 cents either way at full amount. Jets put most
  // of their vibrato into breath instead.
  float depth_pitch = 0.12F;
  if (sn.is_lips != 0) {
    depth_breath = 0.07F;
    depth_pitch = 0.06F;
  } else if (sn.is_jet != 0) {
    depth_breath = 0.16F;
    depth_pitch = 0.03F;
  }
  // b: growl.
  float growl = 0.0F;
  if (m.buzz > 0.0F) {
    const float u = lcg_bipolar(m.note_rng);
    // A fresh random value at each update moves the growl rate around 68 Hz by up to 30 percent,
    // so it sounds rough rather than like a steady tremolo.
    m.growl_phase += (1.0F + 0.3F * u) * 68.0F * 32.0F / sr;
    m.growl_phase -= std::floor(m.growl_phase);
    growl = 0.5F * m.buzz * std::sin(kTwoPi * m.growl_phase);
  }
  // c: breath.
  const float b = std::clamp(0.5F + (0.4F + 1.2F * m.exbow) * (std::max(m.velocity, m.pressure) + m.hum_breath - 0.5F),
                             0.0F, 1.0F);
  // The exmode term is an attack burst that decays with a 35 ms time constant. Vibrato multiplies
  // the breath while growl adds to it; the clamp keeps x in 0 to 1, which the formulas below rely
  // on.
  float x = std::clamp(0.175F * m.exmode * std::exp(-t / 0.035F) + b * (1.0F + depth_breath * amount * s + growl),
                       0.0F, 1.0F);
  // Instrument 1 cannot be blown hard on low notes: the ceiling is 0.37 up to note 52, 0.685 at
  // note 55, and gone from note 58.
  if (inst == 1) x = std::min(x, 0.37F + 0.63F * std::clamp((midi - 52.0F) / 6.0F, 0.0F, 1.0F));

  // d: valve settings.
  const float E = m.expos * m.hum_damping;
  const float P = row.lo + (row.hi - row.lo) * x;
  float pull = 0.0F;
  if (sn.is_jet != 0) {
    // The pitch above which a jet changes register. render_blown_sample and the prefill in step h
    // repeat this test, so all three must change together.
    const float threshold = 0.33F * std::max(sn.base_cutoff_hz, 200.0F);
    const bool narrow = sn.base_cycles < 0.75F;
    // M2 and M3 are the bore modes the jet jumps to, 3 and 5 for a narrow bore, 2 and 3 otherwise.
    // With a base cutoff of 1200 Hz the threshold is 396 Hz, so a bore that is not narrow doubles
    // its cycles above 396 Hz and triples them above 792 Hz.
    const float M2 = narrow ? 3.0F : 2.0F;
    const float M3 = narrow ? 5.0F : 3.0F;
    float cf = 1.0F, pf = 1.0F, gf = 1.0F, rf = 1.0F, rc = 0.0F;
    if (m.pitch_hz > threshold * M2) {
      cf = M3; pf = 1.5F; gf = 2.2F; rf = 1.36F; rc = 50.0F;
    } else if (m.pitch_hz > threshold) {
      cf = M2; pf = 1.25F; gf = 1.5F; rf = 1.28F; rc = 43.0F;
    }
    // Values are scaled from the snapshot, not from the core's present values; otherwise the
    // factors would compound at every update.
    set_blown_description_value(c, "cycles", sn.base_cycles * cf);
    set_blown_description_value(c, "vent_hz", 0.0F);
    c.mouth_pressure = std::max(P * pf, 0.0F);
    set_blown_description_value(c, "gain", m.stiffness * sn.base_gain * gf);
    set_blown_description_value(c, "ratio", rf * sn.base_ratio);
    set_blown_description_value(c, "recept_lo", 0.0F);
    // pull is in cents and is subtracted from the pitch in step g, so a positive rc raises the
    // note. In the middle register at x = 0.8, pull is 6 - 43 = -37, which sharpens by 37 cents.
    pull = 30.0F * (x - 0.6F) - rc;
  } else {
    set_blown_description_value(c, "cycles", sn.base_cycles);
    set_blown_description_value(c, "vent_hz", 0.0F);
    // Raises the cutoff for high notes so that the played pitch never lies above 62 percent of it.
    set_blown_description_value(c, "cutoff_hz", std::max(sn.base_cutoff_hz, m.pitch_hz / 0.62F));
    c.mouth_pressure = std::max(P, 0.0F);
    if (sn.is_lips != 0) {
      const float st = std::pow(m.stiffness, 0.3F);
      set_blown_description_value(c, "zeta", (0.6F + 0.6F * x) * sn.base_zeta * E);
      set_blown_description_value(c, "rest", 0.6F + 0.7F * x);
      set_blown_description_value(c, "tune", (1.0F + 0.107F * x) * sn.base_tune * st);
      pull = 17.0F - 55.0F * x + 36.0F * (x - 0.6F) + 280.0F * std::max(std::log(st), 0.0F);
    } else if (sn.is_reed != 0) {
      // A smoothstep over the first 80 ms moves zeta from its base value to the breath-dependent
      // one, so the reed starts from the same setting at any loudness.
      const float w = std::min(t / 0.08F, 1.0F);
      const float S = w * w * (3.0F - 2.0F * w);
      const float k = sn.full_cycle != 0 ? 0.7F : 0.9F;
      const float z0 = sn.base_zeta * E;
      set_blown_description_value(c, "zeta", z0 + S * ((0.6F + k * x) * z0 - z0));
      // Harder blowing narrows the soft region of the reed opening, from 2.6 times the base at x =
      // 0 to 0.2 times at x = 1, giving a more abrupt closing.
      if (sn.base_curve > 0.0F) set_blown_description_value(c, "curve", std::max((2.6F - 2.4F * x) * sn.base_curve, 0.005F));
      set_blown_description_value(c, "res_hz", m.stiffness * sn.base_res_hz);
      pull = (x - 0.6F) * (sn.full_cycle != 0 ? -14.0F : -32.0F);
    }
  }
  // e: gain and pressure envelope.
  m.output_gain = std::exp2((x - 0.5F) * 1.3F);
  // The bump term is zero at envelope 0 and 1 and peaks at half of row.bump when the envelope is
  // 0.5. It therefore adds pressure during both attack and release without changing the held
  // level.
  c.mouth_pressure = std::max(0.0F, m.envelope * c.mouth_pressure +
                                        2.0F * std::min(m.envelope, 0.5F) * (1.0F - m.envelope) * row.bump);
  // f: settings that only a dirty mark recomputes.
  if (was_dirty) {
    c.rad_hz = m.base_rad_hz * std::exp2(2.0F * (m.t60 - 0.5F));
    c.formant_db = m.base_formant_db + 12.0F * (m.bmix - 0.5F);
    // With a base value, disp scales it around 0.5 by up to an octave of ratio each way for 0 to
    // 1. Without one, only disp above 0.5 brings in tension modulation.
    c.tensmod = m.base_tensmod > 0.0F ? m.base_tensmod * std::exp2(2.0F * (m.disp - 0.5F))
                                      : 16.0F * std::max(m.disp - 0.5F, 0.0F);
    c.retune = 1;
  }
  // g: pitch.
  const float cents = m.detune_cents - pull + m.hum_cents + 100.0F * depth_pitch * amount * s + intonation(inst, midi, m.pitch_hz);
  c.base_hz = clamp_nan(m.pitch_hz * std::exp2(cents / 1200.0F), 8.0F, 8000.0F);
  retune_check(c);
  if (c.retune != 0) update_blown_bore(c);
  // h: the second register of a jet starts from a sine in the bore.
  if (m.prefill != 0) {
    m.prefill = 0;
    if (sn.is_jet != 0 && m.pitch_hz > 0.33F * std::max(sn.base_cutoff_hz, 200.0F)) {
      const float n = std::clamp(c.delay_smoothed, 2.0F, 4092.0F);
      const std::uint64_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), 1024);
      // Q is the sine's period in samples: a round trip of 2n samples holds c.cycles periods. With
      // n = 100 and 2 cycles, Q is 100.
      const float Q = std::max(2.0F * n / std::max(c.cycles, 0.5F), 2.0F);
      // The returning wave takes the sign that blown_bore_step gives the reflection for kind 1,
      // and the inverted sign otherwise. Its phase runs n samples ahead, one pass along the bore.
      const float sigma = c.bore_kind == 1 ? 0.3F : -0.3F;
      for (std::uint64_t i = 0; i < count; ++i) {
        const auto fi = static_cast<float>(i);
        c.line_a[c.line_a_pos] = 0.3F * std::sin(kTwoPi * fi / Q);
        c.line_a_pos = (c.line_a_pos + 1) & 4095;
        c.line_b[c.line_b_pos] = sigma * std::sin(kTwoPi * (fi + n) / Q);
        c.line_b_pos = (c.line_b_pos + 1) & 4095;
      }
    }
  }
}

}  // namespace

// Takes the wave leaving the mouthpiece, carries it through line_a to the far end and writes the
// reflection into line_b, where the next render call reads it. The returned sound is tapped at the
// far end, so its filters stay outside the feedback loop.
float blown_bore_step(BlownCore& c, float input) noexcept {
  c.line_a[c.line_a_pos] = input;
  c.line_a_pos = (c.line_a_pos + 1) & 4095;
  // The delay glides by one percent of the remaining gap per sample, which keeps retuning from
  // jumping the read position.
  c.delay_smoothed += (c.delay_target - c.delay_smoothed) * 0.01F;
  float L = c.delay_smoothed;
  if (c.tension_mod_eff > 0.0F) {
    // The previous far-end sample shortens or lengthens the delay, so pitch bends with amplitude.
    // The limit is 22 percent: a delay of 100 stays between 78 and 122.
    const float d = 0.22F * L;
    L = std::max(L - clamp_nan(c.tension_mod_eff * c.last_a, -d, d), 1.0F);
  }
  const float y0 = frac_read(c.line_a, c.line_a_pos, std::clamp(L, 1.0F, 4094.0F));
  c.last_a = y0;
  float y = step(c.loss_3, step(c.loss_2, step(c.loss_1, y0)));
  y = biquad(c.vent, y);
  if (c.flare != 0.0F) {
    // A first-order allpass: it leaves levels alone but delays frequencies by different amounts,
    // which shifts the bore's modes against each other.
    const float mm = c.flare * y + c.flare_state;
    c.flare_state = y - c.flare * mm;
    y = mm;
  }
  float refl = 0.0F;
  switch (c.bore_kind) {
    case 0: refl = y * -c.loss; break;
    case 1: refl = y * c.loss; break;
    default: {
      // Other bore kinds crossfade the filtered wave with a resonance fed from the unfiltered
      // far-end sample.
      const float v = (1.0F - c.pop_mix) * y + c.pop_mix * biquad(c.pop, y0);
      refl = c.loss * dc(c.dc45, v);
      break;
    }
  }
  // The DC blocker sits inside the loop, so an offset cannot build up as the wave goes round.
  c.line_b[c.line_b_pos] = dc(c.dc12, refl);
  c.line_b_pos = (c.line_b_pos + 1) & 4095;
  const float rad = step(c.radiation, y0);
  const float bl = step(c.body_lp, y0);
  // Subtracting the low-passed, reflected share leaves mainly the highs to radiate; the body term
  // adds some low end back.
  float o = y0 - c.loss * rad + c.body * bl;
  o = step(c.air_2, step(c.air_1, o));
  if (c.formant_db != 0.0F) o = biquad(c.formant, o);
  return dc(c.dc20, o);
}

void set_blown_pitch(BlownModel& m, float hz) noexcept {
  // Setting the same pitch again leaves the model unmarked and spares a forced bore update.
  if (hz != m.pitch_hz) {
    m.pitch_hz = hz;
    m.dirty = 1;
  }
}

// Only clears the state and raises flags; the next render_blown_sample call draws the random
// values and opens the gate.
void blown_note_start(BlownModel& m) noexcept {
  m.start = 1;
  m.dirty = 1;
  m.envelope = 0.0F;
  reset_blown_note_state(m);
}

void reset_blown_note_state(BlownModel& m) noexcept {
  BlownCore& c = m.core;
  c.click_env = c.chiff_env = c.follower = 0.0F;
  for (BlownBiquad* q : {&c.bp1100, &c.bp140, &c.lp2200, &c.formant, &c.vent, &c.pop, &c.bp1800}) q->s1 = q->s2 = 0.0F;
  c.line_a.fill(0.0F);
  c.line_b.fill(0.0F);
  c.line_a_pos = c.line_b_pos = 0;
  for (BlownOnePole* p : {&c.loss_1, &c.loss_2, &c.loss_3, &c.radiation, &c.body_lp, &c.air_1, &c.air_2, &c.mouth_lp,
                          &c.apex_lp}) {
    p->state = 0.0F;
  }
  for (BlownDc* d : {&c.dc12, &c.dc45, &c.dc20}) d->x_prev = d->out_prev = 0.0F;
  c.flare_state = 0.0F;
  // Skips the glide, so the delay does not slide in from where the last note left it.
  c.delay_smoothed = c.delay_target;
  c.apex_line.fill(0.0F);
  c.apex_pos = 0;
  c.taper_state = 0.0F;
  c.cavity_s1 = c.cavity_s2 = 0.0F;
  c.last_a = 0.0F;
  c.mouth_out = c.last_output = 0.0F;
  BlownExcitation& e = c.excitation;
  switch (e.kind) {
    // 1 is the reed's equilibrium with no pressure across it, so it starts without a swing of its
    // own.
    case BlownExcitationKind::Reed: e.reed.x = 1.0F; e.reed.v = e.reed.u = e.reed.dp = 0.0F; break;
    case BlownExcitationKind::Lips: e.lips.x = e.lips.rest; e.lips.v = e.lips.dp = e.lips.u = 0.0F; break;
    case BlownExcitationKind::Jet:
      e.jet.line.fill(0.0F);
      e.jet.pos = 0;
      e.jet.recept_lp.state = e.jet.recept_hp.state = 0.0F;
      e.jet.noise_bp.s1 = e.jet.noise_bp.s2 = 0.0F;
      break;
    case BlownExcitationKind::FreeReed:
      // A tiny displacement is needed: with y and v both zero the free reed's equation stays at
      // zero whatever the pressure.
      e.free_reed.y = 0.001F;
      e.free_reed.v = 0.0F;
      e.free_reed.mouth_bp.s1 = e.free_reed.mouth_bp.s2 = 0.0F;
      break;
  }
}

// The order matters: a rebuild comes before the note start, and the envelope before the control
// update that turns it into mouth pressure. The returning wave is read before the excitation, and
// the bore steps last.
float render_blown_sample(BlownModel& m, float sr) noexcept {
  BlownCore& c = m.core;
  // 1: sample-rate change.
  if (std::fabs(sr - m.param_sample_rate) > 0.5F) {
    m.param_sample_rate = sr;
    build_blown_model(c, m.instrument, sr);
    after_rebuild(m);
  }
  // 2: note start.
  if (m.start != 0) {
    m.sample_count = 0;
    std::array<float, 7> u{};
    // hum scales the first five values into small deviations that hold for the whole note, such as
    // up to 9 cents of detuning at hum 1. The last two set random starting phases.
    for (float& v : u) v = lcg_bipolar(m.note_rng);
    m.hum_cents = 9.0F * m.hum * u[0];
    m.hum_breath = 0.14F * m.hum * u[1];
    m.hum_attack = 1.0F + 0.5F * m.hum * u[2];
    m.hum_damping = 1.0F + 0.1F * m.hum * u[3];
    m.hum_vibrato_rate = 1.0F + 0.18F * m.hum * u[4];
    m.vibrato_phase = (u[5] + 1.0F) / 2.0F;
    m.growl_phase = (u[6] + 1.0F) / 2.0F;
    m.gate = 1;
    m.start = 0;
    m.dirty = 1;
    m.prefill = 1;
    c.click_env = 0.5F + 0.5F * static_cast<float>(lcg_next(c.note_noise_rng) >> 9) * 0x1p-23F;
    c.chiff_env = 1.0F;
  }
  // 3: envelope.
  {
    float target = 0.0F;
    float time = m.exenv;
    if (m.gate != 0) {
      target = 1.0F;
      time = m.exlen * m.hum_attack;
      // A jet in its upper registers gets an attack of at most 5 ms.
      if (m.snapshot.is_jet != 0 && m.pitch_hz > 0.33F * std::max(m.snapshot.base_cutoff_hz, 200.0F)) {
        time = std::min(time, 0.005F);
      }
    }
    // Closes 63 percent of the gap in the given time at any sample rate; the 1 ms floor prevents a
    // division by zero.
    m.envelope += (target - m.envelope) * (1.0F - std::exp(-1.0F / (std::max(time, 0.001F) * sr)));
  }
  // 4: control update.
  if (m.sample_count % 32 == 0 || m.dirty != 0) control_update(m, sr);

  // 5: per sample.
  m.sample_count += 1;
  // pb is the wave coming back to the mouthpiece, written by earlier bore steps.
  float pb = frac_read(c.line_b, c.line_b_pos, std::clamp(c.delay_smoothed, 1.0F, 4094.0F));
  if (c.mouth_hz > 0.0F) pb = step(c.mouth_lp, pb);
  const float n = lcg_bipolar(c.noise_rng);
  const float cm = 1.0F + 4.0F * c.chiff * c.chiff_env;
  c.chiff_env *= 0.9995F;
  const float mo = std::fabs(c.mouth_out);
  // Rises quickly and falls slowly, tracking mouthpiece level; the breath and jet noise below are
  // turned down as it grows.
  c.follower += (mo - c.follower) * (mo > c.follower ? 0.02F : 0.0015F);
  float side = 0.0F;
  // The click runs for about 3000 samples from full strength, after which its two filters are
  // skipped.
  if (c.click_env > 1e-4F) {
    const float k = n * c.click_env * c.click_env;
    side = c.key_click * (0.5F * biquad(c.bp1100, k) + 1.2F * biquad(c.bp140, k));
    c.click_env *= 0.997F;
  }
  if (c.breath > 0.0F) {
    const float f2 = 2.0F * c.follower;
    side += 0.1F * biquad(c.lp2200, n) * c.breath * c.mouth_pressure / (1.0F + 6.0F * c.tens * f2 * f2);
  }

  // 6-7: excitation.
  const float P = c.mouth_pressure;
  const float w1 = kTwoPi / sr;
  BlownExcitation& e = c.excitation;
  // Noise grows with the square of the flow and keeps its sign, so a closed valve makes none.
  const auto turbulence = [&](float F, float noise) { return F + cm * 6.0F * noise * biquad(c.bp1800, n) * F * std::fabs(F); };
  float input = 0.0F;
  float direct = 0.0F;
  float out = 0.0F;
  switch (e.kind) {
    case BlownExcitationKind::Reed: {
      ReedExcitation& r = e.reed;
      const float w = w1 * r.res_hz;
      const float uz = r.u / std::max(r.zeta, 0.001F);
      const float force = r.bernoulli * uz * std::fabs(uz) + r.dp;
      // A damped spring driven by last sample's flow and pressure, which avoids solving for both
      // at once. Pressure closes the reed: a steady dp of 0.4 with no flow settles at x = 0.6.
      // Velocity is updated before position, which keeps the oscillation stable.
      r.v += w * w * (1.0F - force - r.x) - (w / r.damping_q) * r.v;
      r.x += r.v;
      if (r.x < 0.0F) {
        // When the reed hits its seat it is pushed back in proportion to the overshoot and loses
        // 40 percent of its speed.
        r.v = 0.6F * (r.v - 6.0F * w * w * r.x);
        r.x = std::max(r.x, -0.25F);
      }
      const float a = r.zeta * soft_opening(r.x, r.curve);
      float mouth = 0.0F;
      if (c.apex_m > 0.0F) {
        const float ar = frac_read(c.apex_line, c.apex_pos, std::clamp(c.apex_delay, 1.0F, 1022.0F));
        const float q0 = pb + ar;
        const float d1 = 1.0F + 0.5F * c.apex_k1;
        // p0 is the mouthpiece pressure at zero flow, and each unit of flow adds 1 / (2 * d1).
        // Scaling the opening by the same factor lets valve solve reed and load together within
        // this sample.
        const float p0 = (q0 + 0.5F * (c.apex_k1 * c.cavity_s2 - c.apex_k2 * c.cavity_s1)) / d1;
        auto [flow, dp] = valve(a / (2.0F * d1), P - p0);
        r.dp = dp;
        r.u = turbulence(flow * 2.0F * d1, r.noise);
        mouth = p0 + r.u / (2.0F * d1);
        // cavity_s1 must be updated first, since it needs the previous mouth pressure still held
        // in cavity_s2.
        c.cavity_s1 = c.apex_k1 * (mouth - c.cavity_s2) + c.apex_k2 * c.cavity_s1;
        c.cavity_s2 = mouth;
        const float lp = step(c.apex_lp, mouth - ar);
        c.apex_line[c.apex_pos] = -c.apex_r * lp;
        c.apex_pos = (c.apex_pos + 1) & 1023;
      } else {
        const float k = 1.0F + c.taper_coef;
        // The same load solution without a cavity: with taper_coef 0 and an empty taper_state it
        // reduces to twice the returning wave.
        const float p0 = (2.0F * pb - c.taper_state) / k;
        auto [flow, dp] = valve(a / k, P - p0);
        r.dp = dp;
        r.u = turbulence(flow * k, r.noise);
        mouth = p0 + r.u / k;
        c.taper_state += c.taper_coef * mouth;
      }
      c.mouth_out = mouth;
      // The wave sent into the bore is the total pressure minus the part that arrived.
      input = mouth - pb;
      break;
    }
    case BlownExcitationKind::Lips: {
      LipsExcitation& l = e.lips;
      const float w = w1 * c.base_hz * l.tune;
      // Unlike the reed, a positive pressure difference pushes the lips open, while suck times the
      // squared flow draws them shut.
      l.v += w * w * (l.give * l.dp + l.rest - l.suck * l.u * l.u - l.x) - (w / l.damping_q) * l.v;
      l.x += l.v;
      if (l.x < 0.0F) l.x = l.v = 0.0F;
      // Softens the opening like soft_opening; at x = 0 about 0.04 remains, so the lips never seal
      // completely.
      const float h = l.x > 0.36F ? l.x : 0.06F * std::log1p(std::exp(l.x / 0.06F));
      auto [flow, dp] = valve(l.zeta * h, P - 2.0F * pb);
      l.dp = dp;
      l.u = turbulence(flow, l.noise);
      c.mouth_out = 2.0F * pb + l.u;
      input = c.mouth_out - pb;
      break;
    }
    case BlownExcitationKind::Jet: {
      JetExcitation& j = e.jet;
      const float Pp = std::max(P, 1e-4F);
      const float U = std::sqrt(Pp / std::max(j.velocity_ref, 1e-4F));
      // The jet's travel time in samples: a share of the note's period, divided by jet speed. At
      // 48 kHz, 480 Hz, ratio 0.5 and U = 1 it is 50 samples; four times the pressure halves it.
      // The cap keeps the read inside the 1024-sample line.
      const float tau = std::min(std::max(j.ratio * (sr / c.base_hz) / U, 1.0F), 1021.0F);
      j.recept_lp.coeff = one_pole_g(j.recept * c.base_hz, sr);
      // Uses the wave sent out on the previous sample, as this sample's is not known yet; the mask
      // wraps position 0 to 4095.
      float ee = step(j.recept_lp, c.line_a[(c.line_a_pos - 1) & 4095] - pb);
      if (j.recept_lo > 0.0F) {
        j.recept_hp.coeff = one_pole_g(j.recept_lo * c.base_hz, sr);
        ee -= step(j.recept_hp, ee);
      }
      const float jn = cm * U * j.noise * biquad(j.noise_bp, n);
      j.line[j.pos] = ee + jn;
      j.pos = (j.pos + 1) & 1023;
      const float jj = frac_read(j.line, j.pos, std::min(tau, 1022.0F));
      input = -Pp * rational_tanh(j.gain * jj + j.offset) - j.mouth_reflection * pb;
      c.mouth_out = pb + input;
      direct = j.direct * jn / (1.0F + 12.0F * c.tens * c.follower * c.follower);
      break;
    }
    case BlownExcitationKind::FreeReed: {
      FreeReedExcitation& f = e.free_reed;
      const float w = w1 * c.base_hz;
      // A van der Pol oscillator: damping is negative while y * y is below 1.4 * P, so a small
      // motion grows and then levels off. At P = 0 the damping only slows it.
      f.v = f.v - w * w * f.y - (w / f.damping_q) * (f.y * f.y - 1.4F * P) * f.v;
      f.y += f.v;
      const float o = 0.5F * rational_tanh((f.y - f.plate) / std::max(f.edge, 0.001F)) + 0.5F;
      const float q = P * (f.leak + (1.0F - f.leak) * o) + f.noise * P * biquad(c.bp1800, n);
      const float d = dc(f.dc, q);
      // The free reed has no bore, so its output is finished here and step 8 leaves it alone.
      out = (f.mouth_mix * biquad(f.mouth_bp, d) + (1.0F - f.mouth_mix) * d) * c.level;
      c.mouth_out = d;
      break;
    }
  }
  // 8: output.
  if (e.kind != BlownExcitationKind::FreeReed) out = (blown_bore_step(c, input) + direct) * c.level;
  // Click and breath noise join after the bore, so they are heard without exciting it.
  out += side;
  c.last_output = out;
  return out * m.output_gain;
}

}  // namespace kv::synth
