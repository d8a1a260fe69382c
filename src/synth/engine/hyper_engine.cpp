/*
 * Builds the synth engine, turns notes into sounding voices, and brings the engine back to rest
 * for a new render. Building applies default parameters and then the document, each time pushing
 * the structural choices into the voices; a sample is installed after that. A note passes the
 * velocity curve, then tries legato, a same-note restart and finally the voice choice. The masks
 * voices_sounded and voices_owed tie starting to resting: a start marks the voice, a rest request
 * turns the marks into debts, and the budgeted continuation or the voice's next start pays them.
 */
#include "synth/engine/hyper_engine.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

namespace kv::synth {

namespace {

// The last six indices are spaced 121 apart, 8 + 121 * n for n in 0..5. One value above zero is
// enough for any_glide; a NaN compares false and so counts as no glide.
constexpr std::array<std::size_t, 7> kGlideParams = {1025, 8, 129, 250, 371, 492, 613};

bool any_glide(const HyperParams& p) noexcept {
  for (std::size_t i : kGlideParams) {
    if (p.values[i] > 0.0F) return true;
  }
  return false;
}

// Reduces the float parameters to the discrete choices that need the voices reconfigured, so that
// one comparison with applied_config tells whether structural work is due.
AppliedConfig wanted_config(const HyperParams& p) noexcept {
  AppliedConfig c;
  for (std::size_t n = 0; n < kOscSlots; ++n) {
    const std::size_t b = kOscBlock * n;
    c.kinds[n] = static_cast<std::uint8_t>(read_stepped(p.values[b + 1], 7));
    c.slot_on[n] = read_stepped(p.values[b + 2], 2) != 0 ? 1 : 0;
    // Maps 0..1 onto 1..16 copies. Halves round away from zero, so 0.5 gives round(8.5) = 9.
    const float u = std::round(15.0F * std::clamp(p.values[b + 9], 0.0F, 1.0F) + 1.0F);
    c.unison_counts[n] = static_cast<std::uint64_t>(std::clamp(u, 1.0F, 16.0F));
    // A non-zero reading at 1425 + n takes precedence and forces sub-model 3; only otherwise does
    // the two-way reading at 1363 + n decide.
    c.sub_models[n] = read_stepped(p.values[1425 + n], 15) != 0
                          ? 3
                          : static_cast<std::uint8_t>(read_stepped(p.values[1363 + n], 2));
  }
  c.space = read_stepped(p.values[952], 2) != 0;
  return c;
}

// Wavetable oscillators take the imported set, granular ones the grain
// source; other models ignore the sample.
void install_sample_in_voices(HyperEngine& e, std::size_t slot) {
  const SampleSlot& s = e.sample_slots[slot];
  for (HyperVoice& v : e.voices) {
    OscillatorSlot& os = v.slots[slot];
    // The unison copies are oscillators of their own and have to receive the sample along with the
    // main one. The two sources are independent: a slot whose wavetable could not be built still
    // hands out its grains.
    if (s.wavetable) {
      (void)import_wavetable_set(os.oscillator, s.wavetable);
      for (Oscillator& copy : os.unison) (void)import_wavetable_set(copy, s.wavetable);
    }
    if (s.grain_source) {
      (void)install_grain_source(os.oscillator, s.grain_source);
      for (Oscillator& copy : os.unison) (void)install_grain_source(copy, s.grain_source);
    }
  }
}

// Runs only while `structure_dirty` is set: oscillator kinds, sub-models,
// unison copies and the slots' samples. Off the audio thread.
void apply_hyper_params(HyperEngine& e) {
  if (e.structure_dirty == 0) return;
  e.structure_dirty = 0;
  const AppliedConfig want = wanted_config(e.params);
  // A fresh engine holds kinds of 255, outside the seven-way reading, so its first pass gets
  // beyond this check.
  if (want == e.applied_config) return;
  // The space slot's convolvers are why its on flag is structural.
  if (want.space) build_space_convolvers(e.rack, e.params.values);
  for (std::size_t i = 0; i < kHyperVoices; ++i) {
    configure_voice_oscillators(e.voices[i], want.kinds, want.sub_models, want.unison_counts, want.slot_on,
                                static_cast<std::uint32_t>(i));
  }
  for (std::size_t n = 0; n < kOscSlots; ++n) {
    // Runs after the voices are configured, so the oscillators of the new kinds get the sample.
    // Switch on with a sample stored installs it, switch off drops the slot's shared pointers, and
    // switch on without a sample leaves the slot alone.
    if (read_stepped(e.params.values[1369 + n], 2) != 0 && e.sample_slots[n].samples) {
      install_sample_in_voices(e, n);
    } else if (read_stepped(e.params.values[1369 + n], 2) == 0) {
      e.sample_slots[n] = SampleSlot{};
    }
  }
  e.applied_config = want;
}

}  // namespace

// One frame per 2048 whole samples, held within 1..256: 1000 samples give 1, 5000 give 2, and
// everything from 524288 = 256 * 2048 upward gives 256.
std::uint64_t sample_frame_count(std::uint64_t length) noexcept {
  if (length < 2048) return 1;
  if (length < 524288) return length / 2048;
  return 256;
}

HyperBuild new_hyper_engine(std::string track_id, float sample_rate, std::uint64_t max_block,
                            std::span<const float> document) {
  (void)shared_tables();  // every shared table exists before any voice needs one
  HyperBuild build;
  build.engine = std::make_unique<HyperEngine>();
  HyperEngine& e = *build.engine;
  const float sr = std::max(sample_rate, 8000.0F);
  e.sample_rate = sr;
  e.rack = new_effect_rack(sr);
  e.breath_router = new_breath_router(sr);
  for (HyperVoice& v : e.voices) init_hyper_voice(v, sr);
  // Time constants of 150 ms, 1.5 ms and 80 ms as per-sample coefficients. The decay is kept as a
  // factor, the other two as one minus such a factor. At 48000 Hz the decay is exp(-1 / 7200),
  // about 0.99986.
  e.limiter_decay = std::exp(-1.0F / (0.15F * sr));
  e.limiter_attack = 1.0F - std::exp(-1.0F / (0.0015F * sr));
  e.limiter_release = 1.0F - std::exp(-1.0F / (0.08F * sr));
  e.voice_scratch.assign(24576, 0.0F);
  e.tempo_bpm = 120.0;
  reset_hyper_params(e.params);
  e.structure_dirty = 1;
  apply_hyper_params(e);
  load_hyper_document(e.params, document);
  // The first apply_hyper_params lowered the flag, so it must be raised again for the document's
  // structure to be looked at.
  e.structure_dirty = 1;
  apply_hyper_params(e);
  // Keeps m within 1..4096. The scratch only grows: its 24576 values already cover 96 * 256, so
  // blocks up to 256 frames change nothing, while 512 frames resize it to 49152.
  const std::uint64_t m = max_block == 0 ? 1 : std::min<std::uint64_t>(max_block, kHyperScratchMaxFrames);
  if (e.voice_scratch.size() < 96 * m) e.voice_scratch.resize(96 * m, 0.0F);
  e.track_id = std::move(track_id);
  e.output.assign(kHyperOutputValues, 0.0F);
  e.pending_count = 0;
  e.strip_index = -1;
  e.cpu_load = 0.0F;
  return build;
}

HyperBuild new_hyper_engine_with_sample(std::string track_id, float sample_rate, std::uint64_t max_block,
                                        std::span<const float> document, std::uint64_t slot,
                                        std::span<const float> samples) {
  HyperBuild build = new_hyper_engine(std::move(track_id), sample_rate, max_block, document);
  if (samples.empty()) return build;
  HyperEngine& e = *build.engine;
  const std::size_t s = static_cast<std::size_t>(std::min<std::uint64_t>(slot, 5));
  // The cap applies to the stored sample and the grain source; the frame count and the wavetable
  // are worked out from the full span.
  const std::size_t n = std::min<std::size_t>(samples.size(), 1048576);
  SampleSlot ss;
  ss.grain_source = build_grain_source(samples.first(n), samples.size() >= 2048);
  ss.samples = std::make_shared<const std::vector<float>>(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
  ss.sample_count = n;
  ss.frame_count = sample_frame_count(samples.size());
  ss.wavetable = build_imported_wavetable(samples, ss.frame_count);
  // A missing wavetable is reported and the build goes on. The id is read from the engine because
  // track_id has already been moved into it.
  if (!ss.wavetable) {
    build.warnings.push_back(fmt::format("synth engine: a sample of {} samples cannot fill {} wavetable frames "
                                         "(track {}, slot {})",
                                         samples.size(), ss.frame_count, e.track_id, s));
  }
  // The slot has to be filled first, since install_sample_in_voices reads from it and not from ss,
  // which is empty after the move.
  e.sample_slots[s] = std::move(ss);
  install_sample_in_voices(e, s);
  return build;
}

void set_hyper_param_rt(HyperEngine& e, std::uint64_t index, float value) noexcept {
  // Switching this parameter on lifts the hold that a stop put on the step pattern, as a played
  // note does.
  if (index == 1237 && value > 0.5F) e.pattern_suppressed = 0;
  if (index >= kHyperParamCount) return;
  write_hyper_param_rt(e.params, static_cast<std::size_t>(index), value);
}

void set_hyper_expression_rt(HyperEngine& e, float pressure, float slide, float bend) noexcept {
  // A non-finite value is ignored: clamping would keep a NaN.
  if (std::isfinite(pressure)) e.expression[0] = std::clamp(pressure, 0.0F, 1.0F);
  // Each controller is checked separately, so one unusable value does not hold back the others.
  if (std::isfinite(slide)) e.expression[1] = std::clamp(slide, 0.0F, 1.0F);
  if (std::isfinite(bend)) e.expression[2] = std::clamp(bend, -1.0F, 1.0F);
}

bool queue_hyper_note_rt(HyperEngine& e, std::uint8_t kind, std::uint8_t note, float velocity) noexcept {
  if (note > 127) return true;  // not a MIDI note: ignored, not counted as dropped
  // A full queue keeps its events in order and refuses the newcomer instead of overwriting an
  // older one.
  if (e.pending_count >= kHyperEventsMax) {
    ++e.events_dropped;
    return false;
  }
  e.pending_events[e.pending_count++] = {kind, note, velocity};
  return true;
}

std::size_t hyper_polyphony(const HyperEngine& e) noexcept {
  // NaN is replaced first because it would pass through the clamp, and converting it to an integer
  // is undefined.
  const float x = std::isnan(e.params.values[1024]) ? 0.0F : e.params.values[1024];
  std::size_t n = static_cast<std::size_t>(std::clamp(std::round(15.0F * x + 1.0F), 1.0F, 16.0F));
  // From quality level 2 the count is halved but not below 2, and the outer minimum keeps a single
  // voice single: 16 gives 8, 3 gives 2, 1 stays 1.
  if (e.quality_level >= 2) n = std::min(n, std::max<std::size_t>(n / 2, 2));
  return n;
}

std::size_t choose_hyper_voice(const HyperEngine& e) noexcept {
  const std::size_t n = hyper_polyphony(e);
  for (std::size_t i = 0; i < n; ++i) {
    // Only the value 1 counts as taken here. A voice with another non-zero value can be picked,
    // and start_hyper_voice then still treats it as active and declicks it.
    if (e.voices[i].active != 1) return i;
  }
  const std::uint32_t policy = read_stepped(e.params.values[1028], 4);
  std::size_t best = 0;
  // With no free voice, policies 1 and 3 steal the quietest, judged by first envelope level times
  // velocity, and 0 and 2 the one with the largest age. Strict comparisons leave ties with the
  // lower index.
  if (policy % 2 == 1) {
    float lowest = e.voices[0].envelopes[0].level * e.voices[0].velocity;
    for (std::size_t i = 1; i < n; ++i) {
      const float v = e.voices[i].envelopes[0].level * e.voices[i].velocity;
      if (v < lowest) {
        lowest = v;
        best = i;
      }
    }
  } else {
    for (std::size_t i = 1; i < n; ++i) {
      if (e.voices[i].age > e.voices[best].age) best = i;
    }
  }
  return best;
}

namespace {

// Resting, clearing the debt bit and counting stay together, so that a voice is rested once per
// debt whichever path comes first, a note start or the budgeted continuation.
void rest_owed_voice(HyperEngine& e, std::size_t index) noexcept {
  rest_hyper_voice(e.voices[index]);
  e.voices_owed = static_cast<std::uint16_t>(e.voices_owed & ~(1u << index));
  ++e.voices_rested;
}

}  // namespace

void start_hyper_voice(HyperEngine& e, std::size_t index, std::uint8_t note, float velocity) noexcept {
  const std::size_t n = hyper_polyphony(e);
  HyperVoice& v = e.voices[index];
  // A voice the last rest still owes is rested before it sounds again.
  if ((e.voices_owed >> index & 1u) != 0) rest_owed_voice(e, index);
  e.voices_sounded = static_cast<std::uint16_t>(e.voices_sounded | (1u << index));
  // Read after an owed rest, which can change the voice, and before the note-on.
  const bool was_active = v.active != 0;
  // Gliding needs a polyphony of one, a voice still active and a glide parameter above zero; any
  // other start is a restart.
  const bool glide = n == 1 && was_active && any_glide(e.params);
  hyper_voice_note_on(v, note, velocity, e.params, glide ? VoiceStartMode::Glide : VoiceStartMode::Restart);
  // Restarting an active voice would make its level jump, so the gain begins at zero with a step
  // of one over 8 ms of samples. At 48000 Hz that is 1/384, reaching full gain after 384 steps.
  if (was_active && !glide) {
    v.declick_gain = 0.0F;
    v.declick_step = 1.0F / (0.008F * std::max(e.sample_rate, 8000.0F));
  }
}

namespace {
bool hyper_engine_holding(const HyperVoice& v) noexcept {
  return v.active != 0 && v.envelopes[0].stage >= 1 && v.envelopes[0].stage <= 4;
}
}  // namespace

void hyper_engine_note_on_rt(HyperEngine& e, std::uint8_t note, float velocity) noexcept {
  e.pattern_suppressed = 0;
  // The exponent is 4^((0.5 - p) * 2): p = 0.5 leaves the velocity as it is, p = 0 raises it to
  // the fourth power and p = 1 takes the fourth root. A velocity of 0.5 becomes 0.0625 or about
  // 0.84.
  const float vel = std::pow(std::isnan(velocity) ? 0.0F : std::clamp(velocity, 0.0F, 1.0F),
                             std::pow(4.0F, (0.5F - e.params.values[1027]) * 2.0F));
  // Stays true when all 16 places are taken: the new note is not stored then, but others are
  // certainly held.
  bool others_held = true;
  if (e.held_count < e.held_notes.size()) {
    e.held_notes[e.held_count++] = note;
    others_held = e.held_count > 1;
  }
  const bool legato = e.params.values[1029] > 0.5F;
  const std::uint32_t mode = read_stepped(e.params.values[1028], 4);
  // Legato moves the holding voice with the smallest age to the new note, searching all 16 voices
  // whatever the polyphony. When none is holding, the note starts in the ordinary way below.
  if (legato && others_held) {
    std::size_t best = kHyperVoices;
    for (std::size_t i = 0; i < kHyperVoices; ++i) {
      if (!hyper_engine_holding(e.voices[i])) continue;
      if (best == kHyperVoices || e.voices[i].age <= e.voices[best].age) best = i;
    }
    if (best != kHyperVoices) {
      hyper_voice_note_on(e.voices[best], note, vel, e.params, VoiceStartMode::Legato);
      return;
    }
  }
  // Mode 3 reuses the voice already playing this note, so a repeated note does not occupy a second
  // one.
  if (mode == 3) {
    const std::size_t n = hyper_polyphony(e);
    for (std::size_t i = 0; i < n; ++i) {
      if (e.voices[i].active != 0 && e.voices[i].note == note) {
        start_hyper_voice(e, i, note, vel);
        return;
      }
    }
  }
  start_hyper_voice(e, choose_hyper_voice(e), note, vel);
}

void release_all_hyper_rt(HyperEngine& e) noexcept {
  e.held_count = 0;
  e.step_index = -1;
  e.step_values = {0.5F, 0.5F};
  e.pattern_suppressed = 1;
  // Forgets the sequencer's sounding notes without releasing them, which is enough because every
  // voice is reset below.
  clear_sequencer_rt(e);
  e.limiter_envelope = 0.0F;
  e.limiter_gain = 1.0F;
  e.expression = {};
  e.stats = HyperStats{};
  for (HyperVoice& v : e.voices) reset_hyper_voice(v);
}

void request_hyper_engine_rest_rt(HyperEngine& e) noexcept {
  release_all_hyper_rt(e);
  e.pending_count = 0;
  // A built engine starts with its parameters where they are heading.
  settle_hyper_params_rt(e.params);
  ModOffsets& m = e.engine_offsets;
  // Zeroes just the offsets listed as touched, so the list may be cleared only after this loop has
  // used it.
  for (std::uint64_t i = 0; i < m.touched_count && i < m.touched.size(); ++i) m.offsets[m.touched[i]] = 0.0F;
  m.touched.fill(0);
  m.touched_count = 0;
  // The sequencer starts its count and arpeggio as built. The pattern stays
  // held off, as after any stop, until a note or the sequencer's switch
  // starts it: a render opens silent.
  e.sequencer.step_counter = 0;
  e.sequencer.arp_position = 0;
  e.sequencer.arp_direction = 1;
  rest_breath_router_rt(e.breath_router);
  e.breath_out = BreathOutputs{};
  e.wind_gate = 0;
  e.breath_level = 0.0F;
  // Voices that never sounded since their last rest are at rest already.
  e.voices_owed = static_cast<std::uint16_t>(e.voices_owed | e.voices_sounded);
  // Cleared once its bits have been merged into voices_owed. The merge keeps debts of an earlier
  // unfinished request: owed 0b0001 and sounded 0b0110 become owed 0b0111.
  e.voices_sounded = 0;
  // Only ever raises the debt, so a second request before the rack was rested does not lose it.
  if (e.engine_sounded != 0) e.rack_owed = 1;
  e.engine_sounded = 0;
  // A rack that still owes its rest stays inactive until then.
  e.rack.active = e.rack.active && e.rack_owed == 0;
}

bool continue_hyper_engine_rest_rt(HyperEngine& e, std::uint32_t& budget) noexcept {
  while (e.voices_owed != 0 && budget > 0) {
    const auto i = static_cast<std::size_t>(std::countr_zero(e.voices_owed));
    // An item is started whenever some budget is left, even if it costs more. Subtracting at most
    // the remainder keeps the unsigned value from wrapping: 10 units against a cost of 16 end at 0
    // with the voice rested.
    budget -= std::min(budget, hyper_voice_rest_units(e.voices[i]));
    rest_owed_voice(e, i);
  }
  // The rack comes after the last owed voice and needs budget left over; otherwise it waits for a
  // later call.
  if (e.voices_owed == 0 && e.rack_owed != 0 && budget > 0) {
    budget -= std::min(budget, kRackRestUnits);
    std::fill(e.output.begin(), e.output.end(), 0.0F);
    rest_effect_rack_rt(e.rack);
    e.rack_owed = 0;
  }
  return e.voices_owed == 0 && e.rack_owed == 0;
}

void rest_hyper_engine_rt(HyperEngine& e) noexcept {
  request_hyper_engine_rest_rt(e);
  std::uint32_t unlimited = UINT32_MAX;
  (void)continue_hyper_engine_rest_rt(e, unlimited);
}

}  // namespace kv::synth
