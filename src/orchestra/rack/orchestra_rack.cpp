/*
 * Plays notes of several sections on one shared voice pool. A note-on picks a layer from how many
 * voices its section already has sounding, takes an idle voice or steals one, and starts it. Each
 * render first advances the section parameters and pan gains, then updates the modulation of the
 * active voices, and finally renders and mixes them chunk by chunk. Finished voices go back to the
 * pool during a render, not at note-off. Two bit masks record which voices have sounded and which
 * still owe a rest, so that resting can be spread over several calls.
 */
#include "orchestra/rack/orchestra_rack.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "synth/osc/oscillator.hpp"
#include "synth/tables/shared_tables.hpp"

namespace kv::orchestra {

namespace {

constexpr float kQuarterPi = std::numbers::pi_v<float> / 4.0F;
constexpr float kHalfPi = std::numbers::pi_v<float> / 2.0F;

// Every envelope idle from the start, nothing assigned.
void reset_voice(OrchVoice& ov) noexcept {
  synth::HyperVoice& v = ov.voice;
  v.active = 0;
  for (synth::VoiceEnvelope& e : v.envelopes) {
    e.stage = 0;
    e.time = 0.0F;
    e.level = 0.0F;
    e.fade_gain = 1.0F;
  }
  // Full gain and no step: no fade is left over for the next note. The stamp and the layer stay as
  // they are until rest_owed_voice clears them.
  v.declick_gain = 1.0F;
  v.declick_step = 0.0F;
  ov.section = kNoSection;
  ov.held = false;
}

// Rank for stealing, lowest first. Held outweighs the section's standing, which outweighs the
// layer, which outweighs loudness; the fields do not overlap, so a lower one never overrides a
// higher one. Layer 2 voices go before lead voices. A released layer 2 voice of standing 1 at
// level 0.5 gets (1 << 20) + 32767 = 1081343, while any held voice gets at least 1 << 24 =
// 16777216.
std::uint64_t steal_key(const OrchestraRack& r, const OrchVoice& ov) noexcept {
  const synth::HyperVoice& v = ov.voice;
  const std::uint64_t standing = ov.section < r.sections.size() ? r.sections[ov.section].standing : 0;
  const float level = v.envelopes[0].level * v.velocity;
  // std::clamp passes a NaN through, and converting that to an integer is undefined, so it counts
  // as silent.
  const float loud = std::isnan(level) ? 0.0F : std::clamp(level, 0.0F, 1.0F);
  const auto loud_bits = static_cast<std::uint64_t>(loud * 65535.0F);
  return (static_cast<std::uint64_t>(ov.held ? 1 : 0) << 24) | ((standing & 0xF) << 20) |
         (static_cast<std::uint64_t>(2 - std::min<std::uint8_t>(ov.layer, 2)) << 16) | (loud_bits & 0xFFFF);
}

// The first inactive voice, else the quietest unprotected one (older note,
// then lower index, on a tie); the pool size when none qualifies.
std::size_t choose_voice(const OrchestraRack& r) noexcept {
  const std::size_t n = r.voices.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (r.voices[i].voice.active == 0) return i;
  }
  std::size_t best = n;
  std::uint64_t best_key = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const OrchVoice& ov = r.voices[i];
    // Only held voices of class 3 are exempt; once released they can be stolen like the others.
    if (ov.held && ov.section < r.sections.size() && r.sections[ov.section].standing == 3) continue;
    const std::uint64_t key = steal_key(r, ov);
    if (best == n || key < best_key || (key == best_key && ov.stamp < r.voices[best].stamp)) {
      best = i;
      best_key = key;
    }
  }
  return best;
}

// Voice 70 is bit 6 of word 1.
bool voice_bit(const std::array<std::uint64_t, kOrchMaxVoices / 64>& bits, std::size_t i) noexcept {
  return (bits[i / 64] >> (i % 64) & 1u) != 0;
}

// Completes a rest for one voice. Its section and held flag were already cleared when the rest was
// requested, so only the synth voice, the stamp and the layer remain. Clearing the owed bit is
// what lets the loop in continue_orchestra_rest_rt move on.
void rest_owed_voice(OrchestraRack& r, std::size_t i) noexcept {
  OrchVoice& ov = r.voices[i];
  synth::rest_hyper_voice(ov.voice);
  ov.stamp = 0;
  ov.layer = 0;
  r.voices_owed[i / 64] &= ~(std::uint64_t{1} << (i % 64));
  ++r.voices_rested;
}

}  // namespace

