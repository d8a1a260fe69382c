/*
 * Presents a RenderContext to code that knows only an opaque owner pointer and a set of function
 * pointers. The view builders at the end pack the context's address with the functions above them,
 * and those cast the address back and look up the mixer on each call. Without a topology, lookups
 * give an empty or no-row result, while the built-in instruments can still be played and released.
 * The context must outlive the views made from it.
 */
#include "audio/engine/strip_views.hpp"

#include <limits>

#include "audio/engine/drum_commands.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/instruments/sampler/sampler_stage.hpp"
#include "audio/instruments/synth_voice.hpp"
#include "audio/mixer/mixer_topology.hpp"

namespace kv::audio {

namespace {

// The owner must be the address of a RenderContext, since the cast is unchecked. Null means no
// topology is installed.
const MixerTopology* topology_of(const void* owner) noexcept {
  return static_cast<const RenderContext*>(owner)->mixer.get();
}

// A row past the end yields empty spans, so a row number kept from a larger topology reads nothing
// out of bounds.
StripInput input_of(const void* owner, std::size_t row) noexcept {
  const MixerTopology* m = topology_of(owner);
  if (m == nullptr || row >= m->rows.size()) return {};
  // The strip's buffers are the audio thread's to fill during the block.
  auto& strip = const_cast<TrackStrip&>(m->rows[row]);
  return {std::span<float>(strip.in_l), std::span<float>(strip.in_r)};
}

// An unknown track falls back to the master row here, whereas strip_of answers -1 for it.
std::size_t resolve_row(const void* owner, std::string_view track_id) noexcept {
  const MixerTopology* m = topology_of(owner);
  if (m == nullptr) return kNoRow;
  const std::size_t row = row_of(*m, track_id);
  return row != kNoRow ? row : m->master_row;
}

std::int32_t strip_of(void* owner, std::string_view track_id) noexcept {
  const MixerTopology* m = topology_of(owner);
  if (m == nullptr) return -1;
  const std::size_t row = row_of(*m, track_id);
  // The upper limit is tested before the cast, so a row too large for 32 bits becomes -1 and not a
  // wrapped number.
  if (row == kNoRow || row >= m->rows.size() || row > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return -1;
  }
  return static_cast<std::int32_t>(row);
}

SynthVoiceRef strip_views_synth_note_on(void* owner, std::uint8_t note, std::uint8_t velocity,
                                        const SynthPatch* patch, const InlineStr64& track,
                                        std::int32_t owner_strip, double pitch_offset) noexcept {
  SynthInstrument& synth = static_cast<RenderContext*>(owner)->synth;
  const SynthOwner voice_owner{track, owner_strip};
  // Without a patch a voice is only allocated; with one the note starts through the patch. Either
  // way an index out of range turns into an empty reference.
  if (patch == nullptr) {
    return synth_voice_ref(synth, synth_allocate_voice(synth, note, velocity, voice_owner, pitch_offset));
  }
  return synth_voice_ref(synth, audio::synth_note_on(synth, note, velocity, *patch, voice_owner, pitch_offset));
}

// Aims at one voice by index, note and stamp, where synth_note_off goes by note and track.
void strip_views_synth_voice_off(void* owner, SynthVoiceRef voice, std::uint8_t note) noexcept {
  synth_release_voice(static_cast<RenderContext*>(owner)->synth, voice.index, note, voice.stamp);
}

void synth_note_off(void* owner, std::uint8_t note, const InlineStr64& track) noexcept {
  synth_release_note(static_cast<RenderContext*>(owner)->synth, note, track);
}

// A note for the strip's plug-in instrument: queued for its next block (an
// instrument the lookahead worker holds gets it with the block request), or
// swallowed while one is loading. False lets the built-in instruments play
// it.
bool plugin_note(void* owner, std::size_t row, const PluginNote& note) noexcept {
  auto* ctx = static_cast<RenderContext*>(owner);
  if (!ctx->mixer || row >= ctx->mixer->rows.size()) return false;
  TrackStrip& s = ctx->mixer->rows[row];
  // Refreshed before queueing because the strip's instrument may have changed. A guarded strip
  // counts as having one even when its own instrument pointer is empty.
  s.midi.has_instrument = static_cast<bool>(s.instrument) || s.guard_state != GuardState::None;
  plugins::PluginMidiEvent event;
  event.frame_offset = note.frame_offset;
  event.tuning_cents = static_cast<float>(note.tuning_cents);
  event.note = note.note;
  event.velocity = note.velocity;
  event.channel = note.channel;
  event.note_on = note.note_on ? 1 : 0;
  return plugins::queue_plugin_midi_event_rt(s.midi, event, ctx->events.note_ons_dropped);
}

// The built-in synth's voices into release; per strip the MPE table cleared
// and the hosted instrument told all notes off (a guarded one resynced).
void release_instruments(void* owner) noexcept {
  auto* ctx = static_cast<RenderContext*>(owner);
  synth_release_all(ctx->synth);
  release_samplers_rt(*ctx);
  release_hyper_engines_rt(*ctx);
  release_orchestras_rt(*ctx);
  // The built-in instruments are released before this test, so they fall silent even with no
  // topology installed.
  if (!ctx->mixer) return;
  for (TrackStrip& s : ctx->mixer->rows) {
    s.midi.mpe_channel.fill(0);
    // A guarded strip is only flagged here; the direct call below depends on the instrument
    // pointer alone.
    if (s.guard_state != GuardState::None) s.guard_resync = true;
    if (s.instrument) s.instrument->all_notes_off();
  }
}

}  // namespace

// Copies the voice's stamp and taken_at as they are now, so call it right after the note-on,
// before the slot can be taken again. The range test must come before the array access.
SynthVoiceRef synth_voice_ref(const SynthInstrument& synth, std::size_t index) noexcept {
  if (index >= kSynthVoices) return {};
  return {static_cast<std::uint32_t>(index), synth.voices[index].stamp, synth.voices[index].taken_at};
}

// The row count is fixed when the view is made, but input_of checks each row against the current
// mixer again.
StripInputs strip_inputs_of(const RenderContext& ctx) noexcept {
  return {&ctx, ctx.mixer ? ctx.mixer->rows.size() : 0, &input_of};
}

StripResolver strip_resolver_of(const RenderContext& ctx) noexcept { return {&ctx, &resolve_row}; }

std::size_t fallback_row_of(const RenderContext& ctx) noexcept { return ctx.mixer ? ctx.mixer->master_row : kNoRow; }

// The generation and strip count are copies of the topology at this moment, both 0 without one, so
// targets built before a topology change carry the old values. The function pointers look the
// mixer up afresh through owner.
EventTargets event_targets_of(RenderContext& ctx) noexcept {
  EventTargets t;
  t.owner = &ctx;
  t.sample_rate = ctx.sample_rate;
  t.kick = &ctx.kick;
  t.topology_generation = ctx.mixer ? ctx.mixer->generation : 0;
  t.strip_count = ctx.mixer ? ctx.mixer->rows.size() : 0;
  t.strip_of = &strip_of;
  t.plugin_note = &plugin_note;
  t.release_instruments = &release_instruments;
  t.drum_hit = &drum_hit_target_rt;
  t.synth_note_on = &strip_views_synth_note_on;
  t.synth_note_off = &synth_note_off;
  t.synth_voice_off = &strip_views_synth_voice_off;
  t.sampler_note = &sampler_note_target_rt;
  t.synth_engine_note = &hyper_note_target_rt;
  t.orchestra_note = &orchestra_note_target_rt;
  return t;
}

}  // namespace kv::audio
