// Building the quantum-rhythm engine and applying records, vectors and
// stored patches to it.
#include "dsp/qrhythm/qr_engine.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/util/convert.hpp"

namespace kv::dsp {

namespace {

// Limits v to lo..hi; a value that is not a number takes lo, so no setting
// derived from it can poison the processing.
float limited(float v, float lo, float hi) noexcept {
  if (std::isnan(v)) return lo;
  // The upper limit is applied last and wins if hi lies below lo, which happens in
  // set_qr_crossover at very low sample rates.
  return std::min(std::max(v, lo), hi);
}

std::int64_t to_integer(float v) noexcept { return core::saturate_cast<std::int64_t>(v); }

// Limited while still 64 bits wide, so 300 becomes 255 instead of wrapping to 44.
std::uint8_t to_byte_limited(float v) noexcept {
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(to_integer(v), 0, 255));
}

std::uint8_t on_when_not_zero(float v) noexcept { return v != 0.0F ? 1 : 0; }  // NaN is on

// Designs both sections from one bilinear transform with Q 1/sqrt(2). They share the poles a1 and
// a2 and differ only in the feed-forward terms. Filter states are left alone, so a sounding filter
// can be retuned.
void design_pair(QrBiquadPair& pair, float f) noexcept {
  const double fr = std::min(std::max(static_cast<double>(f), 20.0), 0.49 * static_cast<double>(pair.sample_rate));
  const double w = 2.0 * std::numbers::pi * fr / static_cast<double>(pair.sample_rate);
  const double cs = std::cos(w);
  const double alpha = std::sin(w) / std::numbers::sqrt2;
  const double a0 = 1.0 + alpha;
  const auto a1 = static_cast<float>(-2.0 * cs / a0);
  const auto a2 = static_cast<float>((1.0 - alpha) / a0);
  const auto lb = static_cast<float>((1.0 - cs) / 2.0 / a0);
  pair.low = {lb, static_cast<float>((1.0 - cs) / a0), lb, a1, a2};
  const auto hb = static_cast<float>((1.0 + cs) / 2.0 / a0);
  pair.high = {hb, static_cast<float>(-(1.0 + cs) / a0), hb, a1, a2};
  // Keeps the requested frequency, not the limited one, because redesign_if_changed compares
  // against the request.
  pair.freq = f;
}

void redesign_if_changed(QrBiquadPair& pair, float f) noexcept {
  if (pair.freq != f) design_pair(pair, f);
}

// A xorshift generator at zero stays at zero for good, so a zero seed is replaced.
std::uint32_t lane_seed(std::uint32_t s) noexcept { return s == 0 ? 0x2545F491U : s; }

// Fills the derived fields of a granular voice from its copied settings.
void derive_granular(QrGranular& g) noexcept {
  const float rate = g.sample_rate;
  // Length in samples: 80 ms at 48000 Hz is 3840.
  g.grain_length = std::max(8.0F, limited(g.grain_size, 5.0F, 500.0F) * 0.001F * rate);
  // The voice's pitch and the lane's step add up before the limit; 12 semitones double the
  // playback rate.
  const float pitch = limited(g.pitch + g.last_step_value, -24.0F, 24.0F);
  g.playback_rate = std::exp2(pitch / 12.0F);
  // Two reversals cancel out. The flags are compared directly, so both must be exactly 0 or 1.
  if (g.reverse != g.last_step_reverse) g.playback_rate = -g.playback_rate;
  const float d = limited(g.density, 0.5F, 200.0F);
  g.grain_interval = std::max(rate / d, 1.0F);
  // Grain length times density over rate is the mean number of overlapping grains: 3840 * 30 /
  // 48000 = 2.4, giving a gain of 0.65. The floor of 1 keeps sparse grains from being boosted.
  g.normalisation = 1.0F / std::sqrt(std::max(g.grain_length * d / rate, 1.0F));
}

// Turns the copied settings into the values used for processing. Tuning comes last because it
// reads line_count, which is set here.
void derive_resonator(QrResonator& r) noexcept {
  const std::uint8_t c = r.line_count_param;
  r.line_count = c == 0 ? 1 : std::min<std::uint64_t>(c, kQrLines);
  // The loop gain stays below one even at full feedback, so the lines still decay.
  r.feedback_gain = limited(r.feedback, 0.0F, 1.0F) * 0.995F;
  r.damping_coeff = limited(r.damping, 0.0F, 0.99F);
  r.drive_gain = 1.0F + 8.0F * limited(r.drive, 0.0F, 1.0F);
  r.mod_depth = limited(r.delay_mod, 0.0F, 1.0F);
  r.wet = limited(r.mix, 0.0F, 1.0F);
  r.normalisation = 1.0F / std::sqrt(static_cast<float>(r.line_count));
  tune_qr_resonator(r);
}

// Copies raw values only; derive_resonator must follow before they take effect. last_step_value is
// not part of the record and survives.
void copy_resonator_fields(QrResonator& r, const QrVoiceParams& v) noexcept {
  r.freq = v.resonator_freq;
  r.interval = v.interval;
  r.feedback = v.feedback;
  r.damping = v.damping;
  r.drive = v.drive;
  r.delay_mod = v.delay_mod;
  r.stereo_spread = v.stereo_spread;
  r.mix = v.resonator_mix;
  r.line_count_param = v.line_count;
  r.harmonic = v.harmonic;
}

// One modulation slot on the copy M; each change is clamped at once so that
// slots on the same field accumulate in order.
void run_slot(QrEngineParams& m, const QrModSlot& slot) noexcept {
  if (slot.destination == 0 || slot.amount == 0.0F) return;
  // A source beyond the four macros reads as 0 and ends the slot, so the array is not overrun.
  const float macro = slot.source <= 3 ? limited(m.macros[slot.source], 0.0F, 1.0F) : 0.0F;
  const float a = limited(slot.amount, -1.0F, 1.0F);
  // Only the macro is squared, so a negative amount keeps its direction: -0.5 with the macro at
  // 0.5 gives -0.125.
  const float g = slot.squared != 0 ? a * macro * macro : a * macro;
  if (g == 0.0F) return;
  // Frequencies, grain size and density move by ratio: a full g of 1 is two octaves, a factor of
  // 4, and -0.5 halves.
  const float octaves = std::exp2(2.0F * g);
  const auto add = [g](float& field, float lo, float hi) { field = limited(field + g, lo, hi); };
  const auto scale = [octaves](float& field, float lo, float hi) { field = limited(field * octaves, lo, hi); };
  switch (slot.destination) {
    case 1: scale(m.low_crossover, 20.0F, 2000.0F); return;
    case 2: scale(m.high_crossover, 200.0F, 18000.0F); return;
    case 3: add(m.wet_mix, 0.0F, 1.0F); return;
    default: break;
  }
  // Destinations 1 to 3 belong to the whole engine and have returned by now; the rest need a valid
  // voice index.
  if (slot.voice >= kQrVoices) return;
  QrVoiceParams& v = m.voices[slot.voice];
  switch (slot.destination) {
    case 4: add(v.level, 0.0F, 4.0F); return;
    case 5: add(v.pan, -1.0F, 1.0F); return;
    case 6: add(v.width, 0.0F, 2.0F); return;
    case 7: scale(v.grain_size, 5.0F, 500.0F); return;
    case 8: scale(v.grain_density, 0.5F, 200.0F); return;
    case 9: add(v.grain_jitter, 0.0F, 1.0F); return;
    case 10: v.grain_pitch = limited(v.grain_pitch + 12.0F * g, -24.0F, 24.0F); return;
    case 11: add(v.grain_position, 0.0F, 1.0F); return;
    case 12: add(v.position_spread, 0.0F, 1.0F); return;
    case 13: add(v.pan_spread, 0.0F, 1.0F); return;
    case 14: add(v.granular_mix, 0.0F, 1.0F); return;
    case 15: scale(v.resonator_freq, 20.0F, 8000.0F); return;
    case 16: add(v.feedback, 0.0F, 1.0F); return;
    case 17: add(v.damping, 0.0F, 1.0F); return;
    case 18: add(v.drive, 0.0F, 1.0F); return;
    case 19: add(v.delay_mod, 0.0F, 1.0F); return;
    case 20: add(v.stereo_spread, 0.0F, 1.0F); return;
    case 21: add(v.resonator_mix, 0.0F, 1.0F); return;
    default: return;
  }
}

// The voice block of the 125-value vector that starts at `at`.
void read_voice_block(QrVoiceParams& v, std::span<const float> x) noexcept {
  // Most numbers are stored as given and limited only when applied. Flags, mode, window and line
  // count are made valid here because they are stored as bytes.
  v.level = x[0];
  v.pan = x[1];
  v.width = x[2];
  v.mute = on_when_not_zero(x[3]);
  v.solo = on_when_not_zero(x[4]);
  const std::int64_t mode = to_integer(x[5]);
  v.mode = mode == 1 || mode == 2 ? static_cast<std::uint8_t>(mode) : 0;
  v.grain_size = x[6];
  v.grain_density = x[7];
  v.grain_jitter = x[8];
  v.grain_pitch = x[9];
  v.grain_position = x[10];
  v.position_spread = x[11];
  v.pan_spread = x[12];
  const std::uint8_t window = to_byte_limited(x[13]);
  v.window = window >= 5 ? 0 : window;
  v.reverse = on_when_not_zero(x[14]);
  v.granular_mix = x[15];
  v.resonator_freq = x[16];
  v.line_count = to_byte_limited(x[17]);
  v.harmonic = on_when_not_zero(x[18]);
  v.interval = x[19];
  v.feedback = x[20];
  v.damping = x[21];
  v.drive = x[22];
  v.delay_mod = x[23];
  v.stereo_spread = x[24];
  v.resonator_mix = x[25];
}

// A stored lane (at least 224 values) as a lane block.
void read_lane(QrLaneParams& lane, const core::QrLaneState& state) noexcept {
  // The caller must have checked that the lane holds all 224 values, since all 32 steps are read
  // whatever the length. Each step takes seven: gate, value, probability, repeat division,
  // reverse, crush and level.
  lane.enabled = state.enabled ? 1 : 0;
  // At least one step, so a stored length of 0 cannot give an empty lane.
  lane.length = static_cast<std::uint8_t>(std::clamp<std::uint32_t>(state.length, 1, kQrSteps));
  lane.steps_per_beat = state.steps_per_beat;
  for (std::size_t k = 0; k < kQrSteps; ++k) {
    const float* v = state.steps.data() + 7 * k;
    QrStep& s = lane.steps[k];
    s.gate = on_when_not_zero(v[0]);
    s.value = v[1];
    s.probability = v[2];
    s.repeat_division = to_byte_limited(v[3]);
    s.reverse = on_when_not_zero(v[4]);
    s.crush = v[5];
    s.level = v[6];
  }
}

}  // namespace

