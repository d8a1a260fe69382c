/*
 * Plays a step pattern or an arpeggio of the held notes on the engine's voices, one block of
 * frames per call. run_sequencer_block_rt counts the step, gate and ratchet timers down; a due
 * step collects its notes in step_notes and play_step_notes_rt starts them. What was started is
 * listed in sounding_notes, from which the release finds the voices again. Timers are in samples
 * and looked at once per call, so notes begin and end on block boundaries, while the step and
 * ratchet timers carry their overshoot forward.
 */
#include "synth/engine/sequencer.hpp"

#include <algorithm>
#include <cmath>

#include "synth/engine/hyper_engine.hpp"

namespace kv::synth {

namespace {

std::uint32_t reading(const HyperParams& p, std::size_t index, std::uint32_t n) noexcept {
  return read_stepped(p.values[index], n);
}

bool sequencer_on(const HyperParams& p) noexcept { return reading(p, kSeqOnParam, 2) == 1; }

std::uint64_t step_count(const HyperParams& p) noexcept {
  const float x = p.values[kSeqStepCountParam];
  const float c = std::isnan(x) ? 0.0F : std::clamp(x, 0.0F, 1.0F);
  // Maps 0..1 onto 1..16 steps: 0.5 gives round(7.5) + 1 = 9. The result is never zero, which the
  // modulo in start_step relies on.
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(std::round(15.0F * c)), 15) + 1;
}

// Stops the sequencer: its notes released, the step and timers cleared. The
// arpeggio position and direction and the step counter carry on.
void stop(HyperEngine& e) noexcept {
  // This runs on every block while the sequencer is off or held; once nothing is sounding, the
  // release has no entries to go through.
  release_step_notes_rt(e);
  StepSequencer& s = e.sequencer;
  e.step_index = -1;
  s.ratchets_left = 0;
  s.step_note_count = 0;
  s.time_to_step = 0.0;
  s.gate_time = 0.0;
  s.ratchet_time = 0.0;
  e.step_values = {0.5F, 0.5F};
}

void append_step_note(StepSequencer& s, int note) noexcept {
  // Notes beyond the array's size are dropped, and numbers above 127 are held at 127 so that high
  // octaves do not wrap round in the 8-bit type.
  if (s.step_note_count >= s.step_notes.size()) return;
  s.step_notes[s.step_note_count++] = static_cast<std::uint8_t>(std::min(note, 127));
}

void pattern_notes(HyperEngine& e, std::size_t step) noexcept {
  for (std::size_t lane = 0; lane < 8; ++lane) {
    // Gates lie 16 to a lane, so lane 2 at step 5 is offset 37. Lane 0 plays note 72 and each
    // further lane two semitones less, down to 58.
    if (reading(e.params, kSeqLaneFirstParam + 16 * lane + step, 2) == 1) {
      append_step_note(e.sequencer, 72 - 2 * static_cast<int>(lane));
    }
  }
}

// The arpeggio's notes of this step from the held notes; false when nothing
// is held.
bool arpeggio_notes(HyperEngine& e, SeqMode mode) noexcept {
  StepSequencer& s = e.sequencer;
  const std::uint64_t count = std::min<std::uint64_t>(e.held_count, e.held_notes.size());
  if (count == 0) return false;
  const std::uint64_t octaves = reading(e.params, kSeqOctavesParam, 4);
  if (mode == SeqMode::Chord) {
    // The reading counts octaves added above the played one, hence the inclusive bound: 60 and 64
    // with one extra octave give 60, 64, 72, 76.
    for (std::uint64_t j = 0; j <= octaves; ++j) {
      for (std::uint64_t i = 0; i < count; ++i) append_step_note(s, e.held_notes[i] + 12 * static_cast<int>(j));
    }
    return true;
  }
  // Sorts a copy, because held_notes has to keep the order in which the notes came.
  std::array<std::uint8_t, 16> sorted = e.held_notes;
  std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(count));
  // w is the length of the walk over all notes and octaves. Position a splits into note a % count
  // and octave a / count: with 3 notes held, a = 4 is the second note one octave up.
  const std::uint64_t w = (octaves + 1) * count;
  const std::uint64_t x = s.arp_position;
  std::uint64_t a = 0;
  // The stored position can lie beyond w after notes or octaves were taken away; the modulo here
  // and the minimum for up-down bring it back into range.
  if (mode == SeqMode::Up) a = x % w;
  else if (mode == SeqMode::Down) a = w - 1 - x % w;
  else a = std::min(w - 1, x);
  append_step_note(s, sorted[a % count] + 12 * static_cast<int>(a / count));
  if (mode != SeqMode::UpDown) {
    // Up-down turns without repeating the end notes: for w = 4 the positions run 0, 1, 2, 3, 2, 1,
    // 0. A walk of one position is left out because w - 2 would wrap below zero.
    s.arp_position = (x + 1) % w;
  } else if (w > 1) {
    const std::int64_t y = static_cast<std::int64_t>(x) + s.arp_direction;
    if (y >= static_cast<std::int64_t>(w)) {
      s.arp_direction = -1;
      s.arp_position = w - 2;
    } else if (y < 0) {
      s.arp_direction = 1;
      s.arp_position = 1;
    } else {
      s.arp_position = static_cast<std::uint64_t>(y);
    }
  }
  return true;
}

