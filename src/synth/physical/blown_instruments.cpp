// The blown model's fourteen instruments: their excitation, bore and control
// tables, building the core from them, the bore's tuning filters, and the
// description values and parameters that change them.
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

using detail::blown::Cx;
using detail::blown::one_pole_g;
using detail::blown::set_bandpass;
using detail::blown::set_lowpass;
using detail::blown::set_peaking_alpha;
using detail::blown::omega;
using detail::blown::dc_pole;
using detail::blown::one_pole_response;
using detail::blown::biquad_response;
using detail::blown::retune_check;
using detail::blown::after_rebuild;

// Per-instrument description.
struct ReedRow {
  // The columns with "or" in their names have two uses: rows 0 to 3 fill a reed with resonance,
  // Bernoulli amount and curve, rows 4 to 7 fill lips with tune, rest and give. suck is read for
  // the lips alone.
  float zeta, res_or_tune, damping_q, bernoulli_or_rest, noise, curve_or_give, suck;
};
// Indexed by the instrument number itself, 0 to 7.
constexpr std::array<ReedRow, 8> kReedLips = {{
    {0.3F, 2600.0F, 1.4F, 0.0F, 0.006F, 0.1F, 0.0F},
    {1.4F, 1900.0F, 1.6F, 0.0F, 0.008F, 0.04F, 0.0F},
    {0.7F, 3000.0F, 2.0F, 0.4F, 0.005F, 0.04F, 0.0F},
    {0.8F, 2200.0F, 2.0F, 0.1F, 0.006F, 0.04F, 0.0F},
    {0.5F, 1.4F, 5.0F, 1.0F, 0.003F, -1.0F, 0.0F},
    {0.6F, 1.4F, 5.0F, 1.0F, 0.003F, -1.0F, 0.0F},
    {0.5F, 1.4F, 4.5F, 1.0F, 0.003F, -1.0F, 0.0F},
    {0.6F, 1.4F, 4.0F, 1.0F, 0.003F, -1.0F, 0.0F},
}};

struct JetRow {
  // All but mouth_hz go into the excitation; mouth_hz belongs to the core and is copied by
  // build_blown_model.
  float ratio, gain, offset, noise, noise_hz, noise_q, direct, recept, mouth_hz;
};
// Row 0 is instrument 8, so the index is the instrument number less 8.
constexpr std::array<JetRow, 5> kJets = {{
    {0.36F, 0.75F, 1.0F, 0.05F, 3200.0F, 0.5F, 0.5F, 0.8F, 1200.0F},
    {0.36F, 0.75F, 1.0F, 0.06F, 4500.0F, 0.5F, 0.5F, 1.2F, 2500.0F},
    {0.4F, 0.45F, 0.7F, 0.02F, 3500.0F, 0.7F, 0.35F, 1.2F, 1800.0F},
    {0.38F, 0.6F, 1.0F, 0.14F, 2600.0F, 0.4F, 0.7F, 1.0F, 1500.0F},
    {0.36F, 0.6F, 1.1F, 0.16F, 2200.0F, 0.4F, 0.8F, 0.8F, 1200.0F},
}};