float qr_random(std::uint32_t& state) noexcept {
  std::uint32_t s = state;
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  state = s;
  // The top 24 bits fit a float exactly, so the largest result is 1 - 2^-24 and rounding cannot
  // produce 1.
  return static_cast<float>(s >> 8) * (1.0F / 16777216.0F);
}

// Offsets give the three lanes different random sequences from one seed. The sums wrap at 32 bits,
// and each is checked for zero separately.
QrSequencer new_qr_sequencer(std::uint32_t seed) noexcept {
  QrSequencer q;
  q.lanes[0].rng = lane_seed(seed);
  q.lanes[1].rng = lane_seed(seed + 0x9E3779B9U);
  q.lanes[2].rng = lane_seed(seed + 0x3C6EF372U);
  return q;
}

QrGranular new_qr_granular(float sample_rate) {
  QrGranular g;
  const float r = std::max(sample_rate, 1.0F);
  // Two seconds of ring, 96000 samples at 48000 Hz. The rate is at least 1, so the ring is not
  // empty.
  const auto n = static_cast<std::size_t>(std::ceil(2.0 * static_cast<double>(r)));
  g.left.assign(n, 0.0F);
  g.right.assign(n, 0.0F);
  g.ring_length = n;
  g.sample_rate = r;
  derive_granular(g);
  return g;
}