void start_step(HyperEngine& e, SeqMode mode) noexcept {
  StepSequencer& s = e.sequencer;
  release_step_notes_rt(e);
  // Cleared ahead of the early returns below, so a step that is skipped or empty does not go on
  // repeating the previous step's notes.
  s.step_note_count = 0;
  s.ratchets_left = 0;
  // An index of -1 means stopped, so the first step is 0. The modulo uses the current step count
  // and so also brings back an index left over from a longer pattern.
  e.step_index = e.step_index < 0 ? 0 : static_cast<std::int32_t>((static_cast<std::uint64_t>(e.step_index) + 1) % step_count(e.params));
  ++s.step_counter;
  const auto step = static_cast<std::size_t>(e.step_index);
  const double interval = sequencer_step_interval(e.params, e.sample_rate, e.tempo_bpm, e.step_index);
  // Added to what is left, not set: a step that starts late does not shift
  // the grid of the ones after it.
  s.time_to_step += interval;
  e.step_values = {e.params.values[kSeqValueAParam + step], e.params.values[kSeqValueBParam + step]};
  // A step that fails its chance has still moved the index, the timer and the step values; only
  // the notes and the arpeggio position stay where they were.
  if (!sequencer_step_passes(s.step_counter, e.params.values[kSeqProbabilityParam + step])) return;
  if (mode == SeqMode::Pattern) pattern_notes(e, step);
  else if (!arpeggio_notes(e, mode)) return;
  if (s.step_note_count == 0) return;
  const std::uint32_t k = sequencer_ratchet_count(e.params.values[kSeqRatchetParam + step]);
  const double repeat = k >= 2 ? interval / static_cast<double>(k) : interval;
  // Must be set before play_step_notes_rt, which derives the gate from it. An interval of 6000
  // with k = 3 plays now and leaves two repeats, due after 2000 and 4000 samples.
  s.ratchet_interval = repeat;
  s.ratchets_left = static_cast<std::uint8_t>(k - 1);
  s.ratchet_time = repeat;
  play_step_notes_rt(e);
}

}  // namespace

SeqMode sequencer_mode(const HyperParams& params, bool suppressed) noexcept {
  const std::uint32_t mode = reading(params, kSeqModeParam, 6);
  // A non-zero mode is returned even with the sequencer switched off, so callers check the switch
  // themselves. Mode 0 becomes Pattern only when the switch is on, nothing is suppressed and a
  // lane gate is set.
  if (suppressed || mode != 0) return static_cast<SeqMode>(mode);
  if (!sequencer_on(params)) return SeqMode::Off;
  // Every lane gate counts, also those past the step count.
  for (std::size_t i = kSeqLaneFirstParam; i < kSeqProbabilityParam; ++i) {
    if (read_stepped(params.values[i], 2) == 1) return SeqMode::Pattern;
  }
  return SeqMode::Off;
}

double sequencer_step_interval(const HyperParams& params, double sample_rate, double tempo_bpm,
                               std::int32_t step) noexcept {
  static constexpr std::array<double, 4> kDivisions{8.0, 4.0, 2.0, 1.0};
  const double d = kDivisions[std::min<std::uint32_t>(reading(params, kSeqRateParam, 4), 3)];
  const float x = params.values[kSeqSwingParam];
  const double swing = std::isnan(x) ? 0.0 : (static_cast<double>(x) - 0.5) * 0.66;
  // Even steps grow by what odd ones lose, so a pair keeps its length. At 48000 Hz, 120 bpm and d
  // = 4 a step is 6000 samples; full swing makes it 7980 and 4020.
  const double s = step % 2 == 0 ? swing : -swing;
  // The transport keeps its tempo within 20..400; the same bounds here keep a
  // step finite whatever an engine was handed.
  const double bpm = std::clamp(std::isnan(tempo_bpm) ? 120.0 : tempo_bpm, 20.0, 400.0);
  return sample_rate * 60.0 / bpm / d * (1.0 + s);
}

bool sequencer_step_passes(std::uint64_t counter, float p) noexcept {
  // Scrambles the counter into u, from 0 up to but not including 1. The outcome depends on the
  // counter and p alone, so a render begun from rest repeats the same skips. p = 1 passes every
  // step, and so does NaN, through the negated comparison.
  std::uint32_t x = static_cast<std::uint32_t>(counter) ^ 0xA511E9B3U;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  const double u = static_cast<double>(x) * 0x1.0p-32;
  return !(u > static_cast<double>(p));
}