struct BoreRow {
  // Picks how the loop reflects in update_blown_bore: 0 inverts, 1 keeps the sign, and 2 mixes in
  // the pop resonance behind a DC blocker.
  std::uint8_t bore_kind;
  // cycles is the loop length wanted, in periods of the pitch: 0.5 asks for a loop of half a
  // period, 1.0 for a whole one.
  float cycles, cents, cutoff_hz, loss, wall_hz;
  float taper_m, apex_m, apex_q, pop_hz, pop_q, pop_mix, tensmod;
  float level, rad_hz, body, air_hz, key_click, breath, chiff;
};
// Tested by exact comparison and only for the columns from taper_m to tensmod. The other columns
// are copied as they stand, so a negative cents value is a real one.
constexpr float kD = -1.0F;  // a cell left at the construction default
constexpr std::array<BoreRow, 14> kBores = {{
    {0, 0.5F, 14, 1500, 0.985F, 8000, 2.5F, kD, kD, kD, kD, kD, kD, 1.5F, 450, 0.18F, 7000, 0.06F, 0.25F, 0.5F},
    {0, 1.0F, 20, 1300, 0.99F, 9000, kD, 0.205F, kD, kD, kD, kD, kD, 0.9F, 400, 0.2F, 8000, 0.08F, 0.4F, 0.8F},
    {0, 1.0F, -6, 2200, 0.975F, 6000, kD, 0.22F, 8, kD, kD, kD, kD, 0.8F, 700, 0.12F, 8000, 0.05F, 0.18F, 0.5F},
    {0, 1.0F, 15, 1000, 0.98F, 5000, kD, 0.5F, 7, kD, kD, kD, kD, 1.0F, 250, 0.25F, 5000, 0.08F, 0.25F, 0.6F},
    {2, 1.0F, 27, 1500, 0.97F, 10000, kD, kD, kD, 850, 1.0F, 0.1F, 20, 1.3F, 600, 0.15F, 7000, 0.03F, 0.15F, 0.4F},
    {2, 1.0F, 46, 900, 0.972F, 9000, kD, kD, kD, 520, 1.0F, 0.1F, 30, 1.8F, 350, 0.2F, 6500, 0.0F, 0.15F, 0.4F},
    {2, 1.0F, 38, 700, 0.975F, 7000, kD, kD, kD, 380, 0.9F, 0.1F, 8, 1.7F, 300, 0.22F, 5000, 0.02F, 0.12F, 0.3F},
    {2, 1.0F, 70, 420, 0.975F, 6000, kD, kD, kD, 240, 0.9F, 0.1F, 6, 1.7F, 150, 0.28F, 4000, 0.03F, 0.15F, 0.3F},
    {0, 1.0F, -35, 2400, 0.985F, 9000, kD, kD, kD, kD, kD, kD, kD, 0.08F, 700, 0.1F, 10000, 0.06F, 0.45F, 1.2F},
    {0, 1.0F, -59, 4500, 0.98F, 12000, kD, kD, kD, kD, kD, kD, kD, 0.1F, 1500, 0.08F, 12000, 0.05F, 0.35F, 1.0F},
    {0, 1.0F, -35, 2600, 0.982F, 8000, kD, kD, kD, kD, kD, kD, kD, 0.085F, 900, 0.1F, 8000, 0.04F, 0.25F, 1.5F},
    {1, 0.5F, -35, 3000, 0.975F, 7000, kD, kD, kD, kD, kD, kD, kD, 0.065F, 600, 0.1F, 7000, 0.0F, 0.6F, 1.2F},
    {0, 1.0F, -12, 2000, 0.98F, 7000, kD, kD, kD, kD, kD, kD, kD, 0.07F, 500, 0.12F, 7000, 0.0F, 0.7F, 1.0F},
    {0, 0.5F, 0, 1500, 0.985F, 9000, kD, kD, kD, kD, kD, kD, kD, 1.7F, 300, 0.0F, 7000, 0.0F, 0.35F, 0.3F},
}};

void rebuild_jet_noise(JetExcitation& j) noexcept {
  // Needs noise_hz, noise_q and sample_rate set beforehand. The floor of 0.05 keeps the Q away
  // from zero.
  set_bandpass(j.noise_bp, j.noise_hz, std::max(j.noise_q, 0.05F), j.sample_rate);
}