QrResonator new_qr_resonator(float sample_rate) {
  QrResonator res;
  const float r = std::max(sample_rate, 1.0F);
  // One period of 20 Hz, the lowest frequency tune_qr_resonator allows: 2400 samples at 48000 Hz.
  const auto base = static_cast<std::size_t>(std::ceil(static_cast<double>(r) / 20.0));
  for (QrResonatorLine& line : res.lines) {
    line.left.assign(base + 8, 0.0F);
    line.right.assign(base + 8, 0.0F);
    line.delay = static_cast<float>(base + 8) / 2.0F;
  }
  // Four samples shorter than the line itself, which leaves room around the longest delay.
  res.max_delay = static_cast<float>(base + 4);
  res.sample_rate = r;
  copy_resonator_fields(res, QrVoiceParams{});
  derive_resonator(res);
  return res;
}

QrEngine new_qrhythm_engine(float sample_rate) {
  QrEngine e;
  const float r = std::max(sample_rate, 1.0F);
  e.crossover.sample_rate = r;
  for (QrBiquadPair& p : e.crossover.pairs) {
    p.sample_rate = r;
    // Gives each pair a usable design before the first record. With the default record, the pairs
    // at 2000 Hz then need no second design.
    design_pair(p, std::min(2000.0F, 0.49F * r));
  }
  for (std::size_t v = 0; v < kQrVoices; ++v) {
    e.granular[v] = new_qr_granular(r);
    e.resonators[v] = new_qr_resonator(r);
    QrRepeatBuffer& b = e.repeats[v];
    const auto n = static_cast<std::size_t>(std::ceil(static_cast<double>(r)));
    b.left.assign(n, 0.0F);
    b.right.assign(n, 0.0F);
    b.capacity = n;
  }
  // Must be seeded here: the default record carries the same seed as current_seed, so applying it
  // below does not rebuild the sequencer.
  e.sequencer = new_qr_sequencer(kQrDefaultSeed);
  e.sample_rate = r;
  e.current_seed = kQrDefaultSeed;
  // The coefficient of a one-pole smoother with a time constant of 3 ms, about 0.0069 at 48000 Hz.
  e.gate_coeff = 1.0F - std::exp(-1.0F / (0.003F * r));
  apply_qrhythm_lanes(e, QrEngineParams{});
  return e;
}

