/*
 * Answers questions about instruments, tuning, synth voices and warped clips from session records,
 * turning absent or mistyped rig values into an empty optional or false. The rig questions go
 * through rig_member, which finds a value in the track's "instrument_rig" JSON, and the caller
 * then checks its type. next_warp_clip walks a clip list with a cursor the caller owns, and
 * store_param_if_changed remembers values in the caller's map, so nothing is kept here between
 * calls.
 */
#include "server/jobs/session_helpers.hpp"

#include <cmath>

#include "audio/instruments/synth_voices.hpp"
#include "core/session/session_state.hpp"

namespace kv::server {
namespace {

// The pointer aims into the track's own JSON, so it is good only while the track lives and its rig
// is not modified. A member that holds JSON null still gives a non-null pointer, which is why
// callers test the type as well.
const nlohmann::json* rig_member(const core::Track& track, const char* key) {
    const auto rig = track.extra.find("instrument_rig");
    if (rig == track.extra.end() || !rig->second.is_object()) return nullptr;
    const auto it = rig->second.find(key);
    return it == rig->second.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> frozen_render_id(const core::Track& track) {
    const nlohmann::json* freeze = rig_member(track, "freeze");
    if (freeze == nullptr || !freeze->is_object()) return std::nullopt;
    const auto status = freeze->find("status");
    if (status == freeze->end() || !status->is_string()) return std::nullopt;
    // A stale freeze counts like a current one: its render id is returned, so
    // instrument_bypassed_or_frozen is true for it too.
    if (*status != "stale" && *status != "frozen") return std::nullopt;
    const auto id = freeze->find("renderId");
    if (id == freeze->end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

bool instrument_bypassed_or_frozen(const core::Track& track) {
    const nlohmann::json* bypass = rig_member(track, "instrumentBypassed");
    if (bypass != nullptr && bypass->is_boolean() && bypass->get<bool>()) return true;
    return frozen_render_id(track).has_value();
}

std::optional<TuningCents> track_tuning_cents(const core::Track& track) {
    const nlohmann::json* applies = rig_member(track, "tuningAppliesToTrack");
    if (applies == nullptr || !applies->is_boolean() || !applies->get<bool>()) return std::nullopt;
    const nlohmann::json* tuning = rig_member(track, "tuning");
    if (tuning == nullptr || !tuning->is_object()) return std::nullopt;
    const auto cents = tuning->find("cents");
    if (cents == tuning->end() || !cents->is_array() || cents->size() < 12) return std::nullopt;
    TuningCents out{};
    bool any = false;
    for (std::size_t i = 0; i < 12; ++i) {
        const nlohmann::json& v = (*cents)[i];
        // A non-numeric entry counts as 0 cents instead of rejecting the table. Entries past the
        // twelfth are ignored.
        out[i] = v.is_number() ? v.get<double>() : 0.0;
        any = any || out[i] != 0.0;
    }
    if (!any) return std::nullopt;
    return out;
}

bool track_has_mounted_instrument(const core::Track& track) { return track.instrument_plugin.has_value(); }

std::optional<audio::SynthPatch> track_synth_patch(const core::EngineState& state, std::string_view track_id) {
    if (track_id.empty()) return std::nullopt;
    const core::Track* track = core::find_track(state, track_id);
    if (track == nullptr || track_has_mounted_instrument(*track) || track->kind == "midi") return std::nullopt;
    if (!track->instrument_preset || track->instrument_preset->empty()) return std::nullopt;
    if (track->instrument_voice) return audio::synth_patch_with_params(*track->instrument_preset, *track->instrument_voice);
    return audio::synth_patch_for_voice(*track->instrument_preset);
}

std::optional<WarpClipSource> next_warp_clip(std::span<const core::Clip> clips, std::size_t& at) {
    while (at < clips.size()) {
        // The cursor moves before the filter runs, so skipped clips are passed for good and
        // repeated calls reach the end. With a muted clip at 0 and a usable one at 1, a call from
        // 0 returns the second and leaves `at` at 2.
        const core::Clip& c = clips[at++];
        if (c.kind != "audio" || c.muted || !c.asset_hash) continue;
        WarpClipSource s;
        s.id = c.id;
        s.track_id = c.track_id;
        s.asset_hash = *c.asset_hash;
        s.start_beats = c.start_beats;
        s.length_beats = c.length_beats;
        s.fade_in = std::max(c.fade_in.value_or(0.0), 0.0);
        s.fade_out = std::max(c.fade_out.value_or(0.0), 0.0);
        s.gain = c.gain;
        s.source_offset_sec = c.source_offset_sec.value_or(0.0);
        s.fade_in_bend = static_cast<float>(c.fade_in_bend.value_or(0.0));
        s.fade_out_bend = static_cast<float>(c.fade_out_bend.value_or(0.0));
        if (c.warp) {
            const core::WarpInfo& w = *c.warp;
            // An empty marker list stays unset, so "no markers" has a single form in the result.
            if (w.warp_markers && !w.warp_markers->empty()) s.warp_markers = w.warp_markers;
            s.source_asset_hash = w.source_asset_hash;
            s.warp_mode = w.warp_mode;
            s.original_bpm = w.original_bpm;
            s.original_length_secs = w.original_length_secs;
            s.semitones = w.semitones.value_or(0.0);
            s.warp_realtime = w.warp_realtime.value_or(false);
        }
        return s;
    }
    return std::nullopt;
}

bool store_param_if_changed(std::map<std::string, double, std::less<>>& sent, std::string_view key, double value) {
    const auto it = sent.find(key);
    if (it != sent.end()) {
        // The comparison is with the last stored value, not the last one offered, so slow drift
        // still gets through: after storing 0.5, 0.50006 is refused, but 0.50012 is stored.
        if (std::fabs(it->second - value) <= 1e-4) return false;
        it->second = value;
        return true;
    }
    sent.emplace(std::string(key), value);
    return true;
}

}  // namespace kv::server
