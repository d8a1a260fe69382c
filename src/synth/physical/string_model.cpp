/*
 * Renders a plucked, struck or bowed string one sample at a time, from two delay lines that feed
 * each other through loss, DC and dispersion filters. The setters only store values; each render
 * first lets two refresh steps compare those values with cached keys and recompute the
 * coefficients when something moved. A note start arms an excitation that the render then counts
 * down and adds into both lines. The model has to be initialised before its first render.
 */
#include "synth/physical/string_model.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "synth/detail/dc_step.hpp"
#include "synth/osc/oscillator.hpp"
#include "synth/tables/shared_tables.hpp"

namespace kv::synth {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;
// Indices are unsigned, so a subtraction may wrap and the mask still lands in the 2048-sample
// ring: 3 - 5 masks to 2046.
constexpr std::uint64_t kMask = 2047;

struct NamedField {
  std::string_view name;
  float StringParams::*field;
};

// The size has to match the entries: with one too few listed, the last would hold an empty name
// and a null member pointer.
constexpr std::array<NamedField, 48> kFields = {{
    {"exmode", &StringParams::exmode}, {"exlen", &StringParams::exlen},     {"exenv", &StringParams::exenv},
    {"excol", &StringParams::excol},   {"expos", &StringParams::expos},     {"exbow", &StringParams::exbow},
    {"exjet", &StringParams::exjet},   {"exsmp", &StringParams::exsmp},     {"delt", &StringParams::delt},
    {"t60", &StringParams::t60},       {"bound", &StringParams::bound},     {"bidir", &StringParams::bidir},
    {"slen", &StringParams::slen},     {"sinterp", &StringParams::sinterp}, {"spick", &StringParams::spick},
    {"sphase", &StringParams::sphase}, {"hfdamp", &StringParams::hfdamp},   {"lfdamp", &StringParams::lfdamp},
    {"stiff", &StringParams::stiff},   {"disp", &StringParams::disp},       {"inharm", &StringParams::inharm},
    {"tens", &StringParams::tens},     {"pglide", &StringParams::pglide},   {"apn", &StringParams::apn},
    {"modn", &StringParams::modn},     {"moddec", &StringParams::moddec},   {"modspr", &StringParams::modspr},
    {"bdiff", &StringParams::bdiff},   {"micpos", &StringParams::micpos},   {"bsize", &StringParams::bsize},
    {"bmat", &StringParams::bmat},     {"bmix", &StringParams::bmix},       {"symp", &StringParams::symp},
    {"cpl", &StringParams::cpl},       {"accum", &StringParams::accum},     {"buzz", &StringParams::buzz},
    {"brdg", &StringParams::brdg},     {"xtalk", &StringParams::xtalk},     {"pedal", &StringParams::pedal},
    {"rel", &StringParams::rel},       {"pmute", &StringParams::pmute},     {"pslide", &StringParams::pslide},
    {"pbend", &StringParams::pbend},   {"vbright", &StringParams::vbright}, {"vtens", &StringParams::vtens},
    {"vdecay", &StringParams::vdecay}, {"aft", &StringParams::aft},         {"hum", &StringParams::hum},
}};

void refresh_body(StringModel& m, float sr) noexcept {
  const StringParams& p = m.p;
  const std::array<float, 6> in = {p.modn, p.moddec, p.modspr, p.bsize, p.bmat, m.pitch};
  if (in == m.body_inputs) return;
  m.body_inputs = in;
  const float scale = std::exp2((0.5F - p.bsize) * 3.2F);
  // One to eight modes sound: the default 0.6 gives trunc(4.7) + 1 = 5.
  const auto count = static_cast<std::size_t>(std::trunc(7.0F * p.modn + 0.5F)) + 1;
  for (std::size_t t = 0; t < 8; ++t) {
    ModeResonator& r = m.body_modes[t];
    if (t >= count) {
      r.gain = 0.0F;
      continue;
    }
    const auto tf = static_cast<float>(t);
    const float ratio = std::pow(1.2F * p.bmat + 2.6F * p.modspr + 1.25F, tf);
    // Decay in seconds, shorter for higher modes: mode 2 has half the time of mode 0. The radius
    // below then falls to 1/e over that time.
    const float T = ((1.6F * p.bmat + 0.4F) * 3.0F * p.moddec * p.moddec + 0.05F) / (0.5F * tf + 1.0F);
    const float rr = std::exp(-1.0F / (std::max(T, 0.002F) * sr));
    const float w = 2.0F * kPi *
                    std::clamp((0.012F * tf * tf * (1.0F - p.bmat) + 1.0F) * 90.0F * scale * ratio / sr, 0.00001F, 0.49F);
    // Poles at radius rr and angle w. The (1 - rr) factor keeps the peak gain near one half, so a
    // long decay does not also make the mode louder.
    r.b0 = std::sin(w) * (1.0F - rr);
    r.a1 = -2.0F * rr * std::cos(w);
    r.a2 = rr * rr;
    r.gain = 1.0F / ((1.4F - p.bmat) * tf + 1.0F);
  }
}

void refresh_loop(StringModel& m, float sr) noexcept {
  const StringParams& p = m.p;
  // Each value used below belongs in this key, or a change to it would go unnoticed. During a
  // glide the key differs from sample to sample, so the whole step runs per sample.
  const std::array<float, 24> in = {p.delt,      p.slen,   m.bend,       m.glide,  p.tens,  m.velocity,
                                    p.vtens,     m.pitch,  p.t60,        p.vdecay, p.pedal, p.rel,
                                    m.released != 0 ? 1.0F : 0.0F, m.pressure, p.pmute, p.hfdamp,
                                    p.vbright,   p.excol,  sr,           p.apn,    p.disp,  p.stiff,
                                    p.inharm,    p.pbend};
  if (in == m.loop_inputs) return;
  m.loop_inputs = in;

  const auto stages = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::trunc(8.0F * p.apn + 0.5F)), 8);
  const float a = std::clamp(0.2F * p.inharm + 0.1F * p.disp + 0.85F * p.stiff + 0.3F * p.pbend * m.bend, 0.0F, 0.92F);
  m.dispersion1.stages = m.dispersion2.stages = stages;
  m.dispersion1.coeff = m.dispersion2.coeff = -a;

  const float cutoff = std::clamp(((1.0F - p.hfdamp) * 14000.0F + 400.0F) * (p.vbright * m.velocity + 0.25F), 80.0F, 18000.0F);
  m.loss_coeff = c01(1.0F - std::exp(-2.0F * kPi * cutoff / sr));

  const float f = clamp_nan(
      m.pitch * std::exp2(((p.vtens * m.velocity + 0.5F) * (p.tens - 0.3F) * 4.0F + 2.0F * m.bend + m.glide) / 12.0F),
      8.0F, 8000.0F);
  // Each line holds half a period, as the two in series make one. At 48000 Hz and 220 Hz, with
  // default settings and no bend or glide, L is 109.09.
  const float L = (p.delt - 0.5F) + 0.5F * (sr / f) * std::exp2((p.slen - 0.45F) * 2.0F);

  const float w = kPi / std::max(L, 2.0F);
  float pd = 0.0F;
  if (w > 0.000001F) {
    // Phase delay of the chain at the fundamental, from the angles of its transfer function's
    // numerator and denominator. With the defaults a is about 0.27 and four stages delay about 7
    // samples, so an L of 109 leaves a line near 102.
    pd = -(std::atan2(-std::sin(w), std::cos(w) - a) - std::atan2(a * std::sin(w), 1.0F - a * std::cos(w))) / w *
         static_cast<float>(stages);
  }
  // Only the dispersion chain's delay is taken off: the loop then makes one
  // period of the pitch, and the partial series sits on it. The DC blocker's
  // lead pulls the lowest mode alone sharp (most in the bass); correcting
  // for it at the fundamental would pull every other partial flat instead.
  m.line_length = std::max(L - pd, 2.0F);

  const float M = 1.0F - 0.6F * p.vdecay * (1.0F - m.velocity);
  // Ten to the power -3 is 60 dB down, reached after 12 * t60^2 + 0.05 seconds at full velocity.
  // Each pass of L samples takes its share: for L = 109.09 at 48000 Hz and t60 = 0.62 that is
  // about 0.9966, before pedal and mute.
  float N = std::pow(10.0F, -3.0F * L / (std::max(M, 0.05F) * (12.0F * p.t60 * p.t60 + 0.05F) * sr)) *
            (1.0F - 0.9F * p.pedal) * (1.0F - 0.5F * m.pressure * p.pmute);
  if (m.released != 0) N *= std::max(1.0F - 0.985F * p.rel, 0.02F);
  m.loop_gain = N;

  m.excite_coeff = c01(1.0F - std::exp(-2.0F * kPi * 200.0F * std::pow(100.0F, p.excol) / sr));
  m.dc_coeff = 1.0F - 31.415928F / sr;
}

