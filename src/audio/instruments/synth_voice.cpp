/*
 * Decides which of the synth's voices plays a note and moves voices between sounding, releasing
 * and idle. synth_note_on allocates a voice, copies the patch into it and starts it again, because
 * the constants derived from a patch can only be computed once the copy is there. Release calls
 * only record the current level and switch to stage 3; the fading itself happens elsewhere. The
 * synth's note counter stamps each note, which lets voice stealing find the newest voice and lets
 * a late note-off recognise that its voice now plays something else.
 */
#include "audio/instruments/synth_voice.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "audio/instruments/timbre_table.hpp"

namespace kv::audio {

namespace {

// The lowest level a new or retriggered note starts its envelope from, so that it never starts at
// 0.
constexpr float kLevelFloor = 0.0001F;

// The fresh set-up of rules 2 to 4: everything a new note owns.
void set_up_fresh(SynthInstrument& synth, SynthVoice& v, std::uint8_t note, std::uint8_t velocity,
                  const SynthOwner& owner, float frequency) noexcept {
  ++synth.note_counter;
  v.active = true;
  v.note = note;
  v.owner = owner;
  v.velocity = velocity;
  v.frequency = frequency;
  v.envelope_stage = 0;
  v.level = kLevelFloor;
  v.release_start = 0.0;
  v.stage_coefficient = 0.0;
  v.filter_s1 = 0.0F;
  v.filter_s2 = 0.0F;
  // NaN compares unequal even to itself, so the first comparison with a cached key is bound to
  // miss.
  v.key_a = kUncachedKey;
  v.key_b = kUncachedKey;
  v.coefficients_valid = false;
  v.osc_phase1 = 0.0F;
  v.osc_phase2 = 0.0F;
  v.has_patch = 0;
  v.stamp = synth.note_counter;
  // taken_at moves only here, while a retrigger moves stamp alone. synth_release_voice needs the
  // difference to tell a retriggered voice from a stolen one.
  v.taken_at = v.stamp;
}

// The newest of the voices `pick` accepts; equal stamps go to the higher index.
template <class Pick>
std::size_t newest_voice(const SynthInstrument& synth, Pick pick) noexcept {
  // kSynthVoices, one past the last index, means that no voice was accepted.
  std::size_t best = kSynthVoices;
  for (std::size_t i = 0; i < kSynthVoices; ++i) {
    if (!pick(synth.voices[i])) continue;
    if (best == kSynthVoices || synth.voices[i].stamp >= synth.voices[best].stamp) best = i;
  }
  return best;
}

std::uint8_t band_of(float frequency) noexcept { return timbre_band_for(frequency); }

void refill_pluck_line(SynthVoice& v, float sample_rate) noexcept {
  const std::size_t n = v.pluck_line.size();
  // Too short a line to play: the delay of 2 and feedback of 0 from synth_start_voice stay in
  // force.
  if (n < 4) return;
  const SynthPatch& p = v.patch;
  const float period = std::min(sample_rate / std::max(v.frequency, 1.0F), static_cast<float>(n - 2));
  // The damping filter and the stretch allpass delay the loop too, so their delay comes off the
  // line's length, or the string would sound flat. At 48000 Hz, 440 Hz, damping 0.35 and stretch
  // 0.1: 109.09 - 0.46 - 1.11 = 107.53 samples.
  const float a = std::clamp(1.0F - 0.9F * p.damping, 0.05F, 1.0F);
  const float loop_delay = (1.0F - a) / a;
  const float s = p.stretch > 0.001F ? p.stretch / 2.0F : 0.0F;
  const float dispersion = (1.0F + s) / (1.0F - s);
  v.pluck_delay = std::max(2.0F, period - loop_delay - dispersion);
  // Time to fall by 60 dB (a factor of 0.001): 6 s without damping, about 1.65 s at 0.35. The
  // feedback is the share of that fall due in one period, and its cap below 1 makes the string die
  // away.
  const float decay_secs = 6.0F * std::pow(0.025F, p.damping);
  v.pluck_feedback = std::min(0.9999F, std::exp(period * std::log(0.001F) / (decay_secs * sample_rate)));
  if (!std::isfinite(v.pluck_feedback)) v.pluck_feedback = 0.0F;
  const auto fill = std::min<std::size_t>(static_cast<std::size_t>(std::ceil(v.pluck_delay)), n);
  const float inv = 1.0F / static_cast<float>(fill);
  for (std::size_t i = 0; i < n; ++i) {
    if (i < fill) {
      const float r = static_cast<float>(synth_next_random(v.random_state)) * 0x1p-31F;
      // noise blends from a falling ramp (0) to random samples between -1 and 1 (1). With fill = 4
      // the ramp is 1, 0.5, 0, -0.5.
      v.pluck_line[i] = (r - 1.0F) * p.noise + (1.0F - 2.0F * static_cast<float>(i) * inv) * (1.0F - p.noise);
    } else {
      v.pluck_line[i] = 0.0F;
    }
  }
  // Writing goes on right after the excitation, or at 0 when it fills the whole line.
  v.pluck_write = fill % n;
}

// The voice stops at once and is free for the next note.
void silence_synth_voice(SynthVoice& v) noexcept {
  v.active = false;
  v.envelope_stage = kEnvelopeStageOff;
  v.level = 0.0;
  v.release_start = 0.0;
}

}  // namespace

std::uint32_t synth_next_random(std::uint32_t& x) noexcept {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

float synth_note_frequency(std::uint8_t note, double pitch_offset) noexcept {
  // Twelve semitones double the frequency: note 69 is 440 Hz, note 81 is 880 Hz.
  float f = 440.0F * std::exp2((static_cast<float>(note) - 69.0F) / 12.0F);
  const double offset = std::isfinite(pitch_offset)
                            ? std::clamp(pitch_offset, -kSynthMaxPitchOffset, kSynthMaxPitchOffset)
                            : 0.0;
  if (offset != 0.0) f *= std::exp2(static_cast<float>(offset) / 12.0F);
  return f;
}

std::size_t synth_allocate_voice(SynthInstrument& synth, std::uint8_t note, std::uint8_t velocity,
                                 const SynthOwner& owner, double pitch_offset) noexcept {
  const float frequency = synth_note_frequency(note, pitch_offset);
  // 1. Retrigger: the same note of the same track keeps its voice and most
  // of its sound state.
  for (std::size_t i = 0; i < kSynthVoices; ++i) {
    SynthVoice& v = synth.voices[i];
    // A voice still in its release is active and matches too, so repeating a key does not use up a
    // second voice. Notes of no track match one another.
    if (!v.active || v.note != note || !(v.owner.track == owner.track)) continue;
    v.owner.row = owner.row;
    ++synth.note_counter;
    v.envelope_stage = 0;
    // The attack goes on from the level reached so far; a restart from the floor would click.
    v.level = std::max(v.level, static_cast<double>(kLevelFloor));
    v.key_a = kUncachedKey;
    v.key_b = kUncachedKey;
    v.velocity = velocity;
    v.frequency = frequency;
    v.has_patch = 0;
    v.coefficients_valid = false;
    v.osc_phase1 = 0.0F;
    v.osc_phase2 = 0.0F;
    v.stamp = synth.note_counter;
    return i;
  }
  // 2. A free voice; 3. the newest releasing one; 4. the newest of all.
  std::size_t chosen = kSynthVoices;
  for (std::size_t i = 0; i < kSynthVoices && chosen == kSynthVoices; ++i) {
    if (!synth.voices[i].active) chosen = i;
  }
  if (chosen == kSynthVoices) chosen = newest_voice(synth, [](const SynthVoice& v) { return v.envelope_stage == 3; });
  // Accepts every voice, so from here on chosen is a valid index.
  if (chosen == kSynthVoices) chosen = newest_voice(synth, [](const SynthVoice&) { return true; });
  set_up_fresh(synth, synth.voices[chosen], note, velocity, owner, frequency);
  // Must follow the set-up, since it reads the new note and frequency.
  synth_start_voice(synth, chosen);
  return chosen;
}

void synth_start_voice(SynthInstrument& synth, std::size_t index) noexcept {
  if (index >= kSynthVoices) return;
  SynthVoice& v = synth.voices[index];
  v.fm_carrier_phase = 0.0F;
  v.fm_modulator_phase = 0.0F;
  v.fm_previous = 0.0F;
  v.sub_phase = 0.0F;
  v.unison_phases = {0.0F, 1.0F / 3.0F, 2.0F / 3.0F};
  v.wavetable_phase2 = 0.0F;
  v.unison_ratio = 1.0F;
  v.loop_state = 0.0F;
  v.allpass_in = 0.0F;
  v.allpass_out = 0.0F;
  v.pluck_delay = 2.0F;
  v.pluck_feedback = 0.0F;
  v.pluck_write = 0;
  v.filter_env_counter = 0;
  v.grain_count = 0;
  v.grain_countdown = 0.0F;
  v.grain_scan = 0.0F;
  v.grain_ratio = 1.0F;
  v.drive_u_prev = 0.0;
  v.drive_f_prev = 0.0;
  v.drive_gain = 0.0;
  v.drive_norm = 1.0;
  v.drive_in = 1.0;
  v.drive_out = 1.0;
  v.filter_env_off = true;
  v.detune_key = kUncachedKey;
  v.detune_ratio = 1.0F;
  v.band1 = band_of(v.frequency);
  v.band2 = v.band1;
  // The same voice and note always get the same random sequence. The final | 1U keeps the state
  // from being 0, where xorshift would stay stuck; voice 0 with note 60 gets 61.
  v.random_state = (static_cast<std::uint32_t>(index) * 2654435761U + v.note + 1U) | 1U;
  // Without a patch of its own the voice keeps the neutral constants set above.
  if (v.has_patch == 0) return;

  const SynthPatch& p = v.patch;
  v.unison_ratio = std::exp2(p.unison_detune / 1200.0F);
  // With all three multipliers within 0.001 of 1 the filter envelope would change nothing, so it
  // is marked as off.
  v.filter_env_off = std::abs(p.filter_env_start - 1.0F) <= 0.001F && std::abs(p.filter_env_peak - 1.0F) <= 0.001F &&
                     std::abs(p.filter_env_sustain - 1.0F) <= 0.001F;
  if (p.drive > 0.0F) {
    // Drive is rounded to steps of 0.05: 0.33 becomes 0.35, giving a gain of 1 + 4 × 0.35 = 2.4.
    const double q = std::round(static_cast<double>(std::min(p.drive, 1.0F)) * 20.0) / 20.0;
    v.drive_gain = 1.0 + 4.0 * q;
    v.drive_norm = std::tanh(v.drive_gain);
    v.drive_in = static_cast<double>(p.drive_in) / std::max(static_cast<double>(p.level_ref), 0.000001);
    v.drive_out = 1.0 / v.drive_in;
  }
  const float f2 = v.frequency * std::exp2(static_cast<float>(p.osc2_octave)) * std::exp2(p.osc2_detune / 1200.0F);
  v.band2 = band_of(f2);
  if (p.timbre == 3) refill_pluck_line(v, synth.sample_rate);
  if (p.timbre == 4) {
    // Relative to note 60, which plays the grains at ratio 1; 440 Hz gives about 1.68.
    v.grain_ratio = v.frequency / 261.62555F;
    const float last = std::max(static_cast<float>(synth.grain_source.size()) - 1.0F, 0.0F);
    v.grain_scan = p.grain_position * last;
  }
}

std::size_t synth_note_on(SynthInstrument& synth, std::uint8_t note, std::uint8_t velocity, const SynthPatch& patch,
                          const SynthOwner& owner, double pitch_offset) noexcept {
  // Refused before the allocation, so a bad note cannot steal a voice.
  if (note > 127) return kSynthVoices;
  const std::size_t i = synth_allocate_voice(synth, note, velocity, owner, pitch_offset);
  SynthVoice& v = synth.voices[i];
  v.has_patch = 1;
  v.patch = patch;
  synth_start_voice(synth, i);
  return i;
}

void synth_release_note(SynthInstrument& synth, std::uint8_t note, const InlineStr64& track) noexcept {
  for (SynthVoice& v : synth.voices) {
    if (!v.active || v.note != note || !(v.owner.track == track) || v.envelope_stage == kEnvelopeStageOff) continue;
    // The release starts from the level reached, which may be in mid-attack. A voice already
    // releasing starts its release again from its present level, unlike in synth_release_all.
    v.release_start = v.level;
    v.envelope_stage = 3;
    v.key_a = kUncachedKey;
    v.key_b = kUncachedKey;
  }
}

void synth_relink_voices(SynthInstrument& synth, void* owner,
                         std::int32_t (*row_of)(void* owner, std::string_view track_id) noexcept) noexcept {
  for (SynthVoice& v : synth.voices) {
    const std::int32_t row = v.owner.track.empty() || row_of == nullptr ? -1 : row_of(owner, v.owner.track.view());
    // A voice whose track had a row and has none now lost its track: it
    // stops here, heard nowhere (the synth bus is for notes of no track),
    // and a note-off finds nothing to release.
    if (row < 0 && v.owner.row >= 0 && v.active) silence_synth_voice(v);
    v.owner.row = row;
  }
}

void synth_release_voice(SynthInstrument& synth, std::size_t index, std::uint8_t note, std::uint64_t stamp) noexcept {
  if (index >= kSynthVoices) return;
  SynthVoice& v = synth.voices[index];
  if (!v.active || v.note != note || v.envelope_stage == kEnvelopeStageOff) return;
  // Taken at stamp 5 and retriggered at 6, a voice has taken_at 5 and stamp 6, so a release for
  // stamp 5 still applies. Stolen at 8 it has taken_at 8, and the same release is ignored.
  if (v.taken_at > stamp || v.stamp < stamp) return;  // another note took it since (or the synth was rested)
  v.release_start = v.level;
  v.envelope_stage = 3;
  v.key_a = kUncachedKey;
  v.key_b = kUncachedKey;
}

void synth_release_all(SynthInstrument& synth) noexcept {
  for (SynthVoice& v : synth.voices) {
    // Voices already releasing are skipped so that a repeated call does not restart their fade.
    if (!v.active || v.envelope_stage == kEnvelopeStageOff || v.envelope_stage == 3) continue;
    v.release_start = v.level;
    v.envelope_stage = 3;
    v.key_a = kUncachedKey;
    v.key_b = kUncachedKey;
  }
}

void synth_rest_rt(SynthInstrument& synth) noexcept {
  for (SynthVoice& v : synth.voices) {
    // The line's storage stays with the voice; only its samples go back to 0.
    std::vector<float> line = std::move(v.pluck_line);
    v = SynthVoice{};
    v.pluck_line = std::move(line);
    std::fill(v.pluck_line.begin(), v.pluck_line.end(), 0.0F);
  }
  synth.voice_outputs.fill(0.0F);
  synth.lfo_phase = 0.0F;
  synth.note_counter = 0;
  synth.block = SynthBlockState{};
}

}  // namespace kv::audio