// Instruments 0 to 3 are reeds, 4 to 7 lips, 8 to 12 jets, and anything higher a free reed. Only
// the part of the excitation that matches the kind is filled in.
BlownExcitation instrument_excitation(std::uint8_t inst, float sr) noexcept {
  BlownExcitation e;
  if (inst <= 3) {
    const ReedRow& r = kReedLips[inst];
    e.kind = BlownExcitationKind::Reed;
    e.reed = ReedExcitation{r.zeta, r.res_or_tune, r.damping_q, r.bernoulli_or_rest, r.noise, r.curve_or_give};
  } else if (inst <= 7) {
    const ReedRow& r = kReedLips[inst];
    e.kind = BlownExcitationKind::Lips;
    e.lips = LipsExcitation{r.zeta, r.res_or_tune, r.damping_q, r.bernoulli_or_rest, r.curve_or_give, r.suck, r.noise};
    e.lips.x = 1.0F;
  } else if (inst <= 12) {
    const JetRow& r = kJets[inst - 8];
    e.kind = BlownExcitationKind::Jet;
    JetExcitation& j = e.jet;
    j.ratio = r.ratio;
    j.gain = r.gain;
    j.offset = r.offset;
    j.noise = r.noise;
    j.noise_hz = r.noise_hz;
    j.noise_q = r.noise_q;
    j.direct = r.direct;
    j.recept = r.recept;
    j.velocity_ref = 0.59F;
    j.mouth_reflection = 0.96F;
    j.recept_lo = 0.0F;
    // The jet keeps its own copy of the rate so that a later change of a description value can
    // rebuild the noise filter from the excitation alone.
    j.sample_rate = sr;
    rebuild_jet_noise(j);
  } else {
    e.kind = BlownExcitationKind::FreeReed;
    FreeReedExcitation& f = e.free_reed;
    // The free reed has no table row: its other values stay at their construction defaults, and
    // only the two filters that depend on the rate are set.
    set_bandpass(f.mouth_bp, 1100.0F, 2.0F, sr);
    f.dc.pole = dc_pole(30.0F, sr);
  }
  return e;
}

void init_blown_core(BlownCore& c, const BlownExcitation& e, float sr) noexcept {
  // Wipes all state and settings, so whatever should survive a rebuild has to be written again
  // afterwards. e must not refer to c's own excitation, which this line would clear before the
  // copy.
  c = BlownCore{};
  c.excitation = e;
  c.sample_rate = sr;
  c.sample_rate_copy = sr;
  c.dc12.pole = dc_pole(12.0F, sr);
  c.dc45.pole = dc_pole(45.0F, sr);
  c.dc20.pole = dc_pole(20.0F, sr);
  // A jet turns the sign of the loop at its end; update_blown_bore multiplies this into the loop
  // response, so it affects the tuned length.
  c.end_sign = e.kind == BlownExcitationKind::Jet ? -1.0F : 1.0F;
  set_bandpass(c.bp1800, 1800.0F, 0.6F, sr);
  set_bandpass(c.bp1100, 1100.0F, 4.0F, sr);
  set_bandpass(c.bp140, 140.0F, 3.5F, sr);
  set_lowpass(c.lp2200, 2200.0F, 0.6F, sr);
}

// Records the values as built, so later changes to the core can be made relative to them. A kind
// without a given value gets a neutral one: 1 for the tune, 0 for the others.
void write_snapshot(BlownModel& m) noexcept {
  const BlownExcitation& e = m.core.excitation;
  BlownSnapshot s;
  s.is_reed = e.kind == BlownExcitationKind::Reed ? 1 : 0;
  s.is_lips = e.kind == BlownExcitationKind::Lips ? 1 : 0;
  s.is_jet = e.kind == BlownExcitationKind::Jet ? 1 : 0;
  s.base_zeta = s.is_reed != 0 ? e.reed.zeta : (s.is_lips != 0 ? e.lips.zeta : 0.0F);
  s.base_tune = s.is_lips != 0 ? e.lips.tune : 1.0F;
  s.base_curve = s.is_reed != 0 ? e.reed.curve : 0.0F;
  s.base_res_hz = s.is_reed != 0 ? e.reed.res_hz : 0.0F;
  s.base_gain = s.is_jet != 0 ? e.jet.gain : 0.0F;
  s.base_ratio = s.is_jet != 0 ? e.jet.ratio : 0.0F;
  s.base_cycles = m.core.cycles;
  s.base_cutoff_hz = m.core.cutoff_hz;
  // The table holds cycles of 0.5 or 1.0, and the threshold tells them apart without an exact
  // comparison.
  s.full_cycle = s.base_cycles >= 0.99F ? 1 : 0;
  m.snapshot = s;
}

}  // namespace