// Linear read `g` samples behind write index w.
float linear_read(const std::array<float, 2048>& s, std::uint64_t w, float g) noexcept {
  const std::uint64_t i = index_of(g, 2047);
  const float a = s[(w - i) & kMask];
  const float b = s[(w - i - 1) & kMask];
  return a + (b - a) * (g - static_cast<float>(i));
}

// Reads the line twice and blends by sinterp: linear interpolation dulls the highs, the allpass
// keeps them but carries state. That state is updated even when sinterp is 0, so it is current
// when the blend moves.
float read_main_line(StringLine& line, float W, float sinterp) noexcept {
  const float g = std::clamp(W, 1.0F, 2046.0F);
  const float lin = linear_read(line.samples, line.write, g);
  const float h = std::clamp(W, 2.0F, 2046.0F);
  const std::uint64_t j = index_of(h, 2046);
  const float fr = h - static_cast<float>(j);
  const float c = (1.0F - fr) / (1.0F + fr);
  const float x = line.samples[(line.write - j) & kMask];
  const float y = c * x + line.allpass;
  line.allpass = x - c * y;
  return lin + (y - lin) * sinterp;
}

float dc_block(DcBlocker& d, float in, float pole) noexcept {
  return detail::dc_block_step(d.last_in, d.last_out, in, pole);
}

