#include "synth/physical/blown_model.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "synth/osc/oscillator.hpp"
#include "synth/physical/physical_shared.hpp"

namespace kv::synth {

namespace {

constexpr float kTwoPi = 2.0F * std::numbers::pi_v<float>;
using Cx = std::complex<double>;

float one_pole_g(float f, float sr) noexcept {
  return 1.0F - std::exp(-kTwoPi * std::clamp(f / sr, 1e-4F, 0.45F));
}
float step(BlownOnePole& p, float x) noexcept {
  p.state += (x - p.state) * p.coeff;
  return p.state;
}
float biquad(BlownBiquad& q, float x) noexcept {
  const float out = q.b0 * x + q.s1;
  q.s1 = q.b1 * x - q.a1 * out + q.s2;
  q.s2 = q.b2 * x - q.a2 * out;
  return out;
}
float dc(BlownDc& d, float x) noexcept {
  const float out = (x - d.x_prev) + d.pole * d.out_prev;
  d.x_prev = x;
  d.out_prev = out;
  return out;
}
float dc_pole(float hz, float sr) noexcept { return 1.0F - kTwoPi * hz / sr; }

float omega(float f, float sr) noexcept { return kTwoPi * std::clamp(f / sr, 1e-4F, 0.45F); }

void set_bandpass(BlownBiquad& q, float f, float Q, float sr) noexcept {
  const float w = omega(f, sr);
  const float al = std::sin(w) / (2.0F * Q);
  q.b0 = al / (1.0F + al);
  q.b1 = 0.0F;
  q.b2 = -al / (1.0F + al);
  q.a1 = -2.0F * std::cos(w) / (1.0F + al);
  q.a2 = (1.0F - al) / (1.0F + al);
}
void set_lowpass(BlownBiquad& q, float f, float Q, float sr) noexcept {
  const float w = omega(f, sr);
  const float al = std::sin(w) / (2.0F * Q);
  const float c = std::cos(w);
  q.b0 = q.b2 = (1.0F - c) / 2.0F / (1.0F + al);
  q.b1 = (1.0F - c) / (1.0F + al);
  q.a1 = -2.0F * c / (1.0F + al);
  q.a2 = (1.0F - al) / (1.0F + al);
}
void set_peaking_alpha(BlownBiquad& q, float w, float al, float A) noexcept {
  const float d = 1.0F + al / A;
  q.b0 = (1.0F + al * A) / d;
  q.b1 = q.a1 = -2.0F * std::cos(w) / d;
  q.b2 = (1.0F - al * A) / d;
  q.a2 = (1.0F - al / A) / d;
}

float lcg_bipolar(std::uint32_t& x) noexcept { return bipolar_b(lcg_next(x)); }

// Fractional read `d` behind the write position of a power-of-two line.
template <std::size_t N>
float frac_read(const std::array<float, N>& line, std::uint64_t pos, float d) noexcept {
  const std::uint64_t n = index_of(d, N - 1);
  const float f = d - static_cast<float>(n);
  const float a = line[(pos - n) & (N - 1)];
  const float b = line[(pos - n - 1) & (N - 1)];
  return a + (b - a) * f;
}

Cx one_pole_response(float g, Cx zi) noexcept { return Cx(g) / (1.0 - (1.0 - g) * zi); }
Cx biquad_response(const BlownBiquad& q, Cx zi) noexcept {
  return (Cx(q.b0) + static_cast<double>(q.b1) * zi + static_cast<double>(q.b2) * zi * zi) /
         (1.0 + static_cast<double>(q.a1) * zi + static_cast<double>(q.a2) * zi * zi);
}

// Per-instrument description.
struct ReedRow {
  float zeta, res_or_tune, damping_q, bernoulli_or_rest, noise, curve_or_give, suck;
};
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
  float ratio, gain, offset, noise, noise_hz, noise_q, direct, recept, mouth_hz;
};
constexpr std::array<JetRow, 5> kJets = {{
    {0.36F, 0.75F, 1.0F, 0.05F, 3200.0F, 0.5F, 0.5F, 0.8F, 1200.0F},
    {0.36F, 0.75F, 1.0F, 0.06F, 4500.0F, 0.5F, 0.5F, 1.2F, 2500.0F},
    {0.4F, 0.45F, 0.7F, 0.02F, 3500.0F, 0.7F, 0.35F, 1.2F, 1800.0F},
    {0.38F, 0.6F, 1.0F, 0.14F, 2600.0F, 0.4F, 0.7F, 1.0F, 1500.0F},
    {0.36F, 0.6F, 1.1F, 0.16F, 2200.0F, 0.4F, 0.8F, 0.8F, 1200.0F},
}};

struct BoreRow {
  std::uint8_t bore_kind;
  float cycles, cents, cutoff_hz, loss, wall_hz;
  float taper_m, apex_m, apex_q, pop_hz, pop_q, pop_mix, tensmod;
  float level, rad_hz, body, air_hz, key_click, breath, chiff;
};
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

struct ControlRow {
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
  const auto r = [m](float a, float b) { return std::clamp((m - a) / b, 0.0F, 1.0F); };
  const auto p = [](float z) { return std::max(z, 0.0F); };
  switch (inst) {
    case 0: return -20.0F * r(64, 6) * (1.0F - r(83, 3)) + 6.0F * (m - 89.0F) * r(84, 3);
    case 1: {
      const float q = pitch_hz / 1900.0F;
      return 3.0F * p(51.0F - m) + 230.0F * (q * q - 0.02F);
    }
    case 2: return 2.0F * p(64.0F - m) - 10.0F * r(73, 4);
    case 3: return 2.9F * p(46.0F - m) - std::min(0.9F * p(m - 48.0F), 18.0F);
    case 4: return -0.6F * p(m - 60.0F);
    case 5: return -0.55F * (m - 46.0F) - 5.0F;
    case 6: {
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

void rebuild_jet_noise(JetExcitation& j) noexcept {
  set_bandpass(j.noise_bp, j.noise_hz, std::max(j.noise_q, 0.05F), j.sample_rate);
}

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
    j.sample_rate = sr;
    rebuild_jet_noise(j);
  } else {
    e.kind = BlownExcitationKind::FreeReed;
    FreeReedExcitation& f = e.free_reed;
    set_bandpass(f.mouth_bp, 1100.0F, 2.0F, sr);
    f.dc.pole = dc_pole(30.0F, sr);
  }
  return e;
}

void init_blown_core(BlownCore& c, const BlownExcitation& e, float sr) noexcept {
  c = BlownCore{};
  c.excitation = e;
  c.sample_rate = sr;
  c.sample_rate_copy = sr;
  c.dc12.pole = dc_pole(12.0F, sr);
  c.dc45.pole = dc_pole(45.0F, sr);
  c.dc20.pole = dc_pole(20.0F, sr);
  c.end_sign = e.kind == BlownExcitationKind::Jet ? -1.0F : 1.0F;
  set_bandpass(c.bp1800, 1800.0F, 0.6F, sr);
  set_bandpass(c.bp1100, 1100.0F, 4.0F, sr);
  set_bandpass(c.bp140, 140.0F, 3.5F, sr);
  set_lowpass(c.lp2200, 2200.0F, 0.6F, sr);
}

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
  s.full_cycle = s.base_cycles >= 0.99F ? 1 : 0;
  m.snapshot = s;
}

void retune_check(BlownCore& c) noexcept {
  const float t = std::clamp(c.base_hz * std::exp2(c.cents / 1200.0F), 8.0F, 8000.0F);
  if (t != c.tuned_hz) {
    c.tuned_hz = t;
    c.retune = 1;
  }
}

// After a rebuild of the core: snapshot, tuning and the generators.
void after_rebuild(BlownModel& m) noexcept {
  write_snapshot(m);
  BlownCore& c = m.core;
  c.base_hz = clamp_nan(m.pitch_hz, 8.0F, 8000.0F);
  retune_check(c);
  m.base_rad_hz = c.rad_hz;
  m.base_formant_db = c.formant_db;
  m.base_tensmod = c.tensmod;
  c.noise_rng = m.seed ^ 0x9e3779b9u;
  c.note_noise_rng = m.seed * 2654435761u + 1592594996u;
  m.dirty = 1;
}

// The valve flow solver: (flow, valve pressure) for opening a and pressure
// difference dp.
std::pair<float, float> valve(float a, float dp) noexcept {
  if (!(a > 0.0F)) return {0.0F, dp};
  const float D = std::fabs(dp);
  const float r = (std::sqrt(a * a + 4.0F * D) - a) / 2.0F;
  const float s = dp < 0.0F ? -1.0F : 1.0F;
  return {s * (D - r * r), s * r * r};
}

float soft_opening(float x, float curve) noexcept {
  if (!(curve > 0.0F)) return std::max(x, 0.0F);
  if (x > 6.0F * curve) return x;
  if (x < -6.0F * curve) return 0.0F;
  return curve * std::log1p(std::exp(x / curve));
}

void control_update(BlownModel& m, float sr) noexcept {
  BlownCore& c = m.core;
  const BlownSnapshot& sn = m.snapshot;
  const std::uint8_t inst = std::min<std::uint8_t>(m.instrument, kBlownInstruments - 1);
  const ControlRow& row = kControls[inst];
  const bool was_dirty = m.dirty != 0;
  m.dirty = 0;
  const float t = static_cast<float>(m.sample_count) / sr;
  const float midi = 12.0F * std::log2(std::max(m.pitch_hz, 1.0F) / 440.0F) + 69.0F;

  // a: vibrato.
  const float ramp = std::min(t / 0.35F, 1.0F);
  const float amount = m.exsmp * ramp * ramp;
  float s = 0.0F;
  if (amount > 0.0F) {
    m.vibrato_phase += row.vibrato_hz * m.hum_vibrato_rate * 32.0F / sr;
    m.vibrato_phase -= std::floor(m.vibrato_phase);
    s = std::sin(kTwoPi * m.vibrato_phase);
  }
  float depth_breath = 0.06F;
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
    m.growl_phase += (1.0F + 0.3F * u) * 68.0F * 32.0F / sr;
    m.growl_phase -= std::floor(m.growl_phase);
    growl = 0.5F * m.buzz * std::sin(kTwoPi * m.growl_phase);
  }
  // c: breath.
  const float b = std::clamp(0.5F + (0.4F + 1.2F * m.exbow) * (std::max(m.velocity, m.pressure) + m.hum_breath - 0.5F),
                             0.0F, 1.0F);
  float x = std::clamp(0.175F * m.exmode * std::exp(-t / 0.035F) + b * (1.0F + depth_breath * amount * s + growl),
                       0.0F, 1.0F);
  if (inst == 1) x = std::min(x, 0.37F + 0.63F * std::clamp((midi - 52.0F) / 6.0F, 0.0F, 1.0F));