void set_qr_crossover(QrCrossover& c, float low, float high) noexcept {
  const float n = 0.49F * c.sample_rate;
  const float lo = limited(low, 20.0F, n);
  const float h = limited(high, 20.0F, n);
  // A high frequency not above the low one is moved an octave over it: 3000 and 1000 become 3000
  // and 6000, still capped at n.
  const float hi = h > lo ? h : std::min(2.0F * lo, n);
  // Both stored values start at -1, which no limited frequency can equal, so the first call gets
  // past this test.
  if (lo == c.low && hi == c.high) return;
  c.low = lo;
  c.high = hi;
  redesign_if_changed(c.pairs[0], lo);
  redesign_if_changed(c.pairs[1], lo);
  for (std::size_t i = 2; i < c.pairs.size(); ++i) redesign_if_changed(c.pairs[i], hi);
}

// Also takes in the last lane step, so it must run again whenever that step, the copied fields or
// line_count change.
void tune_qr_resonator(QrResonator& r) noexcept {
  const float k = std::exp2(limited(r.last_step_value, -24.0F, 24.0F) / 12.0F);
  const std::uint64_t c = r.line_count;
  if (c == 0) return;
  const float g = limited(r.freq * k, 20.0F, 5000.0F);
  const float spread = limited(r.stereo_spread, 0.0F, 1.0F);
  for (std::uint64_t j = 0; j < c && j < kQrLines; ++j) {
    const auto jf = static_cast<float>(j);
    // From 220 Hz, harmonic lines sit at 220, 440, 660 and so on; otherwise each line is
    // `interval` semitones above the one before, so 7 gives 220, 329.6 and so on.
    const float f = r.harmonic == 1 ? limited((jf + 1.0F) * g, 20.0F, 5000.0F)
                                    : limited(g * std::exp2(r.interval * jf / 12.0F), 20.0F, 5000.0F);
    QrResonatorLine& line = r.lines[j];
    // The delay is one period in samples, 218.2 for 220 Hz at 48000 Hz, kept within what the line
    // can hold.
    line.delay = std::min(r.max_delay, std::max(4.0F, r.sample_rate / f));
    // A single line stays centred; the spread formula below would divide by zero.
    if (c == 1) {
      line.gain_l = line.gain_r = 1.0F;
    } else {
      // Spaces the lines evenly from -spread to +spread. With four lines and a spread of 0.5 the
      // first has o = -0.5: left gain 1, right gain 0.5.
      const float o = (jf / static_cast<float>(c - 1) * 2.0F - 1.0F) * spread;
      line.gain_l = 1.0F - std::max(o, 0.0F);
      line.gain_r = 1.0F + std::min(o, 0.0F);
    }
  }
}