std::array<float, 2> orchestra_pan_gains(float azimuth, float distance, float gain) noexcept {
  const float a = std::max(azimuth, -1.0F);
  const float d = std::max(distance, 0.0F);
  // Maps azimuth -1..1 to an angle of 0..π/2. A centred near seat at gain 1 gets about 0.707 on
  // both sides; at distance 1 both drop to about 0.354.
  const float angle = a <= 1.0F ? (a + 1.0F) * kQuarterPi : kHalfPi;
  const float g = (d <= 1.0F ? 1.0F - d / 2.0F : 0.5F) * gain;
  // cos(π/2) in single precision is not 0; a hard-right seat is silent on
  // the left.
  const float left = angle >= kHalfPi ? 0.0F : std::cos(angle) * g;
  return {left, std::sin(angle) * g};
}

// With 4 lead voices, 0 to 3 sounding give layer 0, 4 to 11 give layer 1, and 12 or more give
// layer 2. A lead count of 0 is treated as 1.
std::uint8_t orchestra_layer_for(std::uint64_t sounding, std::uint64_t lead_voices) noexcept {
  const std::uint64_t l = std::max<std::uint64_t>(lead_voices, 1);
  if (sounding < l) return 0;
  if (sounding < 3 * l) return 1;
  return 2;
}

std::unique_ptr<OrchestraRack> new_orchestra_rack(std::string track_id, float sample_rate, std::uint64_t sections,
                                                  std::uint64_t voices) {
  (void)synth::shared_tables();  // every shared table exists before any voice needs one
  auto rack = std::make_unique<OrchestraRack>();
  OrchestraRack& r = *rack;
  // The comparison is written so that a NaN rate also falls back to 48000.
  r.sample_rate = sample_rate >= 8000.0F ? sample_rate : 48000.0F;
  const std::uint64_t nv = std::clamp<std::uint64_t>(voices, 1, kOrchMaxVoices);
  const std::uint64_t ns = std::clamp<std::uint64_t>(sections, 1, kOrchMaxSections);
  r.voices.resize(nv);
  // Sized for the whole pool up front, because the render may not allocate: six floats per frame,
  // one chunk per voice.
  r.voice_scratch.assign(nv * 6 * synth::kVoiceChunkFrames, 0.0F);
  constexpr std::array<std::uint64_t, 6> one_copy{1, 1, 1, 1, 1, 1};
  constexpr std::array<std::uint8_t, 6> all_on{1, 1, 1, 1, 1, 1};
  for (std::size_t i = 0; i < nv; ++i) {
    synth::init_hyper_voice(r.voices[i].voice, r.sample_rate);
    synth::configure_voice_oscillators(r.voices[i].voice, kOrchSlotKinds, kOrchSlotSubModels, one_copy, all_on,
                                       static_cast<std::uint32_t>(i));
  }
  r.sections.resize(ns);
  for (OrchSection& s : r.sections) {
    for (synth::HyperParams& p : s.layers) synth::reset_hyper_params(p);
    s.poly = nv;
  }
  // Placeholder values; each render recomputes them from the seats before mixing.
  r.pan_gains.assign(ns, {1.0F, 1.0F});
  r.tempo = 120.0F;
  r.quality_level = 0;
  r.track_id = std::move(track_id);
  r.buffer.assign(kOrchBufferValues, 0.0F);
  r.strip = -1;
  r.load = 0.0F;
  return rack;
}

