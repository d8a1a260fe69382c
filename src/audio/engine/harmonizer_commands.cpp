/*
 * Keeps the harmonizers' held notes in step with note and clear commands. Each command visits the
 * chains waiting in the pending mounts first and then those on the mixer's rows, so it takes
 * effect even before a mixer exists.
 */
#include "audio/engine/harmonizer_commands.hpp"

#include "audio/engine/render_context.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "dsp/harm/harmony_map.hpp"

namespace kv::audio {

bool apply_harmonizer_cmd_rt(RenderContext& ctx, const AudioCommand& command) noexcept {
  if (const auto* note = std::get_if<AudioCommand::HarmonizerNote>(&command.payload)) {
    // A chain still waiting for its strip (a new stream's first mixer has
    // not arrived) follows the key as well.
    PendingChainMounts& pending = ctx.pending_chain_mounts;
    for (std::size_t i = 0; i < pending.count; ++i) {
      if (pending.entries[i].chain && pending.entries[i].track_id == note->track_id.view()) {
        dsp::harm_midi_note(pending.entries[i].chain->harm.held_midi, note->note, note->on);
      }
    }
    if (!ctx.mixer) return true;
    const std::size_t row = row_of(*ctx.mixer, note->track_id.view());
    // The row is checked against the row count before it is used as an index, which also covers a
    // lookup that found nothing.
    if (row >= ctx.mixer->rows.size()) return true;  // no such track: nothing to do
    for (const Owned<FxChain>& chain : ctx.mixer->rows[row].chains) {
      if (chain) dsp::harm_midi_note(chain->harm.held_midi, note->note, note->on);
    }
    return true;
  }
  if (std::holds_alternative<AudioCommand::ClearHarmonizerNotes>(command.payload)) {
    PendingChainMounts& pending = ctx.pending_chain_mounts;
    for (std::size_t i = 0; i < pending.count; ++i) {
      // A fresh value replaces the whole list, so notes whose release never arrived are dropped
      // too.
      if (pending.entries[i].chain) pending.entries[i].chain->harm.held_midi = dsp::HeldNotes{};
    }
    if (!ctx.mixer) return true;
    for (TrackStrip& strip : ctx.mixer->rows) {
      for (const Owned<FxChain>& chain : strip.chains) {
        if (chain) chain->harm.held_midi = dsp::HeldNotes{};
      }
    }
    return true;
  }
  // Reached for other kinds of command only; a handled one returns true even if no chain matched.
  return false;
}

}  // namespace kv::audio