void apply_qrhythm_lanes(QrEngine& e, const QrEngineParams& record) noexcept {
  // The record is kept unmodulated and the slots work on a fresh copy, so applying it again does
  // not add the modulation twice.
  e.params = record;
  QrEngineParams m = record;
  for (const QrModSlot& slot : m.slots) run_slot(m, slot);
  set_qr_crossover(e.crossover, m.low_crossover, m.high_crossover);
  e.mix = limited(m.wet_mix, 0.0F, 1.0F);
  e.any_solo = (m.voices[0].solo | m.voices[1].solo | m.voices[2].solo) != 0 ? 1 : 0;
  e.voices = m.voices;
  // Must come before the loop below, which copies the lane settings into the sequencer; replacing
  // it later would lose them.
  if (m.seed != e.current_seed) {
    e.current_seed = m.seed;
    e.sequencer = new_qr_sequencer(m.seed);
  }
  for (std::size_t v = 0; v < kQrVoices; ++v) {
    const QrVoiceParams& vp = m.voices[v];
    QrVoiceOutput& out = e.outputs[v];
    // Level has no upper limit here, only a floor; NaN becomes silence.
    out.level = std::isnan(vp.level) ? 0.0F : std::max(vp.level, 0.0F);
    const float p = limited(vp.pan, -1.0F, 1.0F);
    // Pan only turns the far side down: 0.5 gives left 0.5 and right 1, and the centre leaves both
    // at 1.
    out.gain_l = 1.0F - std::max(p, 0.0F);
    out.gain_r = 1.0F + std::min(p, 0.0F);
    out.width = limited(vp.width, 0.0F, 2.0F);

    QrGranular& g = e.granular[v];
    g.grain_size = vp.grain_size;
    g.density = vp.grain_density;
    g.jitter = vp.grain_jitter;
    g.pitch = vp.grain_pitch;
    g.position = vp.grain_position;
    g.position_spread = vp.position_spread;
    g.pan_spread = vp.pan_spread;
    g.mix = vp.granular_mix;
    g.window = vp.window;
    g.reverse = vp.reverse;
    derive_granular(g);

    QrResonator& r = e.resonators[v];
    copy_resonator_fields(r, vp);
    derive_resonator(r);

    QrLane& lane = e.sequencer.lanes[v];
    // Only the settings are replaced. The lane's last step and generator carry on, so an edit does
    // not restart the pattern.
    lane.params = m.lanes[v];
    e.lane_active[v] = m.lanes[v].enabled != 0 ? 1 : 0;
    // Without an active lane, a repeat already under way is stopped here.
    if (e.lane_active[v] == 0) {
      e.repeats[v].capturing = 0;
      e.repeats[v].playing = 0;
    }
  }
}

