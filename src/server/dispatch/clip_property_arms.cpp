// RENAME_CLIP, SET_CLIP_MUTE, SET_CLIP_COLOR, SET_CLIP_MIDI_NOTES,
// SET_CLIP_MIDI_CC, SET_CLIP_GAIN, SET_CLIP_FADE, SET_CROSSFADE,
// SET_CLIP_GAIN_ENVELOPE, SET_CLIP_FX, SET_PITCH_EDITS, SET_CLIP_NOTATION.
//
// Each replaces one property of the first clip with the id and announces the
// clip; the kinds playback depends on then ask the schedule builder for the
// jobs that read them (also when no clip had the id). Fade lengths are in
// seconds, as the clip players read them. Gains are stored as sent; the clip
// players guard what the audio thread gets.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "server/dispatch/arms.hpp"
#include "server/dispatch/clip_edits.hpp"
#include "server/wire/clip_commands.hpp"

namespace kv::server {
namespace {

using Json = nlohmann::json;

constexpr std::uint8_t kNoBits = 0;
constexpr std::uint8_t kMuteBits = kDirtyClips | kDirtyWarp | kDirtyMixer;

template <class Change>
void edit_clip(const AppState& app, const std::string& clip_id, std::uint8_t bits, Change&& change) {
    {
        std::lock_guard lock(app.engine_state->mutex);
        if (core::Clip* c = find_clip_by_id(app.engine_state->state, clip_id)) {
            change(*c);
            broadcast_clip_changed_event(app, *c);
        }
    }
    if (bits != kNoBits) request_schedule_rebuild(app, bits);
}

// NaN gives 0, like every value below 0.
double at_least_zero(double v) { return v > 0.0 ? v : 0.0; }

// A bend that is not a number is kept as it is.
double limit_bend(double v) { return std::isnan(v) ? v : std::clamp(v, -1.0, 1.0); }

// Documents kept only while they hold at least one element.
std::optional<Json> non_empty_array(Json v) {
    if (v.is_array() && !v.empty()) return v;
    return std::nullopt;
}

std::optional<Json> unless_null(Json v) {
    if (v.is_null()) return std::nullopt;
    return v;
}

}  // namespace

bool run_clip_property_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    switch (action.kind) {
        case EngineActionKind::RenameClip:
            return with_record<action::RenameClip>(action, [&](auto& cmd) {
                edit_clip(app, cmd.clip_id, kNoBits, [&](core::Clip& c) { c.name = cmd.name; });
            });
        case EngineActionKind::SetClipMute:
            return with_record<action::SetClipMute>(action, [&](auto& cmd) {
                edit_clip(app, cmd.clip_id, kMuteBits, [&](core::Clip& c) { c.muted = cmd.muted; });
            });
        case EngineActionKind::SetClipColor:
            return with_record<action::SetClipColor>(action, [&](auto& cmd) {
                edit_clip(app, cmd.clip_id, kNoBits, [&](core::Clip& c) {
                    if (cmd.color.empty()) {
                        c.color.reset();
                    } else {
                        c.color = cmd.color;
                    }
                });
            });
        case EngineActionKind::SetClipMidiNotes:
            return with_record<action::SetClipMidiNotes>(action, [&](auto& cmd) {
                edit_clip(app, cmd.clip_id, kDirtyClips, [&](core::Clip& c) { c.midi_notes = std::move(cmd.notes); });
            });
        case EngineActionKind::SetClipMidiCc:
            return with_record<action::SetClipMidiCc>(action, [&](auto& cmd) {
                edit_clip(app, cmd.clip_id, kDirtyClips, [&](core::Clip& c) { c.midi_cc = std::move(cmd.cc_events); });
            });
        case EngineActionKind::SetClipGain:
            return with_record<action::SetClipGain>(action, [&](auto& cmd) {
                edit_clip(app, cmd.clip_id, kDirtyWarp, [&](core::Clip& c) { c.gain = cmd.gain; });
            });
        case EngineActionKind::SetClipFade:
            return with_record<action::SetClipFade>(action, [&](auto& cmd) {
                edit_clip(app, cmd.clip_id, kDirtyWarp, [&](core::Clip& c) {
                    c.fade_in = at_least_zero(cmd.fade_in);
                    c.fade_out = at_least_zero(cmd.fade_out);
                    if (cmd.fade_in_bend) c.fade_in_bend = limit_bend(*cmd.fade_in_bend);
                    if (cmd.fade_out_bend) c.fade_out_bend = limit_bend(*cmd.fade_out_bend);
                });
            });
        case EngineActionKind::SetCrossfade:
            return with_record<action::SetCrossfade>(action, [&](auto& cmd) {
                edit_clip(app, cmd.clip_id, kNoBits, [&](core::Clip& c) {
                    c.crossfade_beats = at_least_zero(cmd.crossfade_beats);
                    if (cmd.crossfade_bend && std::isfinite(*cmd.crossfade_bend)) {
                        c.crossfade_bend = std::clamp(*cmd.crossfade_bend, -1.0, 1.0);
                    }
                });
            });
        case EngineActionKind::SetClipGainEnvelope:
            return with_record<action::SetClipGainEnvelope>(action, [&](auto& cmd) {
                edit_clip(app, cmd.clip_id, kNoBits,
                          [&](core::Clip& c) { c.gain_envelope = non_empty_array(std::move(cmd.gain_envelope)); });
            });
        case EngineActionKind::SetClipFx:
            return with_record<action::SetClipFx>(action, [&](auto& cmd) {
                edit_clip(app, cmd.clip_id, kNoBits,
                          [&](core::Clip& c) { c.clip_fx = non_empty_array(std::move(cmd.clip_fx)); });
            });
        case EngineActionKind::SetPitchEdits:
            return with_record<action::SetPitchEdits>(action, [&](auto& cmd) {
                edit_clip(app, cmd.clip_id, kNoBits,
                          [&](core::Clip& c) { c.pitch_edits = unless_null(std::move(cmd.pitch_edits)); });
            });
        case EngineActionKind::SetClipNotation:
            return with_record<action::SetClipNotation>(action, [&](auto& cmd) {
                edit_clip(app, cmd.clip_id, kNoBits,
                          [&](core::Clip& c) { c.notation = unless_null(std::move(cmd.notation)); });
            });
        default: return false;
    }
}

}  // namespace kv::server