namespace detail::blown {

// After a rebuild of the core: snapshot, tuning and the generators.
void after_rebuild(BlownModel& m) noexcept {
  // The rebuild has put the core back at its own base pitch, so the model's pitch is written again
  // before the retune check looks at it.
  write_snapshot(m);
  BlownCore& c = m.core;
  c.base_hz = clamp_nan(m.pitch_hz, 8.0F, 8000.0F);
  retune_check(c);
  m.base_rad_hz = c.rad_hz;
  m.base_formant_db = c.formant_db;
  m.base_tensmod = c.tensmod;
  // Both generators start from the model's seed with different mixing, so the same seed gives the
  // same two streams after each rebuild.
  c.noise_rng = m.seed ^ 0x9e3779b9u;
  c.note_noise_rng = m.seed * 2654435761u + 1592594996u;
  m.dirty = 1;
}

}  // namespace detail::blown

void build_blown_model(BlownCore& c, std::uint8_t instrument, float sr) noexcept {
  // Numbers past the end fall back to the last instrument: 200 becomes 13.
  const std::uint8_t inst = std::min<std::uint8_t>(instrument, kBlownInstruments - 1);
  init_blown_core(c, instrument_excitation(inst, sr), sr);
  const BoreRow& b = kBores[inst];
  c.bore_kind = b.bore_kind;
  c.cycles = b.cycles;
  c.cents = b.cents;
  c.cutoff_hz = b.cutoff_hz;
  c.loss = b.loss;
  c.wall_hz = b.wall_hz;
  // A default cell leaves what init_blown_core constructed. This matters for taper_m and apex_m,
  // whose sign decides which kind of bore end is tuned.
  if (b.taper_m != kD) c.taper_m = b.taper_m;
  if (b.apex_m != kD) c.apex_m = b.apex_m;
  if (b.apex_q != kD) c.apex_q = b.apex_q;
  if (b.pop_hz != kD) c.pop_hz = b.pop_hz;
  if (b.pop_q != kD) c.pop_q = b.pop_q;
  if (b.pop_mix != kD) c.pop_mix = b.pop_mix;
  if (b.tensmod != kD) c.tensmod = b.tensmod;
  c.level = b.level;
  c.rad_hz = b.rad_hz;
  c.body = b.body;
  c.air_hz = b.air_hz;
  c.key_click = b.key_click;
  c.breath = b.breath;
  c.chiff = b.chiff;
  // Other kinds keep the constructed mouth_hz; update_blown_bore treats a value of 0 or less as no
  // mouth filter.
  if (inst >= 8 && inst <= 12) c.mouth_hz = kJets[inst - 8].mouth_hz;
  c.base_hz = std::clamp(c.base_hz, 8.0F, 8000.0F);
  // Runs after all table values are in place, because the bore update below derives its filters
  // and the delay length from them.
  retune_check(c);
  if (c.retune != 0) update_blown_bore(c);
}