void render_orchestra_rt(OrchestraRack& r, std::span<float> out, std::uint64_t frames) noexcept {
  const std::uint64_t n = std::min<std::uint64_t>(out.size() / 2, frames);
  // Silence is written first, so the early return with no prepared voice still leaves a valid
  // block.
  std::fill_n(out.data(), 2 * n, 0.0F);
  // Runs for every section, sounding or not, so parameter moves keep progressing while a section
  // is silent. Smoothing comes before the sources and routes are read, so the voices see this
  // block's values.
  for (std::size_t s = 0; s < r.sections.size(); ++s) {
    OrchSection& sec = r.sections[s];
    for (synth::HyperParams& p : sec.layers) synth::smooth_hyper_params_rt(p, n, r.sample_rate);
    for (std::size_t m = 0; m < 8; ++m) sec.engine_sources[m] = sec.layers[0].values[1036 + m];
    synth::decode_matrix_slots(sec.layers[0], sec.routes);
    r.pan_gains[s] = orchestra_pan_gains(sec.azimuth, sec.distance, sec.gain);
  }
  const synth::ExpressionPad pad{};
  std::array<std::uint16_t, kOrchMaxVoices> prepared{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < r.voices.size() && i < kOrchMaxVoices; ++i) {
    OrchVoice& ov = r.voices[i];
    synth::HyperVoice& v = ov.voice;
    if (v.active == 0) {
      ov.section = kNoSection;
      continue;
    }
    // The first envelope decides a voice's life: once it is idle the voice is freed here, and the
    // next note-on finds it inactive.
    if (v.envelopes[0].stage == 0) {
      reset_voice(ov);
      continue;
    }
    // The mix below indexes pan_gains by section without checking; this skip keeps that index in
    // range.
    if (ov.section >= r.sections.size()) continue;
    const OrchSection& sec = r.sections[ov.section];
    v.expression = {sec.pressure, sec.slide, sec.bend};
    synth::VoiceBlockInputs in;
    in.engine_sources = &sec.engine_sources;
    in.routes = &sec.routes;
    in.split_enabled = false;
    in.bus3_enabled = false;
    in.quality_level = r.quality_level;
    in.tempo_bpm = r.tempo;
    in.pad = &pad;
    in.block_len = n;
    // Layers are per voice, but sources and routes come from the section, so notes on different
    // layers share one modulation routing.
    synth::update_voice_modulation(v, sec.layers[std::min<std::uint8_t>(ov.layer, 2)], in);
    prepared[count++] = static_cast<std::uint16_t>(i);
  }
  r.sounding = count > 0;
  if (count == 0) return;
  // Each voice renders a chunk ahead in one pass (voices share no state while
  // they render); the mix then adds the frames a voice sounded, voice by
  // voice, exactly as when the voices rendered one frame at a time.
  constexpr std::size_t kChunk = synth::kVoiceChunkFrames;
  std::array<std::size_t, kOrchMaxVoices> sounded{};
  for (std::uint64_t start = 0; start < n; start += kChunk) {
    const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, n - start));
    for (std::size_t k = 0; k < count; ++k) {
      // Scratch is addressed by position in `prepared`, not by voice index, so the chunks in use
      // are packed at the front.
      sounded[k] = synth::render_hyper_voice_block(r.voices[prepared[k]].voice,
                                                   r.voice_scratch.data() + k * 6 * kChunk, m);
    }
    for (std::size_t j = 0; j < m; ++j) {
      float left = 0.0F;
      float right = 0.0F;
      for (std::size_t k = 0; k < count; ++k) {
        // A voice may end inside the chunk; its scratch beyond the sounded frames is not part of
        // the sound.
        if (j >= sounded[k]) continue;
        const float* fr = r.voice_scratch.data() + k * 6 * kChunk + 6 * j;
        const std::array<float, 2>& g = r.pan_gains[r.voices[prepared[k]].section];
        // A frame holds three stereo pairs, left in the even places and right in the odd ones.
        left += (fr[0] + fr[2] + fr[4]) * g[0];
        right += (fr[1] + fr[3] + fr[5]) * g[1];
      }
      out[2 * (start + j)] = left;
      out[2 * (start + j) + 1] = right;
    }
  }
}

void render_orchestra_block_rt(OrchestraRack& r, std::uint64_t frames) noexcept {
  render_orchestra_rt(r, r.buffer, frames);
}

void orchestra_note_on_rt(OrchestraRack& r, std::uint8_t s, std::uint8_t note, float velocity) noexcept {
  // Not a MIDI note: ignored like a missing section.
  if (s >= r.sections.size() || note > 127) return;
  ++r.note_counter;
  const OrchSection& sec = r.sections[s];
  // Released voices that still ring are counted too, and so is a voice about to be stolen. With 2
  // lead voices and 5 sounding, the new note plays layer 1.
  std::uint64_t sounding = 0;
  for (const OrchVoice& ov : r.voices) sounding += (ov.voice.active != 0 && ov.section == s) ? 1 : 0;
  const std::uint8_t layer = orchestra_layer_for(sounding, sec.lead_voices);
  const std::size_t index = choose_voice(r);
  if (index >= r.voices.size()) return;  // every voice protected: the note is dropped
  // A voice the last rest still owes is rested before it sounds again.
  if (voice_bit(r.voices_owed, index)) rest_owed_voice(r, index);
  // Marks the voice for the next rest request; without the bit, that rest would pass it over.
  r.voices_sounded[index / 64] |= std::uint64_t{1} << (index % 64);
  OrchVoice& ov = r.voices[index];
  synth::HyperVoice& v = ov.voice;
  // Must be read before the section is overwritten and the note starts, since both change the
  // answer.
  const bool was_active = v.active != 0;
  const bool legato = was_active && ov.section == s && sec.poly <= 1;
  ov.section = s;
  ov.layer = layer;
  ov.stamp = r.note_counter;
  ov.held = true;
  synth::OscillatorSlot& first = v.slots[0];
  // Only the orchestral model has these parameters. They are set before the note-on so the new
  // note starts with the section's current board, and the instrument matters only for board 2.
  if (first.oscillator.tag == synth::OscillatorModel::Orchestral) {
    const std::uint8_t board = std::min<std::uint8_t>(sec.board, 2);
    synth::set_oscillator_param(first.oscillator, "board", static_cast<float>(board));
    if (board == 2) synth::set_oscillator_param(first.oscillator, "instrument", static_cast<float>(sec.instrument));
  }
  synth::hyper_voice_note_on(v, note, velocity, sec.layers[layer],
                             legato ? synth::VoiceStartMode::Legato : synth::VoiceStartMode::Restart);
  // A retaken voice fades in over 8 ms instead of jumping to the new note.
  if (was_active && !legato) {
    // At 48000 Hz the step is 1/384, so the gain climbs from 0 to 1 in 384 samples.
    v.declick_gain = 0.0F;
    v.declick_step = 1.0F / (std::max(r.sample_rate, 8000.0F) * 0.008F);
  }
}

