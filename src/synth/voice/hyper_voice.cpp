/*
 * Builds synth voices, fits their oscillators to a patch, and starts, releases, silences or rests
 * them. init_hyper_voice has to run first, since it creates the oscillators and reserves unison
 * storage; configure_voice_oscillators then adapts them. Note-on, release and reset settle the
 * deferred envelopes before changing them, so that no pending ticks are played with the wrong
 * stage or settings. Parameters sit in one flat array read by computed index, so the strides and
 * offsets used here must match its layout.
 */
#include "synth/voice/hyper_voice.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kv::synth {

namespace {

std::uint32_t xs(std::uint32_t& x) noexcept {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// std::clamp does not bring NaN into range, so NaN is turned into 0 first.
float clamp01(float x) noexcept { return std::isnan(x) ? 0.0F : std::clamp(x, 0.0F, 1.0F); }

// Gives one oscillator its slot's note-start settings, then resets it. Most come from the slot's
// block of 121 values, so slot 2 reads exlen at 242 + 59 = 301; phase_spread has its own area with
// stride 2, where slot 2 reads 1405.
void push_note_start(Oscillator& osc, const HyperParams& p, std::size_t n, float start_phase, float velocity) noexcept {
  set_oscillator_param(osc, "phase_spread", p.values[1401 + 2 * n]);
  set_oscillator_param(osc, "scan_mode", static_cast<float>(stepped_param(p, 121 * n + 19)));
  set_oscillator_param(osc, "start_phase", start_phase);
  set_oscillator_param(osc, "exlen", p.values[121 * n + 59]);
  set_oscillator_param(osc, "pglide", p.values[121 * n + 79]);
  set_oscillator_param(osc, "accum", p.values[121 * n + 91]);
  set_oscillator_param(osc, "velocity", velocity);
  reset_oscillator_for_note(osc);
  // Sent on both sides of the reset: the reset runs with the new velocity in place, and the value
  // holds afterwards whatever the reset does to it.
  set_oscillator_param(osc, "velocity", velocity);
}

}  // namespace

namespace {

// The parts of a built voice that depend only on the rate.
void set_voice_rate(HyperVoice& v, float sr) noexcept {
  v.sample_rate = sr;
  for (FilterStage& st : v.filter_stages) {
    st.a.sample_rate = sr;
    st.b.sample_rate = sr;
  }
  // Whole new objects, so settings, stages and random states all return to their defaults. The
  // index picks the seed, which gives each of the eight envelopes its own random sequence.
  for (std::size_t e = 0; e < 8; ++e) v.envelopes[e] = new_voice_envelope(e, sr);
  for (std::size_t k = 0; k < 3; ++k) v.lfos[k] = new_voice_lfo(k);
}

}  // namespace

void init_hyper_voice(HyperVoice& v, float sample_rate) {
  const float sr = std::max(sample_rate, 8000.0F);
  set_voice_rate(v, sr);
  for (std::size_t i = 0; i < kOscSlots; ++i) {
    OscillatorSlot& s = v.slots[i];
    s.oscillator = new_oscillator(static_cast<std::uint8_t>(i), 0, 0);
    s.unison.clear();
    // Room for the largest copy count, so growing the list later does not move the oscillators
    // already in it.
    s.unison.reserve(kUnisonCopiesMax);
    s.kind = static_cast<std::uint8_t>(i);
    s.sub_model = 0;
    s.stereo_model = is_stereo_model(s.oscillator.tag) ? 1 : 0;
    // NaN equals no pitch, so a comparison with the cached value cannot report a match.
    s.cached_pitch = std::numeric_limits<float>::quiet_NaN();
  }
}

void configure_voice_oscillators(HyperVoice& v, const std::array<std::uint8_t, 6>& kinds,
                                 const std::array<std::uint8_t, 6>& sub_models,
                                 const std::array<std::uint64_t, 6>& unison_counts,
                                 const std::array<std::uint8_t, 6>& slot_on, std::uint32_t voice_index) {
  for (std::size_t i = 0; i < kOscSlots; ++i) {
    OscillatorSlot& s = v.slots[i];
    // The count includes the main oscillator: 1 means no copies, 8 means 7, and larger counts stop
    // at 7. A count of 0 acts like 1, and a slot that is off holds no copies.
    const std::uint64_t extra =
        slot_on[i] == 1 ? std::min<std::uint64_t>(unison_counts[i] > 0 ? unison_counts[i] - 1 : 0, 7) : 0;
    // Kinds 4 and up play without unison copies.
    const std::uint64_t copies = kinds[i] < 4 ? extra : 0;
    // An unchanged slot keeps its oscillator and running state. On a change the copies go too, as
    // they are of the old kind, and are rebuilt below.
    if (kinds[i] != s.kind || sub_models[i] != s.sub_model) {
      s.kind = kinds[i];
      s.sub_model = sub_models[i];
      // Slots differ by 7 and voices by 97, so no two main oscillators share a seed: voice 2, slot
      // 3 gets 194 + 21 + 1 = 216.
      s.oscillator = new_oscillator(kinds[i], sub_models[i], voice_index * 97 + static_cast<std::uint32_t>(i) * 7 + 1);
      s.stereo_model = is_stereo_model(s.oscillator.tag) ? 1 : 0;
      s.unison.clear();
    }
    while (s.unison.size() < copies) {
      // The seed follows the copy's position, so a copy removed and added again gets the same
      // seed.
      const auto j = static_cast<std::uint32_t>(s.unison.size());
      s.unison.push_back(new_oscillator(kinds[i], sub_models[i],
                                        j + voice_index * 3007 + 32 + 217 * static_cast<std::uint32_t>(i)));
    }
    while (s.unison.size() > copies) s.unison.pop_back();
  }
}

void update_voice_envelopes(HyperVoice& v, const HyperParams& p) noexcept {
  for (std::size_t e = 0; e < 8; ++e) {
    VoiceEnvelope& env = v.envelopes[e];
    std::array<float, 14> x{};
    for (std::size_t k = 0; k < 14; ++k) {
      // Envelope 2, setting 5 (release) is read at 754 + 28 + 5 = 787.
      const std::size_t i = 754 + 14 * e + k;
      x[k] = clamp01(p.values[i] + v.mod.offsets[i]);
    }
    // Maps 0..1 to seconds exponentially: 0 gives 0.5 ms, 0.5 about 71 ms, and 1 gives 10 s.
    const auto time = [](float c) { return 0.0005F * std::pow(20000.0F, c); };
    const std::array<float, 14> n = {time(x[0]), time(x[1]), time(x[2]), x[3], x[4], time(x[5]), x[6],
                                     x[7],       x[8],       x[9],       x[10], x[11], x[12], x[13]};
    // The order must match n above and the parameter layout, because entry k stands for the same
    // setting in all of them.
    std::array<float*, 14> f = {&env.attack,       &env.hold,          &env.decay,        &env.sustain,
                                &env.sustain_fade, &env.release,       &env.attack_shape, &env.decay_shape,
                                &env.release_shape, &env.loop_amount,  &env.velocity_amount,
                                &env.key_tracking, &env.time_randomness, &env.time_stretch};
    bool same = true;
    for (std::size_t k = 0; k < 14; ++k) same = same && *f[k] == n[k];
    // Unchanged settings skip the power and exponential work of update_envelope_curves.
    if (same) continue;
    for (std::size_t k = 0; k < 14; ++k) *f[k] = n[k];
    // Velocity amount, key tracking, randomness and stretch are read only by
    // trigger_voice_envelope, so changes to them wait for the next note.
    update_envelope_curves(env);
  }
}

// Restart sets the pitch at once and resets the sound sources. Glide resets them too but leaves
// each slot's pitch where it was, with only the target moved. Legato changes the target and lets
// oscillators, filters and LFOs run on. The envelopes are retriggered in every mode.
void hyper_voice_note_on(HyperVoice& v, std::uint8_t note, float velocity, const HyperParams& p,
                         VoiceStartMode mode) noexcept {
  // The waiting ticks belong to the old note, so they must be played before its settings and
  // stages are replaced.
  settle_voice_envelopes(v);
  v.note = note;
  v.velocity = clamp01(velocity);
  v.active = 1;
  v.age = 0;
  v.note_random = static_cast<float>(xs(v.random_state)) * 0x1p-32F * 2.0F - 1.0F;
  if (mode != VoiceStartMode::Legato) {
    v.declick_gain = 1.0F;
    v.declick_step = 0.0F;
  }
  // Must precede the triggers below, which compute the note's time scale from these settings.
  update_voice_envelopes(v, p);
  std::array<float, 8> rnd{};
  // Drawn in legato too, so every note uses up the same count of random numbers whatever its mode.
  for (float& r : rnd) r = static_cast<float>(xs(v.random_state)) * 0x1p-32F;
  const auto pitch = static_cast<float>(note);
  for (std::size_t n = 0; n < kOscSlots; ++n) {
    OscillatorSlot& s = v.slots[n];
    if (mode == VoiceStartMode::Restart) s.pitch = pitch;
    s.target_pitch = pitch;
    if (mode == VoiceStartMode::Legato) continue;
    const float start = p.values[121 * n + 5];
    push_note_start(s.oscillator, p, n, start, v.velocity);
    // rnd holds 8 values, which bounds the copies reached here. Copy u uses the same random value
    // in every slot, scaled by that slot's own spread.
    const std::size_t copies = std::min<std::size_t>(s.unison.size(), 8);
    for (std::size_t u = 0; u < copies; ++u) {
      push_note_start(s.unison[u], p, n, start + rnd[u] * p.values[121 * n + 13], v.velocity);
    }
  }
  if (mode != VoiceStartMode::Legato) {
    for (FilterStage& st : v.filter_stages) {
      clear_voice_filter(st.a);
      clear_voice_filter(st.b);
    }
    for (VoiceLfo& l : v.lfos) {
      l.phase = l.start_phase;
      l.step = -1;
      l.output = 0.0F;
    }
  }
  for (VoiceEnvelope& e : v.envelopes) trigger_voice_envelope(e, v.velocity, pitch);
}

void hyper_voice_release(HyperVoice& v) noexcept {
  // Brings the levels up to date, because each release ramp starts from the level found here.
  settle_voice_envelopes(v);
  for (VoiceEnvelope& e : v.envelopes) release_voice_envelope(e);
  for (OscillatorSlot& s : v.slots) {
    // Only the main oscillator is told, as configure_voice_oscillators gives kind 5 no copies.
    if (s.kind == 5) set_oscillator_param(s.oscillator, "rel_gate", 0.0F);
  }
}

// Cuts the envelopes to idle with no release ramp. Oscillators and filters keep their state.
void reset_hyper_voice(HyperVoice& v) noexcept {
  settle_voice_envelopes(v);
  v.active = 0;
  for (VoiceEnvelope& e : v.envelopes) {
    e.stage = 0;
    e.level = 0.0F;
  }
  v.declick_gain = 1.0F;
  v.declick_step = 0.0F;
}

namespace {

// A voice as default-constructed (no oscillator, no storage): the values a
// rest copies field by field, so that no voice-sized temporary is built on
// the audio thread's stack.
const HyperVoice kRestingHyperVoice{};

// The filter's coefficients, caches, detector and dither back as built. The
// comb lines are left as they are: a resting voice sounds again only through
// a restarting note, which clears every filter memory (clear_voice_filter)
// before the first sample, so clearing 16 KB per filter here would be work
// done twice.
void rest_voice_filter(VoiceFilter& f, const VoiceFilter& built) noexcept {
  f.lanes = built.lanes;
  for (std::size_t c = 0; c < f.ch.size(); ++c) {
    FilterChannel& ch = f.ch[c];
    const FilterChannel& b = built.ch[c];
    // Copied field by field because assigning the whole channel would include the comb lines. A
    // field added to FilterChannel needs its own line here to be rested.
    ch.comb_write = b.comb_write;
    ch.comb_damp_state = b.comb_damp_state;
    ch.formant_state = b.formant_state;
    ch.formant_g = b.formant_g;
    ch.formant_cached_morph = b.formant_cached_morph;
    ch.formant_cached_shift = b.formant_cached_shift;
    ch.formant_cached_rate = b.formant_cached_rate;
    ch.adaa_prev_x = b.adaa_prev_x;
    ch.adaa_prev_F = b.adaa_prev_F;
    ch.comb_delay = b.comb_delay;
  }
  f.dither_rng = built.dither_rng;
  f.dither = built.dither;
  f.k = built.k;
  f.drive = built.drive;
  f.drive_norm = built.drive_norm;
  f.morph = built.morph;
  f.mix = built.mix;
  f.comb_feedback = built.comb_feedback;
  f.comb_damp = built.comb_damp;
  f.formant_shift = built.formant_shift;
  f.formant_q = built.formant_q;
  f.svf_sat_threshold = built.svf_sat_threshold;
  f.filter_type = built.filter_type;
  f.mode = built.mode;
  f.drive_shape = built.drive_shape;
  f.ladder_variant = built.ladder_variant;
}

}  // namespace

// Counts main oscillators only, whatever their unison copies: three physical models give 1 + 3 · 4
// = 13.
std::uint32_t hyper_voice_rest_units(const HyperVoice& v) noexcept {
  std::uint32_t units = 1;
  for (const OscillatorSlot& s : v.slots) {
    switch (s.oscillator.tag) {
      case OscillatorModel::String:
      case OscillatorModel::Bowed:
      case OscillatorModel::Blown:
      case OscillatorModel::Orchestral: units += 4; break;
      default: break;
    }
  }
  return units;
}

void rest_hyper_voice(HyperVoice& v) noexcept {
  const HyperVoice& b = kRestingHyperVoice;
  // Each slot is rebuilt around its oscillators, which are moved over
  // (rebuilding them would allocate) and rested in place; the moved-from
  // members hold no storage, so the assignment frees nothing.
  for (OscillatorSlot& from : v.slots) {
    // A fresh slot brings levels, pans, pitches and glide back to their defaults; only what is
    // carried over below survives.
    OscillatorSlot to;
    to.oscillator = std::move(from.oscillator);
    to.unison = std::move(from.unison);
    to.kind = from.kind;
    to.sub_model = from.sub_model;
    to.stereo_model = from.stereo_model;
    to.cached_pitch = std::numeric_limits<float>::quiet_NaN();
    rest_oscillator(to.oscillator);
    for (Oscillator& copy : to.unison) rest_oscillator(copy);
    from = std::move(to);
  }
  v.envelope_in_use = b.envelope_in_use;
  for (std::size_t i = 0; i < v.filter_stages.size(); ++i) {
    rest_voice_filter(v.filter_stages[i].a, b.filter_stages[i].a);
    rest_voice_filter(v.filter_stages[i].b, b.filter_stages[i].b);
  }
  // Pending ticks are dropped, not played, since the envelopes they belong to are replaced at the
  // end.
  v.deferred_envelope_ticks = b.deferred_envelope_ticks;
  // Offsets are non-zero only where the touched list says.
  for (std::uint64_t i = 0; i < v.mod.touched_count && i < v.mod.touched.size(); ++i) {
    v.mod.offsets[v.mod.touched[i]] = 0.0F;
  }
  // The list can be reset only after the loop above has used it to find the offsets to clear.
  v.mod.touched = b.mod.touched;
  v.mod.touched_count = b.mod.touched_count;
  v.mod.offsets.back() = b.mod.offsets.back();
  v.drift_phase = b.drift_phase;
  v.drift_previous = b.drift_previous;
  v.drift_target = b.drift_target;
  v.drift_state = b.drift_state;
  v.age = b.age;
  v.filter_gain_a = b.filter_gain_a;
  v.filter_gain_b = b.filter_gain_b;
  v.slot_peaks = b.slot_peaks;
  v.filter_meter_a = b.filter_meter_a;
  v.filter_meter_b = b.filter_meter_b;
  v.envelope_positions = b.envelope_positions;
  // Back at the starting state, so notes after a rest draw the same random numbers as notes after
  // a build.
  v.random_state = b.random_state;
  v.velocity = b.velocity;
  v.expression = b.expression;
  v.breath = b.breath;
  v.note_random = b.note_random;
  // The voice's sample_rate is deliberately not copied from the default: the closing
  // set_voice_rate call needs the one in use.
  v.output_gain_a = b.output_gain_a;
  v.output_gain_b = b.output_gain_b;
  v.pan_left = b.pan_left;
  v.pan_right = b.pan_right;
  v.tuning_offset = b.tuning_offset;
  v.expression_xy = b.expression_xy;
  v.send_b = b.send_b;
  v.send_c = b.send_c;
  v.source_snapshot = b.source_snapshot;
  v.lfo_phases = b.lfo_phases;
  v.declick_gain = b.declick_gain;
  v.declick_step = b.declick_step;
  v.oscillator_count = b.oscillator_count;
  v.lfo_in_use = b.lfo_in_use;
  v.active = b.active;
  v.gain_shaping = b.gain_shaping;
  v.bus_enabled = b.bus_enabled;
  v.bus_processed = b.bus_processed;
  v.filter_routing = b.filter_routing;
  v.note = b.note;
  // Envelopes, LFOs and the filters' rate as the build made them.
  set_voice_rate(v, v.sample_rate);
}

}  // namespace kv::synth