void set_qrhythm_params(QrEngine& e, std::span<const float> x) noexcept {
  if (x.size() < kQrParamCount) return;
  // Starts from the stored record because the vector has no lanes and no seed.
  QrEngineParams rec = e.params;
  rec.low_crossover = x[0];
  rec.high_crossover = x[1];
  rec.wet_mix = x[2];
  // Layout of the vector: 3 engine values, three voices of 26 from index 3, 4 macros from 81, then
  // 8 slots of 5 from 85, ending at 124.
  for (std::size_t v = 0; v < kQrVoices; ++v) read_voice_block(rec.voices[v], x.subspan(3 + 26 * v, 26));
  for (std::size_t i = 0; i < 4; ++i) rec.macros[i] = limited(x[81 + i], 0.0F, 1.0F);
  for (std::size_t s = 0; s < kQrSlots; ++s) {
    const float* v = x.data() + 85 + 5 * s;
    QrModSlot& slot = rec.slots[s];
    slot.source = static_cast<std::uint8_t>(std::clamp<std::int64_t>(to_integer(v[0]), 0, 3));
    const std::int64_t dest = to_integer(v[1]);
    // An unknown destination turns the slot off rather than being moved to the nearest valid one.
    slot.destination = dest >= 1 && dest <= 21 ? static_cast<std::uint8_t>(dest) : 0;
    slot.voice = static_cast<std::uint8_t>(std::clamp<std::int64_t>(to_integer(v[2]), 0, 2));
    slot.amount = limited(v[3], -1.0F, 1.0F);
    slot.squared = to_integer(v[4]) == 1 ? 1 : 0;
  }
  apply_qrhythm_lanes(e, rec);
}

void apply_qr_patch(QrEngine& e, const core::QrState& state) noexcept {
  {
    // The seed goes in by itself first, so it takes effect even if the vector is too short and is
    // ignored.
    QrEngineParams rec = e.params;
    rec.seed = state.seed;
    apply_qrhythm_lanes(e, rec);
  }
  set_qrhythm_params(e, state.params);
  const std::size_t lanes = std::min(state.lanes.size(), kQrVoices);
  for (std::size_t i = 0; i < lanes; ++i) {
    // A lane with too few values is skipped and the engine's present lane stays.
    if (state.lanes[i].steps.size() < kQrStepValues) continue;
    // Copied afresh for each lane, so that it includes the vector and the lanes applied before it.
    QrEngineParams rec = e.params;
    read_lane(rec.lanes[i], state.lanes[i]);
    apply_qrhythm_lanes(e, rec);
  }
}

namespace {

// The first `n` samples of both sides, or all of them once written round.
void clear_written(std::vector<float>& left, std::vector<float>& right, std::uint64_t n, bool wrapped) noexcept {
  // Writing starts at index 0 and runs upwards, so before the first wrap everything behind n is
  // still zero.
  const std::size_t m = wrapped ? left.size() : std::min<std::size_t>(n, left.size());
  std::fill_n(left.begin(), m, 0.0F);
  std::fill_n(right.begin(), std::min(m, right.size()), 0.0F);
}

// A part of clear_written: the top of the written part, both sides, as far
// as `budget` reaches; `n` becomes what is still written.
bool clear_written_part(std::vector<float>& left, std::vector<float>& right, std::uint64_t& n, bool wrapped,
                        std::size_t& budget) noexcept {
  const std::size_t written = wrapped ? left.size() : std::min<std::size_t>(n, left.size());
  // Each position costs two units, one per side. With n = 1000 and a budget of 600, positions 700
  // to 999 are cleared, n becomes 700 and the result is false.
  const std::size_t m = std::min(written, budget / 2);
  const std::size_t from = written - m;
  std::fill(left.begin() + static_cast<std::ptrdiff_t>(from), left.begin() + static_cast<std::ptrdiff_t>(written),
            0.0F);
  if (from < right.size()) {
    std::fill(right.begin() + static_cast<std::ptrdiff_t>(from),
              right.begin() + static_cast<std::ptrdiff_t>(std::min(written, right.size())), 0.0F);
  }
  // Clearing from the top down keeps n a true count of what is left, so the next call resumes from
  // it. An n of 0 succeeds even with no budget left.
  n = from;
  budget -= 2 * m;
  return from == 0;
}

}  // namespace