// Releases every held voice with this note, so a note struck twice ends with one note-off.
// Clearing `held` keeps a repeated note-off from releasing again and makes the voice cheaper to
// steal while it rings out.
void orchestra_note_off_rt(OrchestraRack& r, std::uint8_t s, std::uint8_t note) noexcept {
  for (OrchVoice& ov : r.voices) {
    if (ov.voice.active != 0 && ov.held && ov.section == s && ov.voice.note == note) {
      synth::hyper_voice_release(ov.voice);
      ov.held = false;
    }
  }
}

// Leaves the note counter and both rest masks alone, so voices cut off here are still picked up by
// the next rest request.
void reset_orchestra_rt(OrchestraRack& r) noexcept {
  for (OrchVoice& ov : r.voices) reset_voice(ov);
  std::fill(r.buffer.begin(), r.buffer.end(), 0.0F);
  r.sounding = false;
}

void request_orchestra_rest_rt(OrchestraRack& r) noexcept {
  reset_orchestra_rt(r);
  r.note_counter = 0;
  // Voices that never sounded since their last rest are at rest already.
  for (std::size_t w = 0; w < r.voices_owed.size(); ++w) {
    // Merged, not assigned: voices still owed from an earlier request stay owed.
    r.voices_owed[w] |= r.voices_sounded[w];
    r.voices_sounded[w] = 0;
  }
  // A built rack has its parameters where they are heading. The sections'
  // bend, slide and pressure are the player's, kept as a stop keeps them.
  for (OrchSection& s : r.sections) {
    for (synth::HyperParams& p : s.layers) synth::settle_hyper_params_rt(p);
  }
}

bool continue_orchestra_rest_rt(OrchestraRack& r, std::uint32_t& budget) noexcept {
  const std::size_t n = std::min(r.voices.size(), kOrchMaxVoices);
  for (std::size_t w = 0; w < r.voices_owed.size() && budget > 0; ++w) {
    while (r.voices_owed[w] != 0 && budget > 0) {
      // Takes the lowest owed voice first: in word 1, a lowest set bit of 6 means voice 70.
      const std::size_t i = 64 * w + static_cast<std::size_t>(std::countr_zero(r.voices_owed[w]));
      // The lowest bit is already past the pool, so the remaining bits of the word are too.
      if (i >= n) {
        r.voices_owed[w] = 0;  // no such voice
        break;
      }
      // Stops at 0 instead of wrapping. With 5 units left and a voice costing 8, the voice is
      // still rested and the budget ends at 0, so even a tiny budget makes progress.
      budget -= std::min(budget, synth::hyper_voice_rest_units(r.voices[i].voice));
      rest_owed_voice(r, i);
    }
  }
  return std::all_of(r.voices_owed.begin(), r.voices_owed.end(), [](std::uint64_t w) { return w == 0; });
}

// Does the whole rest in one call, so its cost grows with the number of voices owed.
void rest_orchestra_rt(OrchestraRack& r) noexcept {
  request_orchestra_rest_rt(r);
  std::uint32_t unlimited = UINT32_MAX;
  (void)continue_orchestra_rest_rt(r, unlimited);
}

void set_orchestra_tempo_rt(OrchestraRack& r, double bpm) noexcept {
  const float t = static_cast<float>(bpm);
  // NaN needs its own test because std::clamp would return it unchanged.
  r.tempo = std::isnan(t) ? 20.0F : std::clamp(t, 20.0F, 400.0F);
}

}  // namespace kv::orchestra