// Derives all bore filters from the plain settings, then works out the delay that puts the loop in
// tune. The filters have to come first, since the tuning adds up their phase at the fundamental.
// Clearing retune marks the settings as taken up.
void update_blown_bore(BlownCore& c) noexcept {
  const float sr = c.sample_rate;
  const float f = c.tuned_hz;
  c.retune = 0;
  c.loss_1.coeff = one_pole_g(c.cutoff_hz, sr);
  c.loss_2.coeff = one_pole_g(1.6F * c.cutoff_hz, sr);
  c.loss_3.coeff = one_pole_g(c.wall_hz, sr);
  c.radiation.coeff = one_pole_g(c.rad_hz, sr);
  c.body_lp.coeff = one_pole_g(0.7F * c.cutoff_hz, sr);
  c.air_1.coeff = c.air_2.coeff = one_pole_g(c.air_hz, sr);
  if (c.mouth_hz > 0.0F) c.mouth_lp.coeff = one_pole_g(c.mouth_hz, sr);
  {
    const float w = omega(c.formant_hz, sr);
    // The dB value is divided by 40, not 20, because a peaking filter of this form takes the
    // square root of the peak gain: 12 dB gives 1.995, whose square is 3.98.
    set_peaking_alpha(c.formant, w, std::sin(w) / (2.0F * std::max(c.formant_q, 0.05F)),
                      std::pow(10.0F, c.formant_db / 40.0F));
  }
  set_bandpass(c.pop, c.pop_hz, std::max(c.pop_q, 0.05F), sr);
  if (c.vent_hz > 20.0F) {
    const float w = omega(c.vent_hz, sr);
    // In the same form as the formant, a fixed dip of 20 dB with a Q of 1.1.
    set_peaking_alpha(c.vent, w, std::sin(w) / 2.2F, std::pow(10.0F, -0.5F));
  } else {
    // At 20 Hz or below the vent passes its input through unchanged, and so adds no phase to the
    // tuning.
    c.vent.b0 = 1.0F;
    c.vent.b1 = c.vent.b2 = c.vent.a1 = c.vent.a2 = 0.0F;
  }
  if (c.apex_m > 0.0F) {
    // The cap limits the trip to the apex and back to 99.47 / 343 = 0.29 of a pitch period. At 440
    // Hz it is 99.47 / 880 = 0.113 m, about 31.6 samples at 48000, before the clamp to 2..1021.
    const float a = std::min(c.apex_m, 99.47F / (2.0F * std::max(f, 20.0F)));
    c.apex_delay = std::clamp(2.0F * a * sr / 343.0F, 2.0F, 1021.0F);
    c.apex_lp.coeff = one_pole_g(1.5F * c.wall_hz, sr);
    // Uses the full apex_m, not the capped length. With a cavity of 0.001 or less q is 0, which
    // avoids dividing by zero and leaves apex_k1 = k and apex_k2 = 0.
    const float k = c.cavity * c.apex_m * sr / 1029.0F;
    const float q = c.cavity > 0.001F ? std::sqrt(3.0F / c.cavity) / std::max(c.apex_q, 0.1F) : 0.0F;
    c.apex_k1 = k / (1.0F + q * k);
    c.apex_k2 = q * k / (1.0F + q * k);
  } else {
    c.apex_k1 = c.apex_k2 = 0.0F;
  }
  c.taper_coef = c.taper_m > 0.0F ? 343.0F / (sr * c.taper_m) : 0.0F;
  c.tension_mod_eff = c.tensmod;

  // Loop tuning: the loop's phase at the fundamental decides the length.
  const double w0 = 2.0 * std::numbers::pi * static_cast<double>(f) / static_cast<double>(sr);
  // One sample of delay seen at the fundamental. Each response below is evaluated at this point,
  // so H ends up as the loop's gain and phase there, without the main delay.
  const Cx zi = std::polar(1.0, -w0);
  Cx H = one_pole_response(c.loss_1.coeff, zi) * one_pole_response(c.loss_2.coeff, zi) *
         one_pole_response(c.loss_3.coeff, zi) * biquad_response(c.vent, zi);
  // A first-order allpass: its magnitude is 1, so it shifts the phase and with it the length, but
  // not the loss.
  if (c.flare != 0.0F) H *= (static_cast<double>(c.flare) + zi) / (1.0 + static_cast<double>(c.flare) * zi);
  const auto dc_response = [&](float pole) { return (1.0 - zi) / (1.0 - static_cast<double>(pole) * zi); };
  switch (c.bore_kind) {
    case 0: H *= -static_cast<double>(c.loss); break;
    case 1: H *= static_cast<double>(c.loss); break;
    default:
      // The pop resonance runs beside the losses, vent and flare collected in H so far, so those
      // must be multiplied in before this mix and the end reflection after it.
      H = static_cast<double>(c.loss) * dc_response(c.dc45.pole) *
          ((1.0 - static_cast<double>(c.pop_mix)) * H + static_cast<double>(c.pop_mix) * biquad_response(c.pop, zi));
      break;
  }
  H *= dc_response(c.dc12.pole);
  // An apex takes precedence over a taper, and with neither the end contributes a plain 1.
  Cx end = 1.0;
  if (c.apex_m > 0.0F) {
    end = -static_cast<double>(c.apex_r) * one_pole_response(c.apex_lp.coeff, zi) *
          std::polar(1.0, -w0 * static_cast<double>(c.apex_delay));
  } else if (c.taper_m > 0.0F) {
    const double xx = static_cast<double>(c.taper_m) * 2.0 * std::numbers::pi * static_cast<double>(f) / 343.0;
    // The magnitude is 1, so only phase changes: near -1 when the taper is short against the
    // wavelength, turning toward +1 as the frequency rises.
    end = Cx(-1.0, xx) / Cx(1.0, xx);
  }
  H *= end * static_cast<double>(c.end_sign);
  if (c.mouth_hz > 0.0F) H *= one_pole_response(c.mouth_lp.coeff, zi);
  // A response of practically zero has no meaningful angle, so its phase counts as 0.
  const double phi = std::norm(H) > 1e-20 ? std::arg(H) : 0.0;
  const double T = static_cast<double>(c.cycles) * static_cast<double>(sr) / static_cast<double>(f);
  std::array<double, 4> cand{};
  // The loop resonates where its delay turns the phase phi back to a whole number of turns, hence
  // one candidate per k. With phi = pi at 440 Hz and 48000 the first is 54.5 samples, half a
  // period, and the next 163.6.
  for (std::size_t k = 0; k < 4; ++k) cand[k] = (phi + 2.0 * std::numbers::pi * static_cast<double>(k)) / w0;
  // The candidate nearest the wanted length T wins, so the filters correct the tuning without
  // moving the loop to another mode. On a tie between the first two, the second is taken.
  double win = std::fabs(cand[1] - T) <= std::fabs(cand[0] - T) ? cand[1] : cand[0];
  for (std::size_t k = 2; k < 4; ++k) {
    if (std::fabs(cand[k] - T) < std::fabs(win - T)) win = cand[k];
  }
  // The first candidate can be negative or too short to use, as phi may be below zero; the second
  // is at least half a period.
  if (win < 4.0) win = cand[1];
  const float old = c.delay_target;
  // win spans the whole loop and the target holds half of it: 54.5 samples become 27.3.
  c.delay_target = std::clamp(static_cast<float>(win / 2.0), 2.0F, 4092.0F);
  // A change above 1.5 percent, or a first setting, jumps at once; smaller ones leave
  // delay_smoothed where it is. From 100, a new target of 101 leaves it and 102 moves it.
  if (std::fabs(c.delay_target - old) > 0.015F * old || c.delay_smoothed <= 0.0F) c.delay_smoothed = c.delay_target;
}