std::uint32_t sequencer_ratchet_count(float x) noexcept {
  // Gives 1 below a third, 2 at 0.5, 3 at 0.7 and 4 at 1. The cap of 255 lets the repeats left,
  // one less than the result, fit their 8-bit counter.
  const float f = std::isnan(x) ? 0.0F : std::clamp(std::floor(3.0F * x), 0.0F, 255.0F);
  return static_cast<std::uint32_t>(f) + 1;
}

ExpressionPad run_sequencer_block_rt(HyperEngine& e, std::uint64_t frames) noexcept {
  StepSequencer& s = e.sequencer;
  const SeqMode mode = sequencer_mode(e.params, e.pattern_suppressed != 0);
  const bool on = sequencer_on(e.params);
  if (e.pattern_suppressed != 0 || mode == SeqMode::Off || !on) {
    stop(e);
  } else {
    const auto elapsed = static_cast<double>(frames);
    for (double* t : {&s.time_to_step, &s.gate_time, &s.ratchet_time}) {
      // A timer that has run out is not lowered further, so it holds exactly its overshoot. With
      // blocks of 512, a step of 6000 ends at -144 after 12 blocks, and the next one is set to
      // 5856.
      if (*t > 0.0) *t -= elapsed;
    }
    // A due step goes before gate and ratchet, as start_step releases the old notes and resets the
    // ratchets itself.
    if (s.time_to_step <= 0.0) {
      start_step(e, mode);
    } else {
      if (s.gate_time <= 0.0 && s.sounding_count > 0) release_step_notes_rt(e);
      if (s.ratchets_left > 0 && s.ratchet_time <= 0.0) {
        // The gate can last the whole repeat, so the notes may still be sounding and are released
        // before they are played again.
        release_step_notes_rt(e);
        play_step_notes_rt(e);
        --s.ratchets_left;
        s.ratchet_time += s.ratchet_interval;
      }
    }
  }
  ExpressionPad pad;
  // Suppression is not looked at here: with a non-zero mode and the switch on, the flag is 1 while
  // the pattern is held off, and the values are the neutral 0.5 that stop has set.
  pad.flag = on && mode != SeqMode::Off ? 1 : 0;
  pad.x = e.step_values[0];
  pad.y = e.step_values[1];
  return pad;
}

void release_step_notes_rt(HyperEngine& e) noexcept {
  StepSequencer& s = e.sequencer;
  for (std::uint64_t i = 0; i < s.sounding_count; ++i) {
    for (HyperVoice& v : e.voices) {
      // Voices are matched by note number, since a listed note's voice may have been given to
      // another note in the meantime and must then be left alone.
      if (v.active != 0 && v.note == s.sounding_notes[i]) hyper_voice_release(v);
    }
  }
  s.sounding_count = 0;
}

void play_step_notes_rt(HyperEngine& e) noexcept {
  StepSequencer& s = e.sequencer;
  // The engine's velocity curve applied to a fixed velocity of 0.9.
  const float velocity = std::pow(0.9F, std::pow(4.0F, (0.5F - e.params.values[1027]) * 2.0F));
  const std::uint32_t voice_mode = read_stepped(e.params.values[1028], 4);
  const std::size_t n = hyper_polyphony(e);
  for (std::uint64_t i = 0; i < s.step_note_count; ++i) {
    const std::uint8_t note = s.step_notes[i];
    std::size_t index = kHyperVoices;
    // The same-note rule of mode 3, as for played notes: an active voice with this note is
    // restarted before the general choice is asked.
    if (voice_mode == 3) {
      for (std::size_t k = 0; k < n; ++k) {
        if (e.voices[k].active != 0 && e.voices[k].note == note) {
          index = k;
          break;
        }
      }
    }
    if (index == kHyperVoices) index = choose_hyper_voice(e);
    start_hyper_voice(e, index, note, velocity);
    if (s.sounding_count < s.sounding_notes.size()) s.sounding_notes[s.sounding_count++] = note;
  }
  // The gate runs from 5 % to 100 % of one repeat: a parameter of 0.5 gives 0.525, or 3150 of 6000
  // samples.
  s.gate_time = (0.95 * static_cast<double>(e.params.values[kSeqGateParam]) + 0.05) * s.ratchet_interval;
}

void clear_sequencer_rt(HyperEngine& e) noexcept {
  StepSequencer& s = e.sequencer;
  // Empties the list without releasing a voice, so the caller has to silence the voices itself.
  // The step counter and the arpeggio's place are kept; a rest request resets those.
  s.sounding_count = 0;
  s.step_note_count = 0;
  s.ratchets_left = 0;
  s.time_to_step = 0.0;
  s.gate_time = 0.0;
  s.ratchet_time = 0.0;
}

}  // namespace kv::synth