  // d: valve settings.
  const float E = m.expos * m.hum_damping;
  const float P = row.lo + (row.hi - row.lo) * x;
  float pull = 0.0F;
  if (sn.is_jet != 0) {
    const float threshold = 0.33F * std::max(sn.base_cutoff_hz, 200.0F);
    const bool narrow = sn.base_cycles < 0.75F;
    const float M2 = narrow ? 3.0F : 2.0F;
    const float M3 = narrow ? 5.0F : 3.0F;
    float cf = 1.0F, pf = 1.0F, gf = 1.0F, rf = 1.0F, rc = 0.0F;
    if (m.pitch_hz > threshold * M2) {
      cf = M3; pf = 1.5F; gf = 2.2F; rf = 1.36F; rc = 50.0F;
    } else if (m.pitch_hz > threshold) {
      cf = M2; pf = 1.25F; gf = 1.5F; rf = 1.28F; rc = 43.0F;
    }
    set_blown_description_value(c, "cycles", sn.base_cycles * cf);
    set_blown_description_value(c, "vent_hz", 0.0F);
    c.mouth_pressure = std::max(P * pf, 0.0F);
    set_blown_description_value(c, "gain", m.stiffness * sn.base_gain * gf);
    set_blown_description_value(c, "ratio", rf * sn.base_ratio);
    set_blown_description_value(c, "recept_lo", 0.0F);
    pull = 30.0F * (x - 0.6F) - rc;
  } else {
    set_blown_description_value(c, "cycles", sn.base_cycles);
    set_blown_description_value(c, "vent_hz", 0.0F);
    set_blown_description_value(c, "cutoff_hz", std::max(sn.base_cutoff_hz, m.pitch_hz / 0.62F));
    c.mouth_pressure = std::max(P, 0.0F);
    if (sn.is_lips != 0) {
      const float st = std::pow(m.stiffness, 0.3F);
      set_blown_description_value(c, "zeta", (0.6F + 0.6F * x) * sn.base_zeta * E);
      set_blown_description_value(c, "rest", 0.6F + 0.7F * x);
      set_blown_description_value(c, "tune", (1.0F + 0.107F * x) * sn.base_tune * st);
      pull = 17.0F - 55.0F * x + 36.0F * (x - 0.6F) + 280.0F * std::max(std::log(st), 0.0F);
    } else if (sn.is_reed != 0) {
      const float w = std::min(t / 0.08F, 1.0F);
      const float S = w * w * (3.0F - 2.0F * w);
      const float k = sn.full_cycle != 0 ? 0.7F : 0.9F;
      const float z0 = sn.base_zeta * E;
      set_blown_description_value(c, "zeta", z0 + S * ((0.6F + k * x) * z0 - z0));
      if (sn.base_curve > 0.0F) set_blown_description_value(c, "curve", std::max((2.6F - 2.4F * x) * sn.base_curve, 0.005F));
      set_blown_description_value(c, "res_hz", m.stiffness * sn.base_res_hz);
      pull = (x - 0.6F) * (sn.full_cycle != 0 ? -14.0F : -32.0F);
    }
  }
  // e: gain and pressure envelope.
  m.output_gain = std::exp2((x - 0.5F) * 1.3F);
  c.mouth_pressure = std::max(0.0F, m.envelope * c.mouth_pressure +
                                        2.0F * std::min(m.envelope, 0.5F) * (1.0F - m.envelope) * row.bump);
  // f: settings that only a dirty mark recomputes.
  if (was_dirty) {
    c.rad_hz = m.base_rad_hz * std::exp2(2.0F * (m.t60 - 0.5F));
    c.formant_db = m.base_formant_db + 12.0F * (m.bmix - 0.5F);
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
      const float Q = std::max(2.0F * n / std::max(c.cycles, 0.5F), 2.0F);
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

void build_blown_model(BlownCore& c, std::uint8_t instrument, float sr) noexcept {
  const std::uint8_t inst = std::min<std::uint8_t>(instrument, kBlownInstruments - 1);
  init_blown_core(c, instrument_excitation(inst, sr), sr);
  const BoreRow& b = kBores[inst];
  c.bore_kind = b.bore_kind;
  c.cycles = b.cycles;
  c.cents = b.cents;
  c.cutoff_hz = b.cutoff_hz;
  c.loss = b.loss;
  c.wall_hz = b.wall_hz;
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
  if (inst >= 8 && inst <= 12) c.mouth_hz = kJets[inst - 8].mouth_hz;
  c.base_hz = std::clamp(c.base_hz, 8.0F, 8000.0F);
  retune_check(c);
  if (c.retune != 0) update_blown_bore(c);
}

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
    set_peaking_alpha(c.formant, w, std::sin(w) / (2.0F * std::max(c.formant_q, 0.05F)),
                      std::pow(10.0F, c.formant_db / 40.0F));
  }
  set_bandpass(c.pop, c.pop_hz, std::max(c.pop_q, 0.05F), sr);
  if (c.vent_hz > 20.0F) {
    const float w = omega(c.vent_hz, sr);
    set_peaking_alpha(c.vent, w, std::sin(w) / 2.2F, std::pow(10.0F, -0.5F));
  } else {
    c.vent.b0 = 1.0F;
    c.vent.b1 = c.vent.b2 = c.vent.a1 = c.vent.a2 = 0.0F;
  }
  if (c.apex_m > 0.0F) {
    const float a = std::min(c.apex_m, 99.47F / (2.0F * std::max(f, 20.0F)));
    c.apex_delay = std::clamp(2.0F * a * sr / 343.0F, 2.0F, 1021.0F);
    c.apex_lp.coeff = one_pole_g(1.5F * c.wall_hz, sr);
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
  const Cx zi = std::polar(1.0, -w0);
  Cx H = one_pole_response(c.loss_1.coeff, zi) * one_pole_response(c.loss_2.coeff, zi) *
         one_pole_response(c.loss_3.coeff, zi) * biquad_response(c.vent, zi);
  if (c.flare != 0.0F) H *= (static_cast<double>(c.flare) + zi) / (1.0 + static_cast<double>(c.flare) * zi);
  const auto dc_response = [&](float pole) { return (1.0 - zi) / (1.0 - static_cast<double>(pole) * zi); };
  switch (c.bore_kind) {
    case 0: H *= -static_cast<double>(c.loss); break;
    case 1: H *= static_cast<double>(c.loss); break;
    default:
      H = static_cast<double>(c.loss) * dc_response(c.dc45.pole) *
          ((1.0 - static_cast<double>(c.pop_mix)) * H + static_cast<double>(c.pop_mix) * biquad_response(c.pop, zi));
      break;
  }
  H *= dc_response(c.dc12.pole);
  Cx end = 1.0;
  if (c.apex_m > 0.0F) {
    end = -static_cast<double>(c.apex_r) * one_pole_response(c.apex_lp.coeff, zi) *
          std::polar(1.0, -w0 * static_cast<double>(c.apex_delay));
  } else if (c.taper_m > 0.0F) {
    const double xx = static_cast<double>(c.taper_m) * 2.0 * std::numbers::pi * static_cast<double>(f) / 343.0;
    end = Cx(-1.0, xx) / Cx(1.0, xx);
  }
  H *= end * static_cast<double>(c.end_sign);
  if (c.mouth_hz > 0.0F) H *= one_pole_response(c.mouth_lp.coeff, zi);
  const double phi = std::norm(H) > 1e-20 ? std::arg(H) : 0.0;
  const double T = static_cast<double>(c.cycles) * static_cast<double>(sr) / static_cast<double>(f);
  std::array<double, 4> cand{};
  for (std::size_t k = 0; k < 4; ++k) cand[k] = (phi + 2.0 * std::numbers::pi * static_cast<double>(k)) / w0;
  double win = std::fabs(cand[1] - T) <= std::fabs(cand[0] - T) ? cand[1] : cand[0];
  for (std::size_t k = 2; k < 4; ++k) {
    if (std::fabs(cand[k] - T) < std::fabs(win - T)) win = cand[k];
  }
  if (win < 4.0) win = cand[1];
  const float old = c.delay_target;
  c.delay_target = std::clamp(static_cast<float>(win / 2.0), 2.0F, 4092.0F);
  if (std::fabs(c.delay_target - old) > 0.015F * old || c.delay_smoothed <= 0.0F) c.delay_smoothed = c.delay_target;
}

float blown_bore_step(BlownCore& c, float input) noexcept {
  c.line_a[c.line_a_pos] = input;
  c.line_a_pos = (c.line_a_pos + 1) & 4095;
  c.delay_smoothed += (c.delay_target - c.delay_smoothed) * 0.01F;
  float L = c.delay_smoothed;
  if (c.tension_mod_eff > 0.0F) {
    const float d = 0.22F * L;
    L = std::max(L - clamp_nan(c.tension_mod_eff * c.last_a, -d, d), 1.0F);
  }
  const float y0 = frac_read(c.line_a, c.line_a_pos, std::clamp(L, 1.0F, 4094.0F));
  c.last_a = y0;
  float y = step(c.loss_3, step(c.loss_2, step(c.loss_1, y0)));
  y = biquad(c.vent, y);
  if (c.flare != 0.0F) {
    const float mm = c.flare * y + c.flare_state;
    c.flare_state = y - c.flare * mm;
    y = mm;
  }
  float refl = 0.0F;
  switch (c.bore_kind) {
    case 0: refl = y * -c.loss; break;
    case 1: refl = y * c.loss; break;
    default: {
      const float v = (1.0F - c.pop_mix) * y + c.pop_mix * biquad(c.pop, y0);
      refl = c.loss * dc(c.dc45, v);
      break;
    }
  }
  c.line_b[c.line_b_pos] = dc(c.dc12, refl);
  c.line_b_pos = (c.line_b_pos + 1) & 4095;
  const float rad = step(c.radiation, y0);
  const float bl = step(c.body_lp, y0);
  float o = y0 - c.loss * rad + c.body * bl;
  o = step(c.air_2, step(c.air_1, o));
  if (c.formant_db != 0.0F) o = biquad(c.formant, o);
  return dc(c.dc20, o);
}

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
      if (key == "apex_r") v = std::clamp(v, 0.0F, 1.0F);
      if (key == "vent_hz") v = std::max(v, 0.0F);
      c.*k.field = v;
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
  write_snapshot(m);
  m.core.noise_rng = 0xe17d05acu;
  m.core.note_noise_rng = 0x3495c9b9u;
}