// Looks the key up among the core's fields first, then among those of the excitation in use.
// Unknown keys and keys of another excitation kind are ignored without notice.
void set_blown_description_value(BlownCore& c, std::string_view key, float value) noexcept {
  struct Key {
    std::string_view name;
    float BlownCore::*field;
  };
  static constexpr std::array<Key, 22> kKeys = {{
      {"loss", &BlownCore::loss},         {"body", &BlownCore::body},           {"pop_q", &BlownCore::pop_q},
      {"flare", &BlownCore::flare},       {"level", &BlownCore::level},         {"chiff", &BlownCore::chiff},
      {"apex_m", &BlownCore::apex_m},     {"apex_r", &BlownCore::apex_r},       {"cavity", &BlownCore::cavity},
      {"apex_q", &BlownCore::apex_q},     {"pop_hz", &BlownCore::pop_hz},       {"cycles", &BlownCore::cycles},
      {"breath", &BlownCore::breath},     {"air_hz", &BlownCore::air_hz},       {"wall_hz", &BlownCore::wall_hz},
      {"pop_mix", &BlownCore::pop_mix},   {"vent_hz", &BlownCore::vent_hz},     {"taper_m", &BlownCore::taper_m},
      {"mouth_hz", &BlownCore::mouth_hz}, {"cutoff_hz", &BlownCore::cutoff_hz}, {"key_click", &BlownCore::key_click},
      {"formant_q", &BlownCore::formant_q},
  }};
  for (const Key& k : kKeys) {
    if (k.name == key) {
      float v = value;
      // A reflection above 1 would add energy on each pass. Besides this and the vent, values are
      // stored without a range check, so the caller has to supply usable ones.
      if (key == "apex_r") v = std::clamp(v, 0.0F, 1.0F);
      if (key == "vent_hz") v = std::max(v, 0.0F);
      c.*k.field = v;
      // The filters and the delay still match the old value until update_blown_bore runs again.
      // The excitation keys below do not set this flag, as the tuning does not read them.
      c.retune = 1;
      return;
    }
  }
  BlownExcitation& e = c.excitation;
  switch (e.kind) {
    case BlownExcitationKind::Reed:
      if (key == "zeta") e.reed.zeta = value;
      else if (key == "res_hz") e.reed.res_hz = value;
      else if (key == "curve") e.reed.curve = value;
      else if (key == "noise") e.reed.noise = value;
      break;
    case BlownExcitationKind::Lips:
      if (key == "zeta") e.lips.zeta = value;
      else if (key == "tune") e.lips.tune = value;
      else if (key == "rest") e.lips.rest = value;
      else if (key == "give") e.lips.give = value;
      else if (key == "suck") e.lips.suck = value;
      else if (key == "noise") e.lips.noise = value;
      break;
    case BlownExcitationKind::Jet: {
      JetExcitation& j = e.jet;
      bool known = true;
      if (key == "ratio") j.ratio = value;
      else if (key == "gain") j.gain = value;
      else if (key == "offset") j.offset = value;
      else if (key == "noise") j.noise = value;
      else if (key == "noise_hz") j.noise_hz = value;
      else if (key == "noise_q") j.noise_q = value;
      else if (key == "direct") j.direct = value;
      else if (key == "recept") j.recept = value;
      else if (key == "recept_lo") j.recept_lo = std::max(value, 0.0F);
      else known = false;
      // Runs for each recognized jet key, including those that do not enter the filter.
      if (known) rebuild_jet_noise(j);
      break;
    }
    case BlownExcitationKind::FreeReed: {
      FreeReedExcitation& f = e.free_reed;
      if (key == "plate") f.plate = value;
      else if (key == "edge") f.edge = value;
      else if (key == "leak") f.leak = value;
      else if (key == "noise") f.noise = value;
      else if (key == "mouth_q") f.mouth_q = value;
      else if (key == "mouth_mix") f.mouth_mix = value;
      break;
    }
  }
}

