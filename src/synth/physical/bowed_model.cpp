/*
 * Simulates a bowed or plucked string sample by sample and passes its bridge signal through
 * sympathetic strings and a resonant body. Parameter setters mostly store raw inputs and raise
 * dirty; the next render combines them with the stroke table, retunes the loop and recomputes the
 * resonators. A note start is deferred the same way: render draws the humanising offsets, applies
 * the stroke and then fills the delay lines with a first waveform. From there each sample reads
 * the lines, solves the friction at the bow and writes the results back.
 */
#include "synth/physical/bowed_model.hpp"

#include <cmath>
#include <numbers>

#include "synth/osc/oscillator.hpp"

namespace kv::synth {

namespace {

constexpr float kBowedModelTwoPi = 2.0F * std::numbers::pi_v<float>;

// One bowing style. apply_bow_stroke multiplies the player's inputs by most of these values, but
// adds damping and uses lift as a permission. attack and gate are divided by 0.09 and 0.1 there,
// the values of row 0, which makes row 0 the neutral stroke.
struct Stroke {
  float attack;
  float gate;
  bool lift;
  float position;
  float force;
  float speed;
  float noise;
  float vibrato;
  float damping;
  bool plucked;
};

// Rows 9 and 10 are the plucked ones. lay_initial_shape tests for stroke 9 by number, so
// reordering rows means changing that code and kStrokeOfStep too.
constexpr std::array<Stroke, 13> kStrokes = {{
    {0.09F, 0.1F, true, 1.0F, 1.0F, 1.0F, 1.0F, 1.0F, 0.0F, false},
    {0.035F, 0.06F, true, 1.0F, 1.05F, 1.05F, 1.1F, 0.9F, 0.0F, false},
    {0.08F, 0.12F, true, 1.05F, 0.95F, 0.95F, 0.85F, 1.25F, 0.0F, false},
    {0.012F, 0.025F, false, 1.0F, 1.15F, 1.1F, 1.2F, 0.0F, 0.12F, false},
    {0.005F, 0.02F, false, 1.1F, 0.7F, 1.15F, 1.6F, 0.0F, 0.18F, false},
    {0.004F, 0.05F, false, 0.9F, 1.8F, 1.25F, 1.7F, 0.55F, 0.02F, false},
    {0.008F, 0.02F, false, 1.0F, 1.1F, 0.9F, 1.3F, 0.0F, 0.05F, false},
    {0.04F, 0.07F, true, 0.35F, 0.75F, 1.0F, 2.4F, 0.8F, 0.0F, false},
    {0.07F, 0.09F, true, 2.2F, 0.7F, 0.85F, 0.55F, 1.1F, 0.06F, false},
    {0.02F, 0.02F, true, 1.0F, 1.0F, 1.0F, 1.0F, 0.0F, 0.55F, true},
    {0.02F, 0.02F, true, 1.0F, 1.0F, 1.0F, 1.0F, 0.0F, 0.08F, true},
    {0.045F, 0.07F, true, 1.6F, 0.45F, 0.9F, 0.7F, 0.35F, 0.45F, false},
    {0.06F, 0.09F, true, 1.0F, 0.95F, 0.95F, 0.8F, 1.0F, 0.22F, false},
}};

// Maps the position of the exmode control to a row of kStrokes; each row appears once. Step 7, for
// example, selects row 8 and step 12 selects row 9.
constexpr std::array<std::uint8_t, 13> kStrokeOfStep = {0, 1, 2, 3, 4, 5, 6, 8, 7, 12, 11, 10, 9};

struct Instrument {
  float size;
  std::array<float, 4> tunings;
};

// Open-string frequencies in Hz of violin, viola, cello and double bass, ordered by size.
constexpr std::array<Instrument, 4> kInstruments = {{
    {1.0F, {196.0F, 293.66F, 440.0F, 659.26F}},
    {1.55F, {130.81F, 196.0F, 293.66F, 440.0F}},
    {2.75F, {65.41F, 98.0F, 146.83F, 220.0F}},
    {3.6F, {41.2F, 55.0F, 73.42F, 98.0F}},
}};

// Places a pole pair at angle w and radius rr, so the ringing falls by a factor of e over
// decay_per_radian radians of phase. With 44 that is about 7 cycles, whatever the frequency. b0
// shrinks with sin(w) and 1 - rr to offset the taller peak of low or slowly decaying modes.
void set_two_pole(ModeResonator& r, float w, float decay_per_radian) noexcept {
  const float rr = std::exp(-w / decay_per_radian);
  r.b0 = std::max(std::sin(w), 0.000001F) * (1.0F - rr);
  r.a1 = -2.0F * rr * std::cos(w);
  r.a2 = rr * rr;
}

float move_toward(float x, float target, float g) noexcept { return x + (target - x) * g; }

SympatheticBank fresh_sympathetic(float sr) noexcept {
  SympatheticBank b;
  b.sample_rate = sr;
  return b;
}

// Fills the loop with one period of motion, so a note begins with its waveform already travelling.
// It needs the line lengths and bow speed of the current stroke, so apply_bow_stroke must run
// before it.
void lay_initial_shape(BowedModel& m) noexcept {
  BowedString& s = m.string;
  const std::uint64_t nA = std::max<std::uint64_t>(index_of(s.line_a.length, 1u << 20), 1);
  const std::uint64_t nB = std::max<std::uint64_t>(index_of(s.line_b.length, 1u << 20), 1);
  const std::uint64_t mm = nA + nB;
  // Low pitches at high sample rates can ask for more than the 2048 samples a line holds, hence
  // the cap on what gets filled.
  const std::uint64_t cA = std::min<std::uint64_t>(nA, 2047);
  const std::uint64_t cB = std::min<std::uint64_t>(nB, 2047);
  clear_delay_line(s.line_a);
  clear_delay_line(s.line_b);
  const auto mf = static_cast<float>(mm);

  if (kStrokes[m.stroke].plucked) {
    s.gate = 0.0F;
    s.lift = 1;
    s.bowing = 0;
    s.reflect = s.reflect_lifted;
    s.vibrato_phase = 0.0F;
    s.speed_smoothed = 0.0F;
    // The pluck's attack is in the waveform itself, and render advances this ramp only while
    // bowing, so it has to start fully open.
    s.out_ramp = 1.0F;
    const float r = std::clamp(m.pluck_width, 0.05F, 0.5F);
    const float v = std::max(std::max(m.velocity, m.pressure), 0.05F);
    const float k = (v > 1.0F ? 1.0F : 0.55F + 0.45F * v) * (m.stroke == 9 ? 0.55F : 0.9F);
    const float amp = 0.55F * std::min(k, 1.0F);
    const std::uint64_t high = index_of(r * mf, mm);
    // A pulse wave with zero mean apart from the rounding of high, so the loop starts with almost
    // no constant offset. For r = 0.28 and amp = 0.45 the levels are 0.324 over 28% of the period
    // and -0.126 over the rest.
    const auto R = [&](std::uint64_t n) { return (n % mm) < high ? (1.0F - r) * amp : -amp * r; };
    // Width of the averaging window that rounds the pulse edges; a wider one removes more high
    // harmonics. With mm = 218, stroke 10 gets 7 samples, while stroke 9 gets 1, which leaves the
    // edges sharp.
    std::uint64_t z = std::max<std::uint64_t>(index_of(mf * (m.stroke == 9 ? 0.004F : 0.035F), mm), 1);
    z = std::max<std::uint64_t>(std::min(z, mm / 4), 1);
    // Sliding mean of z rectangle values starting at n.
    double sum = 0.0;
    for (std::uint64_t k2 = 0; k2 < z; ++k2) sum += R(k2);
    const auto zf = static_cast<double>(z);
    for (std::uint64_t n = 0; n < nA + cB; ++n) {
      const auto V = static_cast<float>(sum / zf);
      // The wave changes sign whenever the junction passes it from one line to the other, so
      // line_a stores -V and line_b stores V to form one continuous period. The newest sample
      // lands at index 2047, just behind index 0.
      if (n < cA) s.line_a.samples[(n + 2048 - cA) % 2048] = -V;
      if (n >= nA) s.line_b.samples[(n - nA + 2048 - cB) % 2048] = V;
      sum += static_cast<double>(R(n + z)) - static_cast<double>(R(n));
    }
  } else {
    s.bowing = 1;
    s.gate = 1.0F;
    s.speed_smoothed = c01(s.bow_speed);
    s.reflect = s.reflect_bowed;
    // Gate and bow speed start at full value, so the audible attack of a bowed note comes from
    // this ramp.
    s.out_ramp = 0.0F;
    s.vibrato_phase = 0.0F;
    // Scales a sawtooth so that the string already moves with the bow. The waves meeting there
    // give V(0) - V(nA) = 0.35 * speed before losses, the same bow velocity render uses, so the
    // friction starts close to sticking. The 0.02 floor limits the amplitude when the bow is very
    // near the end.
    const float amp = -0.35F * s.speed_smoothed / std::max(static_cast<float>(nA) / mf, 0.02F);
    const auto V = [&](std::uint64_t n) { return (static_cast<float>(n % mm) / mf - 0.5F) * amp; };
    for (std::uint64_t i = 0; i < cB; ++i) s.line_b.samples[(i + 2048 - cB) % 2048] = V(nA + i);
    for (std::uint64_t j = 0; j < cA; ++j) s.line_a.samples[(j + 2048 - cA) % 2048] = -V(j);
  }
  // Without this, torsion and filter memory from the previous note would leak into the new one.
  clear_delay_line(s.torsion);
  s.bridge_lp = 0.0F;
  s.torsion_lp = 0.0F;
}

}  // namespace

// Derives the loop's lengths, losses and filter coefficients from pitch, damping, bow position and
// sample rate. Any change to those fields takes effect only after this runs.
void retune_string(BowedString& s) noexcept {
  const float c = s.pitch;
  const float f = s.sample_rate;
  const float e = std::sqrt(std::max(400.0F / std::max(c, 20.0F), 1.0F));
  const float dm = c01(s.damping);
  const float beta = std::clamp(s.bow_position, 0.02F, 0.45F);
  const float l = 4.0F - 3.4F * dm;
  // Each reflect value is a gain per period that loses 60 dB in a given time: 0.12 s for a resting
  // bow, l seconds for a lifted one and e * l while bowing. At 220 Hz with damping 0.2, l is 3.32
  // s and the gains are about 0.770, 0.9906 and 0.9930.
  s.reflect_damped = std::pow(10.0F, -3.0F / std::max(0.12F * c, 1.0F));
  s.reflect_bowed = std::pow(10.0F, -3.0F / std::max(e * l * c, 1.0F));
  s.reflect_lifted = std::pow(10.0F, -3.0F / std::max(l * c, 1.0F));
  // Inverse of the standard deviation of walk_a: uniform noise in -1..1 has deviation 0.577, and
  // smoothing by 9 / f leaves about sqrt(4.5 / f) of it. The scaled drift thus has unit deviation
  // at any sample rate.
  s.walk_scale = 1.0F / (0.577F * std::sqrt(std::max(4.5F / f, 1e-12F)));
  // A bow nearer the bridge (smaller beta) raises the cutoff and brightens the tone. At 220 Hz,
  // damping 0.2, beta 0.127 and brightness 1 it is 7392 Hz.
  const float fc = std::min(0.45F * f, std::max(900.0F, std::max((40.0F - 32.0F * dm) * c, 3600.0F - 1600.0F * dm) *
                                                            (0.127F / beta) * std::clamp(s.brightness, 0.15F, 4.0F)));
  s.bridge_lp_coeff = std::clamp(1.0F - std::exp(-kBowedModelTwoPi * fc / f), 0.02F, 1.0F);
  const float theta = kBowedModelTwoPi * c / f;
  const float k = 1.0F - s.bridge_lp_coeff;
  // Phase delay, in samples, of the bridge low-pass at the fundamental; the fallback is its limit
  // at zero frequency. Unless it is taken off the loop length, the note sounds flat. In the 220 Hz
  // case at 48 kHz, 218.18 - 0.61 leaves about 217.57.
  const float pd = theta > 0.000001F ? std::atan2(std::sin(theta) * k, 1.0F - std::cos(theta) * k) / theta
                                     : k / std::max(s.bridge_lp_coeff, 0.000001F);
  s.loop_length = std::max(f / c - pd, 8.0F);
  s.torsion_feedback = 0.985F - 0.05F * dm;
  // Rounding gives line_a a whole number of samples and leaves the fraction to line_b: 217.57 at
  // beta 0.127 splits into 28 and 189.57. The loop minimum of 8 keeps both lines at 2 or more.
  const float n = std::round(beta * s.loop_length);
  s.line_a.length = std::min(s.loop_length - 4.0F, std::max(n, 2.0F));
  s.line_b.length = std::max(s.loop_length - s.line_a.length, 2.0F);
  // Lower notes speak more slowly: at 55 Hz the attack takes twice as long as at 220 Hz.
  s.smoothing = std::clamp(1.0F / (std::max(s.attack_time, 0.001F) * std::sqrt(std::max(220.0F / c, 0.05F)) * f),
                           0.000001F, 1.0F);
  s.torsion.length = std::clamp(s.loop_length / 5.37F, 3.0F, 509.0F);
  s.torsion_lp_coeff = std::clamp(1.0F - std::exp(-kBowedModelTwoPi * std::min(30.0F * c, 0.4F * f) / f), 0.05F, 1.0F);
}

// Computes four fixed low resonances and 44 more spaced by a constant ratio. A larger size shifts
// them down; size 1 at 48 kHz spreads the 44 from 650 Hz to about 8480 Hz.
void update_body_bank(BodyModeBank& bank) noexcept {
  const float sr = bank.sample_rate;
  const float z = std::clamp(bank.size, 0.25F, 6.0F);
  constexpr std::array<std::array<float, 3>, 4> formants = {{
      {272.0F, 44.0F, 0.9F}, {407.0F, 68.0F, 0.32F}, {462.0F, 60.0F, 1.0F}, {551.0F, 56.0F, 0.95F}}};
  for (std::size_t i = 0; i < 4; ++i) {
    float w = kBowedModelTwoPi * std::min(std::max(formants[i][0] / z, 20.0F), 0.45F * sr) / sr;
    w = std::max(w, 0.00001F);
    if (w > 3.0F) w = 3.0F;
    ModeResonator& r = bank.resonators[i];
    set_two_pole(r, w, formants[i][1]);
    r.gain = formants[i][2];
  }
  const float P = std::max(650.0F / z, 150.0F);
  const float top = std::min(9000.0F / std::pow(z, 0.3F), 0.45F * sr);
  const float ratio = std::pow(top / P, 1.0F / 44.0F);
  const float C1 = 2300.0F / (0.22F * (z - 1.0F) + 1.0F);
  const float C2 = 6000.0F / (0.18F * (z - 1.0F) + 1.0F);
  // A fixed seed gives each mode the same random level on every update; otherwise each parameter
  // change would alter the body's colour.
  std::uint32_t state = 0x9E3779B9u;
  float Fi = P;
  for (std::size_t i = 0; i < 44; ++i) {
    if (i > 0) Fi *= ratio;
    const float S = std::pow(std::log(Fi / C1) / 0.42F, 2.0F);
    const float U = std::pow(std::log(Fi / C2) / 0.3F, 2.0F);
    const float V = std::pow(10.0F, bipolar_b(lcg_next(state)) * 10.0F / 20.0F);
    ModeResonator& r = bank.resonators[4 + i];
    // Two broad humps on a logarithmic frequency scale, centred on C1 and C2, over a floor of 0.3.
    // Their centres drop with size more slowly than the modes do.
    r.gain = (0.85F / (1.0F + S) + 0.3F + 0.3F / (1.0F + U)) * V * 0.42F;
    const float w = std::clamp(kBowedModelTwoPi * std::min(Fi, 0.45F * sr) / sr, 0.00001F, 3.0F);
    set_two_pole(r, w, 2.0F * std::max(46.0F - static_cast<float>(i) / 2.0F, 0.5F));
  }
}

void update_sympathetic_bank(SympatheticBank& bank) noexcept {
  const float sr = bank.sample_rate;
  const float T = std::max(bank.decay, 0.05F);
  for (std::size_t i = 0; i < 4; ++i) {
    const float ft = std::clamp(bank.tunings[i], 16.0F, 4000.0F);
    // The upper limit keeps the read inside a 2048-sample line; 16 Hz at 48 kHz would need 2999
    // samples.
    bank.lines[i].length = std::clamp(sr / ft - 1.0F, 4.0F, 2045.0F);
    bank.gains[i] = std::pow(10.0F, -3.0F / (ft * T));
    bank.lp_coeffs[i] = std::clamp(1.0F - std::exp(-kBowedModelTwoPi * std::min(26.0F * ft, 0.45F * sr) / sr), 0.05F, 1.0F);
  }
}

void choose_bowed_instrument(BowedModel& m, float size) noexcept {
  std::size_t best = 0;
  for (std::size_t i = 1; i < kInstruments.size(); ++i) {
    // The strict comparison keeps the earlier row on a tie. Only tunings come from the table, so
    // the body size stays continuous: size 2.4 picks the 2.75 row but still resonates at 2.4.
    if (std::fabs(size - kInstruments[i].size) < std::fabs(size - kInstruments[best].size)) best = i;
  }
  m.sympathetic.tunings = kInstruments[best].tunings;
  update_sympathetic_bank(m.sympathetic);
}

// Recomputes the string's playing values from the stored inputs, so repeated calls never compound
// the stroke's factors.
bool apply_bow_stroke(BowedModel& m) noexcept {
  const Stroke& k = kStrokes[std::min<std::size_t>(m.stroke, 12)];
  BowedString& s = m.string;
  const float vp = std::max(m.velocity, m.pressure);
  m.speed_input = std::clamp(0.25F + 0.6F * std::clamp(std::isnan(vp) ? m.velocity : vp, 0.05F, 1.0F), 0.05F, 1.0F);
  s.bow_position = std::clamp(m.position_input * k.position, 0.02F, 0.45F);
  s.bow_force = std::clamp(m.force_input * m.force_factor * k.force, 0.02F, 1.0F);
  s.bow_speed = std::clamp(m.speed_input * k.speed, 0.02F, 1.0F);
  s.bow_noise = c01(m.noise_input * k.noise);
  s.damping = c01(m.damping_input + k.damping);
  s.vibrato_depth = std::max(m.vibrato_input * k.vibrato, 0.0F);
  s.vibrato_rate = m.vibrato_rate;
  s.attack_time = k.attack / 0.09F * m.attack_input * m.attack_factor;
  s.gate_time = k.gate / 0.1F * m.gate_input;
  // A stroke without lift leaves the bow on the string after release whatever the player's
  // setting.
  s.lift = k.lift ? m.lift_setting : 0;
  retune_string(s);
  return k.plucked;
}

void init_bowed_model(BowedModel& m) noexcept {
  m = BowedModel{};
  m.body.mix = 0.72F;
  update_body_bank(m.body);
  m.body.mix = 0.85F;
  update_body_bank(m.body);
  update_sympathetic_bank(m.sympathetic);
  retune_string(m.string);
}

void set_bowed_param(BowedModel& m, std::string_view name, float value) noexcept {
  if (name == "seed") {
    // Clamping to the 32-bit range first matters because converting an out-of-range double to an
    // integer is undefined. The wrapping multiply then spreads neighbouring seeds apart; 0 becomes
    // 2891336453.
    const double v = std::trunc(std::max(static_cast<double>(value), 0.0));
    const auto u = v >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(v);
    m.seed = u * 747796405u - 1403630843u;
    return;
  }
  const float x = c01(value);
  bool refresh = true;
  if (name == "t60") m.damping_input = 1.0F - x;
  else if (name == "rel") m.lift_setting = x >= 0.5F ? 1 : 0;
  else if (name == "hum") { m.humanize = x; refresh = false; }
  else if (name == "tens") { m.string.drift_depth = x; refresh = false; }
  else if (name == "bmix") m.body.mix = x;
  else if (name == "symp") m.sympathetic.level = 0.4F * x;
  else if (name == "exbow") m.force_input = 0.7F * x + 0.06F;
  else if (name == "expos") m.position_input = 0.3F * x + 0.035F;
  else if (name == "excol") m.noise_input = 0.45F * x;
  else if (name == "exlen") m.attack_input = 0.24F * x + 0.003F;
  else if (name == "exenv") m.gate_input = 0.2F * x + 0.01F;
  else if (name == "exjet") m.vibrato_input = 0.5F * x;
  else if (name == "exsmp") m.vibrato_rate = 3.5F * x + 4.0F;
  else if (name == "spick") { m.pluck_width = 0.34F * x + 0.08F; refresh = false; }
  else if (name == "bsize") {
    m.body.size = 2.8F * x + 1.0F;
    choose_bowed_instrument(m, m.body.size);
  } else if (name == "exmode") {
    // Rounds to the nearest of 13 steps: 0.5 gives step 6 and 0.6 gives step 7, which is row 8. An
    // unchanged stroke does not mark the model dirty.
    const std::size_t step = std::min<std::size_t>(static_cast<std::size_t>(std::trunc(12.0F * x + 0.5F)), 12);
    const std::uint8_t stroke = kStrokeOfStep[step];
    refresh = stroke != m.stroke;
    m.stroke = stroke;
  } else if (name == "hfdamp") m.string.brightness = 1.6F - 1.3F * x;
  else if (name == "inharm") m.string.torsion_coupling = 0.8F * x;
  else if (name == "velocity") { m.velocity = x; refresh = false; }
  else if (name == "pressure") { m.pressure = x; refresh = false; }
  else if (name == "rel_gate") {
    // Only releases the bow; a high value does nothing, since bowing resumes at a note start.
    if (x < 0.5F) m.string.bowing = 0;
    refresh = false;
  } else {
    refresh = false;
  }
  if (refresh) m.dirty = 1;
}

void set_bowed_pitch(BowedModel& m, float hz) noexcept {
  m.pitch = hz;
  // Keeps the detune drawn at the last note start. The sympathetic bank gets the plain pitch, so
  // humanising does not affect which strings it mutes.
  m.string.pitch = clamp_nan(hz * std::exp2(m.detune_cents / 1200.0F), 16.0F, 4000.0F);
  retune_string(m.string);
  m.sympathetic.played_pitch = hz;
}

void bowed_note_start(BowedModel& m) noexcept {
  m.dirty = 1;
  m.note_start = 1;
}

float render_bowed_sample(BowedModel& m, float sr) noexcept {
  BowedString& s = m.string;
  bool refresh = m.dirty != 0;
  if (std::fabs(sr - m.seen_rate) > 0.5F) {
    m.seen_rate = sr;
    s.sample_rate = std::clamp(sr, 8000.0F, 192000.0F);
    retune_string(s);
    m.body = BodyModeBank{};
    m.body.sample_rate = sr;
    m.body.mix = 0.72F;
    update_body_bank(m.body);
    m.sympathetic = fresh_sympathetic(sr);
    update_sympathetic_bank(m.sympathetic);
    refresh = true;
  }
  if (refresh) {
    m.dirty = 0;
    (void)apply_bow_stroke(m);
    update_body_bank(m.body);
    update_sympathetic_bank(m.sympathetic);
  }
  if (m.note_start != 0) {
    m.note_start = 0;
    // All three draws happen even with humanize at 0, so that setting does not shift the random
    // sequence. At full humanize they give up to 10 cents of detune, 30% of force and 60% of
    // attack time.
    const std::uint32_t r1 = lcg_next(m.seed);
    const std::uint32_t r2 = lcg_next(m.seed);
    const std::uint32_t r3 = lcg_next(m.seed);
    m.detune_cents = bipolar_b(r1) * 10.0F * m.humanize;
    m.force_factor = 1.0F + 0.3F * m.humanize * bipolar_b(r2);
    m.attack_factor = 1.0F + 0.6F * m.humanize * bipolar_b(r3);
    if (m.detune_cents != 0.0F) {
      s.pitch = clamp_nan(m.pitch * std::exp2(m.detune_cents / 1200.0F), 16.0F, 4000.0F);
      retune_string(s);
      m.sympathetic.played_pitch = m.pitch;
    }
    (void)apply_bow_stroke(m);
    // Must follow the second apply_bow_stroke, which folds in the new force and attack factors and
    // sets the lengths read here.
    lay_initial_shape(m);
  }

  const float F = s.sample_rate;
  // 4: drift and vibrato.
  const float L = c01(s.drift_depth);
  const std::uint32_t s1 = lcg_next(s.rng);
  const std::uint32_t s2 = lcg_next(s.rng);
  s.walk_a += (bipolar_b(s1) - s.walk_a) * 9.0F / F;
  s.walk_b += (bipolar_b(s2) - s.walk_b) * 9.0F / F * 0.6F;
  if (L > 0.0001F || s.vibrato_depth > 0.0001F) {
    s.vibrato_phase += s.vibrato_rate / F;
    if (s.vibrato_phase >= 1.0F) s.vibrato_phase -= 1.0F;
    const float semis = std::clamp(s.walk_scale * s.walk_a, -2.0F, 2.0F) * L * 0.03F +
                        s.vibrato_depth * std::sin(kBowedModelTwoPi * s.vibrato_phase);
    // Scales the whole loop but changes only line_b, so the bow's distance from the bridge stays
    // fixed. Half a semitone turns 217.57 into about 223.95, leaving 195.95 beside a line_a of 28.
    s.line_b.length = std::max(std::exp2(semis / 12.0F) * s.loop_length - s.line_a.length, 2.0F);
  }

  // 5: bow state.
  s.speed_smoothed += ((s.bowing != 0 ? c01(s.bow_speed) : 0.0F) - s.speed_smoothed) * s.smoothing;
  const float g = std::clamp(1.0F / (std::max(s.gate_time, 0.002F) * F), 0.000001F, 1.0F);
  if (s.bowing != 0) {
    s.gate = move_toward(s.gate, 1.0F, g);
    s.reflect = move_toward(s.reflect, s.reflect_bowed, g);
  } else if (s.lift != 0) {
    s.gate = move_toward(s.gate, 0.0F, g);
    s.reflect = move_toward(s.reflect, s.reflect_lifted, g);
  } else {
    // The bow has stopped but still rests on the string, so contact stays on while the loop gain
    // moves to its heavily damped value.
    s.gate = move_toward(s.gate, 1.0F, g);
    s.reflect = move_toward(s.reflect, s.reflect_damped, g);
  }

  // 6: reads.
  const float a = read_delay_line_rt(s.line_a, s.line_a.length);
  s.bridge_lp += (a - s.bridge_lp) * s.bridge_lp_coeff;
  const float bv = read_delay_line_rt(s.line_b, s.line_b.length);
  const float t = read_delay_line_rt(s.torsion, s.torsion.length);
  s.torsion_lp += (t - s.torsion_lp) * s.torsion_lp_coeff;

  // 7: friction at the bow.
  const std::uint32_t s3 = lcg_next(s.rng);
  // String velocity at the bow from the waves arriving on both sides plus the torsional wave;
  // delta is how much faster the bow moves.
  const float incoming = -s.reflect * s.bridge_lp - bv - s.torsion_coupling * s.torsion_feedback * s.torsion_lp;
  const float delta =
      0.35F * s.speed_smoothed * (1.0F + 0.04F * L * std::clamp(s.walk_scale * s.walk_b, -2.0F, 2.0F)) - incoming;
  const float force = std::clamp(s.bow_force + 0.1F * L * std::clamp(s.walk_scale * s.walk_a, -2.0F, 2.0F), 0.02F, 1.0F);
  const float slope = std::clamp(0.6F / std::clamp(s.bow_speed, 0.02F, 1.0F), 0.25F, 32.0F);
  // Friction curve: den up to 1 gives mu = 1, sticking, and beyond that grip falls with the fourth
  // power. With force 0.28 and slope 1 the string sticks up to |delta| of about 0.064, while 0.2
  // gives mu near 0.18. More force widens the sticking range.
  const float den = std::fabs(delta) * (5.0F - 4.0F * force) * slope + 0.75F;
  const float mu = std::min(1.0F / (den * den * den * den), 1.0F);
  // Noise enters only as the string slips (mu below 1). At gate 0 the term vanishes and the waves
  // cross the bow point untouched.
  const float bow = s.gate * (mu * delta + bipolar_b(s3) * s.bow_noise * (1.0F - mu) * s.speed_smoothed * 0.3F);

  // 8: writes.
  write_delay_line_rt(s.line_b, -s.reflect * s.bridge_lp + bow);
  write_delay_line_rt(s.line_a, bow - bv);
  write_delay_line_rt(s.torsion, -s.torsion_feedback * s.torsion_lp + s.torsion_coupling * bow);

  // 9: bridge signal.
  if (s.bowing != 0) s.out_ramp += (1.0F - s.out_ramp) * s.smoothing;
  const float u = 0.5F * rational_tanh(2.0F * a) * s.out_ramp;

  // 10: sympathetic strings.
  SympatheticBank& sb = m.sympathetic;
  float sum = 0.0F;
  for (std::size_t i = 0; i < 4; ++i) {
    float drive = 0.0F;
    // A string within 100 cents of the played note gets no drive but keeps ringing down. Playing
    // 440 Hz leaves the 440 Hz string undriven and drives the one at 293.66 Hz. The 1 - gain
    // factor offsets the build-up in a low-loss loop.
    if (sb.played_pitch > 0.0F &&
        !(std::fabs(1200.0F * std::log2(sb.tunings[i] / std::max(sb.played_pitch, 1.0F))) < 100.0F)) {
      drive = (1.0F - sb.gains[i]) * sb.level * 4.0F;
    }
    const float y = read_delay_line_rt(sb.lines[i], sb.lines[i].length);
    sb.lp_states[i] += (y - sb.lp_states[i]) * sb.lp_coeffs[i];
    write_delay_line_rt(sb.lines[i], drive * u - sb.gains[i] * sb.lp_states[i]);
    sum += y;
  }
  const float x = u + 0.25F * sum;

  // 11: body.
  float B = 0.0F;
  for (ModeResonator& r : m.body.resonators) B += tick_mode_rt(r, x);
  const float mx = c01(m.body.mix);
  return B * mx * 2.2F + x * (1.0F - mx);
}

}  // namespace kv::synth