void set_physical_model_param(BlownModel& m, std::string_view name, float value) noexcept {
  if (name.size() < 3 || name.size() > 10) return;
  const float c = c01(value);
  BlownCore& core = m.core;
  if (name == "t60") { m.t60 = c; m.dirty = 1; }
  else if (name == "hum") m.hum = c;
  else if (name == "delt") { m.detune_cents = (c - 0.5F) * 100.0F; m.dirty = 1; }
  else if (name == "bmix") { m.bmix = c; m.dirty = 1; }
  else if (name == "tens") core.tens = 1.5F * c;
  else if (name == "disp") { m.disp = c; m.dirty = 1; }
  else if (name == "buzz") m.buzz = c * c;
  else if (name == "seed") {
    const double v = std::trunc(std::max(static_cast<double>(value), 0.0));
    const std::uint32_t s = v >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(v);
    m.seed = m.note_rng = s * 747796405u - 1403630843u;
    m.base_rad_hz = core.rad_hz;
    m.base_formant_db = core.formant_db;
    m.base_tensmod = core.tensmod;
    core.noise_rng = m.seed ^ 0x9e3779b9u;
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
    const float t = std::trunc(clamp_nan(value, 0.0F, 13.0F));
    const auto n = static_cast<std::uint8_t>(t);
    if (n == m.instrument) return;
    m.instrument = n;
    build_blown_model(m.core, n, m.param_sample_rate);
    after_rebuild(m);
  }
}

