// ADD_CLIP, REMOVE_CLIP, MOVE_CLIP, RESIZE_CLIP, TRIM_CLIP_LEFT, SLIP_CLIP,
// SET_CLIP_ASSET. None sends an engine command: the schedule builder turns
// the changed clip list into playback data. Beats and seconds convert with
// the tempo the session plays at (core::played_tempo_bpm), not with the
// tempo map.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/session/clip_json.hpp"
#include "core/tempo/tempo_map.hpp"
#include "platform/heap_release.hpp"
#include "server/dispatch/clip_edits.hpp"
#include "server/dispatch/arms.hpp"
#include "server/jobs/track_media.hpp"
#include "server/wire/clip_commands.hpp"

namespace kv::server {

// A note record with its id and extra keys, the schedule's copy and its
// share of the events it appeared in.
constexpr std::size_t kNoteHeapBytes = 1024;

std::size_t clip_heap_estimate(const core::Clip& clip) noexcept {
    return sizeof(core::Clip) + clip.midi_notes.size() * kNoteHeapBytes;
}

namespace {

constexpr std::uint8_t kClipBits = kDirtyClips | kDirtyWarp | kDirtyMixer;
// The shortest a left trim may leave a clip, in beats.
constexpr double kMinTrimmedLength = 0.0625;

double session_tempo(const AppState& app) {
    std::lock_guard lock(app.engine_state->mutex);
    return core::played_tempo_bpm(app.engine_state->state.transport.bpm);
}

core::Clip* find_clip(core::EngineState& state, std::string_view id) {
    const auto it = std::ranges::find(state.clips, id, &core::Clip::id);
    return it == state.clips.end() ? nullptr : &*it;
}

void broadcast_clip_changed(const AppState& app, const core::Clip& clip) {
    broadcast_event_text(app, core::clip_event_text("CLIP_CHANGED", clip));
}

void arm_add_clip(const AppState& app, action::AddClip& cmd) {
    core::Clip c;
    c.kind = cmd.kind ? std::move(*cmd.kind) : std::string(cmd.asset_hash ? "audio" : "midi");
    c.id = cmd.clip_id ? std::move(*cmd.clip_id) : new_id_text();
    c.length_beats = cmd.length_beats;
    if (!(cmd.length_beats > 0.0) && !std::isnan(cmd.length_beats) && cmd.asset_hash) {
        const double b = session_tempo(app);
        if (const auto asset = uploaded_asset_duration(app, *cmd.asset_hash)) {
            const double secs = asset->sample_rate == 0
                                    ? 0.0
                                    : static_cast<double>(asset->frames) / static_cast<double>(asset->sample_rate);
            c.length_beats = b * secs / 60.0;
        }
    }
    c.track_id = std::move(cmd.track_id);
    c.name = std::move(cmd.name);
    c.start_beats = cmd.start_beats;
    c.color = std::move(cmd.color);
    c.asset_hash = std::move(cmd.asset_hash);
    c.gain = cmd.gain.value_or(1.0);
    c.fade_in = cmd.fade_in;
    c.fade_out = cmd.fade_out;
    c.fade_in_bend = cmd.fade_in_bend;
    c.fade_out_bend = cmd.fade_out_bend;
    c.source_offset = cmd.source_offset;
    c.source_offset_sec = cmd.source_offset_sec;
    c.clip_duration_sec = cmd.clip_duration_sec;
    c.crossfade_beats = cmd.crossfade_beats;
    c.gain_envelope = std::move(cmd.gain_envelope);
    c.sequencer_config = std::move(cmd.sequencer_config);
    if (cmd.midi_notes) c.midi_notes = std::move(*cmd.midi_notes);
    c.source = "desktop";
    std::string event = core::clip_event_text("CLIP_ADDED", c);
    {
        std::lock_guard lock(app.engine_state->mutex);
        app.engine_state->state.clips.push_back(std::move(c));
    }
    broadcast_event_text(app, std::move(event));
    request_schedule_rebuild(app, kClipBits);
}

void arm_remove_clip(const AppState& app, const action::RemoveClip& cmd) {
    std::size_t released = 0;
    {
        std::lock_guard lock(app.engine_state->mutex);
        std::erase_if(app.engine_state->state.clips, [&](const core::Clip& c) {
            if (c.id != cmd.clip_id) return false;
            released += clip_heap_estimate(c);
            return true;
        });
    }
    platform::note_heap_release(released);
    forget_warped_clips(app, std::span<const std::string>(&cmd.clip_id, 1));
    broadcast_event(app, {{"event", "CLIP_REMOVED"}, {"clip_id", cmd.clip_id}});
    request_schedule_rebuild(app, kClipBits);
}

void arm_move_clip(const AppState& app, action::MoveClip& cmd) {
    {
        std::lock_guard lock(app.engine_state->mutex);
        if (core::Clip* c = find_clip(app.engine_state->state, cmd.clip_id)) {
            const double delta = cmd.new_start_beats - c->start_beats;
            if (delta != 0.0) {  // a NaN delta counts as a move
                for (auto& n : c->midi_notes) n.start_beats += delta;
            }
            c->start_beats = cmd.new_start_beats;
            if (cmd.new_track_id) c->track_id = std::move(*cmd.new_track_id);
            broadcast_clip_changed(app, *c);
        }
    }
    request_schedule_rebuild(app, kClipBits);
}

void arm_resize_clip(const AppState& app, const action::ResizeClip& cmd) {
    {
        std::lock_guard lock(app.engine_state->mutex);
        if (core::Clip* c = find_clip(app.engine_state->state, cmd.clip_id)) {
            c->length_beats = cmd.new_length_beats;
            broadcast_clip_changed(app, *c);
        }
    }
    request_schedule_rebuild(app, kClipBits);
}

void arm_trim_clip_left(const AppState& app, const action::TrimClipLeft& cmd) {
    const double b = session_tempo(app);
    {
        std::lock_guard lock(app.engine_state->mutex);
        core::Clip* c = find_clip(app.engine_state->state, cmd.clip_id);
        const double end = c != nullptr ? c->start_beats + c->length_beats : 0.0;
        // A clip that ends before the shortest trim (or whose end is not a
        // number) has no valid new start: it is left unchanged.
        if (c != nullptr && end - kMinTrimmedLength >= 0.0) {
            const double new_start =
                std::clamp(std::isnan(cmd.new_start_beats) ? 0.0 : cmd.new_start_beats, 0.0, end - kMinTrimmedLength);
            const double shift = new_start - c->start_beats;
            c->start_beats = new_start;
            c->length_beats = end - new_start;
            c->source_offset = std::max(0.0, c->source_offset.value_or(0.0) + shift);
            if (c->asset_hash) {
                c->source_offset_sec = *c->source_offset * 60.0 / b;
                c->clip_duration_sec = c->length_beats * 60.0 / b;
            }
            broadcast_clip_changed(app, *c);
        }
    }
    request_schedule_rebuild(app, kDirtyWarp);
}

void arm_slip_clip(const AppState& app, const action::SlipClip& cmd) {
    const double b = session_tempo(app);
    {
        std::lock_guard lock(app.engine_state->mutex);
        if (core::Clip* c = find_clip(app.engine_state->state, cmd.clip_id)) {
            c->source_offset = cmd.source_offset > 0.0 ? cmd.source_offset : 0.0;  // NaN gives 0
            if (c->asset_hash) c->source_offset_sec = *c->source_offset * 60.0 / b;
            broadcast_clip_changed(app, *c);
        }
    }
    request_schedule_rebuild(app, kDirtyWarp);
}

void arm_set_clip_asset(const AppState& app, action::SetClipAsset& cmd) {
    const double b = session_tempo(app);
    const double secs = cmd.length_secs && std::isfinite(*cmd.length_secs) ? *cmd.length_secs : 0.0;
    {
        std::lock_guard lock(app.engine_state->mutex);
        if (core::Clip* c = find_clip(app.engine_state->state, cmd.clip_id)) {
            if (cmd.asset_hash.empty()) {
                c->asset_hash.reset();
            } else {
                c->asset_hash = cmd.asset_hash;
            }
            if (secs > 0.0) {
                const double offset =
                    cmd.source_offset_sec && std::isfinite(*cmd.source_offset_sec) ? std::max(*cmd.source_offset_sec, 0.0)
                                                                                   : 0.0;
                c->length_beats = secs * b / 60.0;
                c->clip_duration_sec = secs;
                c->source_offset_sec = offset;
                c->source_offset = offset * b / 60.0;
            }
            broadcast_clip_changed(app, *c);
        }
    }
    forget_warped_clips(app, std::span<const std::string>(&cmd.clip_id, 1));
    request_schedule_rebuild(app, kDirtyWarp);
}

}  // namespace

bool run_clip_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    switch (action.kind) {
        case EngineActionKind::AddClip:
            return with_record<action::AddClip>(action, [&](auto& c) { arm_add_clip(app, c); });
        case EngineActionKind::RemoveClip:
            return with_record<action::RemoveClip>(action, [&](auto& c) { arm_remove_clip(app, c); });
        case EngineActionKind::MoveClip:
            return with_record<action::MoveClip>(action, [&](auto& c) { arm_move_clip(app, c); });
        case EngineActionKind::ResizeClip:
            return with_record<action::ResizeClip>(action, [&](auto& c) { arm_resize_clip(app, c); });
        case EngineActionKind::TrimClipLeft:
            return with_record<action::TrimClipLeft>(action, [&](auto& c) { arm_trim_clip_left(app, c); });
        case EngineActionKind::SlipClip:
            return with_record<action::SlipClip>(action, [&](auto& c) { arm_slip_clip(app, c); });
        case EngineActionKind::SetClipAsset:
            return with_record<action::SetClipAsset>(action, [&](auto& c) { arm_set_clip_asset(app, c); });
        default: return false;
    }
}

}  // namespace kv::server