// Each stage shifts phase and leaves magnitude alone, so stiffness does not add loss to the loop.
// With no stages the input passes through.
float disperse(DispersionChain& c, float u) noexcept {
  const float k = c.coeff;
  for (std::uint64_t s = 0; s < c.stages; ++s) {
    const float y = k * u + c.states[s];
    c.states[s] = u - k * y;
    u = y;
  }
  return u;
}

}  // namespace

void init_string_model(StringModel& m) noexcept {
  m = StringModel{};
  // NaN equals nothing, itself included, so the first refresh_loop cannot take this for a valid
  // key.
  m.loop_inputs.fill(std::numeric_limits<float>::quiet_NaN());
  m.noise_loop = shared_tables().noise_loop.data();
}

void set_string_param(StringModel& m, std::string_view name, float value) noexcept {
  if (name == "bend") {
    m.bend = clamp_nan(value, -1.0F, 1.0F);
    return;
  }
  const float x = c01(value);
  if (name == "velocity") {
    m.velocity = x;
  } else if (name == "pressure") {
    m.pressure = x;
  } else if (name == "slide") {
    m.slide = x;
  } else if (name == "rel_gate") {
    m.gate = x;
    // The gate scales bow and jet, while this flag switches the loop to its release gain; exactly
    // 0.5 still counts as held.
    m.released = value < 0.5F ? 1 : 0;
  } else {
    for (const NamedField& f : kFields) {
      if (f.name.size() == name.size() && f.name == name) {
        m.p.*f.field = x;
        return;
      }
    }
  }
}

void set_string_pitch(StringModel& m, float hz) noexcept { m.pitch = clamp_nan(hz, 8.0F, 8000.0F); }