void set_blown_pitch(BlownModel& m, float hz) noexcept {
  if (hz != m.pitch_hz) {
    m.pitch_hz = hz;
    m.dirty = 1;
  }
}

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
  c.delay_smoothed = c.delay_target;
  c.apex_line.fill(0.0F);
  c.apex_pos = 0;
  c.taper_state = 0.0F;
  c.cavity_s1 = c.cavity_s2 = 0.0F;
  c.last_a = 0.0F;
  c.mouth_out = c.last_output = 0.0F;
  BlownExcitation& e = c.excitation;
  switch (e.kind) {
    case BlownExcitationKind::Reed: e.reed.x = 1.0F; e.reed.v = e.reed.u = e.reed.dp = 0.0F; break;
    case BlownExcitationKind::Lips: e.lips.x = e.lips.rest; e.lips.v = e.lips.dp = e.lips.u = 0.0F; break;
    case BlownExcitationKind::Jet:
      e.jet.line.fill(0.0F);
      e.jet.pos = 0;
      e.jet.recept_lp.state = e.jet.recept_hp.state = 0.0F;
      e.jet.noise_bp.s1 = e.jet.noise_bp.s2 = 0.0F;
      break;
    case BlownExcitationKind::FreeReed:
      e.free_reed.y = 0.001F;
      e.free_reed.v = 0.0F;
      e.free_reed.mouth_bp.s1 = e.free_reed.mouth_bp.s2 = 0.0F;
      break;
  }
}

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
      if (m.snapshot.is_jet != 0 && m.pitch_hz > 0.33F * std::max(m.snapshot.base_cutoff_hz, 200.0F)) {
        time = std::min(time, 0.005F);
      }
    }
    m.envelope += (target - m.envelope) * (1.0F - std::exp(-1.0F / (std::max(time, 0.001F) * sr)));
  }
  // 4: control update.
  if (m.sample_count % 32 == 0 || m.dirty != 0) control_update(m, sr);

  // 5: per sample.
  m.sample_count += 1;
  float pb = frac_read(c.line_b, c.line_b_pos, std::clamp(c.delay_smoothed, 1.0F, 4094.0F));
  if (c.mouth_hz > 0.0F) pb = step(c.mouth_lp, pb);
  const float n = lcg_bipolar(c.noise_rng);
  const float cm = 1.0F + 4.0F * c.chiff * c.chiff_env;
  c.chiff_env *= 0.9995F;
  const float mo = std::fabs(c.mouth_out);
  c.follower += (mo - c.follower) * (mo > c.follower ? 0.02F : 0.0015F);
  float side = 0.0F;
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
      r.v += w * w * (1.0F - force - r.x) - (w / r.damping_q) * r.v;
      r.x += r.v;
      if (r.x < 0.0F) {
        r.v = 0.6F * (r.v - 6.0F * w * w * r.x);
        r.x = std::max(r.x, -0.25F);
      }
      const float a = r.zeta * soft_opening(r.x, r.curve);
      float mouth = 0.0F;
      if (c.apex_m > 0.0F) {
        const float ar = frac_read(c.apex_line, c.apex_pos, std::clamp(c.apex_delay, 1.0F, 1022.0F));
        const float q0 = pb + ar;
        const float d1 = 1.0F + 0.5F * c.apex_k1;
        const float p0 = (q0 + 0.5F * (c.apex_k1 * c.cavity_s2 - c.apex_k2 * c.cavity_s1)) / d1;
        auto [flow, dp] = valve(a / (2.0F * d1), P - p0);
        r.dp = dp;
        r.u = turbulence(flow * 2.0F * d1, r.noise);
        mouth = p0 + r.u / (2.0F * d1);
        c.cavity_s1 = c.apex_k1 * (mouth - c.cavity_s2) + c.apex_k2 * c.cavity_s1;
        c.cavity_s2 = mouth;
        const float lp = step(c.apex_lp, mouth - ar);
        c.apex_line[c.apex_pos] = -c.apex_r * lp;
        c.apex_pos = (c.apex_pos + 1) & 1023;
      } else {
        const float k = 1.0F + c.taper_coef;
        const float p0 = (2.0F * pb - c.taper_state) / k;
        auto [flow, dp] = valve(a / k, P - p0);
        r.dp = dp;
        r.u = turbulence(flow * k, r.noise);
        mouth = p0 + r.u / k;
        c.taper_state += c.taper_coef * mouth;
      }
      c.mouth_out = mouth;
      input = mouth - pb;
      break;
    }
    case BlownExcitationKind::Lips: {
      LipsExcitation& l = e.lips;
      const float w = w1 * c.base_hz * l.tune;
      l.v += w * w * (l.give * l.dp + l.rest - l.suck * l.u * l.u - l.x) - (w / l.damping_q) * l.v;
      l.x += l.v;
      if (l.x < 0.0F) l.x = l.v = 0.0F;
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
      const float tau = std::min(std::max(j.ratio * (sr / c.base_hz) / U, 1.0F), 1021.0F);
      j.recept_lp.coeff = one_pole_g(j.recept * c.base_hz, sr);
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
      f.v = f.v - w * w * f.y - (w / f.damping_q) * (f.y * f.y - 1.4F * P) * f.v;
      f.y += f.v;
      const float o = 0.5F * rational_tanh((f.y - f.plate) / std::max(f.edge, 0.001F)) + 0.5F;
      const float q = P * (f.leak + (1.0F - f.leak) * o) + f.noise * P * biquad(c.bp1800, n);
      const float d = dc(f.dc, q);
      out = (f.mouth_mix * biquad(f.mouth_bp, d) + (1.0F - f.mouth_mix) * d) * c.level;
      c.mouth_out = d;
      break;
    }
  }
  // 8: output.
  if (e.kind != BlownExcitationKind::FreeReed) out = (blown_bore_step(c, input) + direct) * c.level;
  out += side;
  c.last_output = out;
  return out * m.output_gain;
}

}  // namespace kv::synth
