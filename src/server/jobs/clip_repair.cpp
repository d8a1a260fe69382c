/*
 * Relabels clips that hold MIDI notes under another kind, and broadcasts each changed clip as an
 * event.
 */
#include "server/jobs/clip_repair.hpp"

#include <nlohmann/json.hpp>

#include "core/session/clip_json.hpp"
#include "server/dispatch/dispatcher.hpp"

namespace kv::server {

std::vector<core::Clip> repair_midi_clip_kinds(core::EngineState& state) {
    std::vector<core::Clip> repaired;
    for (core::Clip& clip : state.clips) {
        // A clip with an asset hash keeps its kind even when it has notes; one without notes is
        // left alone too.
        if (clip.kind == "midi" || clip.asset_hash || clip.midi_notes.empty()) continue;
        clip.kind = "midi";
        repaired.push_back(clip);
    }
    return repaired;
}

void announce_repaired_clips(const AppState& app, const std::vector<core::Clip>& clips) {
    for (const core::Clip& clip : clips) {
        broadcast_event(app, nlohmann::json{{"event", "CLIP_CHANGED"}, {"clip", core::clip_to_json_value(clip)}});
    }
}

}  // namespace kv::server