void init_blown_model(BlownModel& m) noexcept {
  m = BlownModel{};
  build_blown_model(m.core, m.instrument, 48000.0F);
  // Taken from the finished core, as the snapshot copies its excitation, cycles and cutoff.
  write_snapshot(m);
  // Fixed starting states, set after the build because the build resets the whole core.
  m.core.noise_rng = 0xe17d05acu;
  m.core.note_noise_rng = 0x3495c9b9u;
}

void set_physical_model_param(BlownModel& m, std::string_view name, float value) noexcept {
  // A quick way out: the names below have 3 to 10 characters, from "t60" to "instrument".
  if (name.size() < 3 || name.size() > 10) return;
  // Most names use this limited value; seed, rel_gate and instrument read the raw one.
  const float c = c01(value);
  BlownCore& core = m.core;
  // Names that change the model's own tuning or decay mark it dirty, while body and air_hz ask for
  // a bore update through retune. Settings written into the core, such as breath or chiff, are
  // replaced by table values on an instrument change. delt spans 50 cents each way, so 0.75 gives
  // +25, and hfdamp runs from 12000 Hz down to 3000.
  if (name == "t60") { m.t60 = c; m.dirty = 1; }
  else if (name == "hum") m.hum = c;
  else if (name == "delt") { m.detune_cents = (c - 0.5F) * 100.0F; m.dirty = 1; }
  else if (name == "bmix") { m.bmix = c; m.dirty = 1; }
  else if (name == "tens") core.tens = 1.5F * c;
  else if (name == "disp") { m.disp = c; m.dirty = 1; }
  else if (name == "buzz") m.buzz = c * c;
  else if (name == "seed") {
    const double v = std::trunc(std::max(static_cast<double>(value), 0.0));
    // Negative values have become 0 and large ones stop at the top of the range, because
    // converting a floating value outside it is undefined.
    const std::uint32_t s = v >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(v);
    m.seed = m.note_rng = s * 747796405u - 1403630843u;
    m.base_rad_hz = core.rad_hz;
    m.base_formant_db = core.formant_db;
    m.base_tensmod = core.tensmod;
    core.noise_rng = m.seed ^ 0x9e3779b9u;
    // In 32-bit wrapping arithmetic this equals m.seed * 2654435761 + 1592594996, the expression
    // in after_rebuild. Setting a seed and then changing the instrument therefore starts both
    // generators in the same state as the seed alone; the two formulas have to change together.
    core.note_noise_rng = s * 2042384677u - 2078323287u;
  } else if (name == "exbow") m.exbow = c;
  else if (name == "expos") m.expos = 0.7F + 0.6F * c;
  else if (name == "excol") core.breath = 0.8F * c;
  else if (name == "exjet") core.chiff = 2.0F * c;
  else if (name == "exsmp") m.exsmp = c;
  else if (name == "exlen") m.exlen = 0.005F + 0.25F * c;
  else if (name == "exenv") m.exenv = 0.02F + 0.4F * c;
  else if (name == "spick") core.key_click = 0.3F * c;
  else if (name == "bsize") { core.body = 0.5F * c; core.retune = 1; }
  else if (name == "stiff") { m.stiffness = std::exp2((c - 0.5F) * 1.2F); m.dirty = 1; }
  else if (name == "exmode") m.exmode = c;
  else if (name == "hfdamp") { core.air_hz = 12000.0F - 9000.0F * c; core.retune = 1; }
  else if (name == "velocity") m.velocity = c;
  else if (name == "pressure") m.pressure = c;
  else if (name == "rel_gate") { if (value < 0.5F) m.gate = 0; }
  else if (name == "instrument") {
    // The fraction is dropped, not rounded: 7.9 selects instrument 7.
    const float t = std::trunc(clamp_nan(value, 0.0F, 13.0F));
    const auto n = static_cast<std::uint8_t>(t);
    // Choosing the current instrument again changes nothing, so a repeated message neither cuts
    // the sounding state nor undoes settings made in the core.
    if (n == m.instrument) return;
    m.instrument = n;
    build_blown_model(m.core, n, m.param_sample_rate);
    // Has to follow the build, which leaves the core without the model's pitch and seeds.
    after_rebuild(m);
  }
}

}  // namespace kv::synth