void rest_qrhythm_engine(QrEngine& e) noexcept {
  for (QrBiquadPair& p : e.crossover.pairs) {
    p.low_states = {};
    p.high_states = {};
  }
  for (std::size_t v = 0; v < kQrVoices; ++v) {
    QrGranular& g = e.granular[v];
    // Must run before the position and wrap flag are reset, since they tell how much was written.
    // After clear_qrhythm_buffers_part has finished, little or nothing remains to clear.
    clear_written(g.left, g.right, g.write_position, g.wrapped != 0);
    g.grains = {};
    g.write_position = 0;
    g.wrapped = 0;
    g.countdown = 0.0F;
    // Takes the starting value from a default-built voice, so it cannot drift from the struct's
    // initialiser.
    g.rng = QrGranular{}.rng;
    g.last_step_value = 0.0F;
    g.last_step_reverse = 0;
    QrResonator& r = e.resonators[v];
    for (QrResonatorLine& line : r.lines) {
      clear_written(line.left, line.right, line.write, line.wrapped != 0);
      line.write = 0;
      line.wrapped = 0;
      line.state = {};
      line.last_mean = 0.0F;
    }
    r.last_step_value = 0.0F;
    QrRepeatBuffer& b = e.repeats[v];
    clear_written(b.left, b.right, b.used, false);
    b.used = b.write = b.read = b.slice_length = 0;
    b.capturing = b.playing = 0;
    e.crush[v] = QrCrushState{};
    e.gates[v] = 1.0F;
  }
  // The seed has not changed, so the apply step below would not rebuild the sequencer; it is done
  // here to restart the lanes.
  e.sequencer = new_qr_sequencer(e.current_seed);
  // Every derived setting (grain rates, resonator tuning, lanes) from the
  // record, as when it was applied to the new engine.
  apply_qrhythm_lanes(e, e.params);
}

bool clear_qrhythm_buffers_part(QrEngine& e, std::size_t& budget) noexcept {
  for (std::size_t v = 0; v < kQrVoices; ++v) {
    QrGranular& g = e.granular[v];
    const bool ring_done = clear_written_part(g.left, g.right, g.write_position, g.wrapped != 0, budget);
    // Dropped even when the ring is not finished: write_position now marks the rest, and a flag
    // left set would make the next call start over from the full length.
    g.wrapped = 0;
    if (!ring_done) return false;
    for (QrResonatorLine& line : e.resonators[v].lines) {
      const bool line_done = clear_written_part(line.left, line.right, line.write, line.wrapped != 0, budget);
      line.wrapped = 0;
      if (!line_done) return false;
    }
    QrRepeatBuffer& b = e.repeats[v];
    // Buffers already emptied cost nothing on later calls, so each call runs through in the same
    // order and stops where the budget ends.
    if (!clear_written_part(b.left, b.right, b.used, false, budget)) return false;
  }
  return true;
}

void set_qr_transport(QrEngine& e, bool playing, double tempo_bpm, double beat) noexcept {
  e.playing = playing ? 1 : 0;
  // NaN is caught first because clamp would let it through. The minimum of 1 keeps the beat step
  // above zero.
  e.bpm = std::isnan(tempo_bpm) ? 1.0 : std::clamp(tempo_bpm, 1.0, 999.0);
  e.beat = beat;
  // At 120 bpm and 48000 Hz this is 2 / 48000, about 0.0000417 beats per sample.
  e.beats_per_sample = e.bpm / 60.0 / static_cast<double>(e.sample_rate);
}

}  // namespace kv::dsp