void string_note_start(StringModel& m) noexcept {
  // From 0.05 upward the old vibration stays and the new excitation adds to it; below that the
  // note starts from empty lines.
  if (m.p.accum < 0.05F) {
    for (StringLine* l : {&m.line1, &m.line2}) {
      l->samples.fill(0.0F);
      l->write = 0;
      l->allpass = 0.0F;
    }
    m.coupled_line.fill(0.0F);
    m.coupled_write = 0;
    m.dispersion1.states.fill(0.0F);
    m.dispersion2.states.fill(0.0F);
    for (ModeResonator& r : m.body_modes) r.s1 = r.s2 = 0.0F;
    for (auto& d : m.diffusion) d.fill(0.0F);
    m.diffusion_index.fill(0);
    m.dc1 = m.dc2 = m.dc_out = DcBlocker{};
  }
  m.released = 0;
  m.gate = 1.0F;
  // The default 0.3 gives 744 samples; the range is 24 to 2424.
  m.excite_length = m.excite_left = (0.05F * m.p.exlen + 0.0005F) * 48000.0F;
  m.note_random = bipolar_x(xorshift_next(m.rng));
  m.glide = m.p.pglide * m.velocity * 0.9F;
  m.last_out1 = 0.0F;
}

float render_string_sample(StringModel& m, float sr) noexcept {
  refresh_body(m, sr);
  refresh_loop(m, sr);
  const StringParams& p = m.p;
  const float W = m.line_length;
  const float N = m.loop_gain;
  const float Z = m.loss_coeff;
  // The sign is applied on both crossings between the lines, so it cancels round the whole loop.
  const float sign = p.bound < 0.5F ? -1.0F : 1.0F;

  // 1-4: reads, loss, DC blocking, dispersion.
  const float m1 = read_main_line(m.line1, W, p.sinterp);
  const float m2 = read_main_line(m.line2, W, p.sinterp);
  m.loss1 += (m1 - m.loss1) * Z;
  m.loss2 += (m2 - m.loss2) * Z;
  const float pole = 1.0F - (0.02F * p.lfdamp + 0.0002F);
  const float A1 = disperse(m.dispersion1, dc_block(m.dc1, m.loss1, pole));
  const float A2 = disperse(m.dispersion2, dc_block(m.dc2, m.loss2, pole));

  // 5: bridge.
  const float drive = 8.0F * p.brdg + 1.0F;
  float a3 = rational_tanh(sign * A2 * drive) / drive;
  if (p.buzz > 0.001F && a3 > 1.05F - p.buzz) a3 = (a3 - (1.05F - p.buzz)) * 0.15F + (1.05F - p.buzz);

  // 6: excitation.
  float e = 0.0F;
  if (m.excite_left > 0.0F) {
    const float h = 1.0F - m.excite_left / std::max(m.excite_length, 1.0F);
    const float env = std::pow(1.0F - h, 6.0F * p.exenv + 0.25F);
    const float noise = bipolar_x(xorshift_next(m.rng));
    e += (std::sin(kPi * h) * p.exmode + (1.0F - p.exmode) * noise) * env;
    m.excite_left -= 1.0F;
  }
  if (p.exbow > 0.001F && m.gate > 0.0F) {
    // Gap between bow speed and string speed, the latter taken from the last change of A1. The
    // friction curve peaks near a gap of 0.1 and falls beyond it, so the string sticks and then
    // slips.
    const float d = 0.5F * p.exbow + 0.12F - (A1 - m.last_out1) * W * 0.31830987F;
    e += d * std::pow(12.0F * std::fabs(d) + 1.0F, -1.8F) * p.exbow * 3.0F * m.gate;
  }
  if (p.exjet > 0.001F && m.gate > 0.0F) e += m.gate * p.exjet * bipolar_x(xorshift_next(m.rng)) * 0.22F;
  if (m.excite_left > 0.0F && p.exsmp > 0.001F && m.noise_loop != nullptr) {
    // The counter has already dropped once, so reading starts at sample 1; the mask wraps bursts
    // longer than 2048.
    const std::uint64_t k = index_of(m.excite_length - m.excite_left, std::numeric_limits<std::uint64_t>::max());
    e += p.exsmp * m.noise_loop[k & kMask] * 0.9F;
  }
  m.excite_lp += (e - m.excite_lp) * m.excite_coeff;
  // Up to excol 0.5 this is the low-passed excitation. Above it the low part is taken away
  // instead, in a share that shrinks: half at 0.75, none at 1.
  const float q = p.excol > 0.5F ? e - m.excite_lp * (1.0F - 2.0F * (p.excol - 0.5F)) : m.excite_lp;

  // 7: injection at the excitation position.
  const float H = std::clamp(0.3F * m.slide * p.pslide + 0.96F * c01(p.expos) + 0.02F, 0.02F, 0.98F);
  const float qi = (0.5F + 0.5F * p.accum) * q;
  // Mirrored points, H and 1 - H, so both lines are struck at one place. Offsets start at 1
  // because step 9 overwrites the slot at the write index.
  m.line1.samples[(m.line1.write - index_of(std::clamp(W * H, 1.0F, 2046.0F), 2046)) & kMask] += qi;
  m.line2.samples[(m.line2.write - index_of(std::clamp((1.0F - H) * W, 1.0F, 2046.0F), 2046)) & kMask] += 0.7F * qi;

  // 8: coupled string.
  float cc = 0.0F;
  if (p.symp > 0.001F) {
    const float J = std::clamp(0.5F * W * (1.0F + 0.02F * p.symp), 2.0F, 2044.0F);
    cc = linear_read(m.coupled_line, m.coupled_write, J);
    m.coupled_line[m.coupled_write] = rational_tanh((A1 + a3) * 0.08F * p.cpl + 0.995F * cc);
    m.coupled_write = (m.coupled_write + 1) & kMask;
  }

  // 9: writes.
  const float k = 0.5F * p.xtalk * cc;
  m.line1.samples[m.line1.write] = (a3 + k) * N;
  m.line2.samples[m.line2.write] = N * (sign * A1 + k);
  m.line1.write = (m.line1.write + 1) & kMask;
  m.line2.write = (m.line2.write + 1) & kMask;

  // 10: pickup.
  const float P = std::clamp(W * (0.96F * p.spick + 0.02F), 1.0F, 2044.0F);
  const float pk = linear_read(m.line1.samples, m.line1.write, P);
  const float phi = 2.0F * (p.sphase - 0.5F);
  const float o = p.bidir * 0.5F * (A1 + A2) + (1.0F - p.bidir) * (phi * pk + (1.0F - std::fabs(phi)) * A1);

  // 11.
  m.last_out1 = A1;
  if (m.glide != 0.0F) {
    m.glide *= 1.0F - 6.0F / sr;
    // Snapping to zero ends the per-sample recompute in refresh_loop: a glide of 0.18 semitone
    // gets there after about 1.25 seconds.
    if (std::fabs(m.glide) < 0.0001F) m.glide = 0.0F;
  }

  // 12: body.
  const float u = o + 0.6F * p.symp * cc;
  float d = 0.0F;
  for (ModeResonator& r : m.body_modes) {
    if (r.gain != 0.0F) d += tick_mode_rt(r, u);
  }
  float bs = (1.2F * p.micpos + 0.4F) * d;

  // 13: diffusion.
  if (p.bdiff > 0.001F) {
    const float r = 0.65F * p.bsize + 0.35F;
    float y = bs;
    for (std::size_t s = 0; s < 4; ++s) {
      const std::size_t full = kDiffusionLengths[s];
      auto n = static_cast<std::size_t>(index_of(static_cast<float>(full) * r, full));
      if (n < 3) n = 2;
      n = std::min(n, full);
      std::uint64_t& idx = m.diffusion_index[s];
      // The body size may have shrunk since the last sample: an index of 40 with n now 30 goes on
      // at 10.
      idx %= n;
      float& cell = m.diffusion[s][idx];
      const float v = cell;
      const float w = y - 0.6F * v;
      cell = w;
      y = v + 0.6F * w;
      idx = idx + 1 >= n ? 0 : idx + 1;
    }
    bs = bs + p.bdiff * (y - bs);
  }

  // 14: output.
  const float b = c01(p.bmix);
  const float y = (b * bs + (1.0F - b) * u) * (1.0F + 0.4F * p.aft * m.pressure) *
                  (1.0F + 0.35F * p.hum * m.note_random) * 0.9F * 64.0F;
  const float z = y - m.dc_out.last_in + m.dc_coeff * m.dc_out.last_out;
  m.dc_out.last_in = y;
  m.dc_out.last_out = z;
  // Up to 6 the output is untouched; above, only the excess is bent, so the curve joins without a
  // step.
  if (std::fabs(z) <= 6.0F) return z;
  return std::copysign(6.0F + 6.0F * rational_tanh((std::fabs(z) - 6.0F) / 6.0F), z);
}

}  // namespace kv::synth
